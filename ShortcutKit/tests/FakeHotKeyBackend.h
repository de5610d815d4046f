#pragma once

#include "ShortcutKit/CarbonShortcutManager.h"

#include <QSet>

#include <map>

// Grabs kept in memory; a test presses them and can make the system refuse.
class FakeHotKeyBackend : public HotKeyBackend {
public:
    struct State {
        std::map<int, std::pair<Shortcut, std::function<void()>>> grabs;
        QSet<Shortcut> refused; // held by "another program"
        int nextId = 1;
    };

    explicit FakeHotKeyBackend(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::optional<int> grab(const Shortcut& shortcut, std::function<void()> onPress, QString* error) override
    {
        if (m_state->refused.contains(shortcut)) {
            if (error)
                *error = QStringLiteral("held by another program");
            return std::nullopt;
        }
        const int id = m_state->nextId++;
        m_state->grabs.emplace(id, std::make_pair(shortcut, std::move(onPress)));
        return id;
    }
    void release(int id) override { m_state->grabs.erase(id); }

private:
    std::shared_ptr<State> m_state;
};

// Presses a combination as the X server would: every grab of it fires.
inline int pressGrabbed(FakeHotKeyBackend::State& state, const Shortcut& shortcut)
{
    QList<std::function<void()>> handlers;
    for (const auto& [id, grab] : state.grabs)
        if (grab.first == shortcut)
            handlers << grab.second;
    for (const auto& h : handlers)
        h();
    return int(handlers.size());
}

inline bool isGrabbed(const FakeHotKeyBackend::State& state, const Shortcut& shortcut)
{
    for (const auto& [id, grab] : state.grabs)
        if (grab.first == shortcut)
            return true;
    return false;
}

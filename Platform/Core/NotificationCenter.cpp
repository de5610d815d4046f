/*
 * Delivers named notifications to registered handlers, on the posting thread or the main thread.
 * Observers are entries in a mutex-guarded list, shared between the center and the Observation
 * handed to the caller. post copies the matching entries, then runs or queues their handlers
 * outside the lock.
 */
#include "Platform/Core/NotificationCenter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace platform {

struct NotificationCenter::Observation::Entry {
    QString name;
    const void* object = nullptr;
    Handler handler;
    Delivery delivery = Delivery::PostingThread;
    std::atomic<bool> active{true};
    // Weak, so an Observation can outlive its center without keeping the state alive.
    std::weak_ptr<NotificationCenter::State> center;
};

struct NotificationCenter::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observation::Entry>> entries;
};

void NotificationCenter::Observation::reset()
{
    if (!m_entry)
        return;
    // Cleared before removal because a running post may already hold this entry in its own list,
    // or in a queued call.
    m_entry->active = false;
    if (auto state = m_entry->center.lock()) {
        std::lock_guard lock(state->mutex);
        std::erase(state->entries, m_entry);
    }
    m_entry.reset();
}

NotificationCenter::NotificationCenter() : m_state(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Observation NotificationCenter::addObserver(const QString& name, const void* object,
                                                                Handler handler, Delivery delivery)
{
    auto entry = std::make_shared<Observation::Entry>();
    entry->name = name;
    entry->object = object;
    entry->handler = std::move(handler);
    entry->delivery = delivery;
    entry->center = m_state;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->entries.push_back(entry);
    }
    Observation obs;
    obs.m_entry = std::move(entry);
    return obs;
}

void NotificationCenter::post(const QString& name, const void* object, const QVariantMap& userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& notification)
{
    // Handlers run from this copy without the lock, so they may add or reset observers or post
    // again.
    std::vector<std::shared_ptr<Observation::Entry>> targets;
    {
        std::lock_guard lock(m_state->mutex);
        for (const auto& e : m_state->entries) {
            // An empty name matches every notification; likewise a null object below matches every
            // sender.
            if (!e->name.isEmpty() && e->name != notification.name)
                continue;
            if (e->object && e->object != notification.object)
                continue;
            targets.push_back(e);
        }
    }
    QCoreApplication* app = QCoreApplication::instance();
    const bool onMain = app && QThread::currentThread() == app->thread();
    for (const auto& e : targets) {
        // Without an application object there is no main thread to queue to, so the handler runs
        // directly.
        if (e->delivery == Delivery::MainThread && app && !onMain) {
            QMetaObject::invokeMethod(
                app,
                [e, notification] {
                    if (e->active)
                        e->handler(notification);
                },
                Qt::QueuedConnection);
        } else if (e->active) {
            e->handler(notification);
        }
    }
}

} // namespace platform

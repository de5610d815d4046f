#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

struct Notification {
    QString name;
    const void* object = nullptr;  // the sender, compared by identity
    QVariantMap userInfo;
};

// Notifications that travel by name. Observers are called on the posting
// thread, or on the main thread (synchronously when posted there).
// Thread-safe; an observation ends when its token is destroyed or reset.
class NotificationCenter {
public:
    enum class Delivery { PostingThread, MainThread };
    using Handler = std::function<void(const Notification&)>;

    class Observation {
    public:
        Observation() = default;
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&& other) noexcept
        {
            if (this != &other) {
                reset();
                m_entry = std::move(other.m_entry);
            }
            return *this;
        }
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        ~Observation() { reset(); }
        void reset();
        bool isActive() const { return bool(m_entry); }

    private:
        friend class NotificationCenter;
        struct Entry;
        std::shared_ptr<Entry> m_entry;
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // Observes `name` (empty: every name) from `object` (nullptr: any sender).
    [[nodiscard]] Observation addObserver(const QString& name, const void* object, Handler handler,
                                          Delivery delivery = Delivery::PostingThread);

    void post(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});
    void post(const Notification& notification);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace platform

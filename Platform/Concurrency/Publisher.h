#pragma once

// Publish-subscribe pipelines over callbacks and Qt signals.
//
// A Publisher<T> describes a source of values; every subscription makes its own
// chain, so operator state (debounce timers, drop counts, the last value seen)
// belongs to one subscriber. Sources: Subject<T> (passes values on),
// Published<T> (holds a current value and sends it to every new subscriber
// first), fromSignal() (a Qt signal). Operators: map, filter, dropFirst,
// removeDuplicates, debounce, receiveOn, and combineLatest of two and three
// publishers. Values are delivered on the thread that produced them unless a
// subscriber asks for its own thread (subscribe with a context object) or an
// executor (receiveOn). A subscription lasts as long as its Cancellable.

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// Ends a subscription when cancelled or destroyed. Move-only.
class Cancellable {
public:
    Cancellable() = default;
    explicit Cancellable(std::function<void()> cancel)
        : m_cancel(std::move(cancel))
    {
    }
    Cancellable(Cancellable&& other) noexcept
        : m_cancel(std::exchange(other.m_cancel, nullptr))
    {
    }
    Cancellable& operator=(Cancellable&& other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, nullptr);
        }
        return *this;
    }
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    ~Cancellable() { cancel(); }

    void cancel()
    {
        if (auto c = std::exchange(m_cancel, nullptr))
            c();
    }
    bool isActive() const { return bool(m_cancel); }

    // Keeps the subscription in `bag` (like storing it in a set of cancellables).
    void store(std::vector<Cancellable>& bag) { bag.push_back(std::move(*this)); }

private:
    std::function<void()> m_cancel;
};

namespace detail {
// Adds a step to a Cancellable.
inline Cancellable chainCancel(Cancellable first, std::function<void()> then)
{
    auto holder = std::make_shared<Cancellable>(std::move(first));
    return Cancellable([holder, then = std::move(then)] {
        then();
        holder->cancel();
    });
}
} // namespace detail

// The value of a signal without arguments.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template<typename T>
class Publisher {
public:
    using value_type = T;
    using Sink = std::function<void(const T&)>;
    using SubscribeFn = std::function<Cancellable(Sink)>;

    explicit Publisher(SubscribeFn subscribe)
        : m_subscribe(std::move(subscribe))
    {
    }

    // Calls `sink` with every value, on the producing thread.
    [[nodiscard]] Cancellable sink(Sink sink) const
    {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        Cancellable upstream = m_subscribe([alive, sink = std::move(sink)](const T& v) {
            if (alive->load())
                sink(v);
        });
        auto up = std::make_shared<Cancellable>(std::move(upstream));
        return Cancellable([alive, up] {
            alive->store(false);
            up->cancel();
        });
    }

    // Calls `fn` on `context`'s thread: directly when the value is produced
    // there, else queued. Ends when `context` is destroyed.
    [[nodiscard]] Cancellable subscribe(QObject* context, std::function<void(const T&)> fn) const
    {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        QPointer<QObject> target(context);
        return detail::chainCancel(sink([alive, target, fn = std::move(fn)](const T& v) {
            QObject* obj = target.data();
            if (!obj)
                return;
            if (QThread::currentThread() == obj->thread()) {
                fn(v);
                return;
            }
            QMetaObject::invokeMethod(obj, detail::handOff([alive, fn, v] {
                                          if (alive->load())
                                              fn(v);
                                      }),
                                      Qt::QueuedConnection);
        }), [alive] { alive->store(false); });
    }

    template<typename F>
    auto map(F f) const -> Publisher<std::decay_t<std::invoke_result_t<F&, const T&>>>
    {
        using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
        auto up = m_subscribe;
        return Publisher<U>([up, f](typename Publisher<U>::Sink sink) {
            return up([f, sink](const T& v) mutable { sink(f(v)); });
        });
    }

    Publisher filter(std::function<bool(const T&)> keep) const
    {
        auto up = m_subscribe;
        return Publisher([up, keep](Sink sink) {
            return up([keep, sink](const T& v) {
                if (keep(v))
                    sink(v);
            });
        });
    }

    // Leaves out the first `count` values.
    Publisher dropFirst(int count = 1) const
    {
        auto up = m_subscribe;
        return Publisher([up, count](Sink sink) {
            auto seen = std::make_shared<std::atomic<int>>(0);
            return up([seen, count, sink](const T& v) {
                if (seen->fetch_add(1) >= count)
                    sink(v);
            });
        });
    }

    // Leaves out a value equal to the one passed on before it.
    Publisher removeDuplicates() const
    {
        auto up = m_subscribe;
        return Publisher([up](Sink sink) {
            struct State {
                std::mutex mutex;
                std::optional<T> last;
            };
            auto state = std::make_shared<State>();
            return up([state, sink](const T& v) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->last && *state->last == v)
                        return;
                    state->last = v;
                }
                sink(v);
            });
        });
    }

    // Passes a value on only after `interval` has gone by without a newer one,
    // on `scheduler`. Time is measured on `clock` (Clock::system() when null).
    Publisher debounce(Clock::Duration interval, ExecutorPtr scheduler = mainExecutor(), Clock* clock = nullptr,
                       ClockKind kind = ClockKind::Boot) const
    {
        auto up = m_subscribe;
        Clock* c = clock ? clock : &Clock::system();
        return Publisher([up, interval, scheduler, c, kind](Sink sink) {
            struct State {
                std::mutex mutex;
                std::optional<T> pending;
                quint64 generation = 0;
                Clock::TimerId timer = 0;
                bool cancelled = false;
            };
            auto state = std::make_shared<State>();
            Cancellable upstream = up([state, interval, scheduler, c, kind, sink](const T& v) {
                std::lock_guard lock(state->mutex);
                if (state->cancelled)
                    return;
                state->pending = v;
                const quint64 generation = ++state->generation;
                if (state->timer)
                    c->cancel(state->timer);
                state->timer = c->schedule(kind, c->now(kind) + interval, [state, scheduler, sink, generation] {
                    scheduler->post([state, sink, generation] {
                        std::optional<T> value;
                        {
                            std::lock_guard lock(state->mutex);
                            if (state->cancelled || state->generation != generation)
                                return;
                            value = std::exchange(state->pending, std::nullopt);
                            state->timer = 0;
                        }
                        if (value)
                            sink(*value);
                    });
                });
            });
            auto upHolder = std::make_shared<Cancellable>(std::move(upstream));
            return Cancellable([state, upHolder, c] {
                upHolder->cancel();
                std::lock_guard lock(state->mutex);
                state->cancelled = true;
                if (state->timer)
                    c->cancel(state->timer);
                state->timer = 0;
            });
        });
    }

    // Passes every value on through `executor` (always queued).
    Publisher receiveOn(ExecutorPtr executor) const
    {
        auto up = m_subscribe;
        return Publisher([up, executor](Sink sink) {
            return up([executor, sink](const T& v) { executor->post([sink, v] { sink(v); }); });
        });
    }

private:
    SubscribeFn m_subscribe;
};

// Passes values on to whoever is subscribed at the time. Thread-safe; values
// reach subscribers in the order of send() calls.
template<typename T>
class Subject {
public:
    Subject()
        : m_core(std::make_shared<Core>())
    {
    }

    void send(const T& value) const { m_core->send(value); }

    Publisher<T> publisher() const
    {
        std::weak_ptr<Core> weak = m_core;
        return Publisher<T>([weak](typename Publisher<T>::Sink sink) { return Core::add(weak, std::move(sink), false); });
    }

    int subscriberCount() const
    {
        std::lock_guard lock(m_core->mutex);
        return int(m_core->sinks.size());
    }

protected:
    struct Core {
        std::recursive_mutex mutex;
        quint64 nextId = 1;
        std::map<quint64, typename Publisher<T>::Sink> sinks;
        std::optional<T> current;

        void send(const T& value)
        {
            std::lock_guard lock(mutex);
            auto sinksNow = sinks;
            for (auto& [id, sink] : sinksNow)
                sink(value);
        }
        static Cancellable add(const std::weak_ptr<Core>& weak, typename Publisher<T>::Sink sink, bool sendCurrent)
        {
            auto core = weak.lock();
            if (!core)
                return {};
            std::lock_guard lock(core->mutex);
            const quint64 id = core->nextId++;
            core->sinks.emplace(id, sink);
            if (sendCurrent && core->current)
                sink(*core->current);
            return Cancellable([weak, id] {
                if (auto c = weak.lock()) {
                    std::lock_guard lock(c->mutex);
                    c->sinks.erase(id);
                }
            });
        }
    };
    std::shared_ptr<Core> m_core;
};

// Emits changed() after every change of a Published value (for Qt connections).
class ValueNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void changed();
};

// A value that announces its changes. A new subscriber gets the current value
// at once, then every later one. Setting a value sends it even when it equals
// the current one; add removeDuplicates() where that matters.
template<typename T>
class Published : private Subject<T> {
    using Base = Subject<T>;

public:
    explicit Published(T initial = T{})
    {
        this->m_core->current = std::move(initial);
    }

    T value() const
    {
        std::lock_guard lock(this->m_core->mutex);
        return *this->m_core->current;
    }

    void set(const T& value)
    {
        {
            std::lock_guard lock(this->m_core->mutex);
            this->m_core->current = value;
            this->m_core->send(value);
        }
        Q_EMIT m_notifier.changed();
    }
    Published& operator=(const T& value)
    {
        set(value);
        return *this;
    }

    Publisher<T> publisher() const
    {
        std::weak_ptr<typename Base::Core> weak = this->m_core;
        return Publisher<T>(
            [weak](typename Publisher<T>::Sink sink) { return Base::Core::add(weak, std::move(sink), true); });
    }

    using Base::subscriberCount;

    // Lives in the thread that made the Published value.
    ValueNotifier* notifier() { return &m_notifier; }

private:
    ValueNotifier m_notifier;
};

// A publisher of a Qt signal's arguments: none gives Unit, one gives its value,
// more give a tuple. Values arrive on the emitting thread. Ends with the sender.
template<typename Sender, typename... Args>
auto fromSignal(const Sender* sender, void (Sender::*signal)(Args...))
{
    using T = std::conditional_t<sizeof...(Args) == 0, Unit,
                                 std::conditional_t<sizeof...(Args) == 1,
                                                    std::tuple_element_t<0, std::tuple<std::decay_t<Args>..., Unit>>,
                                                    std::tuple<std::decay_t<Args>...>>>;
    QPointer<const Sender> source(sender);
    return Publisher<T>([source, signal](typename Publisher<T>::Sink sink) -> Cancellable {
        if (!source)
            return {};
        auto connection = QObject::connect(source.data(), signal, [sink](Args... args) {
            if constexpr (sizeof...(Args) == 0)
                sink(Unit{});
            else if constexpr (sizeof...(Args) == 1)
                sink(args...);
            else
                sink(T(args...));
        });
        return Cancellable([connection] { QObject::disconnect(connection); });
    });
}

// Emits the pair of latest values once both publishers have sent one, then on
// every value of either.
template<typename A, typename B>
Publisher<std::tuple<A, B>> combineLatest(Publisher<A> a, Publisher<B> b)
{
    using T = std::tuple<A, B>;
    return Publisher<T>([a, b](typename Publisher<T>::Sink sink) {
        struct State {
            std::mutex mutex;
            std::optional<A> a;
            std::optional<B> b;
        };
        auto state = std::make_shared<State>();
        auto emitIfReady = [state, sink](std::unique_lock<std::mutex>& lock) {
            if (!state->a || !state->b)
                return;
            T value(*state->a, *state->b);
            lock.unlock();
            sink(value);
        };
        auto ca = std::make_shared<Cancellable>(a.sink([state, emitIfReady](const A& v) {
            std::unique_lock lock(state->mutex);
            state->a = v;
            emitIfReady(lock);
        }));
        auto cb = std::make_shared<Cancellable>(b.sink([state, emitIfReady](const B& v) {
            std::unique_lock lock(state->mutex);
            state->b = v;
            emitIfReady(lock);
        }));
        return Cancellable([ca, cb] {
            ca->cancel();
            cb->cancel();
        });
    });
}

// As combineLatest of two, for three publishers.
template<typename A, typename B, typename C>
Publisher<std::tuple<A, B, C>> combineLatest(Publisher<A> a, Publisher<B> b, Publisher<C> c)
{
    using T = std::tuple<A, B, C>;
    return combineLatest(combineLatest(std::move(a), std::move(b)), std::move(c))
        .map([](const std::tuple<std::tuple<A, B>, C>& v) {
            return T(std::get<0>(std::get<0>(v)), std::get<1>(std::get<0>(v)), std::get<1>(v));
        });
}

} // namespace platform

#pragma once

// Broadcast streams: one producer, any number of subscribers, each with its own
// sequence and unbounded buffer. What a new subscriber gets first depends on the
// stream's replay policy:
//  - ReplayPolicy::Latest: the current value (if there is one), then changes;
//  - ReplayPolicy::All: every value sent so far, then the rest;
//  - ReplayPolicy::None: only values sent after it subscribed.
// Reading (`co_await subscription.next()`) resumes on the reader's executor.
// Ending a subscription (cancel(), or destroying it) removes it from the
// stream. Finishing or destroying the stream ends every subscription once its
// buffered values have been read. All operations are thread-safe.

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Executor.h"

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

enum class ReplayPolicy { None, Latest, All };

template<typename T>
class BroadcastStream;

namespace detail {

template<typename T>
struct SubscriberState {
    std::mutex mutex;
    std::deque<T> buffer;
    bool ended = false;
    // A parked reader.
    std::coroutine_handle<> reader;
    ExecutorPtr readerHome;
    CancellationRegistration readerCancel;

    void push(const T& value)
    {
        std::unique_lock lock(mutex);
        if (ended)
            return;
        buffer.push_back(value);
        wake(lock);
    }
    void end()
    {
        std::unique_lock lock(mutex);
        ended = true;
        wake(lock);
    }
    void wake(std::unique_lock<std::mutex>& lock)
    {
        if (!reader)
            return;
        auto h = std::exchange(reader, {});
        auto home = std::move(readerHome);
        readerHome = nullptr;
        CancellationRegistration registration = std::move(readerCancel);
        lock.unlock();
        registration.reset();
        resumeOnHome(home, h);
    }
};

template<typename T>
struct StreamCore {
    std::mutex mutex;
    ReplayPolicy policy;
    std::vector<T> history; // All: everything; Latest: at most one value
    bool finished = false;
    std::list<std::weak_ptr<SubscriberState<T>>> subscribers;

    int liveCount()
    {
        std::lock_guard lock(mutex);
        subscribers.remove_if([](const auto& w) { return w.expired(); });
        return int(subscribers.size());
    }
};

} // namespace detail

template<typename T>
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            m_state = std::move(other.m_state);
            m_core = std::move(other.m_core);
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    // The next value; none once the subscription has ended (stream finished
    // and buffer read, subscription cancelled, or `token` cancelled).
    QCoro::Task<std::optional<T>> next(CancellationToken token = {})
    {
        auto state = m_state;
        if (!state)
            co_return std::nullopt;
        Awaiter awaiter{state, std::move(token)};
        co_await awaiter;
        co_return pop(*state);
    }

    // The next buffered value without waiting.
    std::optional<T> tryNext()
    {
        if (!m_state)
            return std::nullopt;
        return pop(*m_state);
    }

    bool isEnded() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->ended && m_state->buffer.empty();
    }

    // Ends the subscription and removes it from its stream; a parked reader
    // gets none.
    void cancel()
    {
        if (!m_state)
            return;
        auto state = std::move(m_state);
        m_state.reset();
        {
            std::lock_guard lock(state->mutex);
            state->buffer.clear();
        }
        state->end();
        if (auto core = m_core.lock()) {
            std::lock_guard lock(core->mutex);
            core->subscribers.remove_if([&](const auto& w) { return w.expired() || w.lock() == state; });
        }
    }

private:
    friend class BroadcastStream<T>;
    using State = detail::SubscriberState<T>;

    static std::optional<T> pop(State& state)
    {
        std::lock_guard lock(state.mutex);
        if (state.buffer.empty())
            return std::nullopt;
        T value = std::move(state.buffer.front());
        state.buffer.pop_front();
        return value;
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        CancellationToken token;
        bool await_ready()
        {
            std::lock_guard lock(state->mutex);
            return !state->buffer.empty() || state->ended || token.isCancelled();
        }
        bool await_suspend(std::coroutine_handle<> h)
        {
            // Copies: once parked, the reader may be resumed (and this awaiter
            // gone) at any moment.
            auto s = state;
            const CancellationToken t = token;
            {
                std::lock_guard lock(s->mutex);
                if (!s->buffer.empty() || s->ended)
                    return false;
                s->reader = h;
                s->readerHome = Executor::current();
            }
            // Wakes the reader with nothing; the subscription itself goes on.
            auto registration = t.onCancel([s] {
                std::unique_lock lock(s->mutex);
                s->wake(lock);
            });
            std::lock_guard lock(s->mutex);
            if (s->reader == h)
                s->readerCancel = std::move(registration);
            return true;
        }
        void await_resume() const noexcept {}
    };

    std::shared_ptr<State> m_state;
    std::weak_ptr<detail::StreamCore<T>> m_core;
};

template<typename T>
class BroadcastStream {
public:
    explicit BroadcastStream(ReplayPolicy policy, std::optional<T> initial = std::nullopt)
        : m_core(std::make_shared<detail::StreamCore<T>>())
    {
        m_core->policy = policy;
        if (initial && policy != ReplayPolicy::None)
            m_core->history.push_back(std::move(*initial));
    }
    ~BroadcastStream() { finish(); }

    BroadcastStream(const BroadcastStream&) = delete;
    BroadcastStream& operator=(const BroadcastStream&) = delete;

    ReplayPolicy policy() const { return m_core->policy; }

    // Hands `value` to every subscriber; never blocks on readers.
    void send(const T& value)
    {
        std::vector<std::shared_ptr<detail::SubscriberState<T>>> targets;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->finished)
                return;
            switch (m_core->policy) {
            case ReplayPolicy::All:
                m_core->history.push_back(value);
                break;
            case ReplayPolicy::Latest:
                m_core->history.assign(1, value);
                break;
            case ReplayPolicy::None:
                break;
            }
            for (auto it = m_core->subscribers.begin(); it != m_core->subscribers.end();) {
                if (auto s = it->lock()) {
                    targets.push_back(std::move(s));
                    ++it;
                } else {
                    it = m_core->subscribers.erase(it);
                }
            }
            // Pushed under the stream's lock so every subscriber sees one order.
            for (auto& s : targets)
                s->push(value);
        }
    }

    // Ends every subscription after its buffered values; later sends are ignored.
    void finish()
    {
        std::list<std::weak_ptr<detail::SubscriberState<T>>> subscribers;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->finished)
                return;
            m_core->finished = true;
            subscribers.swap(m_core->subscribers);
        }
        for (auto& w : subscribers) {
            if (auto s = w.lock())
                s->end();
        }
    }

    // A new subscription with the stream's replay, or with less when `replay`
    // asks for less (an All stream can also replay Latest or None, a Latest
    // stream also None; asking for more than the stream keeps gives what it keeps).
    Subscription<T> subscribe(std::optional<ReplayPolicy> replay = std::nullopt)
    {
        Subscription<T> sub;
        sub.m_state = std::make_shared<detail::SubscriberState<T>>();
        sub.m_core = m_core;
        std::lock_guard lock(m_core->mutex);
        const ReplayPolicy wanted = replay ? *replay : m_core->policy;
        const auto& history = m_core->history;
        if (wanted == ReplayPolicy::All) {
            for (const T& v : history)
                sub.m_state->buffer.push_back(v);
        } else if (wanted == ReplayPolicy::Latest && !history.empty()) {
            sub.m_state->buffer.push_back(history.back());
        }
        if (m_core->finished)
            sub.m_state->ended = true;
        else
            m_core->subscribers.push_back(sub.m_state);
        return sub;
    }

    // The value a new subscriber would get first under ReplayPolicy::Latest.
    std::optional<T> latest() const
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->history.empty())
            return std::nullopt;
        return m_core->history.back();
    }

    int subscriberCount() const { return m_core->liveCount(); }

private:
    std::shared_ptr<detail::StreamCore<T>> m_core;
};

} // namespace platform

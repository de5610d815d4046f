#pragma once

// Cooperative cancellation. A token is checked by the code that runs
// (isCancelled / throwIfCancelled); cancelling a token cancels every child made
// from it, never its parent. Waits of this layer (sleeps, task values, stream
// reads, the serial pipeline) end promptly when their token is cancelled.

#include "Platform/Core/Error.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace platform {

// The cancellation error: domain "Swift.CancellationError", code 1 (the value
// a cancelled task's error has always carried in stored and logged failures).
// The optional `reason` goes to the debug description (for example which actor
// had gone).
namespace CancellationErrorDomain {
inline const QString Name = QStringLiteral("Swift.CancellationError");
inline constexpr qint64 Code = 1;
} // namespace CancellationErrorDomain

Error cancellationError(const QString& reason = {});
bool isCancellation(const Error& error);
// True when `error` holds a platform::Error that is the cancellation error.
bool isCancellation(const std::exception_ptr& error);

// Errors of this layer that are not cancellations.
namespace ConcurrencyError {
inline const QString Domain = QStringLiteral("app.velmo.Concurrency");
enum : qint64 {
    // An operation of a serial pipeline submitted to the same pipeline and
    // waited for it: it could never finish.
    PipelineReentry = 1,
};
} // namespace ConcurrencyError

class CancellationToken;

// Keeps a cancellation callback registered; removing it (destruction or
// reset()) guarantees the callback will not start afterwards, but one that has
// already started may still be running on another thread, so callbacks should
// own (by shared pointer) what they touch.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    void reset();

private:
    friend class CancellationToken;
    struct State;
    CancellationRegistration(std::weak_ptr<void> state, quint64 id);
    std::weak_ptr<void> m_state;
    quint64 m_id = 0;
};

// A shared, thread-safe cancellation flag. Copies share the flag.
class CancellationToken {
public:
    // A fresh token that is not cancelled.
    CancellationToken();

    void cancel() const;
    bool isCancelled() const;
    // Throws cancellationError() when cancelled.
    void throwIfCancelled() const;

    // A new token that is cancelled when this one is (at once if it already is).
    CancellationToken child() const;

    // Calls `callback` once when the token is cancelled: at once, on the
    // calling thread, if it already is; otherwise on the thread that cancels.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

    bool operator==(const CancellationToken& other) const { return m_state == other.m_state; }

private:
    struct State;
    std::shared_ptr<State> m_state;
    friend class CancellationRegistration;
};

} // namespace platform

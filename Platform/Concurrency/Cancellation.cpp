/*
 * Builds and recognises the cancellation error and implements the shared state behind tokens.
 * Copies of a token point to one State, whose mutex guards the flag, the callbacks and the weak
 * links to children. Cancelling takes both lists out under that lock, then runs the callbacks and
 * descends into the children with it released. A registration holds only a weak reference and an
 * id, so it does not keep the State alive.
 */
#include "Platform/Concurrency/Cancellation.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform {

Error cancellationError(const QString& reason)
{
    Error e(CancellationErrorDomain::Name, CancellationErrorDomain::Code);
    if (!reason.isEmpty())
        e.setUserInfoValue(Error::DebugDescriptionKey, reason);
    return e;
}

bool isCancellation(const Error& error)
{
    return error.is(CancellationErrorDomain::Name, CancellationErrorDomain::Code);
}

bool isCancellation(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    // Starts at 1 because id 0 marks a registration that holds nothing.
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<State>> children;

    void cancel()
    {
        std::map<quint64, std::function<void()>> callbacks;
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lock(mutex);
            if (cancelled)
                return;
            cancelled = true;
            // Callbacks run after the lock is released, since the mutex is not recursive and a
            // callback may query the token or reset its own registration. The map yields them in
            // ascending id, so in order of registration.
            callbacks.swap(this->callbacks);
            children.swap(this->children);
        }
        for (auto& [id, callback] : callbacks)
            callback();
        for (auto& weak : children) {
            if (auto child = weak.lock())
                child->cancel();
        }
    }

    void remove(quint64 id)
    {
        std::lock_guard lock(mutex);
        callbacks.erase(id);
    }
};

CancellationRegistration::CancellationRegistration(std::weak_ptr<void> state, quint64 id)
    : m_state(std::move(state))
    , m_id(id)
{
}

// Zeroing the source's id makes its destructor a no-op, so the callback stays registered through
// the move.
CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0))
{
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset()
{
    if (m_id == 0)
        return;
    // The lock fails once every copy of the token is gone; the callbacks went with the State, so
    // nothing is left to remove.
    if (auto state = std::static_pointer_cast<CancellationToken::State>(m_state.lock()))
        state->remove(m_id);
    m_state.reset();
    m_id = 0;
}

CancellationToken::CancellationToken()
    : m_state(std::make_shared<State>())
{
}

void CancellationToken::cancel() const { m_state->cancel(); }

bool CancellationToken::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw cancellationError();
}

CancellationToken CancellationToken::child() const
{
    CancellationToken child;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            auto& list = m_state->children;
            // Parents link children weakly, so dead entries are dropped here; otherwise a
            // long-lived parent would gain one for every child ever made.
            std::erase_if(list, [](const std::weak_ptr<State>& w) { return w.expired(); });
            list.push_back(child.m_state);
            return child;
        }
    }
    child.cancel();
    return child;
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const
{
    quint64 id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            id = m_state->nextId++;
            m_state->callbacks.emplace(id, std::move(callback));
        }
    }
    // The callback was moved from only when an id was given, so it is still intact here, and it
    // runs with the lock released.
    if (id == 0) {
        callback();
        return {};
    }
    return CancellationRegistration(std::weak_ptr<void>(std::static_pointer_cast<void>(m_state)), id);
}

} // namespace platform

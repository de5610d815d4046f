/*
 * Decides whether an actor may still be called. Its liveness flags live in a shared ActorLife, so
 * a guard can read them after the actor is gone; shutdown and destruction each set a flag and
 * cancel the actor's context. Guard::acquire() turns that state into a strong pointer or a
 * cancellation error.
 */
#include "Platform/Concurrency/Actor.h"

namespace platform {

Actor::Actor(ExecutorPtr executor, const QString& label)
    : m_executor(executor ? std::move(executor) : SerialExecutor::create(label))
    , m_label(label)
    , m_life(std::make_shared<ActorLife>())
{
}

Actor::~Actor()
{
    m_life->alive = false;
    m_context.token().cancel();
}

void Actor::shutdown()
{
    m_life->closed = true;
    m_context.token().cancel();
}

Actor::Guard Actor::guard() const
{
    Guard g;
    g.m_weak = const_cast<Actor*>(this)->weak_from_this();
    // weak_from_this() is empty (not merely expired) for an actor that no
    // shared pointer owns.
    const std::weak_ptr<Actor> empty;
    // Differing in owner order from an empty pointer means a control block exists, even an expired
    // one; expired() is true in both cases.
    g.m_shared = g.m_weak.owner_before(empty) || empty.owner_before(g.m_weak);
    g.m_life = m_life;
    g.m_label = m_label;
    return g;
}

bool Actor::Guard::isAlive() const
{
    if (!m_life || !m_life->alive || m_life->closed)
        return false;
    return !m_shared || !m_weak.expired();
}

std::shared_ptr<Actor> Actor::Guard::acquire() const
{
    const QString name = m_label.isEmpty() ? QStringLiteral("actor") : QStringLiteral("actor \u201c%1\u201d").arg(m_label);
    if (!m_life)
        throw cancellationError(QStringLiteral("No actor"));
    if (m_life->closed)
        throw cancellationError(QStringLiteral("The %1 has shut down").arg(name));
    std::shared_ptr<Actor> strong;
    if (m_shared) {
        strong = m_weak.lock();
        if (!strong)
            throw cancellationError(QStringLiteral("The %1 has gone").arg(name));
    } else if (!m_life->alive) {
        throw cancellationError(QStringLiteral("The %1 has gone").arg(name));
    }
    // Null for an actor that no shared pointer owns, so a null result is not a failure.
    return strong;
}

} // namespace platform

/*
 * Restarts a single-shot timer on each poke, so that a burst of work ends in one trim.
 */
#include "Velmo/Shell/IdleMemoryTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

IdleMemoryTrim::IdleMemoryTrim(std::function<void()> trim, int quietMs, QObject* parent)
    : QObject(parent)
    , m_trim(std::move(trim))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(quietMs);
    connect(&m_quiet, &QTimer::timeout, this, [this] {
        if (m_trim)
            m_trim();
    });
}

void IdleMemoryTrim::poke()
{
    // Starting a running timer restarts it: with 5000 ms of quiet, pokes at 0 and 3000 ms trim
    // once, at about 8000 ms.
    m_quiet.start();
}

std::function<void()> IdleMemoryTrim::systemTrim()
{
#if defined(__GLIBC__)
    return [] { malloc_trim(0); };
#else
    return {};
#endif
}

void IdleMemoryTrim::limitArenas()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
}

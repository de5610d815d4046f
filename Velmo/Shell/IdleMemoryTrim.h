#pragma once

// Hands the memory the allocator keeps of what was freed back to the system
// once the program has been quiet for a while: after start-up and after each
// burst of copies, so that Velmo at rest holds what it uses. Main thread.

#include <QObject>
#include <QTimer>

#include <functional>

class IdleMemoryTrim : public QObject {
    Q_OBJECT
public:
    static constexpr int quietMilliseconds = 5000;

    // `trim` hands memory back (malloc_trim where the C library has it).
    explicit IdleMemoryTrim(std::function<void()> trim = systemTrim(), int quietMs = quietMilliseconds,
                            QObject* parent = nullptr);

    // Work was done: trims once `quietMs` have passed without another poke.
    void poke();

    static std::function<void()> systemTrim();
    // At most two malloc arenas: with one per thread, the pools' threads
    // each keep megabytes of freed memory. Call before any thread starts.
    static void limitArenas();

private:
    std::function<void()> m_trim;
    QTimer m_quiet;
};

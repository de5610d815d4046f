/*
 * Runs jobs on the right thread and lets code find, return to or block on an executor. Main and
 * per-thread executors queue jobs on a Qt event loop; serial executors keep their own queue and
 * drain it on a shared worker pool, and the global one gives each job a new serial executor. A
 * thread-local pointer names the executor being drained, and Executor::current() consults it
 * before looking at the thread itself. Blocking waits pass on a second thread-local list, naming
 * the executors that are stuck until the job ends.
 */
#include "Platform/Concurrency/Executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Set through CurrentExecutorScope; null on threads that are not inside such a scope, the main
// thread's event loop among them.
thread_local Executor* t_current = nullptr;
// Executors whose threads are blocked in runAndWait waiting for the code that
// runs on this thread.
thread_local std::vector<const Executor*> t_held;

bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

class MainExecutor final : public Executor {
public:
    void post(Job job) override
    {
        // Without an application object there is no main event loop, and the job is dropped.
        // Otherwise it is always queued, even when posted from the main thread.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(app, detail::handOff(std::move(job)), Qt::QueuedConnection);
    }
    bool isCurrent() const override { return onMainThread(); }
    QString label() const override { return QStringLiteral("main"); }
};

// Each job gets a serial executor of its own, so a coroutine started there
// resumes one step at a time (never on two pool threads at once) while jobs
// run concurrently with each other.
class GlobalExecutor final : public Executor {
public:
    void post(Job job) override
    {
        auto task = SerialExecutor::create(QStringLiteral("global"));
        // Marked before the post, so the job already sees the flag. After this function returns,
        // the queued drain holds the reference that keeps the executor alive.
        detail::markAsGlobalTask(*task);
        task->post(std::move(job));
    }
    // The current executor is then the job's own serial one, never this object, so the mark is
    // tested instead of the pointer.
    bool isCurrent() const override { return t_current && detail::isGlobalTask(*t_current); }
    QString label() const override { return QStringLiteral("global"); }
};

// Posts to the Qt event loop of one thread that is not the main thread.
class ThreadExecutor final : public Executor {
public:
    // Must be constructed on the thread it serves, since the receiver belongs to the creating
    // thread and its queued jobs run there.
    ThreadExecutor()
        : m_thread(QThread::currentThread())
        , m_receiver(new QObject)
    {
    }
    ~ThreadExecutor() override { close(); }

    void close()
    {
        // Posts from other threads take the same mutex, so none can use the receiver while it is
        // being deleted; later posts drop their job.
        QMutexLocker lock(&m_mutex);
        delete m_receiver;
        m_receiver = nullptr;
    }

    void post(Job job) override
    {
        QMutexLocker lock(&m_mutex);
        if (m_receiver)
            QMetaObject::invokeMethod(m_receiver, detail::handOff(std::move(job)), Qt::QueuedConnection);
    }
    bool isCurrent() const override { return QThread::currentThread() == m_thread; }
    QString label() const override { return QStringLiteral("thread %1").arg(m_thread->objectName()); }

private:
    QThread* m_thread;
    QMutex m_mutex;
    QObject* m_receiver;
};

// Closes the executor when its thread ends. Others may still own the executor then, so releasing
// this reference alone would not delete the receiver.
struct ThreadExecutorSlot {
    std::shared_ptr<ThreadExecutor> executor;
    ~ThreadExecutorSlot()
    {
        if (executor)
            executor->close();
    }
};
thread_local ThreadExecutorSlot t_threadExecutor;

} // namespace

Executor::~Executor() = default;

// Looks for the innermost executor first: the one being drained, then main, then this thread's
// own. A thread gets its own executor only while its event loop runs, because queued jobs would
// otherwise not be delivered. Null means there is nowhere to return to, and resumeOnHome() then
// resumes in place.
std::shared_ptr<Executor> Executor::current()
{
    if (t_current)
        return t_current->shared_from_this();
    if (onMainThread())
        return mainExecutor();
    if (t_threadExecutor.executor)
        return t_threadExecutor.executor;
    QThread* thread = QThread::currentThread();
    if (thread && thread->loopLevel() > 0) {
        t_threadExecutor.executor = std::make_shared<ThreadExecutor>();
        return t_threadExecutor.executor;
    }
    return nullptr;
}

const ExecutorPtr& mainExecutor()
{
    static const ExecutorPtr executor = std::make_shared<MainExecutor>();
    return executor;
}

const ExecutorPtr& globalExecutor()
{
    static const ExecutorPtr executor = std::make_shared<GlobalExecutor>();
    return executor;
}

QThreadPool& imageWorkPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        // With a single thread, the pool's jobs run one after another.
        p->setMaxThreadCount(1);
        p->setThreadPriority(QThread::LowPriority);
        return p;
    }();
    return *pool;
}

QThreadPool* workerPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setObjectName(QStringLiteral("velmo.worker"));
        // At least four threads: an ideal count of 2 gives 4, and 16 gives 16.
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        // Joined at exit so no worker outlives the program's statics.
        qAddPostRoutine([] { workerPool()->waitForDone(); });
        return p;
    }();
    return pool;
}

// --- SerialExecutor ---------------------------------------------------------

struct SerialExecutor::Queue {
    mutable std::mutex mutex;
    std::deque<Job> jobs;
    // True from the moment a drain is queued until one finds the queue empty. At most one drain is
    // therefore pending or running jobs, which is what keeps the jobs serial.
    bool scheduled = false;
};

std::shared_ptr<SerialExecutor> SerialExecutor::create(const QString& label)
{
    return std::make_shared<SerialExecutor>(Key{}, label);
}

namespace detail {
void markAsGlobalTask(SerialExecutor& executor) { executor.m_globalTask = true; }
bool isGlobalTask(const Executor& executor)
{
    auto* serial = dynamic_cast<const SerialExecutor*>(&executor);
    return serial && serial->m_globalTask;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
std::function<void()> handOff(std::function<void()> job)
{
    // Qt's event queue is not instrumented; tell the race detector that the
    // poster's writes happen before the job.
    auto token = std::make_shared<char>(0);
    __tsan_release(token.get());
    return [token, job = std::move(job)] {
        __tsan_acquire(token.get());
        job();
    };
}
#else
std::function<void()> handOff(std::function<void()> job) { return job; }
#endif
} // namespace detail

SerialExecutor::SerialExecutor(Key, const QString& label)
    : m_queue(std::make_unique<Queue>())
    , m_label(label)
{
}

SerialExecutor::~SerialExecutor() = default;

void SerialExecutor::post(Job job)
{
    bool start = false;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->jobs.push_back(std::move(job));
        if (!m_queue->scheduled) {
            m_queue->scheduled = true;
            start = true;
        }
    }
    if (start) {
        // The queued drain owns a reference, so the executor survives until its jobs have run even
        // if every other owner lets go.
        auto self = std::static_pointer_cast<SerialExecutor>(shared_from_this());
        workerPool()->start(detail::handOff([self] { self->drain(); }));
    }
}

void SerialExecutor::drain()
{
    detail::CurrentExecutorScope scope(this);
    // A bounded batch, then back to the pool so other executors get a turn.
    for (int n = 0; n < 64; ++n) {
        Job job;
        {
            std::lock_guard lock(m_queue->mutex);
            if (m_queue->jobs.empty()) {
                // Cleared under the same lock as the empty check. A post() just before it is seen
                // by this drain, and one just after it starts a new drain, so no job is left
                // stranded.
                m_queue->scheduled = false;
                return;
            }
            job = std::move(m_queue->jobs.front());
            m_queue->jobs.pop_front();
        }
        // Run unlocked, so that a job can post to its own executor.
        job();
    }
    // `scheduled` stays true across the hand-over, so post() does not start a second drain. With
    // 100 jobs queued, this batch runs 64 and the next one 36.
    auto self = std::static_pointer_cast<SerialExecutor>(shared_from_this());
    workerPool()->start(detail::handOff([self] { self->drain(); }));
}

bool SerialExecutor::isCurrent() const { return t_current == this; }

QString SerialExecutor::label() const { return m_label; }

// A job that is already running has left the queue and is not counted.
int SerialExecutor::pendingJobs() const
{
    std::lock_guard lock(m_queue->mutex);
    return int(m_queue->jobs.size());
}

// --- detail -----------------------------------------------------------------

namespace detail {

// Scopes nest: each remembers the previous executor and puts it back, so they must end on the same
// thread in reverse order.
CurrentExecutorScope::CurrentExecutorScope(Executor* executor)
    : m_previous(t_current)
{
    t_current = executor;
}

CurrentExecutorScope::~CurrentExecutorScope() { t_current = m_previous; }

Executor* currentExecutorRaw() { return t_current; }

// Compares addresses only. A hit means that executor's thread is blocked until the code running
// here ends, so waiting for it from here would deadlock.
bool isHeldByCaller(const Executor* executor)
{
    return std::find(t_held.begin(), t_held.end(), executor) != t_held.end();
}

// With a home the coroutine is always posted, even if the caller is already there, so it runs
// after the jobs queued earlier. Without one it runs inside this call, and may have finished when
// the call returns.
void resumeOnHome(const ExecutorPtr& home, std::coroutine_handle<> h)
{
    if (home)
        home->post([h] { h.resume(); });
    else
        h.resume();
}

void runAndWaitImpl(const ExecutorPtr& executor, const std::function<void()>& job)
{
    // With no application, the main executor would drop the job and the wait below would never
    // end, so the job runs in place.
    if (executor == mainExecutor() && !QCoreApplication::instance()) {
        job();
        return;
    }
    // The list grows along a chain of waits: if A waits for a job on B, which waits for one on C,
    // the code on C sees A and B as held.
    std::vector<const Executor*> held = t_held;
    if (auto here = Executor::current())
        held.push_back(here.get());

    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    // The job can be captured by reference because the caller stays blocked until it has run. The
    // wait state is shared, since the caller may return while this thread is still notifying.
    executor->post([wait, &job, held = std::move(held)]() mutable {
        // Swapped in for the job alone and swapped back afterwards, so the thread's next job does
        // not inherit the list.
        std::swap(t_held, held);
        job();
        std::swap(t_held, held);
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->cv.notify_all();
    });

    // A blocked worker lets the pool start another so the work can run.
    const bool onWorker = t_current && t_current != mainExecutor().get();
    if (onWorker)
        workerPool()->releaseThread();
    {
        std::unique_lock lock(wait->mutex);
        // The predicate covers a job that finished before the wait began, as well as spurious
        // wake-ups.
        wait->cv.wait(lock, [&] { return wait->done; });
    }
    // Takes back the slot given up above; the two calls must stay paired, or the pool's thread
    // limit would drift.
    if (onWorker)
        workerPool()->reserveThread();
}

} // namespace detail
} // namespace platform

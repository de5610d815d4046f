#include "DiagnosticsKit/DiagnosticClient.h"

namespace {

QCoro::Task<void> runOperation(DiagnosticStartCoordinator::Operation operation)
{
    auto running = operation();
    co_await running;
}

QCoro::Task<void> appendAfter(platform::TaskHandle<void> previous, std::shared_ptr<DiagnosticStore> journal,
                              DiagnosticEvent event, DiagnosticClient::ErrorHandler errorHandler,
                              std::shared_ptr<std::atomic<qint64>> pending)
{
    struct Done {
        std::shared_ptr<std::atomic<qint64>> pending;
        ~Done() { --*pending; }
    } done{std::move(pending)};
    if (previous.isValid())
        co_await previous;
    try {
        auto append = journal->append(std::move(event));
        co_await append;
    } catch (const platform::Error& error) {
        if (errorHandler)
            errorHandler(error);
    } catch (const std::exception& error) {
        if (errorHandler)
            errorHandler(platform::Error(QStringLiteral("DiagnosticsKit"), 1, QString::fromUtf8(error.what())));
    }
}

} // namespace

// ---- start coordinator -------------------------------------------------------

bool DiagnosticStartCoordinator::isStarted() const
{
    std::lock_guard lock(m_mutex);
    return std::holds_alternative<Started>(m_state);
}

QCoro::Task<void> DiagnosticStartCoordinator::start(Operation operation)
{
    QUuid token;
    platform::TaskHandle<void> task;
    bool owner = false;
    {
        std::lock_guard lock(m_mutex);
        if (std::holds_alternative<Started>(m_state))
            co_return;
        if (auto* starting = std::get_if<Starting>(&m_state)) {
            task = starting->task;
        } else {
            token = QUuid::createUuid();
            task = platform::detach(platform::TaskContext(), [operation = std::move(operation)](
                                                                 const platform::TaskContext&) {
                return runOperation(operation);
            });
            m_state = Starting{token, task};
            owner = true;
        }
    }
    if (!owner) {
        co_await task;
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(m_mutex);
        if (auto* starting = std::get_if<Starting>(&m_state); starting && starting->token == token) {
            if (failure)
                m_state = Idle{};
            else
                m_state = Started{};
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- client --------------------------------------------------------------------

DiagnosticClient::DiagnosticClient(DiagnosticConfiguration configuration, QUuid launchID, Now now,
                                   ErrorHandler errorHandler)
    : m_configuration(configuration)
    , m_launchID(launchID)
    , m_now(now)
    , m_errorHandler(std::move(errorHandler))
    , m_journal(DiagnosticStore::create(std::move(configuration), launchID, std::move(now)))
    , m_startCoordinator(std::make_shared<DiagnosticStartCoordinator>())
    , m_captureTail(std::make_shared<CaptureTail>())
{
}

DiagnosticClient::DiagnosticClient(DiagnosticConfiguration configuration, QUuid launchID, Now now,
                                   ErrorHandler errorHandler, std::shared_ptr<DiagnosticStore> journal)
    : m_configuration(std::move(configuration))
    , m_launchID(launchID)
    , m_now(std::move(now))
    , m_errorHandler(std::move(errorHandler))
    , m_journal(std::move(journal))
    , m_startCoordinator(std::make_shared<DiagnosticStartCoordinator>())
    , m_captureTail(std::make_shared<CaptureTail>())
{
    Q_ASSERT(m_journal);
}

QCoro::Task<void> DiagnosticClient::start()
{
    auto journal = m_journal;
    auto starting = m_startCoordinator->start([journal] { return journal->prepare(); });
    co_await starting;
}

DiagnosticEvent DiagnosticClient::makeEvent(DiagnosticLevel level, DiagnosticEventName name, QUuid id,
                                            std::optional<QDateTime> timestamp,
                                            std::optional<DiagnosticOutcome> outcome,
                                            std::optional<DiagnosticDuration> duration,
                                            std::optional<QString> summary, const DiagnosticMetadata& metadata) const
{
    const QDateTime when = timestamp ? *timestamp : m_now();
    const DiagnosticPrivacyPolicy& privacy = m_configuration.privacyPolicy;
    std::optional<qint64> milliseconds;
    if (duration)
        milliseconds = duration->milliseconds;
    return DiagnosticEvent(DiagnosticEvent::currentSchema, id, when, level, std::move(name),
                           m_configuration.source, m_launchID, outcome, milliseconds,
                           privacy.sanitizeSummary(summary), privacy.sanitize(metadata));
}

QCoro::Task<DiagnosticAppendOutcome> DiagnosticClient::record(DiagnosticLevel level, DiagnosticEventName name,
                                                              QUuid id, std::optional<QDateTime> timestamp,
                                                              std::optional<DiagnosticOutcome> outcome,
                                                              std::optional<DiagnosticDuration> duration,
                                                              std::optional<QString> summary,
                                                              DiagnosticMetadata metadata)
{
    DiagnosticEvent event = makeEvent(level, std::move(name), id, timestamp, outcome, duration, std::move(summary),
                                      metadata);
    auto journal = m_journal;
    auto append = journal->append(std::move(event));
    co_return co_await append;
}

QUuid DiagnosticClient::capture(DiagnosticLevel level, DiagnosticEventName name, QUuid id,
                                std::optional<QDateTime> timestamp, std::optional<DiagnosticOutcome> outcome,
                                std::optional<DiagnosticDuration> duration, std::optional<QString> summary,
                                DiagnosticMetadata metadata)
{
    DiagnosticEvent event = makeEvent(level, std::move(name), id, timestamp, outcome, duration, std::move(summary),
                                      metadata);
    const QUuid eventID = event.id;
    enqueueCapture(std::move(event));
    return eventID;
}

void DiagnosticClient::enqueueCapture(DiagnosticEvent event)
{
    std::lock_guard lock(m_captureTail->mutex);
    platform::TaskHandle<void> previous = m_captureTail->task;
    std::shared_ptr<std::atomic<qint64>> pending(m_captureTail, &m_captureTail->pending);
    ++*pending;
    m_captureTail->task = platform::detach(
        platform::TaskContext(), [previous, journal = m_journal, event = std::move(event), handler = m_errorHandler,
                                  pending](const platform::TaskContext&) {
            return appendAfter(previous, journal, event, handler, pending);
        });
}

QCoro::Task<void> DiagnosticClient::waitForCaptures()
{
    platform::TaskHandle<void> last;
    {
        std::lock_guard lock(m_captureTail->mutex);
        last = m_captureTail->task;
    }
    if (last.isValid()) {
        try {
            co_await last;
        } catch (...) {
            // Capture tasks hand their errors to the error handler.
        }
    }
}

QCoro::Task<std::vector<DiagnosticEvent>> DiagnosticClient::events(DiagnosticExportRange range)
{
    auto journal = m_journal;
    auto reading = journal->events(std::move(range));
    co_return co_await reading;
}

QCoro::Task<std::vector<DiagnosticDay>> DiagnosticClient::days()
{
    auto journal = m_journal;
    auto reading = journal->days();
    co_return co_await reading;
}

QCoro::Task<DiagnosticDaySnapshot> DiagnosticClient::daySnapshot(DiagnosticDay day)
{
    auto journal = m_journal;
    auto reading = journal->daySnapshot(std::move(day));
    co_return co_await reading;
}

QCoro::Task<qint64> DiagnosticClient::exportEvents(DiagnosticExportRange range, QString destination)
{
    auto journal = m_journal;
    auto writing = journal->exportEvents(std::move(range), std::move(destination));
    co_return co_await writing;
}

QCoro::Task<void> DiagnosticClient::prune()
{
    auto journal = m_journal;
    auto pruning = journal->prune();
    co_await pruning;
}

QCoro::Task<void> DiagnosticClient::clear()
{
    auto waiting = waitForCaptures();
    co_await waiting;
    auto journal = m_journal;
    auto clearing = journal->clear();
    co_await clearing;
}

QCoro::Task<DiagnosticStorageSummary> DiagnosticClient::summary()
{
    auto journal = m_journal;
    auto reading = journal->summary();
    co_return co_await reading;
}

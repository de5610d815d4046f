#pragma once

#include "Platform/Concurrency/Executor.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Capture/NewItemContent.h"
#include "Velmo/Capture/PasteboardDiagnostics.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"
#include "Velmo/Capture/UniversalPasteboard.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class PersistenceController;
class WindowViewModel;
namespace platform {
class Pasteboard;
class UserDefaults;
} // namespace platform

// One accepted change, as handed to the background store work.
struct CaptureValue {
    bool remote = false;
    std::optional<platform::RunningApplication> sourceApp;
    UniversalPasteboard pasteboard;
    std::optional<PasteboardDiagnosticSnapshot> snapshot;
    bool newChange = false;
};

// The settings one capture depends on, read once per capture.
struct CaptureOptions {
    bool savePlainTextForExcelContentOver100K = true;
    bool enableAggregate = false;
    bool enableLinkPreview = false;
    NewItemOptions newItem;

    static CaptureOptions fromSettings(const platform::UserDefaults& settings);
};

// What one capture stored.
struct CaptureOutcome {
    QList<platform::ObjectID> newItemIDs;
    QList<platform::ObjectID> updatedItemIDs;
    bool saveSucceeded = true;
    QString saveFailureKind; // when the save failed: see PasteboardCapture::saveFailureKind
    bool newChange = false;
    bool hadSnapshot = false;
};

// Turns accepted pasteboard changes into stored history items. Capture jobs
// run one after another, each in a background context of its own, so two
// quick copies of the same content never make two items.
class PasteboardCapture : public QObject {
    Q_OBJECT
public:
    explicit PasteboardCapture(PersistenceController& store, std::shared_ptr<platform::UserDefaults> settings = nullptr,
                               QObject* parent = nullptr);
    ~PasteboardCapture() override;

    // The monitor's change-count bookkeeping, used by the capture entry.
    void setChangeCountHandling(std::function<qint64()> handledChangeCount, std::function<void(qint64)> markHandled);
    // Told after every capture on the main thread (may be null).
    void setWindowViewModel(WindowViewModel* model);
    // Played for a new change (default: the copy sound from the settings).
    void setSoundPlayer(std::function<void()> player) { m_playSound = std::move(player); }
    // Runs on the capture's queue just before each save and may throw an
    // Error, which fails that save (tests inject failures). Set it before
    // captures run.
    void setBeforeSave(std::function<void()> hook) { m_beforeSave = std::move(hook); }

    // A short stable name for the kind of a failed save: "diskFull",
    // "readOnly", "corrupt", "ioError", "busy", else "<domain>:<code>". A
    // file that could not be written is known by its errno (ENOSPC: a full
    // disk), whichever layer wrapped it.
    static QString saveFailureKind(const platform::Error& error);

    // The application to attribute a copy to, or nothing when it must be
    // skipped: an application whose stored record has an enabled exclusion
    // rule is refused. Main thread.
    std::optional<platform::RunningApplication>
    excludedApplicationCheck(bool checkRules, const std::optional<platform::RunningApplication>& sourceApp,
                             const FrontmostApplicationProvider& frontmost = workspaceFrontmostApplication);

    // The capture entry: reads the pasteboard, marks its change count handled
    // and queues the store work. Main thread; returns at once.
    void capturePasteboard(platform::Pasteboard& pasteboard, const std::optional<platform::RunningApplication>& sourceApp,
                           bool remote, const PasteboardReadPolicy& readPolicy,
                           const std::optional<PasteboardDiagnosticSnapshot>& snapshot,
                           std::optional<bool> newChange = std::nullopt);

    // Queues the store work of one capture. Any thread.
    void enqueue(CaptureValue value);
    // Jobs queued or running.
    int pendingJobs() const;

    // The store work of one capture, on the context's queue: find the
    // application, create or refresh the items, save, record the events,
    // start link titles. Does not touch the main thread.
    CaptureOutcome savePasteItems(platform::ManagedObjectContext& context, const CaptureValue& value,
                                  const CaptureOptions& options);

    // Items for every read item (after the merge rules); does not save.
    static std::pair<QList<platform::ObjectPtr>, QList<platform::ObjectID>>
    createPasteItems(const platform::ObjectPtr& application, platform::ManagedObjectContext& context,
                     const UniversalPasteboard& pasteboard, const CaptureOptions& options);
    // The stored item with the same content refreshed, or a new one.
    static std::pair<platform::ObjectPtr, bool> createOrUpdatePasteItem(const platform::ObjectPtr& application,
                                                                         qsizetype index,
                                                                         platform::ManagedObjectContext& context,
                                                                         const UniversalPasteboard& pasteboard,
                                                                         const NewItemOptions& options = {});

    // The bytes an item's checksum is taken of: the first type's bytes, or
    // for the word processor the first rich text written out again as RTF.
    static std::optional<QByteArray> checksumBytes(const UniversalPasteboard& pasteboard, qsizetype index,
                                                   bool wordProcessor);
    static std::optional<QString> checksum(const UniversalPasteboard& pasteboard, qsizetype index, bool wordProcessor);

signals:
    // Main thread, after each capture's store work.
    void captureFinished(const CaptureOutcome& outcome);

private:
    // As above, the stored items with the item's checksum given: `sameChecksum`
    // gains a new item.
    static std::pair<platform::ObjectPtr, bool> createOrUpdatePasteItem(const platform::ObjectPtr& application,
                                                                         qsizetype index,
                                                                         platform::ManagedObjectContext& context,
                                                                         const UniversalPasteboard& pasteboard,
                                                                         const NewItemOptions& options,
                                                                         const QByteArray& bytes, const QString& sum,
                                                                         QList<platform::ObjectPtr>& sameChecksum,
                                                                         const platform::ObjectPtr& stats);
    static std::optional<QByteArray> hashedBytes(const UniversalPasteboard& pasteboard, qsizetype index,
                                                 bool wordProcessor, bool log);
    void deliver(const CaptureOutcome& outcome);

    PersistenceController& m_store;
    std::shared_ptr<platform::UserDefaults> m_settings;
    std::shared_ptr<platform::SerialExecutor> m_queue;
    std::shared_ptr<std::atomic<int>> m_pending;
    std::shared_ptr<bool> m_alive;
    std::function<qint64()> m_handledChangeCount;
    std::function<void(qint64)> m_markHandled;
    QPointer<WindowViewModel> m_windowViewModel;
    std::function<void()> m_playSound;
    std::function<void()> m_beforeSave;
};

Q_DECLARE_METATYPE(CaptureOutcome)

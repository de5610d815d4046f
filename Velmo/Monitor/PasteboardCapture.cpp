/*
 * Turns what is on the pasteboard into stored paste items. capturePasteboard() reads the content
 * at once into a self-contained value, and enqueue() passes it to a serial queue, so captures are
 * saved one after another and each sees the items of those before it. There savePasteItems() finds
 * or creates an object for each item by checksum and bytes, saves the context and starts link
 * previews. The outcome, which carries object IDs rather than objects, goes to the main executor,
 * where deliver() informs the window model, plays the sound and emits captureFinished.
 * excludedApplicationCheck() is separate: capturePasteboard() does not call it.
 */
#include "Velmo/Monitor/PasteboardCapture.h"

#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/RichText/Rtf.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Monitor/LinkPreviewLoader.h"
#include "Velmo/Monitor/SoundEffect.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QDateTime>
#include <QHash>
#include <QUrl>

#include <cerrno>
#include <tuple>

using namespace platform;

VELMO_LOGGING_CATEGORY(lcCaptureEntry, "app.velmo.Velmo.AppDelegate")
VELMO_LOGGING_CATEGORY(lcCaptureItems, "app.velmo.Velmo.AnyPasteboard")

namespace {

const QString kPlainTextType = QStringLiteral("public.utf8-plain-text");
const QString kHtmlType = QStringLiteral("public.html");
const QString kRtfType = QStringLiteral("public.rtf");
const QString kWordBundleID = QStringLiteral("com.microsoft.Word");

QString bundleIDOf(const ObjectPtr& application)
{
    return application ? application->value(QStringLiteral("bundleID")).toString() : QString();
}

// A value that is not set yet reads as 0, so the first call stores 1.
void increment(const ObjectPtr& object, const QString& key)
{
    object->setValue(key, object->value(key).toLongLong() + 1);
}

// A stored item's representations as a one-item read pasteboard.
std::optional<UniversalPasteboard> storedContent(const ObjectPtr& item)
{
    // Both empty results, no data object and no readable entries, make the caller treat the
    // content as unreadable and fall back on comparing text.
    const ObjectPtr data = item->toOne(QStringLiteral("itemData"));
    if (!data)
        return std::nullopt;
    const auto entries = pasteitemdata::getPasteItemDataArray(*data);
    if (entries.isEmpty())
        return std::nullopt;
    UniversalPasteboard pasteboard;
    pasteboard.items.append(entries);
    // Keeps urls as long as items, with an empty slot for the single item.
    pasteboard.urls.append(std::nullopt);
    return pasteboard;
}

// Whether `item` holds, whole, the text of read item `index`.
bool sameStoredText(const ManagedObject& item, const UniversalPasteboard& pasteboard, qsizetype index)
{
    // An empty text or one that may have been cut says too little about the whole content, so it
    // does not count as a match.
    const QString stored = item.value(QStringLiteral("text")).toString();
    if (stored.isEmpty() || PasteItem::mayBeCut(stored))
        return false;
    const auto bytes = pasteboard.data(index, PasteboardType::UTF8PlainText);
    const auto text = bytes ? PasteItem::storedText(*bytes) : std::nullopt;
    return text && *text == stored;
}

} // namespace

CaptureOptions CaptureOptions::fromSettings(const UserDefaults& settings)
{
    CaptureOptions options;
    options.savePlainTextForExcelContentOver100K =
        settings.boolValue(rawValue(AppSettingsKey::savePlainTextForExcelContentOver100K));
    options.enableAggregate = settings.boolValue(rawValue(AppSettingsKey::enableAggregate));
    options.enableLinkPreview = settings.boolValue(rawValue(AppSettingsKey::enableLinkPreview));
    options.newItem = NewItemOptions::fromSettings(settings);
    return options;
}

PasteboardCapture::PasteboardCapture(PersistenceController& store, std::shared_ptr<UserDefaults> settings, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
    , m_queue(SerialExecutor::create(QStringLiteral("PasteboardCapture")))
    , m_pending(std::make_shared<std::atomic<int>>(0))
    , m_alive(std::make_shared<bool>(true))
{
    // Queued connections need the type registered to carry the outcome of captureFinished to
    // another thread.
    qRegisterMetaType<CaptureOutcome>();
    // Held weakly so that the sound callback does not prolong the life of the settings. Once they
    // are gone it does nothing.
    std::weak_ptr<UserDefaults> weakSettings = m_settings;
    m_playSound = [weakSettings] {
        if (auto s = weakSettings.lock())
            playSoundEffect(*s);
    };
}

PasteboardCapture::~PasteboardCapture()
{
    *m_alive = false;
    // A save already running on the queue still uses this object: it ends
    // first. Saves queued behind it find the capture gone once it is.
    platform::runAndWait(m_queue, [] {});
}

void PasteboardCapture::setChangeCountHandling(std::function<qint64()> handledChangeCount,
                                               std::function<void(qint64)> markHandled)
{
    m_handledChangeCount = std::move(handledChangeCount);
    m_markHandled = std::move(markHandled);
}

void PasteboardCapture::setWindowViewModel(WindowViewModel* model)
{
    m_windowViewModel = model;
}

// Returns the application to go on with. With checkRules set, an empty result means either that no
// application is known or that an enabled rule excludes it, and the caller cannot tell the two
// apart. Without checkRules the rules are not consulted, and the result is empty only when neither
// sourceApp nor the provider gives an application.
std::optional<RunningApplication>
PasteboardCapture::excludedApplicationCheck(bool checkRules, const std::optional<RunningApplication>& sourceApp,
                                            const FrontmostApplicationProvider& frontmost)
{
    std::optional<RunningApplication> app = sourceApp;
    if (!app && frontmost)
        app = frontmost();
    if (!checkRules)
        return app;
    if (!app)
        return std::nullopt;
    // Rules hang on a stored application record, which is found by bundle identifier. Without an
    // identifier or a record no rule can apply, so the application passes.
    if (app->bundleIdentifier.isEmpty())
        return app;
    ObjectPtr record = application::findApplication(app->bundleIdentifier, *m_store.viewContext());
    if (!record)
        return app;
    const ObjectPtr rule = record->toOne(QStringLiteral("excludeRule"));
    // A rule that exists but is switched off excludes nothing.
    if (rule && rule->value(QStringLiteral("enabled")).toBool()) {
        qCDebug(lcCaptureEntry).noquote() << QStringLiteral("App %1 is in the Exclusion Rules, pass")
                                            .arg(bundleIDOf(record).isEmpty() ? QStringLiteral("no bundle")
                                                                              : bundleIDOf(record));
        return std::nullopt;
    }
    return app;
}

void PasteboardCapture::capturePasteboard(Pasteboard& pasteboard, const std::optional<RunningApplication>& sourceApp,
                                          bool remote, const PasteboardReadPolicy& readPolicy,
                                          const std::optional<PasteboardDiagnosticSnapshot>& snapshot,
                                          std::optional<bool> newChange)
{
    // These options decide what is read. The queued job loads them again for the saving, so a
    // setting changed in between applies to the save but not to the read.
    const CaptureOptions options = CaptureOptions::fromSettings(*m_settings);
    const QString bundleID = sourceApp ? sourceApp->bundleIdentifier : QString();
    std::optional<QStringList> onlyTypes;
    if (bundleID == QLatin1String("com.microsoft.Excel") && options.savePlainTextForExcelContentOver100K) {
        const QStringList types = pasteboard.types();
        const auto html = pasteboard.data(kHtmlType);
        // Applies only when HTML is the leading type and larger than 100000 bytes: at exactly
        // 100000 the full set of types is still read.
        if (html && !types.isEmpty() && types.first() == kHtmlType && html->size() > 100000) {
            qCInfo(lcCaptureEntry) << "Only save plain text for excel html content over 100K";
            onlyTypes = QStringList{kPlainTextType};
        }
    } else if (bundleID == QLatin1String("com.parallels.desktop.console")) {
        const QStringList types = pasteboard.types();
        // Here too the order of the types decides: the read is narrowed to plain text only when
        // that is the first type offered.
        if (!types.isEmpty() && types.first() == kPlainTextType)
            onlyTypes = QStringList{kPlainTextType};
    }

    // The queue may get to this job after the pasteboard has changed, so all that the save needs
    // is gathered now.
    CaptureValue value;
    value.remote = remote;
    value.sourceApp = sourceApp;
    value.pasteboard = UniversalPasteboard::readForCapture(pasteboard, readPolicy, onlyTypes);
    value.snapshot = snapshot;
    const qint64 count = pasteboard.changeCount();
    // An explicit newChange wins, then the comparison with the handled count, and with no handler
    // set the capture counts as new. With 41 handled and a count of 42 it is new; reading 42 again
    // later is not, and deliver() then stays silent. The comparison has to come before
    // m_markHandled, which would otherwise make each change look handled already.
    value.newChange = newChange ? *newChange : m_handledChangeCount ? count > m_handledChangeCount() : true;
    if (m_markHandled)
        m_markHandled(count);
    enqueue(std::move(value));
}

int PasteboardCapture::pendingJobs() const
{
    // Counts a job from enqueue() until just before its outcome is delivered.
    return m_pending->load();
}

void PasteboardCapture::enqueue(CaptureValue value)
{
    m_pending->fetch_add(1);
    // Only a weak reference goes into the job, as a strong one would keep the token alive after
    // the capture is gone. The counter is shared outright, so that it can be lowered even then.
    std::weak_ptr<bool> alive = m_alive;
    auto pending = m_pending;
    PersistenceController* store = &m_store;
    auto settings = m_settings;
    m_queue->post([this, alive, pending, store, settings, value = std::move(value)] {
        // Has to come before any use of this object. The counter is lowered on this path too, or
        // pendingJobs() would stay above zero.
        if (alive.expired()) {
            pending->fetch_sub(1);
            return;
        }
        const CaptureOptions options = CaptureOptions::fromSettings(*settings);
        // Each job gets a fresh context, so changes left over from a failed save do not leak into
        // the next one.
        ContextPtr context = store->newBackgroundContext();
        CaptureOutcome outcome;
        // Waits for the save, because outcome is filled by reference and copied into the next
        // lambda right after.
        context->performAndWait([&] { outcome = savePasteItems(*context, value, options); });
        mainExecutor()->post([this, alive, pending, outcome] {
            // Lowered before deliver(), so a slot on captureFinished that asks pendingJobs() no
            // longer counts this capture.
            pending->fetch_sub(1);
            if (alive.expired())
                return;
            deliver(outcome);
        });
    });
}

CaptureOutcome PasteboardCapture::savePasteItems(ManagedObjectContext& context, const CaptureValue& value,
                                                 const CaptureOptions& options)
{
    CaptureOutcome outcome;
    outcome.newChange = value.newChange;
    outcome.hadSnapshot = value.snapshot.has_value();

    ObjectPtr application;
    // A remote copy is credited to the remote device entry even when a source application is
    // given. With neither, the items are stored without an application.
    if (value.remote)
        application = application::getOrCreateRemoteDeviceApp(context);
    else if (value.sourceApp)
        application = sourceapplications::findOrCreate(*value.sourceApp, context);
    // Counts captures, not items: a copy of five items raises it by one.
    if (application)
        increment(application, QStringLiteral("copyCount"));

    auto [newItems, updated] = createPasteItems(application, context, value.pasteboard, options);

    if (context.hasChanges()) {
        try {
            // Called inside the try block, so an Error thrown by this hook is handled just like a
            // failed save.
            if (m_beforeSave)
                m_beforeSave();
            context.save();
        } catch (const Error& e) {
            // The error is not passed on. The outcome carries it instead, so the diagnostics below
            // and the delivery still take place.
            outcome.saveSucceeded = false;
            outcome.saveFailureKind = saveFailureKind(e);
            qCCritical(lcCaptureEntry).noquote() << "Save paste items failed:" << e.localizedDescription();
            PasteboardDiagnostics::record(PasteboardEventNames::pasteboardSaveFail(), DiagnosticLevel::error,
                                          DiagnosticOutcome::failure, std::nullopt,
                                          DiagnosticMetadata{{QStringLiteral("kind"), outcome.saveFailureKind}});
        }
    }

    if (value.snapshot) {
        DiagnosticMetadata metadata = value.snapshot->metadata();
        metadata.set(QStringLiteral("storedBytes"), DiagnosticValue(qint64(value.pasteboard.totalBytes())));
        metadata.set(QStringLiteral("newItems"), DiagnosticValue(qint64(newItems.size())));
        metadata.set(QStringLiteral("existingItems"), DiagnosticValue(qint64(updated.size())));
        PasteboardDiagnostics::record(
            PasteboardEventNames::pasteboardCapture(),
            // A failed save was reported as "pasteboard.save-fail": this event says so without a second report.
            outcome.saveSucceeded ? DiagnosticLevel::info : DiagnosticLevel::notice,
            outcome.saveSucceeded ? DiagnosticOutcome::success : DiagnosticOutcome::failure,
            PasteboardDiagnostics::durationMilliseconds(value.snapshot->startDate), metadata);
    }

    // Comes after the save because the loader looks the item up by its ID from a context of its
    // own.
    for (const ObjectPtr& item : newItems) {
        outcome.newItemIDs.append(item->objectID());
        if (!options.enableLinkPreview)
            continue;
        const QByteArray urlData = item->value(QStringLiteral("urlData")).toByteArray();
        if (urlData.isEmpty())
            continue;
        const QUrl url = QUrl::fromEncoded(urlData, QUrl::StrictMode);
        // A relative URL has no scheme to fetch with. The loader narrows this further to http and
        // https with a host.
        if (url.isValid() && !url.isRelative())
            LinkPreviewLoader::load(url, item->objectID());
    }
    outcome.updatedItemIDs = updated;
    return outcome;
}

std::pair<QList<ObjectPtr>, QList<ObjectID>>
PasteboardCapture::createPasteItems(const ObjectPtr& application, ManagedObjectContext& context,
                                    const UniversalPasteboard& pasteboard, const CaptureOptions& options)
{
    // Lowering n is how surplus items are dropped: both loops below run to n, not to the size of
    // the pasteboard.
    qsizetype n = pasteboard.items.size();
    qCDebug(lcCaptureItems) << "Create paste items, clipboard items count:" << n;
    const QString bundleID = bundleIDOf(application);
    if (!bundleID.isEmpty()) {
        auto leading = [&](qsizetype i) {
            const QStringList types = pasteboard.typeIdentifiers(i);
            return types.isEmpty() ? QString() : types.first();
        };
        // Matches exactly two items by the first type of each, so the same application copying
        // three items, or the two in another order, is not affected.
        auto pairOf = [&](const char* first, const char* second) {
            return n == 2 && leading(0) == QLatin1String(first) && leading(1) == QLatin1String(second);
        };
        // For these pairs only the first item is kept. With Finder, any count from two up is
        // reduced to the first item, provided enableAggregate is on.
        if ((bundleID == QLatin1String("com.microsoft.edgemac")
             && pairOf("public.utf8-plain-text", "org.microsoft.link-preview"))
            || (bundleID == QLatin1String("ru.keepcoder.Telegram") && pairOf("public.file-url", "public.tiff"))
            || (bundleID == QLatin1String("net.shinyfrog.bear")
                && pairOf("public.utf8-plain-text", "net.shinyfrog.bear.note-uuid-pasteboard-type"))
            || (bundleID == QLatin1String("com.apple.finder") && n >= 2 && options.enableAggregate))
            n = 1;
    }
    // The checksums of all items first, then the stored items with any of
    // them in one fetch: a file of thousands of lines is not thousands of
    // lookups. Items made here join the index, so a repeated line refreshes
    // the first.
    const bool word = bundleIDOf(application) == kWordBundleID;
    // bytes and sums run parallel to the items. An item without bytes keeps an empty slot, so the
    // indexes stay aligned, and the second loop skips it.
    QList<std::optional<QByteArray>> bytes(n);
    QList<QString> sums(n);
    QStringList wanted;
    for (qsizetype i = 0; i < n; ++i) {
        bytes[i] = checksumBytes(pasteboard, i, word);
        if (!bytes[i])
            continue;
        sums[i] = Checksum::getSHA1Hash(*bytes[i]);
        wanted << sums[i];
    }
    // Equal lines share a checksum, which needs to be asked for only once.
    wanted.removeDuplicates();
    QHash<QString, QList<ObjectPtr>> byChecksum;
    for (const ObjectPtr& stored : pasteitem::fetchPasteItemsByChecksums(wanted, context))
        byChecksum[stored->value(QStringLiteral("checksum")).toString()].append(stored);
    // The outer optional says whether the lookup was done, the pointer inside whether a record was
    // found. So it is fetched at most once, and not at all when no item has usable bytes.
    std::optional<ObjectPtr> stats;
    QList<ObjectPtr> created;
    QList<ObjectID> updated;
    for (qsizetype i = 0; i < n; ++i) {
        ObjectPtr item;
        bool isNew = false;
        if (bytes[i]) {
            if (!stats)
                stats = pastestats::findPasteStats(context);
            // The list from byChecksum is passed by reference and grows with each new item. For
            // two equal lines the first creates an item and the second finds it there, so the item
            // is in created and its ID is in updated as well.
            std::tie(item, isNew) = createOrUpdatePasteItem(application, i, context, pasteboard, options.newItem,
                                                            *bytes[i], sums[i], byChecksum[sums[i]], *stats);
        }
        qCDebug(lcCaptureItems).noquote() << QStringLiteral("Create paste item with clipboard item: %1 result: %2, created: %3")
                                                  .arg(i)
                                                  .arg(item ? 1 : 0)
                                                  .arg(isNew ? QStringLiteral("yes") : QStringLiteral("no"));
        if (!item)
            continue;
        if (isNew)
            created.append(item);
        else
            updated.append(item->objectID());
    }
    return {created, updated};
}

std::optional<QByteArray> PasteboardCapture::checksumBytes(const UniversalPasteboard& pasteboard, qsizetype index,
                                                           bool wordProcessor)
{
    return hashedBytes(pasteboard, index, wordProcessor, true);
}

// Gives the bytes that stand for an item's content, for the checksum and for the comparison with
// stored items. Both sides of a comparison must use the same wordProcessor value, since RTF may be
// rewritten in that mode. log is off for stored items, so that checking candidates does not fill
// the log.
std::optional<QByteArray> PasteboardCapture::hashedBytes(const UniversalPasteboard& pasteboard, qsizetype index,
                                                         bool wordProcessor, bool log)
{
    if (index < 0 || index >= pasteboard.items.size())
        return std::nullopt;
    if (!wordProcessor) {
        // Outside word processor mode the first data type alone decides, and its bytes are used as
        // they are.
        const auto type = firstDataType(pasteboard, index);
        if (!type)
            return std::nullopt;
        auto bytes = pasteboard.data(index, *type);
        if (bytes && log)
            qCDebug(lcCaptureItems).noquote()
                << QStringLiteral("Create SHA1 checksum for public type %1, data size: %2").arg(*type).arg(bytes->size());
        return bytes;
    }
    for (const QString& type : publicTypeIdentifiers(index, pasteboard.items)) {
        const auto bytes = pasteboard.data(index, type);
        // A type that is listed but has no data does not end the search: the next public type gets
        // its turn.
        if (!bytes || bytes->isEmpty()) {
            if (log)
                qCDebug(lcCaptureItems).noquote() << "No data for public type" << type;
            continue;
        }
        if (log)
            qCDebug(lcCaptureItems).noquote()
                << QStringLiteral("Create SHA1 checksum for public type %1, data size: %2").arg(type).arg(bytes->size());
        if (type == kRtfType) {
            richtext::AttributedString text;
            try {
                // Reading the RTF and writing it out again evens out differences that the reader
                // does not keep, so such copies get the same checksum.
                text = richtext::readRtf(*bytes);
            } catch (const Error&) {
                // RTF that cannot be parsed still identifies the item by its raw bytes.
                return bytes;
            }
            const QByteArray out = richtext::writeRtf(text);
            if (out.isEmpty()) {
                qCCritical(lcCaptureItems) << "Get data from attributedString error: empty RTF";
                continue;
            }
            return out;
        }
        return bytes;
    }
    // Last resort when no public type gave bytes: the first entry with data, whatever its type.
    for (const auto& entry : pasteboard.items.at(index))
        if (!entry.data.isEmpty())
            return entry.data;
    return std::nullopt;
}

std::optional<QString> PasteboardCapture::checksum(const UniversalPasteboard& pasteboard, qsizetype index,
                                                   bool wordProcessor)
{
    const auto bytes = checksumBytes(pasteboard, index, wordProcessor);
    if (!bytes)
        return std::nullopt;
    return Checksum::getSHA1Hash(*bytes);
}

// For a single item outside a batch: it does the checksum, the fetch and the statistics lookup
// that createPasteItems() does once for all items. The list of candidates is local, so a new item
// added to it is not seen by a later call.
std::pair<ObjectPtr, bool> PasteboardCapture::createOrUpdatePasteItem(const ObjectPtr& application, qsizetype index,
                                                                      ManagedObjectContext& context,
                                                                      const UniversalPasteboard& pasteboard,
                                                                      const NewItemOptions& options)
{
    const bool word = bundleIDOf(application) == kWordBundleID;
    const auto bytes = checksumBytes(pasteboard, index, word);
    if (!bytes)
        return {nullptr, false};
    const QString sum = Checksum::getSHA1Hash(*bytes);
    QList<ObjectPtr> sameChecksum = pasteitem::fetchPasteItemsByChecksum(sum, context);
    return createOrUpdatePasteItem(application, index, context, pasteboard, options, *bytes, sum, sameChecksum,
                                   pastestats::findPasteStats(context));
}

std::pair<ObjectPtr, bool> PasteboardCapture::createOrUpdatePasteItem(const ObjectPtr& application, qsizetype index,
                                                                      ManagedObjectContext& context,
                                                                      const UniversalPasteboard& pasteboard,
                                                                      const NewItemOptions& options,
                                                                      const QByteArray& bytes, const QString& sum,
                                                                      QList<ObjectPtr>& sameChecksum,
                                                                      const ObjectPtr& stats)
{
    const bool word = bundleIDOf(application) == kWordBundleID;
    const QString appName = application ? application->value(QStringLiteral("name")).toString() : QString();
    qCDebug(lcCaptureItems).noquote() << QStringLiteral("Create pasteboardItem for with app %1 and checksum: %2")
                                              .arg(appName.isEmpty() ? QStringLiteral("App No Name") : appName, sum);

    // The checksum has 32 bits: an item counts as the same only when the
    // bytes behind its checksum are equal too.
    for (const ObjectPtr& candidate : std::as_const(sameChecksum)) {
        if (candidate->isDeleted())
            continue;
        const auto stored = storedContent(candidate);
        if (!stored) {
            // Content that can no longer be read (its data file went missing):
            // the same text copied again fills it in, rather than a duplicate.
            if (!sameStoredText(*candidate, pasteboard, index))
                continue;
            qCInfo(lcCaptureItems) << "The unreadable content of an item is filled in by the same copy";
            ObjectPtr data = candidate->toOne(QStringLiteral("itemData"));
            // The data object itself may be missing, not just its content, so one is created and
            // linked before the bytes are saved.
            if (!data) {
                data = context.insertNewObject(PasteItemData::entityName);
                candidate->setToOne(QStringLiteral("itemData"), data);
            }
            pasteitemdata::savePasteboardData(*data, pasteboard.items.at(index));
        } else {
            // The stored content is hashed in the mode of the current copy, not the one it was
            // first saved in, so that like is compared with like. Index 0 is the one item
            // storedContent() builds.
            const auto storedBytes = hashedBytes(*stored, 0, word, false);
            if (!storedBytes || *storedBytes != bytes)
                continue;
        }
        qCDebug(lcCaptureItems).noquote() << QStringLiteral("PasteItem with checksum %1 is already exists, just update it").arg(sum);
        // The item now belongs to the application that copied it last, or to none when the source
        // is unknown.
        candidate->setToOne(QStringLiteral("app"), application);
        increment(candidate, QStringLiteral("copyCount"));
        candidate->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        // Copying the content again brings back an item that had been marked as removed.
        candidate->setValue(QStringLiteral("removedFromAll"), false);
        return {candidate, false};
    }

    qCDebug(lcCaptureItems).noquote() << "Create new PasteItem with checksum" << sum;
    ObjectPtr item = createNewPasteItem(application, index, sum, context, pasteboard, options);
    // No object means no entry in the index and no change to the statistics.
    if (!item)
        return {nullptr, false};
    // Lets a later item of the same capture with equal content find this one instead of making a
    // duplicate.
    sameChecksum.append(item);
    // Counts new items only. Refreshed ones returned above, and without a statistics record
    // nothing is counted.
    if (stats)
        increment(stats, QStringLiteral("totalItemCount"));
    return {item, true};
}

// Reduces an error to a short word for the outcome and the diagnostics. The chain is searched from
// the outermost error inwards, and the first one with a POSIX domain or an SQLite code decides.
QString PasteboardCapture::saveFailureKind(const Error& error)
{
    // SQLite's primary result codes, as the object store passes them on.
    enum : int { Perm = 3, Busy = 5, Locked = 6, ReadOnly = 8, IoErr = 10, Corrupt = 11, Full = 13, CantOpen = 14, NotADB = 26 };
    for (const Error* e = &error; e; e = e->underlying()) {
        // A file of its own that could not be written (a large value).
        if (e->domain() == ErrorDomain::Posix) {
            switch (e->code()) {
            case ENOSPC:
            case EDQUOT:
                return QStringLiteral("diskFull");
            case EROFS:
            case EACCES:
            case EPERM:
                return QStringLiteral("readOnly");
            default:
                return QStringLiteral("ioError");
            }
        }
        const QVariant code = e->userInfoValue(SQLiteErrorCodeKey);
        if (!code.isValid())
            continue;
        // The low byte of an extended SQLite code is its primary code: 266 & 0xff is 10, so a read
        // error counts as "ioError".
        switch (code.toInt() & 0xff) {
        case Full:
            return QStringLiteral("diskFull");
        case ReadOnly:
        case Perm:
        case CantOpen:
            return QStringLiteral("readOnly");
        case Corrupt:
        case NotADB:
            return QStringLiteral("corrupt");
        case IoErr:
            return QStringLiteral("ioError");
        case Busy:
        case Locked:
            return QStringLiteral("busy");
        default:
            // Keeps the whole extended code, as the low byte alone would lose detail: 2067 has
            // primary code 19, which has no case here, and gives "sqlite:2067".
            return QStringLiteral("sqlite:%1").arg(code.toInt());
        }
    }
    // Reached when nothing in the chain was recognised, so the outermost error is named by its
    // domain and code.
    return QStringLiteral("%1:%2").arg(error.domain()).arg(error.code());
}

// Runs on the main executor. The order matters to listeners: the model first hears which items are
// about to change, then that the update is done, and captureFinished comes last.
void PasteboardCapture::deliver(const CaptureOutcome& outcome)
{
    if (m_windowViewModel) {
        // Holds the refreshed items only. When a capture made nothing but new ones, the list is
        // sent empty.
        QList<QByteArray> uris;
        for (const ObjectID& id : outcome.updatedItemIDs)
            uris.append(id.uriString().toUtf8());
        m_windowViewModel->pasteItemsWillInsertNewOrUpdateExists.send(uris);
    }
    // Reading a change that was already handled stays silent.
    if (outcome.newChange && m_playSound)
        m_playSound();
    if (m_windowViewModel)
        m_windowViewModel->pasteItemsDidUpdate.send(WindowViewModel::Unit{});
    emit captureFinished(outcome);
}

#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace platform { class PersistentContainer; }
class PersistenceController;

// Finds store rows whose externally stored bytes (PasteItemData.data,
// PasteItem.thumbnailImage, Application.icon) name a file that is missing,
// empty, not a regular file, too large or unreadable, and clears those
// attributes so that fetches stop failing on them. The store file is only
// read through SQLite (read-only); the clearing goes through batch updates.
//
// It never turns a passing fault into data loss: only a file missing from
// an existing external-data folder counts as missing; when the folder itself
// is missing (unmounted, restored in parts) or cannot be listed, nothing is
// changed this time and the skip is logged; a file that cannot be read (or
// not examined) is never deleted, and neither is a symbolic link.
class ExternalBinaryDataRepair {
public:
    ExternalBinaryDataRepair() = delete;

    // The readable-size limit the store set-up passes.
    static constexpr qint64 maxReadableExternalFileBytes = 2147483646; // 0x7FFFFFFE

    enum class FailureReason { missing, notRegularFile, emptyFile, exceedsReadableLimit, unreadable };
    static QString rawValue(FailureReason reason);
    static std::optional<FailureReason> failureReason(const QString& rawValue);

    struct RepairedEntry {
        QString entityName;
        QString attributeName;
        QString externalIdentifier;
        FailureReason reason = FailureReason::missing;
        bool operator==(const RepairedEntry&) const = default;
    };

    struct Report {
        qint64 scannedReferences = 0;
        std::vector<RepairedEntry> repairedEntries;
        qint64 deletedOrphanPasteItemDataCount = 0;
        qint64 removedExternalFileCount = 0;
        qint64 repairedCount() const { return qint64(repairedEntries.size()); }
        static Report empty() { return {}; }
        bool operator==(const Report&) const = default;
    };

    // Runs synchronously and blocks; call it off the main thread. Never throws.
    // Safe while the store is in use: the scan reads one snapshot, and a row
    // is cleared only while it still names the same broken file. When `stop`
    // turns true it ends early and changes nothing more. `afterScan` (tests)
    // runs between the scan and the clearing, as writes of the program may.
    static Report repairIfNeeded(platform::PersistentContainer& container, qint64 maxReadableBytes,
                                 const std::atomic<bool>* stop = nullptr, const std::function<void()>& afterScan = {});

    // ".<store name>_SUPPORT/_EXTERNAL_DATA" beside the store file.
    static QString externalDataDirectoryURL(const QString& storePath);
    // The file name an external reference holds (0x02, the name, NUL
    // padding; at most 128 bytes; no "/", "\" or ".."), or nothing.
    static std::optional<QString> parseExternalIdentifier(const QByteArray& value);
    // Nothing when the file is usable, else why it is not.
    static std::optional<FailureReason> validateExternalFile(const QString& path, qint64 maxReadableBytes);
};

// Makes the controller run the repair after its first successful load, with
// the default limit. After an unclean close (or on a store never closed
// cleanly) it runs on a worker thread while the loading caller waits; after
// a clean close it runs in the background once the store is ready, and the
// controller's destructor stops and waits for it. `onReport` (optional)
// receives the report, on the loading thread or on the background one.
void installExternalDataRepair(PersistenceController& controller,
                               qint64 maxReadableBytes = ExternalBinaryDataRepair::maxReadableExternalFileBytes,
                               std::function<void(const ExternalBinaryDataRepair::Report&)> onReport = {});

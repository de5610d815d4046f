#pragma once

// Internal to Platform/Defaults: the one in-memory copy of a defaults domain
// per file and process, shared by every UserDefaults object on that domain.

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <utility>

class QFileSystemWatcher;

namespace platform::defaults {

// The damaged files set aside since the last call (path, kept as; the
// second empty when the file could not be kept).
QList<std::pair<QString, QString>> takeDamagedFiles();

class DomainStore : public QObject {
    Q_OBJECT
public:
    // The store for `filePath`, created and loaded on first use; kept for the
    // life of the process.
    static std::shared_ptr<DomainStore> forFile(const QString& filePath);

    QString filePath() const { return m_path; }

    // The stored value, else the registered one, else invalid.
    QVariant value(const QString& key) const;
    bool hasStoredValue(const QString& key) const;
    QVariantMap storedValues() const;
    QVariantMap registeredValues() const;

    // Stores (or, with nothing, removes) a value and writes the file at once.
    void set(const QString& key, const std::optional<QVariant>& value);
    void registerDefaults(const QVariantMap& values);
    void clearStoredValues();
    // Picks up changes made by other processes.
    void synchronize();

signals:
    // Keys whose value may have changed; emitted on the thread that made the
    // change (a writer's, or the main thread for changes from elsewhere).
    void changed(const QStringList& keys);

private:
    explicit DomainStore(QString filePath);
    void startWatching();
    void reloadFromWatcher();

    struct FileStamp {
        quint64 device = 0, inode = 0;
        qint64 size = -1, mtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp stampNow() const;
    // Reads the file when it differs from what we last saw; returns the keys
    // that changed. Caller holds m_mutex.
    QStringList reloadLocked(bool holdingFileLock);
    bool writeLocked();
    void setAsideDamagedFileLocked(const QString& reason);

    mutable QMutex m_mutex;
    const QString m_path;
    QVariantMap m_values;
    QVariantMap m_registered;
    FileStamp m_stamp;
    QByteArray m_lastBytes;
    QFileSystemWatcher* m_watcher = nullptr;
    bool m_watchRequested = false;  // guarded by the registry's mutex
};

// The file format (JSON, UTF-8, file mode 0600):
//   {"format": "velmo-defaults", "version": 1, "values": {"<key>": <tagged>}}
// where <tagged> is one of
//   {"bool": true}  {"int": 42}  {"real": 0.5}  {"real": "nan"|"inf"|"-inf"}
//   {"string": "text"}  {"data": "<Base64>"}  {"date": <milliseconds since 1970 UTC>}
//   {"array": [<tagged>, ...]}  {"dict": {"<key>": <tagged>, ...}}
QByteArray encodeDomain(const QVariantMap& values);
// Nothing when the bytes are not such a document. Entries whose value cannot
// be read are skipped (their keys are returned in `skipped`).
std::optional<QVariantMap> decodeDomain(const QByteArray& bytes, QStringList* skipped = nullptr);

} // namespace platform::defaults

#pragma once

// The cloud key-value store kept in a cloud folder (FolderCloud.h): every
// process that opens the same folder shares the values. A write goes to the
// folder at once; writes of other processes arrive through the folder's
// change signal and are announced as server changes (didChangeExternally and
// the notification). A removal travels too; values keep their kind.
//
// Lives on the thread that makes it (which needs an event loop to hear of
// other processes' writes). When the folder cannot be used, values stay in
// memory and synchronize() answers false.

#include "Platform/Defaults/UbiquitousKeyValueStore.h"

#include <QFileSystemWatcher>
#include <QMutex>

#include <memory>

namespace platform::cloud {

class FolderUbiquitousKeyValueStore : public UbiquitousKeyValueStore {
    Q_OBJECT
public:
    // `folder`: a container's folder, e.g. FolderCloud::folderFor(identifier).
    explicit FolderUbiquitousKeyValueStore(const QString& folder, QObject* parent = nullptr);
    ~FolderUbiquitousKeyValueStore() override;

    QVariant object(const QString& key) const override;
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    // Reads what other processes wrote (announcing it); false when the folder cannot be used.
    bool synchronize() override;
    QVariantMap dictionaryRepresentation() const override;

private:
    bool pull();
    void write(const QString& key, const QVariant& value);
    void watch();

    struct Db;
    std::unique_ptr<Db> m_db;
    QString m_folder;
    QString m_writer;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    qint64 m_lastSeen = 0;
    bool m_loaded = false;
    QFileSystemWatcher m_watcher;
};

} // namespace platform::cloud

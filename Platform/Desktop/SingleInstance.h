#pragma once

#include "Platform/Core/Error.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <vector>

class QLocalServer;
class QLockFile;

namespace platform {

// One running instance per user. The first instance holds a lock and listens
// on a socket in a private (0700) runtime folder; a later launch hands its
// URLs to it and should then exit. A launch first asks the socket, so a lock
// file lost while the instance runs never lets a second one start; the
// running instance checks its lock at every later launch and takes it again.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString identifier, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running instance (true), or hands `urls` to the running one
    // (false; an empty list asks it to come forward). Throws Error when
    // neither works: DesktopError::TooLong for a link longer than
    // maximumLinkLength (the running instance is not asked), else
    // DesktopError::Unavailable.
    bool claim(const QList<QUrl>& urls = {});
    // The longest link (encoded, in bytes) one launch hands over.
    static constexpr qsizetype maximumLinkLength = 60 * 1024;
    // The most links one message opens; links already waiting or being
    // opened are coalesced with the earlier request.
    static constexpr qsizetype maximumLinksPerMessage = 16;
    bool isPrimary() const { return m_server != nullptr; }

    // After claim(): holds an exclusive lock on "instance.lock" in `folder`
    // (the store's) while this object lives, so one store has one instance
    // whatever runtime folder each launch was given. True when held, or when
    // the folder takes no lock file (missing or read-only: nobody writes
    // there); false after handing `urls` to the instance holding it. Throws
    // Error: DesktopError::TooLong as claim(), DesktopError::Unavailable
    // when the holder does not answer (its process named).
    bool claimFolder(const QString& folder, const QList<QUrl>& urls = {});

    // What a message to the running instance came to.
    enum class Delivery { delivered, noneRunning, noAnswer };
    // Tells the running instance of `identifier` that the sync location (or
    // its user or password) changed, and waits up to `timeoutMs` for its answer.
    static Delivery tellSyncLocationChanged(const QString& identifier, int timeoutMs);

    // The private runtime folder for `identifier` (paths::runtimeDirectory).
    // Throws Error when none can be made.
    static QString runtimeFolder(const QString& identifier);

signals:
    void urlReceived(const QUrl& url);
    // Another launch without a URL: show yourself.
    void activationRequested();
    // `Velmo --sync-location` stored a new location: open it.
    void syncLocationChanged();

private:
    enum class HandOver { answered, tooLong, noAnswer, notListening };
    // `timeoutMs` 0: one attempt to connect.
    HandOver handOver(const QString& socketPath, const QList<QUrl>& urls, int timeoutMs);
    void acceptConnection();
    // Emits urlReceived for the waiting links, in order, one per turn of the
    // event loop; a link is handed on while the one before is still open.
    void deliverURLs();
    // The lock file still names this process; else it is taken again.
    void checkLock();

    QString m_identifier;
    QString m_lockPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    QString m_socketPath;
    QList<QUrl> m_pendingURLs;
    QList<QUrl> m_openingURLs;
    bool m_deliveryQueued = false;
    // Locked descriptors of claimFolder(), closed with this object.
    std::vector<std::pair<QString, int>> m_folderLocks;
};

} // namespace platform

#pragma once

#include "Platform/Core/Error.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>

class QLocalServer;
class QLockFile;

namespace platform {

// One running instance per user. The first instance holds a lock and listens
// on a socket in a private (0700) runtime folder; a later launch hands its
// URLs to it and should then exit.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString identifier, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running instance (true), or hands `urls` to the running one
    // (false; an empty list asks it to come forward). Throws Error when
    // neither works.
    bool claim(const QList<QUrl>& urls = {});
    bool isPrimary() const { return m_server != nullptr; }

    // What a message to the running instance came to.
    enum class Delivery { delivered, noneRunning, noAnswer };
    // Tells the running instance of `identifier` that the sync location (or
    // its user or password) changed, and waits up to `timeoutMs` for its answer.
    static Delivery tellSyncLocationChanged(const QString& identifier, int timeoutMs);

    // The private runtime folder for `identifier`, created 0700 if needed:
    // $XDG_RUNTIME_DIR/<identifier>, else a folder of ours in the temporary
    // folder. Throws Error when it is not ours or cannot be made private.
    static QString runtimeFolder(const QString& identifier);

signals:
    void urlReceived(const QUrl& url);
    // Another launch without a URL: show yourself.
    void activationRequested();
    // `Velmo --sync-location` stored a new location: open it.
    void syncLocationChanged();

private:
    bool handOver(const QString& socketPath, const QList<QUrl>& urls, int timeoutMs);
    void acceptConnection();

    QString m_identifier;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};

} // namespace platform

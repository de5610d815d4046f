#pragma once

#include "Platform/ObjectStore/ObjectID.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QUrl>

#include <optional>

class PersistenceController;
class QNetworkAccessManager;

// Gives new link items their page title. Fetches only http and https pages,
// without cookies, with a time-out and a read cap, and writes the title
// through a background context of its own. Failures are only logged.
class LinkPreviewLoader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxReadBytes = 1024 * 1024;
    static constexpr int timeoutMs = 15000;
    static constexpr int maxTitleLength = 512;

    static LinkPreviewLoader& shared();

    // The store titles are written to (default: PersistenceController::shared()).
    static void setPersistenceController(PersistenceController* controller);

    // Starts fetching the title of `url` for the item; returns at once. Any thread.
    static void load(const QUrl& url, const platform::ObjectID& objectID);
    // Writes the title (none clears it) to the item in a background context.
    static void saveTitle(const std::optional<QString>& title, const platform::ObjectID& objectID);

    // The page title in an HTML document: its "og:title" meta property,
    // else its <title>; entities decoded, white space collapsed, capped.
    static std::optional<QString> titleFromHTML(const QByteArray& html, const QByteArray& contentType = {});
    // A URL as it may appear in logs: no user information, query or fragment.
    static QString loggableURL(const QUrl& url);

signals:
    // After a fetch ended: saved is false when nothing was written.
    void loadFinished(const platform::ObjectID& objectID, bool saved);
    // After a title was written (or the write was given up).
    void titleSaved(const platform::ObjectID& objectID, bool saved);

private:
    LinkPreviewLoader();
    void start(const QUrl& url, const platform::ObjectID& objectID);
    QNetworkAccessManager* m_network = nullptr;
};

// The timestamp text of an item: the time alone (short format) when the date
// is today, else the date alone (short numeric format), in the current locale.
QString itemTimestampText(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTime());

/*
 * Looks for a newer release: an appcast feed is fetched, its newest item is compared with the
 * running version, and the outcome reaches the user as a message box or a callback. Both the daily
 * timer and a user's request go through checkForUpdatesInBackground, then a transport, then
 * finished, which decides who is told. Only one fetch runs at a time; requests made meanwhile wait
 * in m_answers for its result. The process transport starts a program with a special argument, and
 * runUpdateFeedFetch in that child does the real download with the network transport, passing the
 * feed back over standard output.
 */
#include "Velmo/Shell/UpdateChecker.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QXmlStreamReader>

#include <cstdio>
#include <cstring>

VELMO_LOGGING_CATEGORY(lcUpdater, "app.velmo.Velmo.Updater")

QString updaterUserAgent(const QVariant& bundleVersion)
{
    // Nothing is converted: a bundle version held as the integer 42 gives "Velmo 0", not "Velmo
    // 42".
    const bool isText = bundleVersion.typeId() == QMetaType::QString;
    return QStringLiteral("Velmo ") + (isText ? bundleVersion.toString() : QStringLiteral("0"));
}

QString updateFeedURLString(const QString& feedURL, bool beta)
{
    // Empty means that checks are off, so it must stay empty for beta too and not turn into a bare
    // "?beta=1".
    if (feedURL.isEmpty())
        return {};
    // The suffix is joined as plain text, so the feed address must not carry a query or fragment
    // of its own.
    return beta ? feedURL + QStringLiteral("?beta=1") : feedURL;
}

int compareVersions(const QString& a, const QString& b)
{
    // "1.10" against "1.9" gives the parts 1, 10 and 1, 9: the first pair ties and 10 > 9 yields
    // 1, where a text comparison would say the opposite.
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    for (qsizetype i = 0; i < qMax(left.size(), right.size()); ++i) {
        // A part that is missing or not a number counts as 0, so "1.2" equals "1.2.0".
        const qint64 x = i < left.size() ? left[i].toLongLong() : 0;
        const qint64 y = i < right.size() ? right[i].toLongLong() : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<AvailableUpdate> newestAppcastItem(const QByteArray& xml)
{
    std::optional<AvailableUpdate> newest;
    QXmlStreamReader reader(xml);
    std::optional<AvailableUpdate> item;
    auto finishItem = [&] {
        // An item without a version is dropped. The strict comparison keeps the earlier of two
        // items with equal versions, and the order of items in the feed does not otherwise matter.
        if (item && !item->version.isEmpty() && (!newest || compareVersions(item->version, newest->version) > 0)) {
            if (item->displayVersion.isEmpty())
                item->displayVersion = item->version;
            newest = item;
        }
        // With no open item, elements outside one are ignored, such as the channel's own link.
        item.reset();
    };
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            // This is the local name without its prefix, so sparkle:version arrives here as
            // "version".
            const QStringView name = reader.name();
            if (name == QLatin1String("item")) {
                item = AvailableUpdate();
            } else if (item && name == QLatin1String("version")) {
                item->version = reader.readElementText().trimmed();
            } else if (item && name == QLatin1String("shortVersionString")) {
                item->displayVersion = reader.readElementText().trimmed();
            } else if (item && name == QLatin1String("link")) {
                const QUrl page(reader.readElementText().trimmed(), QUrl::StrictMode);
                const QString scheme = page.scheme().toLower();
                // A page link is opened by the user: web pages only.
                if (page.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
                    item->page = page;
            } else if (item && name == QLatin1String("enclosure")) {
                // Attributes fill only what is still empty. A child element with text therefore
                // wins in either order: read earlier, it blocks the attribute; read later, it
                // overwrites it.
                for (const QXmlStreamAttribute& attribute : reader.attributes()) {
                    if (attribute.name() == QLatin1String("version") && item->version.isEmpty())
                        item->version = attribute.value().toString().trimmed();
                    if (attribute.name() == QLatin1String("shortVersionString") && item->displayVersion.isEmpty())
                        item->displayVersion = attribute.value().toString().trimmed();
                }
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item")) {
            // An item counts only once its end tag is seen, so one cut off halfway is never
            // offered.
            finishItem();
        }
    }
    // A feed that ends too early still yields the complete items before the cut. With other XML
    // errors the whole feed is rejected, even if good items were already read.
    if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        return std::nullopt;
    return newest;
}

namespace {

class NetworkTransport final : public UpdateFeedTransport {
public:
    void fetch(const QUrl& url, const QString& userAgent, qint64 maxBytes, std::function<void(Result)> done) override
    {
        // Here `done` runs before fetch returns, so a caller must have its own state ready before
        // calling.
        if (url.scheme().toLower() != QLatin1String("https")) {
            done({std::nullopt, QStringLiteral("the feed is not https")});
            return;
        }
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
        // A redirect to another host, port or scheme fails the request, so the https check above
        // also holds for the final address.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        // The minute counts time without any bytes moving, so a slow transfer that keeps going is
        // not cut off.
        request.setTransferTimeout(60'000);
        QNetworkReply* reply = m_network.get(request);
        auto finished = std::make_shared<bool>(false);
        // Stops an oversized feed while it is still arriving. abort() makes the reply emit
        // finished, so the outcome is still reported by the handler below.
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64) {
            if (received > maxBytes)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, maxBytes, done, finished] {
            reply->deleteLater();
            // The flag is shared by copies of the handler and keeps `done` to a single call.
            if (std::exchange(*finished, true))
                return;
            // The attribute is absent when no HTTP answer came, which reads as 0 and selects the
            // unreachable prefix below.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() != QNetworkReply::NoError || status != 200) {
                QString error;
                if (reply->error() == QNetworkReply::OperationCanceledError)
                    error = QStringLiteral("the feed is larger than %1 bytes").arg(maxBytes);
                else if (status == 0)
                    error = QString::fromLatin1(kUnreachablePrefix) + reply->errorString();
                else
                    error = QStringLiteral("the update server answered HTTP %1: %2").arg(status).arg(reply->errorString());
                done({std::nullopt, error});
                return;
            }
            // One byte more than allowed is asked for, to tell a full feed from an oversized one:
            // with a limit of 2097152, a body of that size passes and 2097153 bytes fail.
            const QByteArray body = reply->read(maxBytes + 1);
            if (body.size() > maxBytes) {
                done({std::nullopt, QStringLiteral("the feed is larger than %1 bytes").arg(maxBytes)});
                return;
            }
            done({body, {}});
        });
    }

private:
    // Parent of the replies it hands out, which are deleted with it, so the transport must outlive
    // its fetches.
    QNetworkAccessManager m_network;
};

} // namespace

std::unique_ptr<UpdateFeedTransport> makeNetworkUpdateFeedTransport()
{
    return std::make_unique<NetworkTransport>();
}

namespace {

// Written by ProcessTransport and matched by isUpdateFeedFetchRequested; parent and child must
// agree on it.
const char* const kFetchFeedArgument = "--fetch-update-feed";

class ProcessTransport final : public UpdateFeedTransport {
public:
    explicit ProcessTransport(QString program) : m_program(std::move(program)) {}
    ~ProcessTransport() override
    {
        // A fetch still running ends with the checker; its callback never runs.
        for (QProcess* process : m_owner.findChildren<QProcess*>()) {
            // Disconnecting comes before the kill, otherwise the process ending would run the
            // finished handler and call back into a checker being destroyed.
            process->disconnect();
            process->kill();
            // Gives the killed child up to a second to go, so that its QProcess is not destroyed
            // while still running.
            process->waitForFinished(1000);
        }
    }

    void fetch(const QUrl& url, const QString& userAgent, qint64 maxBytes, std::function<void(Result)> done) override
    {
        auto* process = new QProcess(&m_owner);
        auto body = std::make_shared<QByteArray>();
        auto ended = std::make_shared<bool>(false);
        // Several handlers can end the same fetch, and the first one to call this wins. After an
        // oversized feed, for example, the kill also triggers the finished signal, whose result is
        // then ignored.
        auto finish = [ended, done](Result result) {
            if (!std::exchange(*ended, true))
                done(std::move(result));
        };
        QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, body, maxBytes, finish] {
            *body += process->readAllStandardOutput();
            // Counted as the output arrives, so a child that writes without end cannot fill the
            // memory of this process.
            if (body->size() > maxBytes) {
                process->kill();
                finish({std::nullopt, QStringLiteral("the feed is larger than %1 bytes").arg(maxBytes)});
            }
        });
        QObject::connect(process, &QProcess::finished, process, [process, body, finish](int code, QProcess::ExitStatus status) {
            // Deferred, because the object is still emitting the signal that runs this handler.
            process->deleteLater();
            *body += process->readAllStandardOutput();
            if (status == QProcess::NormalExit && code == 0) {
                finish({*body, {}});
                return;
            }
            // The child's message is passed on from its first character, so an unreachable prefix
            // survives for UpdateChecker::finished to find. Trimming removes the newline that the
            // child adds.
            const QString said = QString::fromUtf8(process->readAllStandardError().left(1000)).trimmed();
            finish({std::nullopt, said.isEmpty() ? QStringLiteral("the feed fetch ended with status %1").arg(code) : said});
        });
        QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
            // A program that could not start emits no finished signal, so it is dealt with here. A
            // crash emits both signals and is left to the finished handler.
            if (error != QProcess::FailedToStart)
                return;
            process->deleteLater();
            finish({std::nullopt, QStringLiteral("the feed fetch could not start: %1").arg(process->errorString())});
        });
        // The child's own transfer timeout is a minute; a child that hangs
        // beyond it is ended.
        QTimer::singleShot(120'000, process, [process, finish] {
            // The process is the timer's context object, so a fetch that ended and was deleted
            // earlier never gets here.
            process->kill();
            finish({std::nullopt, QStringLiteral("the feed fetch did not end")});
        });
        // The body and the error text must not mix, since standard output is taken as the feed
        // byte for byte.
        process->setProcessChannelMode(QProcess::SeparateChannels);
        // Started only after all signals are connected, so none is missed. The address is sent
        // fully encoded because the child parses it in strict mode.
        process->start(m_program, {QString::fromLatin1(kFetchFeedArgument), url.toString(QUrl::FullyEncoded), userAgent,
                                   QString::number(maxBytes)});
    }

private:
    QString m_program;
    // Parent of the running processes, through which the destructor finds them.
    QObject m_owner;
};

} // namespace

std::unique_ptr<UpdateFeedTransport> makeProcessUpdateFeedTransport(const QString& program)
{
    return std::make_unique<ProcessTransport>(program);
}

bool isUpdateFeedFetchRequested(int argc, char** argv)
{
    // Five counts the program name, the switch, the address, the user agent and the size.
    return argc == 5 && std::strcmp(argv[1], kFetchFeedArgument) == 0;
}

int runUpdateFeedFetch(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool sized = false;
    const qint64 maxBytes = arguments.value(4).toLongLong(&sized);
    const QUrl url(arguments.value(2), QUrl::StrictMode);
    // Ends with 2 rather than 1, which tells a bad call from a failed fetch. The parent treats
    // both as failure.
    if (!url.isValid() || !sized || maxBytes <= 0) {
        std::fputs("the feed fetch was given a bad address or size\n", stderr);
        return 2;
    }
    int status = 1;
    // Lives on this stack frame until exec returns, as does `status`, which the callback changes
    // by reference.
    NetworkTransport transport;
    transport.fetch(url, arguments.value(3), maxBytes, [&status](UpdateFeedTransport::Result result) {
        if (result.body) {
            // Written by length and not as a C string, so a zero byte in the feed does not cut it
            // short.
            std::fwrite(result.body->constData(), 1, size_t(result.body->size()), stdout);
            std::fflush(stdout);
            status = 0;
        } else {
            std::fputs(result.error.toUtf8().append('\n').constData(), stderr);
        }
        QCoreApplication::exit(status);
    });
    return QCoreApplication::exec();
}

UpdateChecker::UpdateChecker(Configuration configuration, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
{
    // Only sets the interval, 86400 seconds as 86400000 ms; configure starts the timer.
    m_timer.setInterval(checkIntervalSeconds * 1000);
    connect(&m_timer, &QTimer::timeout, this, &UpdateChecker::checkForUpdatesInBackground);
}

// A fetch callback holds its own copy of this shared flag and can still read it after the checker
// is gone. Answers still waiting are dropped without being called.
UpdateChecker::~UpdateChecker()
{
    *m_alive = false;
}

bool UpdateChecker::isEnabled() const
{
    return !m_configuration.feedURL.isEmpty() && m_configuration.transport;
}

QString UpdateChecker::feedURLString() const
{
    // Read anew for each check, so switching the beta setting takes effect at the next one without
    // a restart.
    const bool beta = m_configuration.defaults && m_configuration.defaults->boolValue(betaKey);
    return updateFeedURLString(m_configuration.feedURL, beta);
}

void UpdateChecker::configure()
{
    if (!isEnabled()) {
        qCInfo(lcUpdater) << "Update checks are off in this build";
        return;
    }
    m_timer.start();
    checkForUpdatesInBackground();
}

void UpdateChecker::checkForUpdatesInBackground()
{
    // A running check is not doubled; its result also serves the answers queued in the meantime.
    if (!isEnabled() || m_checking)
        return;
    const QUrl url(feedURLString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https")) {
        // Goes through finished rather than just returning, so that waiting answers hear of the
        // failure.
        finished({std::nullopt, QStringLiteral("the feed address is not https")});
        return;
    }
    // Set before the fetch, since a transport may answer inside the call. Set afterwards, it would
    // undo the reset in finished and block all later checks.
    m_checking = true;
    m_configuration.transport->fetch(url, m_configuration.userAgent, maximumFeedBytes,
                                     [this, alive = m_alive](UpdateFeedTransport::Result result) {
                                         if (*alive)
                                             finished(std::move(result));
                                     });
}

void UpdateChecker::checkForUpdates(std::function<void(const UpdateCheckAnswer&)> answer)
{
    if (!isEnabled()) {
        UpdateCheckAnswer off;
        off.error = platform::localized(QStringLiteral("updater.off"),
                                        QStringLiteral("Update checks are off in this build."));
        answer(off);
        return;
    }
    // Queued before the check starts, because the check can finish within the call below and would
    // then miss this answer.
    m_answers.push_back(std::move(answer));
    checkForUpdatesInBackground();
}

void UpdateChecker::finished(UpdateFeedTransport::Result result)
{
    // Cleared before anyone is told, so an answer may start another check at once.
    m_checking = false;
    std::optional<AvailableUpdate> newest;
    if (result.body)
        newest = newestAppcastItem(*result.body);
    UpdateCheckAnswer answer;
    const auto reply = [&] {
        // The list is emptied before the calls, so a request made from inside an answer waits for
        // the next check and does not disturb this loop.
        for (const auto& a : std::exchange(m_answers, {}))
            a(answer);
    };
    // An empty body, or an RSS feed without a usable item, is not a failure and ends as up to
    // date. A page without "<rss", such as a login page in HTML, is reported as not an appcast.
    if (!result.body || (!newest && !result.body->isEmpty() && !result.body->contains("<rss"))) {
        answer.error = result.error.isEmpty() ? QStringLiteral("not an appcast") : result.error;
        // "unreachable: Host not found" becomes the flag plus the detail "Host not found".
        if (answer.error.startsWith(QLatin1String(kUnreachablePrefix))) {
            answer.unreachable = true;
            answer.error = answer.error.mid(int(qstrlen(kUnreachablePrefix)));
        }
        // Only the first failure of this checker is logged, so a machine that stays offline does
        // not add a warning each day. The answers still get each one.
        if (!std::exchange(m_toldFailure, true))
            qCWarning(lcUpdater).noquote() << "Update check failed:" << answer.error;
        reply();
        return;
    }
    if (!newest || compareVersions(newest->version, m_configuration.currentVersion) <= 0) {
        answer.kind = UpdateCheckAnswer::Kind::upToDate;
        reply();
        return;
    }
    answer.kind = UpdateCheckAnswer::Kind::updateAvailable;
    answer.update = *newest;
    // Must be tested before reply, which empties the list.
    if (!m_answers.empty()) {
        // The user asked: the answer is the notice.
        reply();
        // Recorded here too, so the daily check does not announce the same version again.
        if (m_configuration.defaults)
            m_configuration.defaults->setString(notifiedVersionKey, newest->version);
        return;
    }
    platform::UserDefaults* defaults = m_configuration.defaults.get();
    // With "1.5" recorded, a feed offering "1.5" or "1.4" stays silent and "1.6" is announced.
    // Without defaults nothing is remembered, and each background check announces the version
    // again.
    const std::optional<QString> told = defaults ? defaults->string(notifiedVersionKey) : std::nullopt;
    if (told && compareVersions(*told, newest->version) >= 0)
        return;
    if (defaults)
        defaults->setString(notifiedVersionKey, newest->version);
    qCInfo(lcUpdater).noquote() << "Velmo" << newest->displayVersion << "is available";
    if (m_configuration.notify)
        m_configuration.notify(*newest);
}

QString defaultUpdateFeedURL()
{
    return QStringLiteral(VELMO_UPDATE_FEED_URL);
}

QMessageBox* makeUpdateCheckAnswerAlert(const UpdateCheckAnswer& answer, QWidget* parent)
{
    using platform::localized;
    switch (answer.kind) {
    case UpdateCheckAnswer::Kind::updateAvailable: {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Velmo"),
                                    localized(QStringLiteral("updater.new-version-available"),
                                              QStringLiteral("A new version of Velmo is available"))
                                        + QStringLiteral(": ") + answer.update.displayVersion,
                                    QMessageBox::NoButton, parent);
        box->setInformativeText(localized(
            QStringLiteral("updater.installed-by-system"),
            QStringLiteral("Install it the way you installed Velmo (your system's package manager).")));
        if (answer.update.page.isValid() && !answer.update.page.isEmpty()) {
            QPushButton* open = box->addButton(
                localized(QStringLiteral("updater.open-page"), QStringLiteral("Open Release Page")), QMessageBox::AcceptRole);
            open->setObjectName(QStringLiteral("openReleasePage"));
            // The page is copied into the handler, since the box can outlive the answer it was
            // made from.
            QObject::connect(open, &QPushButton::clicked, [page = answer.update.page] { QDesktopServices::openUrl(page); });
        }
        box->addButton(QMessageBox::Close);
        return box;
    }
    case UpdateCheckAnswer::Kind::upToDate:
        return new QMessageBox(QMessageBox::Information, QStringLiteral("Velmo"),
                               localized(QStringLiteral("updater.up-to-date"), QStringLiteral("You're up to date!")),
                               QMessageBox::Ok, parent);
    case UpdateCheckAnswer::Kind::failed:
        // Leaves the switch for the warning box below, the one kind that does not return from its
        // case.
        break;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Velmo"),
                                answer.unreachable
                                    ? localized(QStringLiteral("updater.unreachable"),
                                                QStringLiteral("Velmo could not reach the update server."))
                                    : localized(QStringLiteral("updater.check-failed"),
                                                QStringLiteral("Velmo could not check for updates.")),
                                QMessageBox::Ok, parent);
    box->setInformativeText(answer.error);
    return box;
}

void checkForUpdatesAndTell(UpdateChecker& checker)
{
    checker.checkForUpdates([](const UpdateCheckAnswer& answer) {
        QMessageBox* box = makeUpdateCheckAnswerAlert(answer);
        // The box has no parent and no one keeps the pointer, so closing it must free it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
        box->raise();
        box->activateWindow();
    });
}

void presentUpdateNotice(const AvailableUpdate& update)
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Velmo"),
                                platform::localized(QStringLiteral("updater.new-version-available"),
                                                    QStringLiteral("A new version of Velmo is available"))
                                    + QStringLiteral(": ") + update.displayVersion);
    box->setInformativeText(platform::localized(
        QStringLiteral("updater.installed-by-system"),
        QStringLiteral("Install it the way you installed Velmo (your system's package manager).")));
    // Shown without blocking and freed on close, as no pointer leaves this function. Unlike the
    // box for a requested check, this one is not raised or activated.
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (update.page.isValid() && !update.page.isEmpty()) {
        QPushButton* open = box->addButton(platform::localized(QStringLiteral("updater.open-page"),
                                                               QStringLiteral("Open Release Page")),
                                           QMessageBox::AcceptRole);
        QObject::connect(open, &QPushButton::clicked, [page = update.page] { QDesktopServices::openUrl(page); });
    }
    box->addButton(QMessageBox::Close);
    box->setModal(false);
    box->show();
}

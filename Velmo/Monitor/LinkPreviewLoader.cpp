/*
 * Fetches a web page over HTTP, takes its title from the raw HTML with regular expressions and
 * stores it on a paste item. load() hands the work to the main executor, where start() checks the
 * URL, sends the request and gathers the body in a state shared by its two reply handlers. When
 * the reply ends, titleFromHTML() picks the title and saveTitle() writes it in a background
 * context, whose result comes back as titleSaved on the loader's thread. The store is chosen
 * through one atomic pointer, so it can be swapped while other threads read it.
 */
#include "Velmo/Monitor/LinkPreviewLoader.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QAtomicPointer>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

using namespace platform;

VELMO_LOGGING_CATEGORY(lcLinkPreview, "app.velmo.Velmo.LinkPreviewLoader")

namespace {

// Not owned: whoever sets it keeps the controller alive while titles may still be saved. Null
// stands for the shared controller.
QAtomicPointer<PersistenceController> g_controller;

PersistenceController& controller()
{
    // Pairs with the release store in setPersistenceController(), so a thread that sees the new
    // pointer also sees the object behind it fully built.
    PersistenceController* c = g_controller.loadAcquire();
    return c ? *c : PersistenceController::shared();
}

QString decodeEntities(const QString& text)
{
    // The closing semicolon is required, so "AT&T" passes through untouched. The digit limits keep
    // each number well within a uint.
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]{2,8});"));
    QString out;
    qsizetype last = 0;
    auto it = entity.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // Copies the plain text since the last match. Replacements are not scanned again, so
        // "&amp;lt;" comes out as "&lt;" and not as "<".
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        // Starts as the entity itself, so an unknown name or an impossible code stays in the text
        // as written.
        QString replacement = m.captured(0);
        if (name.startsWith(QLatin1Char('#'))) {
            bool ok = false;
            // For "&#x41;" the name is "#x41": mid(2) gives "41", which in base 16 is 65, the
            // letter A. "&#65;" takes the decimal branch to the same result.
            const uint code = name.at(1).toLower() == QLatin1Char('x') ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
            // Zero, values past the end of Unicode and lone surrogates are not characters that can
            // be put into a string.
            if (ok && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                const char32_t c = code;
                replacement = QString::fromUcs4(&c, 1);
            }
        } else {
            static const QHash<QString, QString> named{
                {QStringLiteral("amp"), QStringLiteral("&")},   {QStringLiteral("lt"), QStringLiteral("<")},
                {QStringLiteral("gt"), QStringLiteral(">")},    {QStringLiteral("quot"), QStringLiteral("\"")},
                {QStringLiteral("apos"), QStringLiteral("'")},  {QStringLiteral("nbsp"), QStringLiteral(" ")},
                {QStringLiteral("ndash"), QStringLiteral("–")}, {QStringLiteral("mdash"), QStringLiteral("—")},
                {QStringLiteral("hellip"), QStringLiteral("…")},
            };
            replacement = named.value(name, replacement);
        }
        out += replacement;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

QString cleanTitle(const QString& raw)
{
    // Entities are decoded first so that white space written as one, such as "&#10;", is collapsed
    // too.
    QString title = decodeEntities(raw).simplified();
    title.remove(QChar(0));
    // The size counts UTF-16 units, so the cut can fall between the halves of a surrogate pair.
    // The orphaned first half is then dropped, giving 511 units instead of 512.
    if (title.size() > LinkPreviewLoader::maxTitleLength) {
        title.truncate(LinkPreviewLoader::maxTitleLength);
        if (title.back().isHighSurrogate())
            title.chop(1);
        title = title.trimmed();
    }
    return title;
}

// The charset of the HTTP header wins over one named in the first 4096 bytes of the page. Without
// either, or with a name the decoder does not know, the bytes are read as UTF-8.
QString decodeBody(const QByteArray& html, const QByteArray& contentType)
{
    QByteArray charset;
    static const QRegularExpression headerCharset(QStringLiteral("charset\\s*=\\s*\"?([A-Za-z0-9._:-]+)"),
                                                  QRegularExpression::CaseInsensitiveOption);
    auto m = headerCharset.match(QString::fromLatin1(contentType));
    if (m.hasMatch())
        charset = m.captured(1).toLatin1();
    if (charset.isEmpty()) {
        m = headerCharset.match(QString::fromLatin1(html.left(4096)));
        if (m.hasMatch())
            charset = m.captured(1).toLatin1();
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(html);
    }
    return QString::fromUtf8(html);
}

} // namespace

LinkPreviewLoader& LinkPreviewLoader::shared()
{
    // The loader is built once, even when threads race here, and is not deleted, so queued lambdas
    // may hold it as a plain pointer.
    static LinkPreviewLoader* loader = [] {
        auto* l = new LinkPreviewLoader;
        // The first caller may be on any thread. Moving the loader to the application's thread
        // makes its queued calls run there, and needs a QCoreApplication to exist already.
        l->moveToThread(QCoreApplication::instance()->thread());
        return l;
    }();
    return *loader;
}

LinkPreviewLoader::LinkPreviewLoader() = default;

void LinkPreviewLoader::setPersistenceController(PersistenceController* c)
{
    g_controller.storeRelease(c);
}

QString LinkPreviewLoader::loggableURL(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

void LinkPreviewLoader::load(const QUrl& url, const ObjectID& objectID)
{
    qCDebug(lcLinkPreview).noquote() << "Fetching link metadata for" << loggableURL(url);
    LinkPreviewLoader* loader = &shared();
    mainExecutor()->post([loader, url, objectID] { loader->start(url, objectID); });
}

void LinkPreviewLoader::start(const QUrl& url, const ObjectID& objectID)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
        qCDebug(lcLinkPreview).noquote() << "Fetch metadata failed for" << loggableURL(url) << ": unsupported URL";
        emit loadFinished(objectID, false);
        return;
    }
    // Made on first use rather than in the constructor, so that the manager is created on the
    // thread that runs start().
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        m_network->setCookieJar(nullptr);
        // Follows a redirect from http to https but not from https down to http.
        m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setMaximumRedirectsAllowed(5);
    // Counts time without any transfer, so a slow page that keeps sending is bounded by the read
    // cap instead.
    request.setTransferTimeout(timeoutMs);
    request.setRawHeader("Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1");
    QNetworkReply* reply = m_network->get(request);

    struct State {
        QByteArray body;
        bool capped = false;
    };
    auto state = std::make_shared<State>();
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state] {
        const qint64 room = maxReadBytes - state->body.size();
        if (room > 0)
            state->body += reply->read(room);
        // Stops as soon as a closing title tag is in, since the rest of the page is then not
        // needed. A tag in mixed case is not noticed here, and the page is read on to its end or
        // the cap.
        if (state->body.size() >= maxReadBytes || state->body.contains("</title>") || state->body.contains("</TITLE>")) {
            // Must be set before abort(), which ends the reply with an error: the finished handler
            // tells this wanted stop from a real failure by the flag.
            state->capped = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, url, objectID] {
        reply->deleteLater();
        if (!state->capped && reply->error() != QNetworkReply::NoError) {
            qCDebug(lcLinkPreview).noquote() << "Fetch metadata failed for" << loggableURL(url) << ":"
                                             << reply->errorString();
            emit loadFinished(objectID, false);
            return;
        }
        const qint64 room = maxReadBytes - state->body.size();
        // Takes what arrived after the last readyRead. An aborted reply has nothing more to give.
        if (room > 0 && !state->capped)
            state->body += reply->read(room);
        const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        std::optional<QString> title;
        // A reply without a content type is tried as HTML. For other types, such as images, the
        // title stays empty and the save below clears the item's title.
        if (contentType.isEmpty() || contentType.toLower().contains("html"))
            title = titleFromHTML(state->body, contentType);
        saveTitle(title, objectID);
        emit loadFinished(objectID, true);
    });
}

std::optional<QString> LinkPreviewLoader::titleFromHTML(const QByteArray& html, const QByteArray& contentType)
{
    const QString text = decodeBody(html.left(maxReadBytes), contentType);
    static const QRegularExpression metaTag(QStringLiteral("<meta\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ogProperty(QStringLiteral("property\\s*=\\s*[\"']og:title[\"']"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Group 2 is the double-quoted value and group 3 the single-quoted one, so content="It's"
    // keeps its apostrophe. A null group 2 means the other form matched.
    static const QRegularExpression contentAttr(QStringLiteral("content\\s*=\\s*(\"([^\"]*)\"|'([^']*)')"),
                                                QRegularExpression::CaseInsensitiveOption);
    auto it = metaTag.globalMatch(text);
    while (it.hasNext()) {
        const QString tag = it.next().captured(0);
        if (!ogProperty.match(tag).hasMatch())
            continue;
        const auto c = contentAttr.match(tag);
        if (c.hasMatch()) {
            const QString title = cleanTitle(c.captured(2).isNull() ? c.captured(3) : c.captured(2));
            if (!title.isEmpty())
                return title;
        }
    }
    // The dot also matches line breaks, as titles may span lines, and the lazy match ends at the
    // first closing tag.
    static const QRegularExpression titleTag(QStringLiteral("<title\\b[^>]*>(.*?)</title\\s*>"),
                                             QRegularExpression::CaseInsensitiveOption
                                                 | QRegularExpression::DotMatchesEverythingOption);
    const auto m = titleTag.match(text);
    if (m.hasMatch()) {
        const QString title = cleanTitle(m.captured(1));
        if (!title.isEmpty())
            return title;
    }
    return std::nullopt;
}

void LinkPreviewLoader::saveTitle(const std::optional<QString>& title, const ObjectID& objectID)
{
    qCDebug(lcLinkPreview) << "Saving metadata title:" << (title ? title->size() : 0) << "characters";
    LinkPreviewLoader* loader = &shared();
    controller().performBackgroundContext([title, objectID, loader](ManagedObjectContext& context) {
        bool saved = false;
        try {
            ObjectPtr object = context.existingObject(objectID);
            // The item may be gone by the time the page has arrived. A null object, one of another
            // entity or a thrown Error leaves saved false.
            if (object && object->entity().name() == PasteItem::entityName) {
                object->setValue(QStringLiteral("title"), title ? QVariant(*title) : QVariant());
                context.save();
                saved = true;
            }
        } catch (const Error&) {
        }
        // This runs in the background context, so the signal is queued over to the loader's own
        // thread.
        QMetaObject::invokeMethod(loader, [loader, objectID, saved] { emit loader->titleSaved(objectID, saved); },
                                  Qt::QueuedConnection);
    });
}

QString itemTimestampText(const QDateTime& date, const QDateTime& now)
{
    const QDateTime local = date.toLocalTime();
    const QLocale locale;
    // Both sides are compared as local days: 22:30 UTC on the 4th is already the 5th at UTC+2.
    if (local.date() == now.toLocalTime().date())
        return locale.toString(local.time(), QLocale::ShortFormat);
    return locale.toString(local.date(), QLocale::ShortFormat);
}

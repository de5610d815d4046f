/*
 * Takes URLs in as text or QUrl and passes each to the action of its scheme and host, to the
 * default handler or to a queue. URLs from install() go through handleGetURLEvent(), which checks
 * the text, and then handle(), which chooses the receiver. Registering an action or a default
 * handler replays the queue through handle() at once, so receivers can be called from inside a
 * registration.
 */
#include "URLSchemeKit/URLSchemeHandler.h"

#include "Platform/Core/Logging.h"
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>

VELMO_LOGGING_CATEGORY(lcURLScheme, "URLSchemeKit.URLScheme")

namespace {

// Scheme and host only: a query may carry anything.
QString loggable(const QUrl& url)
{
    return url.host().isEmpty() ? url.scheme() + QLatin1Char(':') : url.scheme() + QStringLiteral("://") + url.host();
}

} // namespace

URLSchemeHandler& URLSchemeHandler::shared()
{
    // Created on first use and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static URLSchemeHandler* instance = new URLSchemeHandler;
    return *instance;
}

void URLSchemeHandler::install(platform::SingleInstance* instance, const QList<QUrl>& launchURLs)
{
    // `instance` is also the context object, so the connection ends with it. The text is passed
    // fully encoded because it is parsed again in strict mode.
    if (instance)
        QObject::connect(instance, &platform::SingleInstance::urlReceived, instance,
                         [](const QUrl& url) { shared().handleGetURLEvent(url.toString(QUrl::FullyEncoded)); });
    for (const QUrl& url : launchURLs)
        shared().handleGetURLEvent(url.toString(QUrl::FullyEncoded));
}

void URLSchemeHandler::handle(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls)
        shared().handle(url);
}

void URLSchemeHandler::handleGetURLEvent(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid())
        return;
    qCInfo(lcURLScheme, "Received URL event: %s", qPrintable(loggable(url)));
    handle(url);
}

URLSchemeHandler::Builder& URLSchemeHandler::Builder::action(const QString& host,
                                                             std::shared_ptr<URLSchemeAction> action)
{
    // Each call replays the queue, so a waiting URL may run before the builder's next action is
    // registered.
    m_handler.registerAction(m_scheme, host, std::move(action));
    return *this;
}

URLSchemeHandler::Builder& URLSchemeHandler::Builder::action(const QString& host,
                                                             std::function<void(const platform::Url&)> handler)
{
    return action(host, std::make_shared<CallbackURLSchemeAction>(std::move(handler)));
}

void URLSchemeHandler::registerScheme(const QString& scheme, const std::function<void(Builder&)>& configure)
{
    // The builder lives only for this call, so `configure` must not keep a reference to it.
    Builder builder(scheme, *this);
    if (configure)
        configure(builder);
}

void URLSchemeHandler::registerAction(const QString& scheme, const QString& host,
                                      std::shared_ptr<URLSchemeAction> action)
{
    // A null action counts as no route in handle(), so its URLs fall through to the default
    // handler or the queue.
    m_actions[scheme][host] = std::move(action);
    processPendingURLs();
}

void URLSchemeHandler::setDefaultHandler(DefaultHandler handler)
{
    m_defaultHandler = std::move(handler);
    processPendingURLs();
}

void URLSchemeHandler::handle(const QUrl& url)
{
    const auto components = platform::Url::parse(url.toString(QUrl::FullyEncoded));
    if (!components || !components->hasScheme()) {
        qCWarning(lcURLScheme, "Invalid URL or missing scheme: %s", qPrintable(loggable(url)));
        return;
    }
    qCInfo(lcURLScheme, "Handling URL: %s", qPrintable(loggable(url)));
    const auto scheme = m_actions.constFind(components->scheme());
    const auto host = components->host();
    if (scheme != m_actions.cend() && host) {
        // A copy of the shared pointer, which keeps the action alive even if it replaces its own
        // route while running.
        const auto action = scheme->value(*host);
        if (action) {
            action->handle(*components);
            return;
        }
    }
    if (m_defaultHandler) {
        const DefaultHandler handler = m_defaultHandler; // it may replace itself
        handler(url);
        return;
    }
    qCInfo(lcURLScheme, "No handler registered for URL, queued: %s", qPrintable(loggable(url)));
    m_pendingURLs.append(url);
    // With 32 URLs waiting, one more pushes out the first.
    while (m_pendingURLs.size() > maxPendingURLs) {
        const QUrl dropped = m_pendingURLs.takeFirst();
        qCWarning(lcURLScheme, "Too many pending URLs; dropped the oldest: %s", qPrintable(loggable(dropped)));
    }
}

void URLSchemeHandler::processPendingURLs()
{
    if (m_pendingURLs.isEmpty())
        return;
    qCInfo(lcURLScheme, "Processing %ld pending URLs", long(m_pendingURLs.size()));
    // The queue is emptied before the replay because handle() appends what still has no receiver.
    // With a, b and c waiting and a route for b, a and c are queued again in that order.
    const QList<QUrl> taken = std::exchange(m_pendingURLs, {});
    for (const QUrl& url : taken)
        handle(url);
}

void URLSchemeHandler::reset()
{
    // Waiting URLs are dropped here without being handled.
    m_actions.clear();
    m_defaultHandler = nullptr;
    m_pendingURLs.clear();
}

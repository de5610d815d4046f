#pragma once

#include "Platform/Core/Url.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace platform { class SingleInstance; }

// An action for the URLs of one scheme and host; gets the parsed URL.
class URLSchemeAction {
public:
    virtual ~URLSchemeAction() = default;
    virtual void handle(const platform::Url& components) = 0;
};

class CallbackURLSchemeAction : public URLSchemeAction {
public:
    explicit CallbackURLSchemeAction(std::function<void(const platform::Url&)> callback)
        : callback(std::move(callback))
    {
    }
    void handle(const platform::Url& components) override
    {
        if (callback)
            callback(components);
    }
    std::function<void(const platform::Url&)> callback;
};

// Routes the URLs of the application's schemes by scheme and host (exact
// comparison; QUrl has already lowered both, so routes are registered in
// lower case), else to the default handler, else keeps them (at most
// maxPendingURLs, the oldest dropped) until a route or a default handler
// exists. URLs are logged as scheme and host only. Main thread only.
class URLSchemeHandler {
public:
    using DefaultHandler = std::function<void(const QUrl&)>;
    static constexpr int maxPendingURLs = 32;

    static URLSchemeHandler& shared();
    URLSchemeHandler() = default;

    // Routes the URLs that reach the running instance (a later launch hands
    // them over), and `launchURLs`, the URLs on this instance's own command
    // line, now; to the shared handler.
    static void install(platform::SingleInstance* instance, const QList<QUrl>& launchURLs = {});
    // Class-level: each URL in order to the shared handler.
    static void handle(const QList<QUrl>& urls);

    // The URL text of an incoming event; ignored when it is not a URL.
    void handleGetURLEvent(const QString& text);

    class Builder {
    public:
        Builder& action(const QString& host, std::shared_ptr<URLSchemeAction> action);
        Builder& action(const QString& host, std::function<void(const platform::Url&)> handler);

    private:
        friend class URLSchemeHandler;
        Builder(QString scheme, URLSchemeHandler& handler) : m_scheme(std::move(scheme)), m_handler(handler) {}
        QString m_scheme;
        URLSchemeHandler& m_handler;
    };
    // Calls `configure` once, now, with a builder for `scheme`.
    void registerScheme(const QString& scheme, const std::function<void(Builder&)>& configure);
    // Replaces the action of scheme and host, then replays the pending URLs.
    void registerAction(const QString& scheme, const QString& host, std::shared_ptr<URLSchemeAction> action);
    // Replaces (or with none removes) the default handler, then replays.
    void setDefaultHandler(DefaultHandler handler);

    void handle(const QUrl& url);
    void processPendingURLs();
    void reset();

    QList<QUrl> pendingURLs() const { return m_pendingURLs; }

private:
    QMap<QString, QMap<QString, std::shared_ptr<URLSchemeAction>>> m_actions;
    DefaultHandler m_defaultHandler;
    QList<QUrl> m_pendingURLs;
};

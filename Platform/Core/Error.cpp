/*
 * Implements the error value and its conversions from Qt network codes and errno. An error holds
 * its cause as an immutable shared copy, so errors form a chain that contains(),
 * debugDescription() and operator== follow down to the root. The text for what() is built on
 * demand and cached; setters that change the error clear that cache.
 */
#include "Platform/Core/Error.h"

#include <QNetworkReply>

#include <cstring>

namespace platform {

Error::Error() = default;

Error::Error(QString domain, qint64 code, QVariantMap userInfo)
    : m_domain(std::move(domain)), m_code(code), m_userInfo(std::move(userInfo))
{
}

Error::Error(QString domain, qint64 code, const QString& description)
    : m_domain(std::move(domain)), m_code(code)
{
    // An empty description is not stored, so the user info has no blank entry and
    // localizedDescription() falls back to its general sentence.
    if (!description.isEmpty())
        m_userInfo.insert(LocalizedDescriptionKey, description);
}

QString Error::localizedDescription() const
{
    const QString d = m_userInfo.value(LocalizedDescriptionKey).toString();
    if (!d.isEmpty())
        return d;
    // For the URL domain and code -1001 this ends in "(NSURLErrorDomain error -1001.)".
    return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)").arg(m_domain).arg(m_code);
}

Error& Error::setUnderlying(const Error& error)
{
    // Copies the given error with its own chain, so later changes to the original do not show
    // here. Because the copy is made before the assignment, even passing the error itself cannot
    // create a loop.
    m_underlying = std::make_shared<const Error>(error);
    // what() may have cached a text without this cause. Clearing it forces a rebuild and ends the
    // life of a pointer that what() returned earlier.
    m_what.clear();
    return *this;
}

Error Error::withUnderlying(const Error& error) const
{
    Error copy(*this);
    copy.setUnderlying(error);
    return copy;
}

Error& Error::setUserInfoValue(const QString& key, const QVariant& value)
{
    m_userInfo.insert(key, value);
    m_what.clear();
    return *this;
}

bool Error::contains(const QString& domain, qint64 code) const
{
    // Starts with this error itself and ends when underlying() returns null at the root.
    for (const Error* e = this; e; e = e->underlying()) {
        if (e->is(domain, code))
            return true;
    }
    return false;
}

const char* Error::what() const noexcept
{
    if (m_what.isEmpty())
        m_what = debugDescription().toUtf8();
    // The pointer refers to the cached bytes, so it is valid only while this error exists and is
    // not changed.
    return m_what.constData();
}

QString Error::debugDescription() const
{
    QString s = QStringLiteral("%1(%2): %3").arg(m_domain).arg(m_code).arg(localizedDescription());
    // Recursion adds each deeper cause to the right, so the outermost error comes first and the
    // root cause last.
    if (m_underlying)
        s += QStringLiteral(" <- ") + m_underlying->debugDescription();
    return s;
}

bool Error::operator==(const Error& other) const
{
    if (m_domain != other.m_domain || m_code != other.m_code || m_userInfo != other.m_userInfo)
        return false;
    // Both must have a cause or both lack one; this makes the dereference of the other side below
    // valid. Causes are compared by value, not by pointer, and the cached what() text plays no
    // part.
    if (bool(m_underlying) != bool(other.m_underlying))
        return false;
    return !m_underlying || *m_underlying == *other.m_underlying;
}

Error urlErrorFromNetworkError(int qtNetworkError, const QString& url, const QString& message)
{
    // The switch has no default, so a Qt code that is not listed keeps Unknown (-1).
    qint64 code = UrlError::Unknown;
    switch (static_cast<QNetworkReply::NetworkError>(qtNetworkError)) {
    // Even success yields an Error object, with code 0, so callers should check for a failure
    // before converting.
    case QNetworkReply::NoError: code = 0; break;
    case QNetworkReply::ConnectionRefusedError: code = UrlError::CannotConnectToHost; break;
    case QNetworkReply::RemoteHostClosedError: code = UrlError::NetworkConnectionLost; break;
    case QNetworkReply::HostNotFoundError: code = UrlError::CannotFindHost; break;
    case QNetworkReply::TimeoutError: code = UrlError::TimedOut; break;
    case QNetworkReply::OperationCanceledError: code = UrlError::Cancelled; break;
    case QNetworkReply::SslHandshakeFailedError: code = UrlError::SecureConnectionFailed; break;
    case QNetworkReply::TemporaryNetworkFailureError: code = UrlError::NetworkConnectionLost; break;
    case QNetworkReply::NetworkSessionFailedError: code = UrlError::NotConnectedToInternet; break;
    case QNetworkReply::BackgroundRequestNotAllowedError: code = UrlError::DataNotAllowed; break;
    case QNetworkReply::TooManyRedirectsError: code = UrlError::HTTPTooManyRedirects; break;
    case QNetworkReply::InsecureRedirectError: code = UrlError::RedirectToNonExistentLocation; break;
    case QNetworkReply::UnknownNetworkError: code = UrlError::NotConnectedToInternet; break;
    // Proxy failures are reported as a failure to reach the host; the distinction between them is
    // lost in the code.
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError: code = UrlError::CannotConnectToHost; break;
    // These stand for HTTP error statuses: a server did answer, so they share BadServerResponse.
    // Required authentication has its own code below so that callers can tell it apart.
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError: code = UrlError::BadServerResponse; break;
    case QNetworkReply::AuthenticationRequiredError: code = UrlError::UserAuthenticationRequired; break;
    case QNetworkReply::ProtocolUnknownError: code = UrlError::UnsupportedURL; break;
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure: code = UrlError::CannotParseResponse; break;
    }
    QVariantMap info;
    if (!url.isEmpty())
        info.insert(Error::UrlKey, url);
    if (!message.isEmpty())
        info.insert(Error::LocalizedDescriptionKey, message);
    return Error(ErrorDomain::Url, code, info);
}

// Takes the errno value as an argument, so the caller should save errno before making other calls
// that may overwrite it. The system's message is in the local 8-bit encoding and is converted from
// that.
Error posixError(int errnoValue, const QString& path)
{
    QVariantMap info;
    info.insert(Error::LocalizedDescriptionKey, QString::fromLocal8Bit(std::strerror(errnoValue)));
    if (!path.isEmpty())
        info.insert(Error::FilePathKey, path);
    return Error(ErrorDomain::Posix, errnoValue, info);
}

} // namespace platform

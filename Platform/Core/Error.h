#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>

namespace platform {

// The one error value of the project: a domain, a code, a user-info map, an
// optional underlying error and a localised description. Operations that can
// fail throw it (or hand it back where a result must be stored).
class Error : public std::exception {
public:
    // Well-known user-info keys.
    static inline const QString LocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
    static inline const QString LocalizedFailureReasonKey = QStringLiteral("NSLocalizedFailureReason");
    static inline const QString FilePathKey = QStringLiteral("NSFilePath");
    static inline const QString UrlKey = QStringLiteral("NSErrorFailingURLStringKey");
    static inline const QString ValidationObjectKey = QStringLiteral("NSValidationErrorObject");
    static inline const QString ValidationKeyKey = QStringLiteral("NSValidationErrorKey");
    static inline const QString DebugDescriptionKey = QStringLiteral("NSDebugDescription");

    Error();
    Error(QString domain, qint64 code, QVariantMap userInfo = {});
    Error(QString domain, qint64 code, const QString& description);

    const QString& domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QVariantMap& userInfo() const { return m_userInfo; }
    QVariant userInfoValue(const QString& key) const { return m_userInfo.value(key); }

    // The description meant for people: the user-info description when set,
    // else "The operation couldn't be completed. (<domain> error <code>.)".
    QString localizedDescription() const;

    // The error this one wraps, if any; the chain can be walked to its root.
    const Error* underlying() const { return m_underlying.get(); }
    Error& setUnderlying(const Error& error);
    Error withUnderlying(const Error& error) const;
    Error& setUserInfoValue(const QString& key, const QVariant& value);

    bool is(const QString& domain, qint64 code) const { return m_domain == domain && m_code == code; }
    // True when this error or any error under it has the domain and code.
    bool contains(const QString& domain, qint64 code) const;

    const char* what() const noexcept override;

    // "Domain(code): description" plus the underlying chain, for logs.
    QString debugDescription() const;

    bool operator==(const Error& other) const;

private:
    QString m_domain;
    qint64 m_code = 0;
    QVariantMap m_userInfo;
    std::shared_ptr<const Error> m_underlying;
    mutable QByteArray m_what;
};

// Error domains shared by several layers.
namespace ErrorDomain {
inline const QString Cocoa = QStringLiteral("NSCocoaErrorDomain");
inline const QString Url = QStringLiteral("NSURLErrorDomain");
inline const QString Posix = QStringLiteral("NSPOSIXErrorDomain");
inline const QString Velmo = QStringLiteral("app.velmo");
} // namespace ErrorDomain

// Codes of the URL-error domain that callers test for.
namespace UrlError {
enum : qint64 {
    Unknown = -1,
    Cancelled = -999,
    BadURL = -1000,
    TimedOut = -1001,
    UnsupportedURL = -1002,
    CannotFindHost = -1003,
    CannotConnectToHost = -1004,
    NetworkConnectionLost = -1005,
    DNSLookupFailed = -1006,
    HTTPTooManyRedirects = -1007,
    ResourceUnavailable = -1008,
    NotConnectedToInternet = -1009,
    RedirectToNonExistentLocation = -1010,
    BadServerResponse = -1011,
    UserCancelledAuthentication = -1012,
    UserAuthenticationRequired = -1013,
    ZeroByteResource = -1014,
    CannotDecodeRawData = -1015,
    CannotDecodeContentData = -1016,
    CannotParseResponse = -1017,
    InternationalRoamingOff = -1018,
    CallIsActive = -1019,
    DataNotAllowed = -1020,
    FileDoesNotExist = -1100,
    DataLengthExceedsMaximum = -1103,
    SecureConnectionFailed = -1200,
    ServerCertificateHasBadDate = -1201,
    ServerCertificateUntrusted = -1202,
    ServerCertificateHasUnknownRoot = -1203,
    ServerCertificateNotYetValid = -1204,
    ClientCertificateRejected = -1205,
    ClientCertificateRequired = -1206,
    CannotLoadFromNetwork = -2000,
};
} // namespace UrlError

// Codes of the Cocoa domain that callers test for.
namespace CocoaError {
enum : qint64 {
    FileNoSuchFile = 4,
    FileReadUnknown = 256,
    FileReadNoPermission = 257,
    FileReadCorruptFile = 259,
    FileReadNoSuchFile = 260,
    FileWriteUnknown = 512,
    FileWriteNoPermission = 513,
    FileWriteOutOfSpace = 640,
    ValidationMissingMandatoryProperty = 1570,
    ValidationMultipleErrors = 1560,
    PersistentStoreOpen = 134080,
    PersistentStoreSave = 134030,
    ManagedObjectMerge = 133020,
    ManagedObjectConstraintMerge = 133021,
    PersistentStoreIncompatibleVersionHash = 134100,
    CoderReadCorrupt = 4864,
    CoderValueNotFound = 4865,
    CoderInvalidValue = 4866,
    Formatting = 2048,
    PropertyListReadCorrupt = 3840,
    PropertyListWriteInvalid = 3852,
    UserCancelled = 3072,
};
} // namespace CocoaError

// Makes an error of the URL domain from a Qt network error code
// (QNetworkReply::NetworkError, passed as int to keep Qt Network out of this header).
Error urlErrorFromNetworkError(int qtNetworkError, const QString& url = {}, const QString& message = {});

// Makes an error of the POSIX domain from errno.
Error posixError(int errnoValue, const QString& path = {});

} // namespace platform

Q_DECLARE_METATYPE(platform::Error)

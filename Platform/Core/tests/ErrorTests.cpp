/*
 * Exercises errors that hold a domain, a code, user info and an optional underlying error. The
 * tests build a three-level chain and search it, check the text used when no message was given,
 * compare copies, and turn Qt network errors into URL error codes.
 */
#include "Platform/Core/Error.h"

#include <QNetworkReply>

#include <gtest/gtest.h>

using platform::Error;

TEST(Error, ChainIsWalkedToItsRoot)
{
    Error root(platform::ErrorDomain::Posix, 28, QStringLiteral("No space left on device"));
    Error middle(platform::ErrorDomain::Cocoa, platform::CocoaError::FileWriteOutOfSpace);
    middle.setUnderlying(root);
    Error top = Error(QStringLiteral("CKErrorDomain"), 2).withUnderlying(middle);

    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(top.underlying(), nullptr);
    EXPECT_EQ(top.underlying()->code(), platform::CocoaError::FileWriteOutOfSpace);
    ASSERT_NE(top.underlying()->underlying(), nullptr);
    EXPECT_EQ(top.underlying()->underlying()->localizedDescription(), QStringLiteral("No space left on device"));
    EXPECT_TRUE(top.contains(platform::ErrorDomain::Posix, 28));
    // Code 2 does occur in the chain, but under CKErrorDomain. Domain and code must match on the
    // same error.
    EXPECT_FALSE(top.contains(platform::ErrorDomain::Posix, 2));
    // The text of what() reaches down to the message of the root, two levels below.
    EXPECT_TRUE(QString::fromUtf8(top.what()).contains(QStringLiteral("No space left")));
}

TEST(Error, DescriptionFallsBackToDomainAndCode)
{
    Error e(QStringLiteral("SomeDomain"), 7);
    EXPECT_EQ(e.localizedDescription(), QStringLiteral("The operation couldn\u2019t be completed. (SomeDomain error 7.)"));
}

TEST(Error, ValidationObjectAndKeyTravelInUserInfo)
{
    Error e(platform::ErrorDomain::Cocoa, platform::CocoaError::ValidationMissingMandatoryProperty);
    e.setUserInfoValue(Error::ValidationKeyKey, QStringLiteral("timestamp"));
    EXPECT_EQ(e.userInfoValue(Error::ValidationKeyKey).toString(), QStringLiteral("timestamp"));
    Error copy = e;
    EXPECT_EQ(copy, e);
    copy.setUserInfoValue(Error::ValidationKeyKey, QStringLiteral("other"));
    // Only the user info differs now, so equality takes it into account as well as domain and
    // code.
    EXPECT_FALSE(copy == e);
}

TEST(Error, NetworkErrorsMapToUrlCodes)
{
    struct Case { QNetworkReply::NetworkError qt; qint64 code; };
    // An unknown network error is reported as having no internet connection, not as a generic
    // failure.
    const Case cases[] = {
        {QNetworkReply::TimeoutError, platform::UrlError::TimedOut},
        {QNetworkReply::HostNotFoundError, platform::UrlError::CannotFindHost},
        {QNetworkReply::ConnectionRefusedError, platform::UrlError::CannotConnectToHost},
        {QNetworkReply::RemoteHostClosedError, platform::UrlError::NetworkConnectionLost},
        {QNetworkReply::OperationCanceledError, platform::UrlError::Cancelled},
        {QNetworkReply::SslHandshakeFailedError, platform::UrlError::SecureConnectionFailed},
        {QNetworkReply::UnknownNetworkError, platform::UrlError::NotConnectedToInternet},
    };
    for (const auto& c : cases) {
        Error e = platform::urlErrorFromNetworkError(c.qt, QStringLiteral("https://example.org/x"));
        EXPECT_EQ(e.domain(), platform::ErrorDomain::Url);
        // The Qt error number is printed on failure, to tell which row of the table broke.
        EXPECT_EQ(e.code(), c.code) << int(c.qt);
        EXPECT_EQ(e.userInfoValue(Error::UrlKey).toString(), QStringLiteral("https://example.org/x"));
    }
}

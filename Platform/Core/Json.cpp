/*
 * Builds the Cocoa-domain errors for reading and writing JSON and finishes the written text. Each
 * error pairs a general sentence for people with a precise debug description in the user info,
 * which what() does not print.
 */
#include "Platform/Core/Json.h"

namespace platform::json {

Error corruptError(const QString& debugDescription)
{
    Error underlying(ErrorDomain::Cocoa, CocoaError::PropertyListReadCorrupt,
                     QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    // Set before setUnderlying() below, which copies the error; a later change would not reach the
    // copy. The precise reason sits on this inner error, while the outer one carries a fixed text.
    underlying.setUserInfoValue(Error::DebugDescriptionKey, debugDescription);
    Error e(ErrorDomain::Cocoa, CocoaError::CoderReadCorrupt,
            QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey, QStringLiteral("The given data was not valid JSON."));
    e.setUnderlying(underlying);
    return e;
}

Error missingValueError(const QString& key)
{
    Error e(ErrorDomain::Cocoa, CocoaError::CoderValueNotFound,
            QStringLiteral("The data couldn\u2019t be read because it is missing."));
    e.setUserInfoValue(Error::DebugDescriptionKey, QStringLiteral("No value associated with key \"%1\".").arg(key));
    return e;
}

Error typeMismatchError(const QString& key, const QString& expected)
{
    // Shares its code with corruptError(), but has no underlying error, which tells the two apart.
    Error e(ErrorDomain::Cocoa, CocoaError::CoderReadCorrupt,
            QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey,
                       QStringLiteral("Expected to decode %1 for key \"%2\".").arg(expected, key));
    return e;
}

Error invalidValueError(const QString& debugDescription)
{
    Error e(ErrorDomain::Cocoa, CocoaError::CoderInvalidValue,
            QStringLiteral("The data couldn\u2019t be written because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey, debugDescription);
    return e;
}

QByteArray detail::finishWrite(std::string text, const WriteOptions& options)
{
    QByteArray out = QByteArray::fromStdString(text);
    // "/" only ever appears inside strings in JSON text.
    if (options.escapeSlashes)
        out.replace("/", "\\/");
    return out;
}

} // namespace platform::json

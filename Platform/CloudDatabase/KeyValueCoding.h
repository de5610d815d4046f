#pragma once

// How the cloud key-value stores keep a value: CBOR, which keeps its kind
// (a date stays a date, data stays data).

#include "Platform/Defaults/DefaultsValue.h"

#include <QCborValue>
#include <QVariant>

#include <optional>

namespace platform::cloud::keyvalue {

inline QByteArray encode(const QVariant& value) { return QCborValue::fromVariant(value).toCbor(); }

// The value, or none when the bytes are not one.
inline std::optional<QVariant> decode(const QByteArray& bytes)
{
    QCborParserError error;
    const QCborValue v = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError)
        return std::nullopt;
    return defaults::normalized(v.toVariant());
}

} // namespace platform::cloud::keyvalue

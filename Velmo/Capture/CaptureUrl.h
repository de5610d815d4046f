#pragma once

// URLs as the capture reads and stores them (private to the capture).

#include "Platform/Core/Url.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace captureurl {

// A URL from its data representation (UTF-8 text, no base URL): parsed
// strictly, after percent-encoding what a URL may not hold (spaces,
// non-ASCII, ...) as the platform's byte initialiser does. Nothing for
// empty bytes or text that forms no URL.
std::optional<platform::Url> urlFromData(const QByteArray& bytes);

// The data representation of a URL: its absolute string as UTF-8.
QByteArray dataRepresentation(const platform::Url& url);

// The local path of a file URL ("file:" scheme, non-empty path), or nothing.
std::optional<QString> filePath(const platform::Url& url);

} // namespace captureurl

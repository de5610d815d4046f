#pragma once

// The full changelog page: its address, the page language for a locale, and
// where each address the changelog view is asked to open may go.

#include "VelmoKit/ReleaseNotes/ReleaseNotesManifest.h"

#include "Platform/Core/Url.h"

#include <QString>

#include <optional>

namespace ReleaseNotesChangelog {

enum class Navigation { embedded, external, blocked };

// The product website (HTTPS, default port); it serves the feed and the changelog.
inline const QString webHost = QStringLiteral("velmo.app");
inline const QString pathPrefix = QStringLiteral("/api/release_manager/whats_new/app.velmo.Velmo/");

// https://<web host>/api/release_manager/whats_new/app.velmo.Velmo/<language>/?platform=<platform>[#<note id>];
// a language that is empty or not only ASCII letters, digits and "-" becomes "en".
platform::Url url(const QString& language, ReleaseNotePlatform platform, const std::optional<QString>& noteID);

// "en", "zh-Hans", "zh-Hant", "pt-BR" or the bare lower-case language code.
QString fallbackLanguage(const QString& localeIdentifier);

Navigation navigation(const platform::Url& url);
// The same for address text; text that is not a URL is blocked.
Navigation navigation(const QString& url);

} // namespace ReleaseNotesChangelog

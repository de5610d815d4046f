#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// Text lookup by dotted key ("menu.stop-monitoring-clipboard") with the
// English text as fallback. Tables are flat JSON objects (key -> text)
// compiled in as Qt resources, one per language:
//   ":/l10n/<language>.json" or ":/l10n/<module>/<language>.json"
// with <language> a BCP 47 tag such as "de", "pt-BR" or "zh-Hans". The
// user's preferred languages are tried in order (each also without its
// region), then the English table, then the English text given by the caller.
QString localized(const QString& key, const QString& english);

// Replaces "%@", "%s", "%d", "%ld", "%lld", "%lu", "%i", "%u" and their
// positional forms ("%1$@") by `arguments` in order, and "%%" by "%".
QString formatLocalized(const QString& format, const QStringList& arguments);

// A count in words: "1 item", "3 items". The table entry "<key>.one" or
// "<key>.other" (whichever `count` needs) overrides the English form; "%d"
// and its kin in the text are replaced by the count.
QString localizedCount(const QString& key, const QString& englishOne, const QString& englishOther, qint64 count,
                       const QLocale& locale = QLocale());

namespace localization {
// The languages tried, most preferred first (the system's UI languages
// unless overridden).
QStringList preferredLanguages();
// Overrides the preferred languages until reset with std::nullopt (tests,
// a language setting); drops the loaded tables.
void setPreferredLanguages(const std::optional<QStringList>& languages);
} // namespace localization

} // namespace platform

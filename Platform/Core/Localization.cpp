/*
 * Finds the text for a key in per-language tables and fills in its placeholders. The first lookup
 * expands the preferred languages into an ordered candidate list, and a table is loaded when a
 * lookup first reaches its language. Both are cached in one shared state behind a mutex until
 * setPreferredLanguages clears them. localizedCount picks a singular or plural key, then goes
 * through localized and formatLocalized.
 */
#include "Platform/Core/Localization.h"

#include "Platform/Core/Logging.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

VELMO_LOGGING_CATEGORY(lcL10n, "platform.Localization")

namespace platform {

namespace {

// The mutex guards all the other fields, so take it before touching them.
struct State {
    QMutex mutex;
    std::optional<QStringList> languagesOverride;
    QStringList candidates;  // resolved lookup order, empty until first use
    QHash<QString, QHash<QString, QString>> tables;  // language -> key -> text
};

State& state()
{
    // Allocated once and not deleted, so lookups still work while other static objects are being
    // destroyed.
    static State* s = new State;
    return *s;
}

void loadInto(const QString& path, QHash<QString, QString>& table)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject()) {
        qCWarning(lcL10n) << "Localisation table" << path << "is not a JSON object:" << error.errorString();
        return;
    }
    const QJsonObject object = doc.object();
    // Entries already in the table win and values that are not strings are skipped, so the order
    // of the loadInto calls sets the priority.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().isString() && !table.contains(it.key()))
            table.insert(it.key(), it.value().toString());
}

QHash<QString, QString> loadTable(const QString& language)
{
    QHash<QString, QString> table;
    // The shared file is read first and overrides the modules. Among modules, the first by name
    // wins a duplicate key.
    loadInto(QStringLiteral(":/l10n/%1.json").arg(language), table);
    const QStringList modules = QDir(QStringLiteral(":/l10n")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& module : modules)
        loadInto(QStringLiteral(":/l10n/%1/%2.json").arg(module, language), table);
    return table;
}

// Puts each language's shorter forms directly after it and drops duplicates. For example, pt_BR
// and en-US give pt-BR, pt, en-US, en.
QStringList resolveCandidates(const QStringList& languages)
{
    QStringList out;
    auto add = [&](const QString& l) {
        if (!l.isEmpty() && !out.contains(l))
            out.append(l);
    };
    for (QString l : languages) {
        l.replace(u'_', u'-');
        add(l);
        // "zh-Hans-CN" -> "zh-Hans" -> "zh"
        QStringList parts = l.split(u'-');
        while (parts.size() > 1) {
            parts.removeLast();
            add(parts.join(u'-'));
        }
    }
    return out;
}

} // namespace

namespace localization {

QStringList preferredLanguages()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.languagesOverride)
        return *s.languagesOverride;
    return QLocale::system().uiLanguages();
}

void setPreferredLanguages(const std::optional<QStringList>& languages)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.languagesOverride = languages;
    // Both caches must go: an empty candidate list makes the next lookup resolve the languages
    // again.
    s.candidates.clear();
    s.tables.clear();
}

} // namespace localization

QString localized(const QString& key, const QString& english)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.candidates.isEmpty()) {
        // Reads the override directly because preferredLanguages would lock the same non-recursive
        // mutex again and deadlock.
        const QStringList languages = s.languagesOverride ? *s.languagesOverride : QLocale::system().uiLanguages();
        s.candidates = resolveCandidates(languages);
        // The English table stands behind every language, before the caller's text.
        if (!s.candidates.contains(QStringLiteral("en")))
            s.candidates.append(QStringLiteral("en"));
    }
    for (const QString& language : std::as_const(s.candidates)) {
        // English text comes from the caller unless a table overrides it.
        auto it = s.tables.find(language);
        if (it == s.tables.end())
            it = s.tables.insert(language, loadTable(language));
        const auto found = it->constFind(key);
        if (found != it->constEnd())
            return *found;
        // Languages after English are not tried. With en before de, a key missing from the English
        // table gives the caller's text, not the German one.
        if (language == QLatin1String("en"))
            break;
    }
    return english;
}

QString formatLocalized(const QString& format, const QStringList& arguments)
{
    QString out;
    int next = 0;
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != u'%' || i + 1 >= n) {
            out += c;
            continue;
        }
        if (format[i + 1] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        int position = -1;
        qsizetype k = j;
        while (k < n && format[k].isDigit())
            ++k;
        // Digits count as a position only when "$" follows. "%2$@ of %1$lld" with the arguments 5
        // and A gives "A of 5".
        if (k > j && k < n && format[k] == u'$') {
            position = format.mid(j, k - j).toInt() - 1;
            j = k + 1;
        }
        while (j < n && (format[j] == u'l' || format[j] == u'q' || format[j] == u'z'))
            ++j;
        if (j < n && QStringLiteral("@sdiuf").contains(format[j])) {
            // Positional placeholders do not advance the running index used by plain ones.
            const int index = position >= 0 ? position : next++;
            // A placeholder without a matching argument becomes empty text.
            out += index < arguments.size() ? arguments[index] : QString();
            i = j;
        } else {
            // Only the percent sign is copied here and the loop goes on after it, so an
            // unsupported form such as "%5d" stays as written.
            out += c;
        }
    }
    return out;
}

QString localizedCount(const QString& key, const QString& englishOne, const QString& englishOther, qint64 count,
                       const QLocale& locale)
{
    const bool one = count == 1 || count == -1;
    const QString form = localized(key + (one ? QStringLiteral(".one") : QStringLiteral(".other")),
                                   one ? englishOne : englishOther);
    return formatLocalized(form, {locale.toString(count)});
}

} // namespace platform

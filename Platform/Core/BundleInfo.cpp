/*
 * Serves the program's bundle information from one process-wide state guarded by a mutex.
 * infoDictionary() picks the override if one is set, else the dictionary that load() read on first
 * use; the other lookups all go through it, so an override affects them too.
 */
#include "Platform/Core/BundleInfo.h"

#include "Platform/Core/Logging.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#ifndef VELMO_VERSION
// Used when the build defines no version. A definition from the build must be a quoted literal,
// because QStringLiteral is applied to it.
#define VELMO_VERSION "1.0.0"
#endif

VELMO_LOGGING_CATEGORY(lcBundle, "platform.Bundle")

namespace platform::bundle {

namespace {

struct State {
    QMutex mutex;
    std::optional<QVariantMap> loaded;
    std::optional<QVariantMap> override_;
};

State& state()
{
    // Allocated once and not deleted, so lookups still work while other static objects are being
    // destroyed at exit.
    static State* s = new State;
    return *s;
}

QVariantMap builtIn()
{
    return {
        {NameKey, QStringLiteral("Velmo")},
        {DisplayNameKey, QStringLiteral("Velmo")},
        {IdentifierKey, QStringLiteral("app.velmo.Velmo")},
        {ShortVersionKey, QStringLiteral(VELMO_VERSION)},
        {VersionKey, QStringLiteral("1")},
        {CloudSyncEnvironmentKey, QStringLiteral("Development")},
        {UrlTypesKey, QVariantList{QVariantMap{{QStringLiteral("CFBundleURLName"), QStringLiteral("app.velmo.Velmo")},
                                               {UrlSchemesKey, QVariantList{QStringLiteral("velmo")}}}}},
    };
}

QVariantMap load()
{
    QFile file(QStringLiteral(":/bundle/Info.json"));
    // A missing resource falls back silently, while an unreadable or malformed one also logs a
    // warning. An object without entries counts as valid and gives an empty dictionary, not the
    // built-in one.
    if (!file.exists())
        return builtIn();
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcBundle) << "Cannot read the bundle information";
        return builtIn();
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcBundle) << "Bundle information is not a JSON object:" << error.errorString();
        return builtIn();
    }
    return doc.object().toVariantMap();
}

} // namespace

QVariantMap infoDictionary()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.override_)
        return *s.override_;
    // Runs with the mutex held, so load() must not call back into infoDictionary(). The result is
    // kept, and clearing an override later does not read the resource again.
    if (!s.loaded)
        s.loaded = load();
    return *s.loaded;
}

QVariant value(const QString& key) { return infoDictionary().value(key); }

std::optional<QString> string(const QString& key)
{
    const QVariant v = value(key);
    // The type is checked first because toString() would also convert a number: a JSON 1 gives
    // nothing here, not "1".
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

void setInfoDictionaryOverride(const std::optional<QVariantMap>& info)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.override_ = info;
}

QString identifier()
{
    if (auto id = string(IdentifierKey); id && !id->isEmpty())
        return *id;
    // The suffix is appended as it stands, so it must bring its own separator: ".dev" gives
    // "app.velmo.Velmo.dev".
    return QStringLiteral("app.velmo.Velmo") + string(IdSuffixKey).value_or(QString());
}

QStringList urlSchemes()
{
    QStringList out;
    const QVariantList types = value(UrlTypesKey).toList();
    for (const QVariant& t : types) {
        const QVariantList schemes = t.toMap().value(UrlSchemesKey).toList();
        for (const QVariant& scheme : schemes)
            if (scheme.typeId() == QMetaType::QString)
                out.append(scheme.toString());
    }
    return out;
}

} // namespace platform::bundle

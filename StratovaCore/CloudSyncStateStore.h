/*
 * Saves a sync state together with the scope it belongs to, and decides on reading whether it
 * still applies. The store picks the place, a file or a defaults value, and moves bytes; the
 * envelope functions turn those bytes into a snapshot and back. There are two ways to read: load()
 * reports problems by throwing, while resolve() folds them into a result of restored, scopeChanged
 * or fresh. The store keeps no copy of the state, so each call goes to the storage again.
 */
#pragma once

#include "StratovaCore/CloudSyncScope.h"

#include "Platform/Core/Json.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <limits>
#include <memory>
#include <optional>
#include <variant>

// The stored version is newer than this program reads.
struct CloudSyncStateStoreError {
    static inline const QString ErrorDomain = QStringLiteral("Stratova.CloudSyncStateStoreError");
    int unsupportedVersion = 0;

    platform::Error toError() const
    {
        return platform::Error(ErrorDomain, 1, QVariantMap{{QStringLiteral("version"), unsupportedVersion}});
    }
    static std::optional<CloudSyncStateStoreError> from(const platform::Error& error)
    {
        if (error.domain() != ErrorDomain)
            return std::nullopt;
        // Reads the number that toError() put under "version"; the two must keep using the same
        // key.
        return CloudSyncStateStoreError{error.userInfoValue(QStringLiteral("version")).toInt()};
    }
    bool operator==(const CloudSyncStateStoreError&) const = default;
};

template<class State>
struct CloudSyncStateSnapshot {
    CloudSyncScope scope;
    State state;
};

template<class State>
struct CloudSyncStateResolution {
    enum class Case { restored, scopeChanged, fresh };
    Case kind = Case::fresh;
    // With scopeChanged this is the state of the old scope, so check kind before using it as
    // current state.
    std::optional<CloudSyncStateSnapshot<State>> snapshot;  // restored; scopeChanged when decodable
    std::optional<CloudSyncScopeChange> change;             // scopeChanged
};

// The versioned JSON envelope {"version", "scope", "state"}. A state type
// provides `platform::json::Ordered toJson() const` and
// `static State fromJson(const platform::json::Ordered&)` (throwing on bad input).
namespace CloudSyncStateEnvelope {
// Written by encode and used by decode as the highest version it accepts. Raising it makes
// programs with the lower number refuse the new envelopes.
inline constexpr int formatVersion = 1;

template<class State>
QByteArray encode(const State& state, const CloudSyncScope& scope)
{
    platform::json::Ordered o = platform::json::Ordered::object();
    o["version"] = formatVersion;
    o["scope"] = scope.toJson();
    o["state"] = state.toJson();
    return platform::json::write(o);
}

template<class State>
CloudSyncStateSnapshot<State> decode(const QByteArray& bytes)
{
    namespace pj = platform::json;
    const pj::Ordered o = pj::parse<pj::Ordered>(bytes);
    if (!o.is_object())
        throw pj::typeMismatchError(QString(), QStringLiteral("Dictionary"));
    // A null counts as missing. The keys are checked in this order before any is used, so the
    // error names the first one absent: with both "scope" and "state" gone it names "scope".
    for (const char* key : {"version", "scope", "state"}) {
        if (!o.contains(key) || o.at(key).is_null())
            throw pj::missingValueError(QString::fromLatin1(key));
    }
    const pj::Ordered& version = o.at("version");
    if (!version.is_number_integer())
        throw pj::typeMismatchError(QStringLiteral("version"), QStringLiteral("Int"));
    // Non-negative numbers are read as unsigned: one past 64 bits signed is
    // newer than any format, not a negative version.
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    // For example, 9223372036854775808 is one more than qint64 holds. Converted directly it would
    // turn negative and slip past the version test below; here it becomes 9223372036854775807 and
    // is refused as newer.
    const qint64 v = version.is_number_unsigned() && version.get<quint64>() > quint64(largest) ? largest
                                                                                              : version.get<qint64>();
    // Scope and state are read before the version is judged. A newer envelope whose state this
    // State type cannot read therefore throws the state's error, and the version error appears
    // only when both parts decode.
    CloudSyncStateSnapshot<State> snapshot{CloudSyncScope::fromJson(o.at("scope")), State::fromJson(o.at("state"))};
    // The error holds an int, so the number is capped first: version 3000000000 is reported as
    // 2147483647. Lower versions than the current one pass.
    if (v > formatVersion)
        throw CloudSyncStateStoreError{int(std::min<qint64>(v, std::numeric_limits<int>::max()))}.toError();
    return snapshot;
}

template<class State>
CloudSyncStateResolution<State> resolve(const std::optional<QByteArray>& bytes, const CloudSyncScope& expected)
{
    using R = CloudSyncStateResolution<State>;
    // Only absent bytes count as fresh. An empty byte array is present and goes through decode
    // like other content.
    if (!bytes)
        return R{R::Case::fresh, std::nullopt, std::nullopt};
    std::optional<CloudSyncStateSnapshot<State>> snapshot;
    try {
        snapshot = decode<State>(*bytes);
    } catch (const std::exception&) {
        // No snapshot can be given here, and the stored scope is unknown. Reporting scopeChanged
        // instead of fresh lets the caller tell unreadable state from none at all; a version that
        // is too new also has no case of its own.
        return R{R::Case::scopeChanged, std::nullopt, CloudSyncScopeChange::unknown()};
    }
    // The current scope must be the object and the stored one the argument, or "from" and "to" in
    // the change would be swapped. The old snapshot goes along with the change.
    if (auto change = expected.change(snapshot->scope))
        return R{R::Case::scopeChanged, snapshot, change};
    return R{R::Case::restored, snapshot, std::nullopt};
}
} // namespace CloudSyncStateEnvelope

// Where an envelope lives: a whole file, or one data value of a defaults domain.
struct CloudSyncStateStorage {
    struct File { QString path; };
    struct UserDefaults {
        // Shared ownership keeps the defaults object alive for as long as a storage value refers
        // to it.
        std::shared_ptr<platform::UserDefaults> defaults;
        QString key;
    };
    std::variant<File, UserDefaults> place;

    static CloudSyncStateStorage file(const QString& path) { return {File{path}}; }
    static CloudSyncStateStorage userDefaults(std::shared_ptr<platform::UserDefaults> d, const QString& key)
    {
        return {UserDefaults{std::move(d), key}};
    }
};

template<class State>
class CloudSyncStateStore {
public:
    using Snapshot = CloudSyncStateSnapshot<State>;
    using Resolution = CloudSyncStateResolution<State>;

    explicit CloudSyncStateStore(CloudSyncStateStorage storage) : m_storage(std::move(storage)) {}
    const CloudSyncStateStorage& storage() const { return m_storage; }

    // Nothing when nothing is stored; throws on unreadable files, bad JSON or a newer version.
    std::optional<Snapshot> load() const
    {
        auto bytes = readData();
        if (!bytes)
            return std::nullopt;
        return CloudSyncStateEnvelope::decode<State>(*bytes);
    }

    void save(const State& state, const CloudSyncScope& scope) const
    {
        // Encoding comes before the storage is touched, so a toJson that throws leaves the earlier
        // saved state in place.
        const QByteArray bytes = CloudSyncStateEnvelope::encode(state, scope);
        if (auto* d = std::get_if<CloudSyncStateStorage::UserDefaults>(&m_storage.place)) {
            d->defaults->setData(d->key, bytes);
            return;
        }
        const QString path = std::get<CloudSyncStateStorage::File>(m_storage.place).path;
        const QString folder = QFileInfo(path).absolutePath();
        // QSaveFile does not create folders, so the parent must exist before it opens. mkpath also
        // succeeds when the folder is already there.
        if (!QDir().mkpath(folder))
            throw platform::Error(platform::ErrorDomain::Cocoa, platform::CocoaError::FileWriteUnknown,
                                  QVariantMap{{platform::Error::FilePathKey, folder}});
        // QSaveFile writes to a temporary file and replaces the target only in commit(). If
        // opening, writing or committing fails, the earlier file remains and the error is thrown;
        // a short write counts as a failure too.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            throw platform::Error(platform::ErrorDomain::Cocoa, platform::CocoaError::FileWriteUnknown,
                                  QVariantMap{{platform::Error::FilePathKey, path},
                                              {platform::Error::LocalizedDescriptionKey, out.errorString()}});
    }

    void remove() const
    {
        if (auto* d = std::get_if<CloudSyncStateStorage::UserDefaults>(&m_storage.place)) {
            d->defaults->remove(d->key);
            return;
        }
        // The result is not looked at, so removing a file that was never saved passes quietly.
        QFile::remove(std::get<CloudSyncStateStorage::File>(m_storage.place).path);
    }

    Resolution resolve(const CloudSyncScope& expected) const
    {
        std::optional<QByteArray> bytes;
        try {
            bytes = readData();
        } catch (const std::exception&) {
            // A place that exists but cannot be read gets the same answer as bytes that cannot be
            // decoded, so this differs from fresh.
            return Resolution{Resolution::Case::scopeChanged, std::nullopt, CloudSyncScopeChange::unknown()};
        }
        return CloudSyncStateEnvelope::resolve<State>(bytes, expected);
    }

    std::optional<QByteArray> readData() const
    {
        if (auto* d = std::get_if<CloudSyncStateStorage::UserDefaults>(&m_storage.place))
            return d->defaults->data(d->key);
        const QString path = std::get<CloudSyncStateStorage::File>(m_storage.place).path;
        // This test separates "nothing saved yet" from "saved but unreadable". Without it a first
        // run would fail at open() and throw instead of returning nothing.
        if (!QFileInfo::exists(path))
            return std::nullopt;
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            throw platform::Error(platform::ErrorDomain::Cocoa, platform::CocoaError::FileReadUnknown,
                                  QVariantMap{{platform::Error::FilePathKey, path},
                                              {platform::Error::LocalizedDescriptionKey, in.errorString()}});
        return in.readAll();
    }

private:
    CloudSyncStateStorage m_storage;
};

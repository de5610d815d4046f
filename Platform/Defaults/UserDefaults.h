#pragma once

#include "Platform/Defaults/DefaultsValue.h"

#include <QObject>

#include <memory>
#include <optional>

namespace platform {

namespace defaults { class DomainStore; }

// User defaults: typed values by key in a domain that lives in one file.
//
// The standard domain is the program's own ($XDG_CONFIG_HOME/<bundle id>/);
// a named suite ($XDG_CONFIG_HOME/<suite name>/) is shared by every process
// that opens it (the app and its helper). Writes go to the file at once,
// atomically and under a lock file, on top of whatever the other process
// wrote; `synchronize` picks up the other process's writes, and so does a
// file watcher on the main thread, which fires the change signal. All
// objects on one domain in one process share one in-memory copy, so they
// see each other's writes immediately. Registered defaults are kept in
// memory only and show through wherever no value is stored. Every method
// may be called from any thread.
//
// Reading rules (bool, integer, ...): see DefaultsValue.h.
// The file format: see DomainStore.h. A damaged file is set aside (renamed
// "<file>.damaged-<time>") and the domain starts empty, with a log line.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // Posted on NotificationCenter::defaultCenter() after every change, with
    // this object as the object and {"keys": QStringList} as user info.
    static inline const QString DidChangeNotification = QStringLiteral("NSUserDefaultsDidChangeNotification");

    // The program's standard defaults (one object for the process).
    static UserDefaults& standard();
    // A new object on the suite `suiteName`; nothing for a name that cannot
    // name a domain (empty, "NSGlobalDomain", containing "/", "." or "..")
    // or whose folder cannot be made.
    static std::shared_ptr<UserDefaults> suite(const QString& suiteName);

    ~UserDefaults() override;

    QString domainName() const { return m_domain; }
    QString filePath() const;

    // A settings file found damaged in this process and set aside.
    struct DamagedFile {
        QString path;
        QString keptAs; // empty when it could only be removed, or not moved
    };
    // The files set aside since the last call, each given once.
    static QList<DamagedFile> takeDamagedFiles();

    // The value as stored (or registered); invalid when absent.
    QVariant object(const QString& key) const;
    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;
    float floatValue(const QString& key) const { return float(doubleValue(key)); }
    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QStringList> stringArray(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;

    // Stores a value; an invalid or null QVariant removes the key. Values
    // defaults cannot hold are refused with a log line and change nothing.
    void set(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { set(key, QVariant(value)); }
    void setInteger(const QString& key, qint64 value) { set(key, QVariant(value)); }
    void setDouble(const QString& key, double value) { set(key, QVariant(value)); }
    void setString(const QString& key, const QString& value) { set(key, QVariant(value)); }
    void setData(const QString& key, const QByteArray& value) { set(key, QVariant(value)); }
    void setDate(const QString& key, const QDateTime& value) { set(key, QVariant(value)); }
    void remove(const QString& key);

    // Values used where nothing is stored; never written to disk, kept until
    // the process ends, shared by every object on this domain.
    void registerDefaults(const QVariantMap& values);

    // Registered values overlaid by stored values.
    QVariantMap dictionaryRepresentation() const;
    // Stored values only.
    QVariantMap persistentDomain() const;
    // Removes every stored value of the domain.
    void removePersistentDomain();

    // Picks up changes made by other processes (writes are never pending).
    bool synchronize();

signals:
    // After every change to the domain, from this or any other object or
    // process; `keys` are the keys that may have changed.
    void didChange(const QStringList& keys);

private:
    UserDefaults(QString domain, std::shared_ptr<defaults::DomainStore> store);
    void relay(const QStringList& keys);

    QString m_domain;
    std::shared_ptr<defaults::DomainStore> m_store;
};

} // namespace platform

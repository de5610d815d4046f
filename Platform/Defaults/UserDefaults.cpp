/*
 * Gives typed access by key to a settings domain whose values live in a DomainStore. Reads fetch
 * the raw value through object() and convert it with the rules of DefaultsValue.h, so the type
 * asked for is decided at reading time. Writes go the other way: set() and registerDefaults() pass
 * values through normalized() before the store sees them. Changes come back from the store's
 * changed signal through relay(), which sends them on as didChange and as a notification.
 */
#include "Platform/Defaults/UserDefaults.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/DomainStore.h"

#include <QCoreApplication>
#include <QDir>

VELMO_LOGGING_CATEGORY(lcUserDefaults, "platform.UserDefaults")

namespace platform {

using defaults::DomainStore;

namespace {

// The name becomes one folder name under the configuration folder. A "/" or ".." would lead to
// another place, and "." would put the file in the configuration folder itself.
bool validDomainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(u'/')
        && !name.contains(QChar(0)) && name != QLatin1String("NSGlobalDomain");
}

QString fileFor(const QString& domain)
{
    return paths::configHome() + u'/' + domain + QStringLiteral("/Defaults.json");
}

// The folder is made before the store is opened, because the settings file goes inside it. A null
// result means that the folder could not be made; suite() passes that on, while standard() falls
// back.
std::shared_ptr<DomainStore> openStore(const QString& domain)
{
    const QString dir = paths::configHome() + u'/' + domain;
    if (!paths::makePrivateDirectory(dir)) {
        qCWarning(lcUserDefaults) << "Cannot make the defaults folder" << dir;
        return nullptr;
    }
    return DomainStore::forFile(fileFor(domain));
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    // A function-local static is initialised once even when several threads arrive together. The
    // object is held by a plain pointer and not deleted here, so references to it stay valid until
    // the process ends.
    static UserDefaults* instance = [] {
        const QString domain = bundle::identifier();
        std::shared_ptr<DomainStore> store = openStore(domain);
        if (!store) // keep working in memory-backed form under the usual path; writes will log
            store = DomainStore::forFile(fileFor(domain));
        auto* defaults = new UserDefaults(domain, std::move(store));
        // The first caller may be on a worker thread, so the object is moved to the application's
        // thread. Without an application object it stays with the thread that made it.
        if (QCoreApplication* app = QCoreApplication::instance())
            defaults->moveToThread(app->thread());
        return defaults;
    }();
    // Opened before the application object existed: start watching now.
    DomainStore::forFile(instance->filePath());
    return *instance;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const QString& suiteName)
{
    if (!validDomainName(suiteName))
        return nullptr;
    std::shared_ptr<DomainStore> store = openStore(suiteName);
    if (!store)
        return nullptr;
    // The constructor is private, so std::make_shared could not call it; new is used inside this
    // member instead.
    return std::shared_ptr<UserDefaults>(new UserDefaults(suiteName, std::move(store)));
}

UserDefaults::UserDefaults(QString domain, std::shared_ptr<DomainStore> store)
    : m_domain(std::move(domain)), m_store(std::move(store))
{
    // With a direct connection relay() runs at once on the thread that emitted the change. A
    // queued one would wait for the event loop of this object's thread.
    connect(m_store.get(), &DomainStore::changed, this, &UserDefaults::relay, Qt::DirectConnection);
}

UserDefaults::~UserDefaults()
{
    // The store is shared and may outlive this object. Cutting the connection here, before the
    // members are destroyed, comes earlier than the disconnect in QObject's own destructor.
    disconnect(m_store.get(), nullptr, this, nullptr);
}

void UserDefaults::relay(const QStringList& keys)
{
    emit didChange(keys);
    NotificationCenter::defaultCenter().post(DidChangeNotification, this, {{QStringLiteral("keys"), keys}});
}

QString UserDefaults::filePath() const { return m_store->filePath(); }

QList<UserDefaults::DamagedFile> UserDefaults::takeDamagedFiles()
{
    QList<DamagedFile> files;
    for (const auto& [path, keptAs] : defaults::takeDamagedFiles())
        files.append({path, keptAs});
    return files;
}

QVariant UserDefaults::object(const QString& key) const { return m_store->value(key); }
bool UserDefaults::boolValue(const QString& key) const { return defaults::boolValue(object(key)); }
qint64 UserDefaults::integer(const QString& key) const { return defaults::integerValue(object(key)); }
double UserDefaults::doubleValue(const QString& key) const { return defaults::doubleValue(object(key)); }
std::optional<QString> UserDefaults::string(const QString& key) const { return defaults::stringValue(object(key)); }
std::optional<QByteArray> UserDefaults::data(const QString& key) const { return defaults::dataValue(object(key)); }
std::optional<QVariantList> UserDefaults::array(const QString& key) const { return defaults::arrayValue(object(key)); }
std::optional<QStringList> UserDefaults::stringArray(const QString& key) const
{
    return defaults::stringArrayValue(object(key));
}
std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const
{
    return defaults::dictionaryValue(object(key));
}
std::optional<QDateTime> UserDefaults::date(const QString& key) const { return defaults::dateValue(object(key)); }

void UserDefaults::set(const QString& key, const QVariant& value)
{
    // Removal is decided before normalized(), which gives nothing for an invalid value; without
    // this branch set(key, QVariant()) would log a refusal and leave the old value in place.
    if (!value.isValid() || value.typeId() == QMetaType::Nullptr) {
        m_store->set(key, std::nullopt);
        return;
    }
    auto n = defaults::normalized(value);
    if (!n) {
        qCWarning(lcUserDefaults) << "Refusing a value defaults cannot hold for key" << key << value.typeName();
        return;
    }
    m_store->set(key, *n);
}

void UserDefaults::remove(const QString& key) { m_store->set(key, std::nullopt); }

void UserDefaults::registerDefaults(const QVariantMap& values)
{
    QVariantMap clean;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Values are judged one by one, so a refused entry is logged and left out while the others
        // are still registered.
        auto n = defaults::normalized(it.value());
        if (n)
            clean.insert(it.key(), *n);
        else
            qCWarning(lcUserDefaults) << "Refusing a registered value defaults cannot hold for key" << it.key();
    }
    m_store->registerDefaults(clean);
}

QVariantMap UserDefaults::dictionaryRepresentation() const
{
    // Stored values are inserted second and so replace registered ones: registered {a: 1, b: 2}
    // with stored {b: 3} gives {a: 1, b: 3}.
    QVariantMap out = m_store->registeredValues();
    const QVariantMap stored = m_store->storedValues();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

QVariantMap UserDefaults::persistentDomain() const { return m_store->storedValues(); }

void UserDefaults::removePersistentDomain() { m_store->clearStoredValues(); }

bool UserDefaults::synchronize()
{
    m_store->synchronize();
    return true;
}

} // namespace platform

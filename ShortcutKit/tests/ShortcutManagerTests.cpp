/*
 * Exercises ShortcutManager from stored value to running action: how a slot's shortcut is read,
 * written, cleared and migrated in the defaults, and how the global slots with actions become hot
 * keys in the registry. A stored dictionary is a shortcut, false means cleared by the user, and an
 * absent key means the slot's default applies. Changes are announced through the default
 * notification center, which the tests watch and also post to. Apart from the first test, which
 * uses the shared manager and the standard defaults, each works on a suite and a fake system of
 * its own.
 */
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/tests/FakeHotKeyBackend.h"
#include "ShortcutKit/tests/ShortcutTestSupport.h"

#include "Platform/Defaults/DefaultsValue.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"

#include <QMenu>

#include <gtest/gtest.h>

using platform::NotificationCenter;
using platform::UserDefaults;

namespace {

// 0x900 is 0x100 (Ctrl) plus 0x800 (Alt); the migration test shows the same pair written as
// "Ctrl+Alt+K".
const Shortcut kCtrlAltK(40, 0x900);

// A manager on a defaults suite of its own, with a fake system.
struct Fixture {
    explicit Fixture(const QString& suite, const QVariantMap& stored = {})
        : defaults(UserDefaults::suite(suite))
    {
        // The stored values must be in place before the manager exists, because its constructor
        // runs the migration over them.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            defaults->set(it.key(), it.value());
        manager = std::make_unique<ShortcutManager>(*defaults, registry);
    }
    // Members are destroyed in reverse order, so the manager goes first, while the defaults and
    // the registry it was given still exist.
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeHotKeyBackend::State> system = std::make_shared<FakeHotKeyBackend::State>();
    CarbonShortcutManager registry{std::make_unique<FakeHotKeyBackend>(system)};
    std::unique_ptr<ShortcutManager> manager;
};

// Change notifications, as the configs they carry.
struct Posts {
    Posts()
    {
        // The callback captures this, so a Posts must stay where it was constructed. It listens on
        // the default center and therefore also records what other managers post there.
        observation = NotificationCenter::defaultCenter().addObserver(
            ShortcutManager::shortcutConfigDidChange, nullptr, [this](const platform::Notification& n) {
                EXPECT_EQ(n.object, nullptr);
                configs << n.userInfo.value(QStringLiteral("config")).value<ShortcutConfig>();
            });
    }
    QList<ShortcutConfig> configs;
    NotificationCenter::Observation observation;
};

// Builds a config through value(), which posts no change for a default, unlike the constructor
// used in the first test. The key "a" is stored as "shortcutkit-a".
ShortcutConfig slot(const QString& key, std::optional<Shortcut> def = {}, bool global = true)
{
    return ShortcutConfig::value(key + QStringLiteral(" name"), key, def, global);
}

} // namespace

TEST(ShortcutManager, DefiningASlotWithADefaultStoresItOnce)
{
    // The shared manager would otherwise work with the real system's hot keys; this must come
    // before the first slot is defined.
    CarbonShortcutManager::shared().setBackend(
        std::make_unique<FakeHotKeyBackend>(std::make_shared<FakeHotKeyBackend::State>()));
    UserDefaults& standard = UserDefaults::standard();
    Posts posts;
    const ShortcutConfig first(QStringLiteral("Activate"), QStringLiteral("activate"), kCtrlShiftV, true);
    EXPECT_EQ(standard.dictionary(QStringLiteral("shortcutkit-activate")), kCtrlShiftV.dictionaryRepresentation());
    ASSERT_EQ(posts.configs.size(), 1);
    EXPECT_EQ(posts.configs.front(), first); // the notification carries the config
    EXPECT_EQ(ShortcutManager::shared().shortcut(first), kCtrlShiftV);

    // The key already holds a value, so the definition writes nothing and the count of
    // notifications stays at 1.
    const ShortcutConfig again(QStringLiteral("Activate"), QStringLiteral("activate"), kCtrlShiftV, true);
    EXPECT_EQ(posts.configs.size(), 1);

    // Removed by hand: the default applies again.
    standard.remove(QStringLiteral("shortcutkit-activate"));
    EXPECT_EQ(ShortcutManager::shared().shortcut(first), kCtrlShiftV);

    // Cleared by the user: stays cleared when the slot is defined again.
    ShortcutManager::shared().setShortcut(std::nullopt, first);
    // Removing the key would bring the default back, as just shown, so a cleared slot with a
    // default stores false instead.
    EXPECT_EQ(standard.object(QStringLiteral("shortcutkit-activate")), QVariant(false));
    EXPECT_EQ(posts.configs.size(), 2);
    const ShortcutConfig third(QStringLiteral("Activate"), QStringLiteral("activate"), kCtrlShiftV, true);
    // False counts as a stored value: the definition neither replaces it with the default nor
    // posts.
    EXPECT_FALSE(ShortcutManager::shared().shortcut(third));
    EXPECT_EQ(posts.configs.size(), 2);

    // A slot without a default never writes at its definition.
    const ShortcutConfig bare(QStringLiteral("Bare"), QStringLiteral("bare"), std::nullopt, true);
    EXPECT_FALSE(standard.object(QStringLiteral("shortcutkit-bare")).isValid());
}

TEST(ShortcutManager, ReadingTheStoredForms)
{
    Fixture f(QStringLiteral("manager-reading"),
              {{"shortcutkit-json", Shortcut::raw(40, 0x900).toJson()},
               {"shortcutkit-badjson", QByteArray("{\"carbonKeyCode\":")},
               {"shortcutkit-true", true},
               {"shortcutkit-range", QVariantMap{{"carbonKeyCode", 1 << 20}, {"carbonModifiers", 0}}},
               {"shortcutkit-false", false}});
    // The migration's upgrade pass already rewrote stored JSON; put one back.
    f.defaults->setData(QStringLiteral("shortcutkit-json"), Shortcut::raw(40, 0x900).toJson());

    // Reading JSON also rewrites it as a dictionary, so this read has to come before the check of
    // the stored form.
    EXPECT_EQ(f.manager->shortcut(slot("json")), kCtrlAltK);
    EXPECT_EQ(f.defaults->object("shortcutkit-json"), QVariant(kCtrlAltK.dictionaryRepresentation()));

    const auto def = slot("badjson", kCtrlShiftV);
    EXPECT_EQ(f.manager->shortcut(def), kCtrlShiftV);
    // Data that cannot be parsed falls back to the default, but reading does not overwrite it.
    EXPECT_EQ(f.defaults->object("shortcutkit-badjson").typeId(), QMetaType::QByteArray); // left alone
    // True carries no key and no modifiers, so it reads like an absent value.
    EXPECT_EQ(f.manager->shortcut(slot("true", kCtrlShiftV)), kCtrlShiftV);
    // 1 << 20 is 1048576, beyond the accepted key codes, so the whole entry is ignored: the
    // default applies, or none where the slot has no default.
    EXPECT_EQ(f.manager->shortcut(slot("range", kCtrlShiftV)), kCtrlShiftV);
    EXPECT_FALSE(f.manager->shortcut(slot("range")));
    // False is the one stored form here that beats a default.
    EXPECT_FALSE(f.manager->shortcut(slot("false", kCtrlShiftV)));
}

TEST(ShortcutManager, ClearingAndResetting)
{
    Fixture f(QStringLiteral("manager-clearing"));
    Posts posts;
    const auto bare = slot("bare");
    // The slot already reads as none, so clearing it neither writes nor posts.
    f.manager->setShortcut(std::nullopt, bare); // already none
    EXPECT_TRUE(posts.configs.isEmpty());
    EXPECT_FALSE(f.manager->hasStoredShortcut(bare));

    f.manager->setShortcut(kCtrlAltK, bare);
    // Written after the manager was constructed, so the migration did not move it and only the
    // clearing below can remove it.
    f.defaults->setBool(QStringLiteral("ShortcutKitbare"), false); // a legacy leftover
    EXPECT_EQ(posts.configs.size(), 1);
    f.manager->setShortcut(std::nullopt, bare);
    // Without a default, an absent key already means none, so the entry is removed rather than set
    // to false.
    EXPECT_FALSE(f.defaults->object("shortcutkit-bare").isValid());
    EXPECT_FALSE(f.defaults->object("ShortcutKitbare").isValid());
    EXPECT_EQ(posts.configs.size(), 2);

    const auto withDefault = slot("withdefault", kCtrlShiftV);
    f.manager->setShortcut(std::nullopt, withDefault);
    EXPECT_EQ(f.defaults->object("shortcutkit-withdefault"), QVariant(false));
    // The stored false already reads as none, so this repeated call posts nothing: 2 notifications
    // from the bare slot plus 1 make 3.
    f.manager->setShortcut(std::nullopt, withDefault); // reads none now
    EXPECT_EQ(posts.configs.size(), 3);

    // Undoes the stored false, after which the slot reads its default again.
    f.manager->restoreDefaults({withDefault});
    EXPECT_EQ(f.manager->shortcut(withDefault), kCtrlShiftV);
}

TEST(ShortcutManager, MigrationOfLegacyStorage)
{
    // 768 is 0x300, that is 0x100 (Ctrl) plus 0x200 (Shift), so with key code 9 it must migrate to
    // "Ctrl+Shift+V".
    const QByteArray json = R"({"carbonKeyCode":9,"carbonModifiers":768})";
    // The extra 0x400 bit must not survive: 0xD00 goes in and 0x900 comes out, as "Ctrl+Alt+K".
    const QVariantMap dict{{"carbonKeyCode", 40}, {"carbonModifiers", 0x900 | 0x400}};
    // A dictionary that is not a shortcut is moved to the new key unchanged instead of being
    // dropped.
    const QVariantMap odd{{"something", 1}};
    Fixture f(QStringLiteral("manager-migration"),
              {{"ShortcutKitshow-interface", json},
               {"ShortcutKitdisabled", false},
               {"ShortcutKitenabled", true},
               {"ShortcutKitdict", dict},
               {"ShortcutKitodd", odd},
               {"ShortcutKittaken", json},
               {"shortcutkit-taken", false},
               {"ShortcutKitbroken", QByteArray("{broken")},
               {"shortcutkit-newjson", QByteArray(R"({"carbonKeyCode":15,"carbonModifiers":256})")},
               {"unrelated", 5}});
    const auto& d = *f.defaults;
    // Most legacy entries come in pairs, the new key and then the old one. A true is dropped under
    // both names, since it says nothing beyond the default. JSON that is already under a new key
    // is upgraded in place, and keys without either prefix are not touched.
    const struct {
        const char* key;
        QVariant expected; // invalid: absent
    } rows[] = {
        {"shortcutkit-show-interface", QVariantMap{{"carbonKeyCode", 9}, {"carbonModifiers", 768}, {"keys", "Ctrl+Shift+V"}}},
        {"ShortcutKitshow-interface", {}},
        {"shortcutkit-disabled", false},
        {"ShortcutKitdisabled", {}},
        {"shortcutkit-enabled", {}},
        {"ShortcutKitenabled", {}},
        {"shortcutkit-dict", QVariantMap{{"carbonKeyCode", 40}, {"carbonModifiers", 0x900}, {"keys", "Ctrl+Alt+K"}}},
        {"shortcutkit-odd", odd},
        {"ShortcutKitodd", {}},
        {"shortcutkit-taken", false}, // the existing new key wins
        {"ShortcutKittaken", {}},
        {"shortcutkit-broken", {}},
        {"ShortcutKitbroken", QByteArray("{broken")}, // kept, not deleted
        {"shortcutkit-newjson", QVariantMap{{"carbonKeyCode", 15}, {"carbonModifiers", 256}, {"keys", "Ctrl+R"}}},
        {"unrelated", 5},
        {"shortcutkit-migration-v1-done", true},
    };
    // Both sides are compared in the defaults' normalized form. The dereference needs each valid
    // expected value to be one that can be normalized.
    for (const auto& row : rows) {
        const QVariant value = d.object(QString::fromLatin1(row.key));
        if (!row.expected.isValid())
            EXPECT_FALSE(value.isValid()) << row.key;
        else
            EXPECT_TRUE(platform::defaults::sameValue(value, *platform::defaults::normalized(row.expected))) << row.key << " " << qPrintable(platform::defaults::describe(value));
    }

    // A second start does nothing.
    f.defaults->setBool(QStringLiteral("ShortcutKitlater"), false);
    // The done flag stored by the first manager stops this one, so the legacy key written in
    // between stays where it is.
    ShortcutManager second(*f.defaults, f.registry);
    EXPECT_FALSE(d.object("shortcutkit-later").isValid());
    EXPECT_TRUE(d.object("ShortcutKitlater").isValid());
}

TEST(ShortcutManager, HotKeysFollowTheGlobalSlotsWithActions)
{
    Fixture f(QStringLiteral("manager-hotkeys"));
    const auto local = slot("local", kCtrlShiftV, false);
    int localRuns = 0;
    // An action on a slot that is not global takes no grab, and config() does not report the slot
    // as using the shortcut.
    f.manager->onKeyDown(local, [&] { ++localRuns; });
    EXPECT_TRUE(f.system->grabs.empty());
    EXPECT_FALSE(f.manager->config(kCtrlShiftV));

    const auto a = slot("a", kCtrlShiftV);
    const auto b = slot("b", kCtrlShiftV);
    QStringList runs;
    f.manager->onKeyDown(a, [&] { runs << "a1"; });
    f.manager->onKeyDown(b, [&] { runs << "b1"; });
    f.manager->onKeyDown(a, [&] { runs << "a2"; });
    // Slots a and b share one grab, and a press of it is handed to both.
    EXPECT_EQ(f.system->grabs.size(), 1u); // one hot key per distinct shortcut
    EXPECT_EQ(f.manager->config(kCtrlShiftV), a);
    // The second argument is left out of the search, so a slot can ask who else uses its shortcut.
    EXPECT_EQ(f.manager->config(kCtrlShiftV, a), b);
    EXPECT_FALSE(f.manager->config(kCtrlAltK));

    EXPECT_EQ(pressGrabbed(*f.system, kCtrlShiftV), 1);
    EXPECT_TRUE(runs.isEmpty()); // after the event
    EXPECT_TRUE(testsupport::waitUntil([&] { return runs.size() == 3; }));
    // Actions run slot by slot, and within a slot in the order they were added: a2 comes before b1
    // although it was added last.
    EXPECT_EQ(runs, (QStringList{"a1", "a2", "b1"}));
    EXPECT_EQ(localRuns, 0);

    // Clearing one of two slots on a shortcut keeps the other firing.
    f.manager->setShortcut(std::nullopt, a);
    // The grab may go only when no slot with actions uses the shortcut any more; b still does.
    EXPECT_TRUE(isGrabbed(*f.system, kCtrlShiftV));
    runs.clear();
    EXPECT_EQ(pressGrabbed(*f.system, kCtrlShiftV), 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return runs.size() == 1; }));
    EXPECT_EQ(runs, QStringList{"b1"});

    // Saving a new shortcut moves the hot key when no one else uses the old one.
    f.manager->setShortcut(kCtrlAltK, b);
    EXPECT_FALSE(isGrabbed(*f.system, kCtrlShiftV));
    EXPECT_TRUE(isGrabbed(*f.system, kCtrlAltK));
    // Pausing gives up the grabs but keeps the actions, so resuming restores them without a new
    // onKeyDown.
    f.manager->pauseAllHandlers();
    EXPECT_TRUE(f.system->grabs.empty());
    f.manager->resumeAllHandlers();
    EXPECT_TRUE(isGrabbed(*f.system, kCtrlAltK));
    // The slot still stores its shortcut, but with no action left there is nothing to grab it for.
    f.manager->removeHandlers(b);
    EXPECT_TRUE(f.system->grabs.empty());
}

TEST(ShortcutManager, ARefusedHotKeyIsTriedAgainOnTheNextChange)
{
    Fixture f(QStringLiteral("manager-refused"));
    f.system->refused.insert(kCtrlShiftV);
    const auto a = slot("a", kCtrlShiftV);
    f.manager->onKeyDown(a, [] {});
    // The refusal is not reported to the caller of onKeyDown; the action stays attached and waits
    // for the next change.
    EXPECT_FALSE(f.manager->hasRegisteredHotKey(kCtrlShiftV));
    f.system->refused.clear();
    // Another process changed the slot and posted (or the same value was saved again).
    NotificationCenter::defaultCenter().post(ShortcutManager::shortcutConfigDidChange, nullptr,
                                             {{QStringLiteral("config"), QVariant::fromValue(a)}});
    // The notification alone makes the manager compare slots and grabs again, even though the
    // stored value did not change.
    EXPECT_TRUE(isGrabbed(*f.system, kCtrlShiftV));
    // A notification for a slot without actions changes nothing.
    NotificationCenter::defaultCenter().post(ShortcutManager::shortcutConfigDidChange, nullptr,
                                             {{QStringLiteral("config"), QVariant::fromValue(slot("other", kCtrlAltK))}});
    EXPECT_FALSE(isGrabbed(*f.system, kCtrlAltK));
}

TEST(ShortcutManager, AnOpenMenuSwitchesTheRegistryToItsMenuMode)
{
    Fixture f(QStringLiteral("manager-menu"));
    const auto a = slot("a", kCtrlShiftV);
    f.manager->onKeyDown(a, [] {});
    ASSERT_TRUE(isGrabbed(*f.system, kCtrlShiftV));
    {
        QMenu menu;
        menu.addAction(QStringLiteral("Item"));
        menu.popup(QPoint(10, 10));
        // Opening is noticed only after a wait, while the hide below is checked at once, so
        // closing must be handled synchronously.
        EXPECT_TRUE(testsupport::waitUntil([&] { return f.manager->isMenuOpen(); }));
        EXPECT_TRUE(f.registry.isMenuOpen());
        EXPECT_TRUE(f.system->grabs.empty());
        menu.hide();
        EXPECT_FALSE(f.manager->isMenuOpen());
        EXPECT_TRUE(isGrabbed(*f.system, kCtrlShiftV));
        // Opened again so that the end of the block destroys a visible menu. The manager must
        // notice that too, or the registry would stay in menu mode without its grabs.
        menu.popup(QPoint(10, 10));
        EXPECT_TRUE(testsupport::waitUntil([&] { return f.manager->isMenuOpen(); }));
    } // destroyed while open
    EXPECT_FALSE(f.manager->isMenuOpen());
    EXPECT_TRUE(isGrabbed(*f.system, kCtrlShiftV));
}

/*
 * Checks the store operations, the item presentation helpers and the device identifier. The store
 * tests fill a temporary SQLite store through the view context, run an operation to its end with
 * run(), and read the result back through fresh contexts, so they see what was saved and not what
 * a context still holds. Failures come from a trigger that failEvery() adds once the data is in
 * place. The other tests are mostly tables of inputs and expected results, with settings suites or
 * temporary folders as input.
 */
#include "Velmo/StoreOperations/StoreOperations.h"

#include "StoreTestSupport.h"

#include "Platform/Core/Error.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/InterfaceUtilities.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace platform;

namespace {

// Covers the three cases an item can be in: listed and still in All, in no list, and listed but
// already out of All. Only the second is deleted; the other two end up with the same flag.
TEST_F(StoreOperationsTest, DeleteItemsNotInListsKeepsListedItemsOutOfAll)
{
    auto work = list(QStringLiteral("Work"));
    item(QStringLiteral("listed"), work);
    item(QStringLiteral("loose"));
    item(QStringLiteral("listed, already out of All"), work, true);
    view().save();

    // run() returns the error, if any, so a false optional means success.
    EXPECT_FALSE(run(storeoperations::deleteItemsNotInLists(*store)));

    const QMap<QString, QString> expected{{QStringLiteral("listed"), QStringLiteral("removed")},
                                          {QStringLiteral("listed, already out of All"), QStringLiteral("removed")}};
    EXPECT_EQ(itemStates(), expected);
    // The view context follows through its merge.
    EXPECT_TRUE(testsupport::waitUntil([&] { return view().count(PasteItem::fetchRequest()) == 2; }));
    EXPECT_EQ(count(PasteList::entityName), 1);
}

TEST_F(StoreOperationsTest, DeleteAllItemsKeepsEverythingElse)
{
    fillStore();
    EXPECT_FALSE(run(storeoperations::deleteAllItems(*store)));
    EXPECT_EQ(count(PasteItem::entityName), 0);
    EXPECT_EQ(count(PasteList::entityName), 2);
    EXPECT_EQ(count(Application::entityName), 1);
    EXPECT_EQ(count(ExcludeRule::entityName), 1);
    EXPECT_EQ(count(PasteStats::entityName), 1);
}

TEST_F(StoreOperationsTest, DeleteAllDataLeavesOneFreshAllList)
{
    // Of the two lists that fillStore() writes, "Work" must be gone and one list of type
    // defaultAll must be left, so the store is never without an All list after the operation.
    fillStore();
    EXPECT_FALSE(run(storeoperations::deleteAllData(*store)));
    for (const QString& entity : {PasteItem::entityName, PasteItemData::entityName, PasteStats::entityName,
                                  Application::entityName, ExcludeRule::entityName})
        EXPECT_EQ(count(entity), 0) << qPrintable(entity);
    auto context = store->newBackgroundContext();
    context->performAndWait([&] {
        const auto lists = context->fetch(PasteList::fetchRequest());
        ASSERT_EQ(lists.size(), 1);
        EXPECT_EQ(pastelist::getPasteListType(*lists[0]), PasteListType::defaultAll);
    });
}

// Each operation is made to fail at one kind of statement. The error has to come out of the task,
// and the stored objects have to be as they were, which shows that the operation does not save a
// part of its work.
TEST_F(StoreOperationsTest, AFailingSaveChangesNothingAndReachesTheCaller)
{
    struct Case {
        const char* name;
        const char* operation;
        QString entity;
        std::function<QCoro::Task<void>(PersistenceController&)> run;
    };
    // deleteAllData is stopped at the INSERT of its new list rather than at a DELETE. The items,
    // the application and the statistics must still be there afterwards, so its deletions may not
    // be stored apart from that insert.
    const QList<Case> cases = {
        {"delete items not in lists", "DELETE", PasteItem::entityName, storeoperations::deleteItemsNotInLists},
        {"delete all items", "DELETE", PasteItem::entityName, storeoperations::deleteAllItems},
        {"delete all data", "INSERT", PasteList::entityName, storeoperations::deleteAllData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the folder name, for example "delete all items" gives
        // "delete-all-items". A store of its own keeps one case's trigger and data away from the
        // next.
        openStore(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        fillStore();
        // Has to follow fillStore(): in the third case the trigger would otherwise abort the
        // insertion of the test's own lists.
        failEvery(c.operation, c.entity);
        const auto before = itemStates();
        const auto error = run(c.run(*store));
        ASSERT_TRUE(error.has_value());
        // The text comes from the trigger's RAISE, so finding it here proves that the SQLite
        // message was passed on and that no other failure ended the task.
        EXPECT_TRUE(error->localizedDescription().contains(QStringLiteral("injected"))) << qPrintable(error->localizedDescription());
        EXPECT_EQ(itemStates(), before);
        EXPECT_EQ(count(PasteList::entityName), 2);
        EXPECT_EQ(count(Application::entityName), 1);
        EXPECT_EQ(count(PasteStats::entityName), 1);
    }
}

// Every synced object loses its record identity and waits for upload as a
// new record; nothing is deleted, and the All list (never uploaded) stays.
TEST_F(StoreOperationsTest, PrepareAllForResyncMarksEverythingForUploadAndKeepsIt)
{
    const QStringList entities = {PasteItem::entityName, PasteStats::entityName, PasteItemData::entityName,
                                  PasteList::entityName, Application::entityName, ExcludeRule::entityName};
    // Puts every object into the state of one that has been uploaded. It calls view() anew each
    // time, so it also works on the store opened later in this test. The All list is marked like
    // the rest, which gives the check on it below something to keep.
    const auto markAllSynced = [&] {
        // fillStore() creates no PasteItemData, so one is added here to have each entity
        // represented.
        auto data = view().insertNewObject(PasteItemData::entityName);
        data->setValue(QStringLiteral("data"), QByteArray("payload"));
        for (const QString& entity : entities) {
            for (const auto& o : view().fetch(platform::FetchRequest(entity))) {
                o->setValue(QStringLiteral("recordID"), QStringLiteral("record-") + entity);
                o->setValue(QStringLiteral("recordData"), QByteArray("system fields"));
                o->setValue(QStringLiteral("synced"), true);
                // Not every entity needs to have dirtyKeys, so the attribute is looked up before
                // it is written; the checks below do the same.
                if (o->entity().attributeNamed(QStringLiteral("dirtyKeys")))
                    o->setValue(QStringLiteral("dirtyKeys"), QStringLiteral("text"));
            }
        }
        view().save();
    };
    // Table: how many objects of each entity, and whether the All list is there.
    const auto snapshot = [&] {
        QMap<QString, int> counts;
        for (const QString& entity : entities)
            counts[entity] = count(entity);
        return counts;
    };

    fillStore();
    markAllSynced();
    const auto before = snapshot();
    // Guards against an empty loop: with no data object, the checks for that entity would pass
    // without testing anything.
    ASSERT_EQ(before[PasteItemData::entityName], 1);

    EXPECT_FALSE(run(storeoperations::prepareAllForResync(*store)));
    EXPECT_EQ(snapshot(), before);
    auto context = store->newBackgroundContext();
    context->performAndWait([&] {
        for (const QString& entity : entities) {
            for (const auto& o : context->fetch(platform::FetchRequest(entity))) {
                SCOPED_TRACE(entity.toStdString());
                // An invalid QVariant means that the attribute holds no value. This applies to the
                // All list too; only its synced flag is treated differently.
                EXPECT_FALSE(o->value(QStringLiteral("recordID")).isValid());
                EXPECT_FALSE(o->value(QStringLiteral("recordData")).isValid());
                if (o->entity().attributeNamed(QStringLiteral("dirtyKeys")))
                    EXPECT_FALSE(o->value(QStringLiteral("dirtyKeys")).isValid());
                const bool allList = entity == PasteList::entityName
                                     && pastelist::getPasteListType(*o) == PasteListType::defaultAll;
                // The expected value is allList itself: true for the All list, false for "Work"
                // and for every object of the other entities.
                EXPECT_EQ(o->value(QStringLiteral("synced")).toBool(), allList);
            }
        }
    });

    // A failed save leaves the marks unstored and reaches the caller.
    openStore(QStringLiteral("resync-failing"));
    fillStore();
    markAllSynced();
    // Added only after markAllSynced(), whose save updates these same rows and would fail on the
    // trigger.
    failEvery("UPDATE", PasteItem::entityName);
    const auto error = run(storeoperations::prepareAllForResync(*store));
    ASSERT_TRUE(error.has_value());
    // The earlier context came from the store that openStore() has since replaced.
    context = store->newBackgroundContext();
    context->performAndWait([&] {
        for (const auto& o : context->fetch(PasteItem::fetchRequest()))
            EXPECT_TRUE(o->value(QStringLiteral("synced")).toBool());
    });
}

// The stored number is not simply cast to the enum. 0 gives plainList and 2 gives grid; 1, unknown
// numbers such as 3, -1 and 70000, and a missing value all give richList.
TEST(ItemPresentation, DefaultListStyleReadsOnlyZeroAndTwoAsTheirStyles)
{
    auto suite = UserDefaults::suite(QStringLiteral("list-style-test"));
    ASSERT_TRUE(suite);
    const struct {
        QVariant stored;
        PasteListStyle style;
    } rows[] = {
        {qint64(0), PasteListStyle::plainList}, {qint64(1), PasteListStyle::richList},
        {qint64(2), PasteListStyle::grid},      {qint64(3), PasteListStyle::richList},
        {qint64(-1), PasteListStyle::richList}, {qint64(70000), PasteListStyle::richList},
        {QVariant(), PasteListStyle::richList},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored.toString().toStdString());
        // Each row overwrites the same key in one suite, so the rows need no clean-up between
        // them.
        suite->set(QStringLiteral("defaultListStyle"), row.stored);
        EXPECT_EQ(itempresentation::defaultListStyle(*suite), row.style);
    }
}

// Light backgrounds get black text with the darker grey, dark ones white text with the lighter
// grey. The rows pin the switch to somewhere above 0.299 (pure red) and no higher than 0.5, where
// the text is already black. An invalid colour is treated as dark, and is handed back unchanged as
// the background.
TEST(ItemPresentation, SwatchTextFollowsTheLumaOfTheColour)
{
    const QColor grey72 = QColor::fromRgbF(0.72f, 0.72f, 0.72f);
    const QColor grey42 = QColor::fromRgbF(0.42f, 0.42f, 0.42f);
    const struct {
        const char* name;
        QColor color;
        QColor text, secondary;
    } rows[] = {
        {"white", QColor(Qt::white), QColor(Qt::black), grey42},
        {"black", QColor(Qt::black), QColor(Qt::white), grey72},
        {"grey of 0.5 (luma 0.5)", QColor::fromRgbF(0.5f, 0.5f, 0.5f), QColor(Qt::black), grey42},
        {"pure green (luma 0.587)", QColor(0, 255, 0), QColor(Qt::black), grey42},
        {"pure red (luma 0.299)", QColor(255, 0, 0), QColor(Qt::white), grey72},
        {"no colour", QColor(), QColor(Qt::white), grey72},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto colors = itempresentation::colorSwatchTextColors(row.color);
        EXPECT_EQ(colors.background, row.color);
        EXPECT_EQ(colors.text, row.text);
        EXPECT_EQ(colors.secondaryText, row.secondary);
    }
}

// An icon depends on the item's app: the remote-device app has one, an app for which no icon is
// found gives nullopt, and so does an item with no app at all.
TEST_F(StoreOperationsTest, SourceIconAndPlainTextOfItems)
{
    auto remote = application::getOrCreateRemoteDeviceApp(view());
    auto other = view().insertNewObject(Application::entityName);
    other->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.NoIcon"));
    auto fromRemote = item(QStringLiteral("r"));
    fromRemote->setToOne(QStringLiteral("app"), remote);
    auto fromOther = item(QStringLiteral("o"));
    fromOther->setToOne(QStringLiteral("app"), other);
    auto orphan = item(QStringLiteral("x"));
    view().save();

    const auto remoteIcon = itempresentation::sourceAppIcon(*fromRemote);
    ASSERT_TRUE(remoteIcon.has_value()) << "copies from another device show the remote-device image";
    EXPECT_EQ(remoteIcon->name(), interface::namedImage(QStringLiteral("RemoteDeviceIcon")).name());
    EXPECT_FALSE(itempresentation::sourceAppIcon(*fromOther).has_value());
    EXPECT_FALSE(itempresentation::sourceAppIcon(*orphan).has_value());

    const QByteArray rtf("{\\rtf1 a}");
    // Plain text is offered only if the item has both rich text and at least one character of
    // text; if either is absent the result is nullopt, not an empty string.
    const struct {
        const char* name;
        QString text;
        QVariant rtf;
        std::optional<QString> expected;
    } rows[] = {
        {"one character and rich text", QStringLiteral("a"), rtf, QStringLiteral("a")},
        {"empty text and rich text", QString(""), rtf, std::nullopt},
        {"text without rich text", QStringLiteral("a"), QVariant(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // These items are never saved; the function reads them straight from the view context.
        auto o = item(row.text);
        o->setValue(QStringLiteral("rtfData"), row.rtf);
        EXPECT_EQ(itempresentation::plainTextIfRichText(*o), row.expected);
    }
}

// The identifier depends on the address and on a key kept in the settings suite. The same suite
// must give the same result again, and a different settings home a different one.
TEST(DeviceIdentity, IdentifierIsAStableKeyedHashOfTheAddress)
{
    const QByteArray address = QByteArray::fromHex("a0b1c2d3e4f5");
    auto first = UserDefaults::suite(QStringLiteral("device-a"));
    ASSERT_TRUE(first);
    const QString id = deviceidentity::deviceIdentifier(address, *first);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(id).hasMatch()) << qPrintable(id);
    // A plain hash would pass the format check above as well, so it has to be ruled out
    // separately.
    EXPECT_NE(id, QString::fromLatin1(QCryptographicHash::hash(address, QCryptographicHash::Sha1).toHex()))
        << "the bare SHA-1 of the address could be reversed by trying addresses";

    // Another handle on the same suite (a restart) reads the same key.
    auto again = UserDefaults::suite(QStringLiteral("device-a"));
    EXPECT_EQ(deviceidentity::deviceIdentifier(address, *again), id);

    // Another home (another user or machine image): another key.
    const QByteArray home = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir otherHome;
    // The suite is created while the variable points to the temporary folder, so its file, and the
    // key in it, belong there. The existence check below confirms that this happened; without it,
    // both handles could share a file unnoticed.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(otherHome.path()));
    auto other = UserDefaults::suite(QStringLiteral("device-a"));
    qputenv("XDG_CONFIG_HOME", home);
    ASSERT_TRUE(other);
    EXPECT_NE(deviceidentity::deviceIdentifier(address, *other), id) << "each install has its own key";
    EXPECT_TRUE(QFile::exists(otherHome.filePath(QStringLiteral("device-a"))));

    // No address: still 40 hex digits, and still keyed.
    const QString empty = deviceidentity::deviceIdentifier(QByteArray(), *first);
    EXPECT_EQ(empty.size(), 40);
    EXPECT_NE(empty, QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));

    // The process-wide value does not change between reads.
    EXPECT_EQ(deviceidentity::deviceIdentifier(), deviceidentity::deviceIdentifier());
    EXPECT_EQ(deviceidentity::deviceIdentifier().size(), 40);
}

// Builds a small folder tree in the shape of Linux's /sys/class/net and asks for the address to
// use. Each row gets a new root, so interfaces from one row cannot affect the next.
TEST(DeviceIdentity, PrimaryAddressIsTheFirstPhysicalInterfaceWiredFirst)
{
    struct Interface {
        const char* name;
        const char* address;
        bool physical;
    };
    // In the fourth row, eth0 is passed over for its zero address and eth1 because "zz" is not
    // hexadecimal, which leaves eth2 and the bytes 666666666666. The order in which a row lists
    // its interfaces must not matter: eth0 wins over eth1 although it is created second.
    const struct {
        const char* name;
        QList<Interface> interfaces;
        QByteArray expected;
    } rows[] = {
        {"wired before wireless",
         {{"wlp2s0", "11:11:11:11:11:11", true}, {"enp3s0", "22:22:22:22:22:22", true}, {"lo", "00:00:00:00:00:00", false}},
         QByteArray::fromHex("222222222222")},
        {"by name among wired", {{"eth1", "33:00:00:00:00:01", true}, {"eth0", "33:00:00:00:00:00", true}},
         QByteArray::fromHex("330000000000")},
        {"virtual interfaces are skipped",
         {{"docker0", "44:44:44:44:44:44", false}, {"wlan0", "55:55:55:55:55:55", true}},
         QByteArray::fromHex("555555555555")},
        {"a zero or bad address is skipped",
         {{"eth0", "00:00:00:00:00:00", true}, {"eth1", "zz:00:00:00:00:00", true}, {"eth2", "66:66:66:66:66:66", true}},
         QByteArray::fromHex("666666666666")},
        {"nothing physical", {{"lo", "00:00:00:00:00:00", false}}, QByteArray()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir root;
        for (const Interface& i : row.interfaces) {
            const QString folder = root.filePath(QString::fromLatin1(i.name));
            ASSERT_TRUE(QDir().mkpath(folder));
            QFile file(folder + QStringLiteral("/address"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The line break is part of the test: the kernel's address files end in one, so the
            // reader has to cope with it.
            file.write(QByteArray(i.address) + '\n');
            // A "device" entry beside the address is what marks an interface as physical; lo and
            // docker0 get none.
            if (i.physical) {
                ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/device")));
            }
        }
        EXPECT_EQ(deviceidentity::primaryMACAddress(root.path()), row.expected);
    }
    // A folder that does not exist counts as having no interfaces and gives an empty array, not an
    // error.
    EXPECT_EQ(deviceidentity::primaryMACAddress(QStringLiteral("/nonexistent")), QByteArray());
}

} // namespace

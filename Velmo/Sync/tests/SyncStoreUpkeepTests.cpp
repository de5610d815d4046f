/*
 * Exercises the upkeep functions that create a store's default lists and exclusion rules and merge
 * rows doubled by syncing. Each test gets a real store in a temporary folder and one background
 * context, through which rows are written, the function under test runs and the results are read
 * back. An observer on that context counts saves, so the tests can check both what changed and
 * that a run with nothing to do writes nothing. Setup that saves has to be followed by a reset of
 * the counter before the measured call.
 */
#include "Velmo/Sync/SyncStoreUpkeep.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// The members are declared in the order they depend on each other. C++ destroys them in reverse,
// so the observation goes before the context, the context before the store, and the folder holding
// the database file goes last.
class SyncStoreUpkeep : public ::testing::Test {
protected:
    // The container has to be set up before a context is made from it. The desktop entry goes
    // where XDG_DATA_HOME points, so the test environment has to set that variable to a writable
    // folder; if the entry cannot be opened, the assertion ends the setup and the test does not
    // run.
    void SetUp() override
    {
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        context = store->newBackgroundContext();
        // The observer is bound to this one context, so saves made through another context of the
        // same store are not counted. Keeping the returned observation in a member keeps it for
        // the whole test.
        saves = NotificationCenter::defaultCenter().addObserver(ObjectStoreNotification::DidSave, context.get(),
                                                                [this](const Notification&) { ++saveCount; });
        // One password keeper is installed.
        const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
        QDir().mkpath(apps);
        QFile entry(apps + QStringLiteral("/org.keepassxc.KeePassXC.desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=KeePassXC\nExec=/bin/true\n");
    }

    // Runs the function through the context's performAndWait and hands back its result, so callers
    // get finished values. A failed ASSERT inside such a lambda leaves the lambda alone; the test
    // body then goes on with the next statement.
    template<typename F>
    auto onContext(F fn)
    {
        return context->performAndWait([&] { return fn(*context); });
    }

    // A plain copy of the columns that define a list, so results can be compared after the context
    // block has ended, without touching managed objects outside it.
    struct ListRow {
        QString name;
        qint64 listType;
        qint64 listStyle;
        qint64 sortWeight;
        std::optional<FilterRule> rule;
        // Compares every field, the optional rule included, so a list that lost its rule differs
        // from one that never should have had one.
        bool operator==(const ListRow&) const = default;
    };
    // Google Test finds this operator when a comparison fails and prints readable rows in place of
    // raw bytes. The rule is shown in its encoded form, and nothing is added when there is none.
    friend std::ostream& operator<<(std::ostream& os, const ListRow& row)
    {
        return os << row.name.toStdString() << " type " << row.listType << " style " << row.listStyle << " weight "
                  << row.sortWeight << (row.rule ? " rule " + row.rule->encode().toStdString() : std::string());
    }

    // The lists in the store's order, which is the order they were made.
    QList<ListRow> lists()
    {
        return onContext([](ManagedObjectContext& c) {
            QList<ListRow> rows;
            for (const auto& l : c.fetch(PasteList::fetchRequest())) {
                // Empty rule data becomes nullopt and is not passed to the decoder, so a plain
                // list compares equal to an expected row without a rule.
                const QByteArray data = l->value(QStringLiteral("filterRuleData")).toByteArray();
                rows.append({l->value(QStringLiteral("name")).toString(), l->value(QStringLiteral("listType")).toLongLong(),
                             l->value(QStringLiteral("listStyle")).toLongLong(),
                             l->value(QStringLiteral("sortWeight")).toLongLong(),
                             data.isEmpty() ? std::nullopt : std::optional(FilterRule::decode(data))});
            }
            return rows;
        });
    }
    // Counts what the test's own context sees, through the same context that made the changes.
    int count(const QString& entity)
    {
        return onContext([&](ManagedObjectContext& c) { return int(c.count(FetchRequest(entity))); });
    }
    // Puts the statistics record into a known state, creating it if the store has none. Its own
    // save would be counted too, so the counter goes back to zero last; a test can then expect 0
    // or 1 for the call that follows.
    void setFlags(bool lists, bool rules)
    {
        onContext([&](ManagedObjectContext& c) {
            auto stats = pastestats::getOrCreatePasteStats(c);
            stats->setValue(QStringLiteral("defaultListCreated"), lists);
            stats->setValue(QStringLiteral("defaultExcludeRulesCreated"), rules);
            c.save();
        });
        saveCount = 0;
    }

    QTemporaryDir folder;
    std::unique_ptr<PersistenceController> store;
    ContextPtr context;
    NotificationCenter::Observation saves;
    int saveCount = 0;
};

// The store has no statistics record at the start, so both halves have work to do. Lists, rules
// and the record have to arrive together in a single save, and the second call has to see from the
// stored state that the work is done.
TEST_F(SyncStoreUpkeep, AFreshStoreGetsItsDefaultsInOneSaveAndOnlyOnce)
{
    onContext([](ManagedObjectContext& c) { syncstoreupkeep::createDefaultListsAndRulesIfNeeded(c); });
    EXPECT_EQ(saveCount, 1);
    // Builds the rule of a default type list: it carries the list's own name and a single
    // condition on the uniform type.
    const auto uniform = [](const char* name, const char* type) {
        return FilterRule{QString::fromLatin1(name), ComposeType::all,
                          {PredicateType::uniformType(QString::fromLatin1(type))}};
    };
    // The rows are in creation order, which differs from the sort weights: Image is made first
    // with weight 3, while the pinned list is made last with weight 0. A change in the order of
    // creation therefore fails here even when the weights stay the same.
    const QList<ListRow> expected = {
        {QStringLiteral("Image"), 1, 2, 3, uniform("Image", "public.image")},
        {QStringLiteral("Text"), 1, 0, 2, uniform("Text", "public.text")},
        {QStringLiteral("Link"), 1, 1, 4, uniform("Link", "public.url")},
        {QStringLiteral("Today"), 1, 1, 1,
         FilterRule{QStringLiteral("Today"), ComposeType::all,
                    {PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today))}}},
        {QStringLiteral("\U0001F4CC"), 0, 1, 0, std::nullopt},
    };
    EXPECT_EQ(lists(), expected);
    EXPECT_EQ(count(PasteStats::entityName), 1);
    // One rule, because SetUp installed one password keeper's desktop entry.
    EXPECT_EQ(count(ExcludeRule::entityName), 1);

    // The counter is not reset in between, so staying at 1 means the second call saved nothing.
    // The five lists and the one rule show that nothing was added a second time.
    onContext([](ManagedObjectContext& c) { syncstoreupkeep::createDefaultListsAndRulesIfNeeded(c); });
    EXPECT_EQ(saveCount, 1);
    EXPECT_EQ(lists().size(), 5);
    EXPECT_EQ(count(ExcludeRule::entityName), 1);
}

// Each flag guards its half alone; nothing checks for lists of the same names.
TEST_F(SyncStoreUpkeep, EachFlagDoesItsHalf)
{
    // The last three numbers are the expected lists, rules and saves. In the second row, for
    // example, the rules flag is set and the lists flag is not, so five lists appear, no rule
    // does, and one save is made.
    const struct {
        const char* name;
        bool listsMade, rulesMade;
        int lists, rules, saves;
    } rows[] = {
        {"lists made, rules not", true, false, 0, 1, 1},
        {"rules made, lists not", false, true, 5, 0, 1},
        {"both made", true, true, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        onContext([](ManagedObjectContext& c) {
            // Every round starts without lists, rules or applications, so the counts below come
            // from that round alone. The statistics record is left in place, since setFlags
            // updates it and the count at the end of the round expects exactly one.
            for (const QString& entity : {PasteList::entityName, ExcludeRule::entityName, Application::entityName})
                PersistenceController::emptyObjects(entity, c);
            c.save();
        });
        // This comes after the clean-up because it also resets the counter, which keeps the
        // clean-up's save out of the expected number.
        setFlags(row.listsMade, row.rulesMade);
        onContext([](ManagedObjectContext& c) { syncstoreupkeep::createDefaultListsAndRulesIfNeeded(c); });
        EXPECT_EQ(count(PasteList::entityName), row.lists);
        EXPECT_EQ(count(ExcludeRule::entityName), row.rules);
        EXPECT_EQ(saveCount, row.saves);
        // Neither setFlags nor the creation of defaults may add a second statistics record; a
        // second one could hold flags that disagree with the first.
        EXPECT_EQ(count(PasteStats::entityName), 1);
    }
}

// Two All lists are put side by side, one made by this store and one carrying another device's
// record name, and one has to go.
TEST_F(SyncStoreUpkeep, DeduplicationLeavesOneAllListAndSavesOnlyOnChange)
{
    onContext([](ManagedObjectContext& c) {
        auto mine = pastelist::getOrCreateDefaultAllList(c);
        // A second All list, as a sync import brings it.
        auto imported = c.insertNewObject(PasteList::entityName);
        // The type -1 marks an All list. The imported one differs from the local one in having a
        // record name and an update date one day in the past.
        imported->setValue(QStringLiteral("listType"), -1);
        imported->setValue(QStringLiteral("name"), QStringLiteral("All"));
        imported->setValue(QStringLiteral("recordID"), QStringLiteral("other-device-all"));
        imported->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc().addDays(-1));
        c.save();
    });
    // The rows were saved while being set up, so counting starts again here, and the 1 below
    // belongs to the merge.
    saveCount = 0;
    onContext([](ManagedObjectContext& c) { syncstoreupkeep::deduplicateDefaultAllLists(c); });
    EXPECT_EQ(saveCount, 1);
    onContext([](ManagedObjectContext& c) {
        const auto all = c.fetch(PasteList::fetchRequest());
        ASSERT_EQ(all.size(), 1);
        // The local list was not given a record name in this test, so an unset value tells it from
        // the imported one, which has "other-device-all".
        EXPECT_FALSE(all[0]->value(QStringLiteral("recordID")).isValid()) << "the local list survives";
    });
    // With one All list left there is nothing to remove, so the count stays at 1.
    onContext([](ManagedObjectContext& c) { syncstoreupkeep::deduplicateDefaultAllLists(c); });
    EXPECT_EQ(saveCount, 1);
}

// Installs that made their defaults apart (as created, then given record
// names by their first upload) end with one of each, the same one everywhere.
TEST_F(SyncStoreUpkeep, DefaultListsAndStatisticsOfSeveralInstallsBecomeOne)
{
    // One install's defaults, made as that install made them, named as its
    // upload named them and carrying the cloud's system fields.
    const auto installDefaults = [this](const QString& prefix, qint64 copies, const QDateTime& firstLaunch) {
        // Marks an object as already sent: a record name made of the install's prefix and the
        // given name, plus some record data. The content of that data is a placeholder; the code
        // below does not read it back.
        const auto uploaded = [&](ManagedObject& object, const QString& name) {
            object.setValue(QStringLiteral("recordID"), prefix + name);
            object.setValue(QStringLiteral("recordData"), QByteArray("system fields"));
        };
        onContext([&](ManagedObjectContext& c) {
            // The identifiers of the lists from earlier rounds are noted first, so that only the
            // five new ones get this install's prefix. Without this, the second round would rename
            // the lists of the first.
            QSet<ObjectID> before;
            for (const auto& list : c.fetch(PasteList::fetchRequest()))
                before.insert(list->objectID());
            // Clearing the flag on every statistics record lets the creation run again in a store
            // that already has default lists. On the first round there is no record yet and the
            // loop does nothing.
            for (const auto& stats : c.fetch(FetchRequest(PasteStats::entityName)))
                stats->setValue(QStringLiteral("defaultListCreated"), false);
            syncstoreupkeep::createDefaultListsAndRulesIfNeeded(c);
            for (const auto& list : c.fetch(PasteList::fetchRequest()))
                if (!before.contains(list->objectID()))
                    uploaded(*list, list->value(QStringLiteral("name")).toString());
            // Each install also brings its own statistics. This record is added after the lists
            // are made, so it plays no part in that round's creation.
            auto stats = c.insertNewObject(PasteStats::entityName);
            uploaded(*stats, QStringLiteral("stats"));
            stats->setValue(QStringLiteral("totalCopyCount"), copies);
            stats->setValue(QStringLiteral("firstLaunchDate"), firstLaunch);
            stats->setValue(QStringLiteral("defaultListCreated"), true);
            c.save();
        });
    };
    // Held in a variable because the same value is compared at the end, where a second reading of
    // the clock would differ.
    const QDateTime earliest = QDateTime::currentDateTimeUtc().addDays(-30);
    // The installs are made in the order b, a, c, so the one expected to survive is neither first
    // nor last. Its copy count of 3 is also the smallest, which shows that the larger count has to
    // be carried over from another record.
    installDefaults(QStringLiteral("b-"), 7, QDateTime::currentDateTimeUtc());
    installDefaults(QStringLiteral("a-"), 3, earliest);
    installDefaults(QStringLiteral("c-"), 12, QDateTime::currentDateTimeUtc().addDays(-1));
    // A user's own lists stay whatever they are called: a smart list with a rule of its own, a list.
    onContext([](ManagedObjectContext& c) {
        // Same name and type as a default list, but the rule asks for a png file extension and not
        // for the image type. It has to stay, so a name alone must not be enough to call two lists
        // doubles.
        auto mine = c.insertNewObject(PasteList::entityName);
        mine->setValue(QStringLiteral("listType"), 1);
        mine->setValue(QStringLiteral("name"), QStringLiteral("Image"));
        mine->setValue(QStringLiteral("filterRuleData"),
                       FilterRule{QStringLiteral("Image"), ComposeType::all, {PredicateType::fileExtension(QStringLiteral("png"))}}
                           .encode());
        auto work = c.insertNewObject(PasteList::entityName);
        work->setValue(QStringLiteral("name"), QStringLiteral("Work"));
        // An item pinned on each install.
        FetchRequest pins(PasteList::entityName);
        // Matches the pinned list of each of the three installs, so three items are made, each in
        // a different list and with a text that names its origin.
        pins.predicate = Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("\U0001F4CC")});
        for (const auto& pin : c.fetch(pins)) {
            auto item = c.insertNewObject(PasteItem::entityName);
            item->setValue(QStringLiteral("text"), QStringLiteral("pinned on ") + pin->value(QStringLiteral("recordID")).toString());
            item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
            item->setToOne(QStringLiteral("list"), pin);
        }
        c.save();
    });
    // Three installs with five default lists each make 15, and the two lists of the user's own
    // bring it to 17.
    ASSERT_EQ(count(PasteList::entityName), 17);
    // This store's own first statistics, never sent, loses to those the cloud has.
    ASSERT_EQ(count(PasteStats::entityName), 4) << "the three installs' and this store's first";

    saveCount = 0;
    onContext([](ManagedObjectContext& c) { syncstoreupkeep::deduplicateStoreDefaults(c); });
    // Lists, items and statistics are merged in one save, so no state is stored in which a list is
    // gone and its items still wait to be moved.
    EXPECT_EQ(saveCount, 1);
    onContext([&](ManagedObjectContext& c) {
        FetchRequest request(PasteList::entityName);
        request.sortDescriptors = {{QStringLiteral("recordID"), true}};
        QStringList names;
        for (const auto& list : c.fetch(request)) {
            const QString id = list->value(QStringLiteral("recordID")).toString();
            // Lists the test named have short names with a hyphen, such as "a-Image" with 7
            // characters, and are shown by them. An empty, long or hyphenless name becomes "mine",
            // so the expected text does not depend on whether the user's lists have record names.
            names << (id.contains(QLatin1Char('-')) && id.size() < 10 ? id : QStringLiteral("mine")) + QLatin1Char('/')
                    + list->value(QStringLiteral("name")).toString();
        }
        // Sorted again because the labels replace the names the fetch was ordered by.
        names.sort();
        EXPECT_EQ(names, (QStringList{QStringLiteral("a-Image/Image"), QStringLiteral("a-Link/Link"),
                                      QStringLiteral("a-Text/Text"), QStringLiteral("a-Today/Today"),
                                      QStringLiteral("a-\U0001F4CC/\U0001F4CC"), QStringLiteral("mine/Image"),
                                      QStringLiteral("mine/Work")}));
        // Every pinned item is in the kept pinned list.
        for (const auto& item : c.fetch(FetchRequest(PasteItem::entityName))) {
            // Two of the three pinned lists are removed, so their items have to be moved to the
            // kept one. An item left without a list stops the check here, before the pointer is
            // used.
            const auto list = item->toOne(QStringLiteral("list"));
            ASSERT_TRUE(list) << item->value(QStringLiteral("text")).toString().toStdString();
            EXPECT_EQ(list->value(QStringLiteral("recordID")).toString(), QStringLiteral("a-\U0001F4CC"));
        }
        const auto stats = c.fetch(FetchRequest(PasteStats::entityName));
        ASSERT_EQ(stats.size(), 1);
        EXPECT_EQ(stats[0]->value(QStringLiteral("recordID")).toString(), QStringLiteral("a-stats"));
        // The largest of 7, 3 and 12, not their sum of 22.
        EXPECT_EQ(stats[0]->value(QStringLiteral("totalCopyCount")).toLongLong(), 12);
        // The earliest of the three launch dates, which here is the kept record's own.
        EXPECT_EQ(stats[0]->value(QStringLiteral("firstLaunchDate")).toDateTime(), earliest);
        EXPECT_TRUE(stats[0]->value(QStringLiteral("defaultListCreated")).toBool());
    });
    EXPECT_EQ(count(PasteItem::entityName), 3) << "no item goes with its list";

    // Nothing doubled any more: nothing saved.
    onContext([](ManagedObjectContext& c) { syncstoreupkeep::deduplicateStoreDefaults(c); });
    // A second run finds single rows everywhere and leaves the counter at 1.
    EXPECT_EQ(saveCount, 1);
}

// Covers content rather than defaults: items, lists, applications and exclusion rules that exist
// twice under different record names, together with the links between them, which have to end at
// the kept rows.
TEST_F(SyncStoreUpkeep, ItemsListsAndApplicationsThatTwoInstallsMadeApartBecomeOne)
{
    // A's history, sent; then C's copy of it from an archive, met at A's
    // location: C's rows were sent too, or (beta's) not yet.
    struct Row {
        const char* recordID;
        bool sent;
        const char* text;
        const char* checksum;
        const char* type;
        qint64 copyCount;
        int daysAgo;
        bool inList;
    };
    // The two alpha rows merge into a-alpha with 7 copies and the date of one day ago. Of the beta
    // rows, b-beta has the smaller name but was not sent, so m-beta is kept. Gamma shares beta's
    // checksum yet has another type, so it stays apart.
    const QList<Row> rows = {
        {"a-alpha", true, "alpha", "c1", "public.utf8-plain-text", 5, 3, false},
        {"z-alpha", true, "alpha", "c1", "public.utf8-plain-text", 7, 1, true},
        {"m-beta", true, "beta", "c2", "public.utf8-plain-text", 2, 2, true},
        {"b-beta", false, "beta", "c2", "public.utf8-plain-text", 2, 2, true},
        // Same checksum, another kind: another item.
        {"c-gamma", true, "gamma", "c2", "public.html", 1, 0, false},
    };
    onContext([&](ManagedObjectContext& c) {
        // A row that was not sent still gets its record name but no record data, and that missing
        // data is what sets b-beta apart from the others.
        const auto sent = [](ManagedObject& object, const QString& name, bool wasSent) {
            object.setValue(QStringLiteral("recordID"), name);
            if (wasSent)
                object.setValue(QStringLiteral("recordData"), QByteArray("system fields"));
        };
        // Keeps each install's list and application by its letter, so the items made below can be
        // linked to the right ones.
        QMap<QString, ObjectPtr> lists, apps;
        for (const char* install : {"a", "z"}) {
            auto list = c.insertNewObject(PasteList::entityName);
            list->setValue(QStringLiteral("name"), QStringLiteral("Work"));
            sent(*list, QLatin1String(install) + QStringLiteral("-work"), true);
            lists[QLatin1String(install)] = list;
            auto app = c.insertNewObject(QStringLiteral("Application"));
            app->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Editor"));
            app->setValue(QStringLiteral("copyCount"), install[0] == 'a' ? 4 : 9);
            sent(*app, QLatin1String(install) + QStringLiteral("-app"), true);
            // Each application gets a rule of its own, so merging the two applications also has to
            // reduce two rules to one.
            auto rule = c.insertNewObject(QStringLiteral("ExcludeRule"));
            rule->setToOne(QStringLiteral("app"), app);
            apps[QLatin1String(install)] = app;
        }
        for (const Row& row : rows) {
            auto item = c.insertNewObject(PasteItem::entityName);
            sent(*item, QLatin1String(row.recordID), row.sent);
            item->setValue(QStringLiteral("text"), QLatin1String(row.text));
            item->setValue(QStringLiteral("checksum"), QLatin1String(row.checksum));
            item->setValue(QStringLiteral("baseUniformType"), QLatin1String(row.type));
            item->setValue(QStringLiteral("copyCount"), row.copyCount);
            item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().addDays(-row.daysAgo));
            // A record name that begins with "a" belongs to install a, any other to install z. The
            // m, b and c rows therefore start out with z's application, and the beta rows with z's
            // list.
            const QString install = QLatin1String(row.recordID).left(1) == QLatin1String("a") ? QStringLiteral("a") : QStringLiteral("z");
            if (row.inList)
                item->setToOne(QStringLiteral("list"), lists[install]);
            item->setToOne(QStringLiteral("app"), apps[install]);
            // Every item gets a content row, five in total, so the check at the end can tell
            // whether the rows of removed items stayed behind.
            auto data = c.insertNewObject(PasteItemData::entityName);
            data->setToOne(QStringLiteral("pasteItem"), item);
        }
        c.save();
    });

    saveCount = 0;
    onContext([](ManagedObjectContext& c) {
        // The defaults are merged first and the shared content after that, in the same context
        // block, and each call makes its own save.
        syncstoreupkeep::deduplicateStoreDefaults(c);
        syncstoreupkeep::deduplicateSharedContent(c);
    });
    EXPECT_EQ(saveCount, 2) << "one save each";
    onContext([&](ManagedObjectContext& c) {
        FetchRequest request(PasteItem::entityName);
        // Ordering by record name gives the fetched items a fixed order for the comparison:
        // a-alpha, c-gamma, m-beta.
        request.sortDescriptors = {{QStringLiteral("recordID"), true}};
        QStringList items;
        for (const auto& item : c.fetch(request)) {
            const auto list = item->toOne(QStringLiteral("list"));
            const auto app = item->toOne(QStringLiteral("app"));
            // Writes each item and its links as one line, so a failure shows the whole state. Each
            // arg call fills the lowest markers still open, so the calls have to stay in the order
            // of the numbers. Missing links are written as a hyphen.
            items << QStringLiteral("%1 %2 x%3 list %4 app %5 days %6 data %7")
                         .arg(item->value(QStringLiteral("recordID")).toString(), item->value(QStringLiteral("text")).toString())
                         .arg(item->value(QStringLiteral("copyCount")).toLongLong())
                         .arg(list ? list->value(QStringLiteral("recordID")).toString() : QStringLiteral("-"),
                              app ? app->value(QStringLiteral("recordID")).toString() : QStringLiteral("-"))
                         .arg(item->value(QStringLiteral("timestamp")).toDateTime().daysTo(QDateTime::currentDateTimeUtc()))
                         .arg(item->toOne(QStringLiteral("itemData")) ? 1 : 0);
        }
        // The kept item has the smallest name the cloud has seen, the larger
        // count, the later time and the list the other had.
        EXPECT_EQ(items, (QStringList{QStringLiteral("a-alpha alpha x7 list a-work app a-app days 1 data 1"),
                                      QStringLiteral("c-gamma gamma x1 list - app a-app days 0 data 1"),
                                      QStringLiteral("m-beta beta x2 list a-work app a-app days 2 data 1")}));
        const auto apps = c.fetch(FetchRequest(QStringLiteral("Application")));
        ASSERT_EQ(apps.size(), 1);
        // The larger of 4 and 9; the counts are not added up to 13.
        EXPECT_EQ(apps[0]->value(QStringLiteral("copyCount")).toLongLong(), 9);
        // The one rule left has to be attached to the application that was kept, which the count
        // alone would not show.
        EXPECT_TRUE(apps[0]->toOne(QStringLiteral("excludeRule")));
        EXPECT_EQ(c.count(FetchRequest(QStringLiteral("ExcludeRule"))), 1);
        FetchRequest work(PasteList::entityName);
        work.predicate = Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("Work")});
        EXPECT_EQ(c.count(work), 1);
        EXPECT_EQ(c.count(FetchRequest(PasteItemData::entityName)), 3) << "the removed items' content goes with them";
    });

    onContext([](ManagedObjectContext& c) { syncstoreupkeep::deduplicateSharedContent(c); });
    EXPECT_EQ(saveCount, 2) << "nothing doubled any more: nothing saved";
}

} // namespace

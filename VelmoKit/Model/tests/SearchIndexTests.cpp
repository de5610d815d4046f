// Searches found through the store's trigram index give what reading every
// row gives: the same items in the same order, while items are edited and
// deleted, and for a store made before the index existed.

#include "VelmoKit/Model/PasteItemSearchQuery.h"

#include "ModelTestSupport.h"

#include <QFile>

#include <sqlite3.h>

using namespace platform;

namespace {

const char* const kCorpus[][2] = {
    {"Café au lait", nullptr},
    {"cafe latte", "Morning"},
    {"CAFÉ NOIR", nullptr},
    {"tea", "Café menu"},
    {"Crème brûlée recipe", nullptr},
    {"creme BRULEE", "dessert"},
    {"straße", nullptr},
    {"STRASSE 5", nullptr},
    {"Party 🎉🎉 tonight", nullptr},
    {"thumbs 👍🏽 up", "👨‍👩‍👧 family"},
    {"日本語のテキスト", nullptr},
    {"中文文字处理", "漢字"},
    {"한국어 텍스트", nullptr},
    {"Ελληνικά ΚΕΊΜΕΝΟ", nullptr},
    {"Русский ТЕКСТ", nullptr},
    {"e\u0301cole decomposed", nullptr},
    {"école composed", nullptr},
    {"a", nullptr},
    {"ab", nullptr},
    {"x AND y OR z NEAR(a b)", nullptr},
    {"quote \" inside * star : colon {brace}", nullptr},
    {"100% sure_thing", nullptr},
    {nullptr, "title only"},
    {"", ""},
};

const char* const kSearches[] = {
    // One and two characters: shorter than a trigram.
    "a", "é", "E", "ß", "🎉", "中", "文字", "ab", "ca", "%", "\"",
    // Three characters and more.
    "café", "CAFE", "cafe lait", "creme brulee", "BRÛLÉE", "strasse", "STRAẞE", "🎉🎉", "👍🏽", "👨‍👩‍👧",
    "日本語", "テキスト", "中文文", "漢字 中文", "한국어", "κείμενο", "ΕΛΛΗΝΙΚΆ", "текст", "ecole", "école", "AND",
    "near(a", "\" inside", "* star", "{brace}", "0% s", "_th", "title", "morning cafe", "nothing-matches-this",
    "café zzz", "tea café",
};

class SearchIndexTest : public StoreFixture {
protected:
    int stamp = 0;

    ObjectPtr add(const char* text, const char* title, std::optional<QDateTime> time = std::nullopt)
    {
        auto o = context->insertNewObject(PasteItem::entityName);
        if (text)
            o->setValue(QStringLiteral("text"), QString::fromUtf8(text));
        if (title)
            o->setValue(QStringLiteral("title"), QString::fromUtf8(title));
        // Ties on the time are broken by the key; distinct times keep both
        // orders in play.
        o->setValue(QStringLiteral("timestamp"),
                    time.value_or(QDateTime::fromSecsSinceEpoch(1700000000 + (stamp * 7919) % 1000, Qt::UTC)));
        ++stamp;
        return o;
    }

    void addCorpus()
    {
        for (const auto& row : kCorpus)
            add(row[0], row[1]);
        context->save();
    }

    static QString label(const ObjectPtr& o)
    {
        return o->value(QStringLiteral("text")).toString() + u'|' + o->value(QStringLiteral("title")).toString();
    }

    // Every search through the store, with and without a page limit and
    // counted, against evaluating the predicate on every item.
    void expectSameAsReadingEveryRow(const char* when)
    {
        FetchRequest all(PasteItem::entityName);
        all.sortDescriptors = {{QStringLiteral("timestamp"), false}};
        const auto everything = context->fetch(all);
        for (const char* search : kSearches) {
            const auto predicate = PasteItemSearchQuery(QString::fromUtf8(search)).predicate();
            ASSERT_TRUE(predicate);
            QStringList expected;
            for (const auto& o : everything) {
                if (predicate->evaluate(*o))
                    expected << label(o);
            }
            FetchRequest request(PasteItem::entityName);
            request.predicate = *predicate;
            request.sortDescriptors = all.sortDescriptors;
            request.includesPendingChanges = false;
            QStringList found;
            for (const auto& o : context->fetch(request))
                found << label(o);
            EXPECT_EQ(found, expected) << when << ": " << search;
            request.fetchLimit = 2;
            QStringList page;
            for (const auto& o : context->fetch(request))
                page << label(o);
            EXPECT_EQ(page, expected.mid(0, 2)) << when << ", first page: " << search;
            request.fetchLimit = 0;
            EXPECT_EQ(context->count(request), expected.size()) << when << ", count: " << search;
            // The browser's reads, on the store's second connection.
            const auto coordinator = container->persistentStoreCoordinator();
            const EntityDescription& entity = *coordinator->model().entityNamed(PasteItem::entityName);
            const auto cancel = std::make_shared<std::atomic<bool>>(false);
            for (const int limit : {0, 2}) {
                const auto ids = coordinator->fetchIDsConcurrently(entity, *predicate, all.sortDescriptors, limit, cancel);
                ASSERT_TRUE(ids) << when << ": " << search;
                QStringList read;
                for (const ObjectID& id : *ids)
                    read << label(context->object(id));
                EXPECT_EQ(read, limit ? expected.mid(0, limit) : expected) << when << ", in the background, limit " << limit << ": " << search;
            }
            EXPECT_EQ(coordinator->countConcurrently(entity, *predicate, cancel), expected.size())
                << when << ", counted in the background: " << search;
        }
    }

    // Items newer than the corpus, none of which a search matches: a page
    // is not filled by walking the newest rows within a budget of none.
    void addNewerFiller(int count)
    {
        for (int i = 0; i < count; ++i)
            add(i % 2 ? "filler row" : "other filler", nullptr, QDateTime::fromSecsSinceEpoch(1800000000 + i, Qt::UTC));
        context->save();
    }

    // The index itself, asked directly for each search, holds exactly the
    // rows whose folded text or title has it: it is in step with the rows.
    // A search of one or two characters is found as the start of a trigram,
    // also at the end of a value.
    void expectIndexInStep(const char* when)
    {
        sqlite3* db = nullptr;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("Velmo.sqlite")));
        ASSERT_EQ(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, 'ZPASTEITEM_SEARCH', 'instance')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        for (const char* search : kSearches) {
            const QString folded = detail::foldedValue(QString::fromUtf8(search)).toString();
            const QByteArray utf8 = folded.toUtf8();
            QString phrase = folded;
            phrase.replace(u'"', QStringLiteral("\"\""));
            const QByteArray match = (u'"' + phrase + u'"').toUtf8();
            const auto keys = [&](const char* sql, const QByteArray& bound) {
                QList<qint64> out;
                sqlite3_stmt* st = nullptr;
                EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
                sqlite3_bind_text(st, 1, bound.constData(), int(bound.size()), SQLITE_TRANSIENT);
                while (sqlite3_step(st) == SQLITE_ROW)
                    out << sqlite3_column_int64(st, 0);
                sqlite3_finalize(st);
                return out;
            };
            const QList<qint64> indexed = folded.toUcs4().size() < 3
                ? keys("SELECT DISTINCT doc FROM temp.terms WHERE substr(term, 1, length(?1)) = ?1 ORDER BY doc", utf8)
                : keys("SELECT rowid FROM ZPASTEITEM_SEARCH WHERE ZPASTEITEM_SEARCH MATCH ? ORDER BY rowid", match);
            const QList<qint64> scanned = keys("SELECT Z_PK FROM ZPASTEITEM WHERE instr(ZTEXT_FOLDED, ?1) > 0 "
                                               "OR instr(ZTITLE_FOLDED, ?1) > 0 ORDER BY Z_PK",
                                               utf8);
            EXPECT_EQ(indexed, scanned) << when << ": " << search;
        }
        sqlite3_close(db);
    }

    // Closes the store, changes its file with `sql` as an earlier build
    // would have left it, and opens it again with no budget for walking the
    // newest rows (a page is found through the index once it is built).
    void reopenAfter(const char* sql)
    {
        context.reset();
        container.reset();
        sqlite3* db = nullptr;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("Velmo.sqlite")));
        ASSERT_EQ(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        container = std::make_unique<PersistentContainer>(QStringLiteral("Velmo"), velmoModel(),
                                                          dir.filePath(QStringLiteral("Velmo.sqlite")));
        container->loadPersistentStores();
        container->persistentStoreCoordinator()->setSearchTuning({0, 16});
        context = container->viewContext();
    }

    void editAndDelete()
    {
        FetchRequest all(PasteItem::entityName);
        all.sortDescriptors = {{QStringLiteral("timestamp"), false}};
        int n = 0;
        for (const auto& o : context->fetch(all)) {
            const QString text = o->value(QStringLiteral("text")).toString();
            if (text.startsWith(QStringLiteral("Café")) || text.startsWith(QStringLiteral("日本")))
                context->deleteObject(o);
            else if (text == QStringLiteral("tea"))
                o->setValue(QStringLiteral("title"), QStringLiteral("Earl Grey"));
            else if (text.startsWith(QStringLiteral("straße")))
                o->setValue(QStringLiteral("text"), QStringLiteral("cafe STRASSE corner"));
            else if (text.contains(QStringLiteral("🎉")))
                o->setValue(QStringLiteral("text"), QVariant());
            ++n;
        }
        add("new café with 日本語 and 🎉🎉", "AND title");
        context->save();
    }
};

TEST_F(SearchIndexTest, IndexedSearchMatchesReadingEveryRowThroughEditsAndDeletions)
{
    ASSERT_TRUE(container->persistentStoreCoordinator()->waitForSearchIndex(std::chrono::seconds(10)));
    addCorpus();
    expectSameAsReadingEveryRow("new store");
    expectIndexInStep("new store");
    editAndDelete();
    expectSameAsReadingEveryRow("after edits");
    expectIndexInStep("after edits");
}

// However a page is read (the newest rows walked, the index's matches walked
// in display order or looked up by key), the same items in the same order.
TEST_F(SearchIndexTest, EveryWayOfReadingAPageGivesTheSameItems)
{
    ASSERT_TRUE(container->persistentStoreCoordinator()->waitForSearchIndex(std::chrono::seconds(10)));
    addCorpus();
    // Older matches among the filler, and ties on the time.
    for (int i = 0; i < 40; ++i)
        add(i % 3 ? "Café filler" : "another CAFE tea", i % 4 ? nullptr : "menu", QDateTime::fromSecsSinceEpoch(1700000000 + i % 7, Qt::UTC));
    addNewerFiller(600);
    const struct {
        const char* when;
        PersistentStoreCoordinator::SearchTuning tuning;
    } ways[] = {
        {"walking the newest rows", {1000, 16}},
        {"walking the matches in display order", {0, 0}},
        {"looking the matches up by key", {0, 1000000}},
    };
    for (const auto& way : ways) {
        container->persistentStoreCoordinator()->setSearchTuning(way.tuning);
        expectSameAsReadingEveryRow(way.when);
    }
}

// Walked in display order, the index's matches are tested by key on the
// display order's index before any row is read, and nothing is sorted;
// looked up by key, each match is read and the page is sorted.
TEST_F(SearchIndexTest, MatchesWalkedInOrderGoThroughTheTimeIndex)
{
    const auto coordinator = container->persistentStoreCoordinator();
    ASSERT_TRUE(coordinator->waitForSearchIndex(std::chrono::seconds(10)));
    addCorpus();
    const EntityDescription& entity = *coordinator->model().entityNamed(PasteItem::entityName);
    const Predicate predicate = *PasteItemSearchQuery(QStringLiteral("café")).predicate();
    const detail::CompiledPredicate compiled = detail::compilePredicate(predicate, entity, coordinator->storeIdentifier());
    sqlite3* db = nullptr;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("Velmo.sqlite")));
    ASSERT_EQ(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Planned, never run: the store's own function needs only its name here.
    sqlite3_create_function_v2(db, "velmo_foldedop", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 0); }, nullptr, nullptr, nullptr);
    const auto plan = [&](detail::SearchPass pass) {
        const QByteArray sql = "EXPLAIN QUERY PLAN SELECT t0.Z_PK FROM ZPASTEITEM t0 WHERE "
            + detail::searchNarrowing(QStringLiteral("ZPASTEITEM_SEARCH"), pass).toUtf8() + compiled.where.toUtf8()
            + " ORDER BY t0.ZTIMESTAMP DESC, t0.Z_PK DESC LIMIT 200";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        QString text;
        while (sqlite3_step(st) == SQLITE_ROW)
            text += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + u'\n';
        sqlite3_finalize(st);
        return text;
    };
    const QString walked = plan(detail::SearchPass::matchesInOrder);
    EXPECT_TRUE(walked.contains(QLatin1String("SCAN t0 USING INDEX ZPASTEITEM_ZTIMESTAMP_INDEX"))) << walked.toStdString();
    EXPECT_FALSE(walked.contains(QLatin1String("TEMP B-TREE"))) << walked.toStdString();
    const QString byKey = plan(detail::SearchPass::matchesByKey);
    EXPECT_TRUE(byKey.contains(QLatin1String("SEARCH t0 USING INTEGER PRIMARY KEY"))) << byKey.toStdString();
    sqlite3_close(db);
}

// A store of an earlier version has no index: it opens, searches give the
// same items while the index is built in the background, and the built
// index is in step, also with what changed while it was being built.
TEST_F(SearchIndexTest, AStoreMadeBeforeTheIndexGainsItInTheBackground)
{
    addCorpus();
    // More rows than one batch of the build, and newer than the rest: with
    // no budget for walking the newest rows, a page is found through the
    // index once it is built.
    addNewerFiller(6000);
    ASSERT_NO_FATAL_FAILURE(reopenAfter("DROP TRIGGER ZPASTEITEM_SEARCH_AI; DROP TRIGGER ZPASTEITEM_SEARCH_AD; "
                                        "DROP TRIGGER ZPASTEITEM_SEARCH_AU; DROP TABLE ZPASTEITEM_SEARCH; DROP TABLE Z_SEARCHINDEX;"));
    // Races the build on purpose: whichever way it goes, the same results.
    expectSameAsReadingEveryRow("while building");
    editAndDelete();
    expectSameAsReadingEveryRow("edited while building");
    ASSERT_TRUE(container->persistentStoreCoordinator()->waitForSearchIndex(std::chrono::seconds(30)));
    expectSameAsReadingEveryRow("built");
    expectIndexInStep("built");
    editAndDelete();
    expectIndexInStep("edited after the build");
}

// A save of many new items (an import) leaves them to the index's build,
// which runs once saves pause: meanwhile searches read the rows and find
// the newest items; then the index holds them.
TEST_F(SearchIndexTest, ALargeSaveIsIndexedOnceSavesPause)
{
    const auto coordinator = container->persistentStoreCoordinator();
    ASSERT_TRUE(coordinator->waitForSearchIndex(std::chrono::seconds(10)));
    addCorpus();
    for (int i = 0; i < 300; ++i)
        add(i % 2 ? "imported Café row" : "imported ab", nullptr, QDateTime::fromSecsSinceEpoch(1800000000 + i, Qt::UTC));
    context->save();
    FetchRequest request(PasteItem::entityName);
    request.predicate = *PasteItemSearchQuery(QStringLiteral("IMPORTED")).predicate();
    EXPECT_EQ(context->count(request), 300);
    expectSameAsReadingEveryRow("right after the import");
    ASSERT_TRUE(coordinator->waitForSearchIndex(std::chrono::seconds(30)));
    expectIndexInStep("after the import");
    expectSameAsReadingEveryRow("after the import");
}

// An index made by an earlier build holds the values without the padding
// that lets it answer one and two characters: it is made again, and until
// then searches read the rows.
TEST_F(SearchIndexTest, AnIndexOfAnEarlierFormatIsMadeAgain)
{
    ASSERT_TRUE(container->persistentStoreCoordinator()->waitForSearchIndex(std::chrono::seconds(10)));
    addCorpus();
    addNewerFiller(1200);
    // As the earlier build kept it: the values as they are, no format.
    ASSERT_NO_FATAL_FAILURE(
        reopenAfter("INSERT INTO ZPASTEITEM_SEARCH(ZPASTEITEM_SEARCH) VALUES('rebuild'); UPDATE Z_SEARCHINDEX SET Z_FORMAT = NULL;"));
    expectSameAsReadingEveryRow("while making it again");
    ASSERT_TRUE(container->persistentStoreCoordinator()->waitForSearchIndex(std::chrono::seconds(30)));
    expectSameAsReadingEveryRow("made again");
    expectIndexInStep("made again");
    editAndDelete();
    expectSameAsReadingEveryRow("edited after");
    expectIndexInStep("edited after");
}

} // namespace

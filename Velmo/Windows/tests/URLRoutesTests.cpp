// The "item" and "show-sync-status" routes and the fallback, offscreen, on a
// store in memory.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/TestSupport.h"
#include "URLSchemeKit/URLSchemeHandler.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Windows/URLRoutes.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

using platform::ObjectPtr;

namespace {

// Each test opens a URL through the scheme handler and then looks at what the routes did. The
// store, view model and router are real, while the three callbacks only record: `calls` takes
// status texts and sync status requests, `revealed` the item URIs. `selectedLists` and `calls`
// also collect what the model publishes, so an effect and its absence can both be checked.
class URLRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so it outlives each fixture object and every store gets a name of its own:
        // URLRoutes1, URLRoutes2 and so on.
        static int n = 0;
        store = std::make_unique<PersistenceController>(QStringLiteral("URLRoutes%1").arg(++n), QStringLiteral("/dev/null"));
        store->setupContainerAndWait();
        settings = AppSettings::sharedDefaultsPointer();
        // These are the shared defaults, so a list selected by an earlier test could still be
        // there. It has to go before the model is built on the same settings.
        settings->remove(QStringLiteral("lastSelectedListURI"));
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        // The services hold raw pointers and lambdas over this fixture; ownership stays with the
        // members below.
        routes = std::make_unique<URLRoutes>(URLRoutes::Services{
            .store = store.get(),
            .windowViewModel = model.get(),
            .router = router.get(),
            .scheme = QStringLiteral("velmo"),
            .showSyncStatus = [this] { calls << "showSyncStatus"; },
            .showStatus = [this](const QString& text) { calls << "status:" + text; },
            .revealItemInBrowser = [this](const QByteArray& id) { revealed << id; },
        });
        routes->install(handler);
        selections = model->selectPasteList.publisher().sink([this](const PasteListRef& ref) { selectedLists << ref; });
        quits = model->quitSearchMode.publisher().sink([this](const platform::Unit&) { calls << "quitSearchMode"; });
        // Without this an item link would be parked in `pendingDeepLinkURL` instead of being
        // opened.
        model->coreDataIsReady = true;
    }
    void TearDown() override
    {
        // Reverse order of construction: the routes point at the router, the model and the store,
        // and the router refers to the model.
        routes.reset();
        router.reset();
        model.reset();
        store.reset();
    }

    // The checksum doubles as the text. An empty `recordID` leaves the attribute unset, and a null
    // list leaves the relation unset, which is how the tests get an item with no list.
    ObjectPtr addItem(const QString& checksum, const QString& recordID = {}, const ObjectPtr& list = nullptr)
    {
        auto& context = *store->viewContext();
        ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", checksum);
        item->setValue("checksum", checksum);
        if (!recordID.isEmpty())
            item->setValue("recordID", recordID);
        if (list)
            item->setToOne("list", list);
        context.save();
        return item;
    }
    ObjectPtr addList(const QString& name)
    {
        auto& context = *store->viewContext();
        ObjectPtr list = context.insertNewObject(PasteList::entityName);
        list->setValue("name", name);
        context.save();
        return list;
    }
    static QByteArray uri(const ObjectPtr& object) { return object->objectID().uriString().toUtf8(); }
    // Goes through the handler rather than straight to the routes, so the match on scheme and
    // route name is tested too.
    void open(const QString& url) { handler.handle(QUrl(url)); }

    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<URLRoutes> routes;
    URLSchemeHandler handler;
    QStringList calls;
    QList<QByteArray> revealed;
    QList<PasteListRef> selectedLists;
    platform::Cancellable selections;
    platform::Cancellable quits;
};

} // namespace

TEST_F(URLRoutesTest, AnItemIsFoundByRecordIDElseByChecksum)
{
    const ObjectPtr byRecord = addItem(QStringLiteral("c1"), QStringLiteral("r1"));
    const ObjectPtr byChecksum = addItem(QStringLiteral("c2"));
    struct Row {
        const char* what;
        QString url;
        ObjectPtr item;
    };
    // In the first row r1 and c2 name two different items, which shows the record ID is tried
    // first. In the second nothing has the record ID "nope", so c2 decides. In the third c1 finds
    // an item that also has a record ID.
    for (const Row& row : std::vector<Row>{
             {"record ID wins", "velmo://item?recordID=r1&checksum=c2", byRecord},
             {"unknown record ID, known checksum", "velmo://item?recordID=nope&checksum=c2", byChecksum},
             {"checksum only", "velmo://item?checksum=c1", byRecord},
         }) {
        SCOPED_TRACE(row.what);
        // Cleared for each row, so the one-element comparison speaks of this URL alone.
        revealed.clear();
        open(row.url);
        EXPECT_EQ(model->pendingDeepLinkItemObjectID(), std::optional<QByteArray>(uri(row.item)));
        EXPECT_EQ(revealed, QList<QByteArray>{uri(row.item)});
        EXPECT_TRUE(router->isFloatPanelVisible());
    }
    EXPECT_FALSE(calls.contains(QStringLiteral("status:Item Not Found")));
}

TEST_F(URLRoutesTest, NothingFoundShowsThePanelAndTellsSo)
{
    open(QStringLiteral("velmo://item?checksum=missing"));
    EXPECT_EQ(calls, QStringList{"status:Item Not Found"});
    EXPECT_TRUE(router->isFloatPanelVisible());
    EXPECT_FALSE(model->pendingDeepLinkItemObjectID().has_value());
    EXPECT_TRUE(revealed.isEmpty());
}

TEST_F(URLRoutesTest, BeforeTheStoreIsReadyTheLaterLinkWaits)
{
    const ObjectPtr first = addItem(QStringLiteral("c1"));
    const ObjectPtr second = addItem(QStringLiteral("c2"));
    // Undoes the last step of SetUp, so the links arrive as they would during launch.
    model->coreDataIsReady = false;
    open(QStringLiteral("velmo://item?checksum=c1"));
    open(QStringLiteral("velmo://item?checksum=c2"));
    EXPECT_TRUE(revealed.isEmpty());
    EXPECT_FALSE(router->isFloatPanelVisible());
    // There is one waiting slot: the c2 link has replaced the c1 link. Fatal on failure, because
    // the optional is dereferenced below.
    ASSERT_EQ(model->pendingDeepLinkURL, std::optional<QUrl>(QUrl(QStringLiteral("velmo://item?checksum=c2"))));

    // What the store-ready step does with the waiting link.
    model->coreDataIsReady = true;
    // The exchange empties the slot before the link is opened, so the same link cannot be taken
    // from it twice.
    routes->openPasteItemDeepLink(*std::exchange(model->pendingDeepLinkURL, std::nullopt));
    EXPECT_EQ(revealed, QList<QByteArray>{uri(second)});
}

TEST_F(URLRoutesTest, TheItemsListIsSelected)
{
    const ObjectPtr listL = addList(QStringLiteral("L"));
    const ObjectPtr listM = addList(QStringLiteral("M"));
    const ObjectPtr inL = addItem(QStringLiteral("c1"), {}, listL);
    const ObjectPtr noList = addItem(QStringLiteral("c2"));
    // Every value starts out different from what the link must leave: M instead of L, following
    // the default list, and search mode on.
    model->selectedList = PasteListRef{uri(listM), PasteListType::normal};
    model->followsDefaultList = true;
    model->inSearchMode = true;

    open(QStringLiteral("velmo://item?checksum=c1"));
    ASSERT_TRUE(model->selectedList().has_value());
    EXPECT_EQ(model->selectedList()->objectIDURI, uri(listL));
    EXPECT_FALSE(model->followsDefaultList);
    // The choice is also written to the settings as URI text, under the key that SetUp clears.
    EXPECT_EQ(settings->string(QStringLiteral("lastSelectedListURI")), QString::fromUtf8(uri(listL)));
    ASSERT_EQ(selectedLists.size(), 1);
    EXPECT_EQ(calls, QStringList{"quitSearchMode"});

    // Again: the list is already selected, nothing is sent.
    open(QStringLiteral("velmo://item?checksum=c1"));
    EXPECT_EQ(selectedLists.size(), 1);

    // An item without a list: the default All list.
    open(QStringLiteral("velmo://item?checksum=c2"));
    // Get-or-create returns the list that the route has just selected, so the URIs can be
    // compared.
    const ObjectPtr all = pastelist::getOrCreateDefaultAllList(*store->viewContext());
    EXPECT_EQ(model->selectedList()->objectIDURI, uri(all));
    EXPECT_EQ(model->selectedList()->listType, PasteListType::defaultAll);
    EXPECT_EQ(revealed.last(), uri(noList));
}

TEST_F(URLRoutesTest, OtherURLsAreOnlyLogged)
{
    addItem(QStringLiteral("c1"));
    // An unknown route, a foreign scheme, no query and an empty checksum. Item c1 exists, so the
    // first two would reveal it if the route name or the scheme were ignored.
    for (const char* url : {"velmo://elsewhere?checksum=c1", "other://item?checksum=c1", "velmo://item",
                            "velmo://item?checksum="}) {
        SCOPED_TRACE(url);
        open(QString::fromUtf8(url));
        EXPECT_TRUE(calls.isEmpty());
        EXPECT_TRUE(revealed.isEmpty());
        EXPECT_FALSE(router->isFloatPanelVisible());
    }
    // The unknown query parameter does not keep the route from matching.
    open(QStringLiteral("velmo://show-sync-status?whatever=1"));
    EXPECT_EQ(calls, QStringList{"showSyncStatus"});
}

/*
 * Tests the cache that keeps decoded thumbnails and application icons, using real stored objects.
 * A key joins the object's permanent URI with its checksum or update date, so a test saves an
 * object first, asks for its image, then changes or invalidates it and looks at the counts.
 * QImage::cacheKey tells a cached image from a fresh decode. Further cases cover limits, eviction
 * and a thumbnail whose file has disappeared from the store.
 */
#include "VelmoKit/Media/PasteItemImageCache.h"

#include "Platform/Core/DateFormat.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Media/ImageHelpers.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>

using platform::ObjectID;

namespace {

// The size and colour arguments let a test tell which stored bytes an image was decoded from.
QByteArray png(int w, int h, QColor color = Qt::red)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    return ImageHelpers::pngData(image);
}

// The test framework builds a new fixture for each test, so neither stored objects nor cached
// images carry over.
class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        container = std::make_unique<platform::PersistentContainer>("Velmo", velmoModel(), "/dev/null");
        container->loadPersistentStores();
        context = container->viewContext();
    }
    // Saving matters: an object that was only inserted gets no cache key, so its image would be
    // decoded on each request. A null QVariant as checksum stores an item without one.
    platform::ObjectPtr savedItem(const QByteArray& thumbnail, const QVariant& checksum)
    {
        auto item = context->insertNewObject(PasteItem::entityName);
        item->setValue("thumbnailImage", thumbnail);
        item->setValue("checksum", checksum);
        context->save();
        return item;
    }
    std::unique_ptr<platform::PersistentContainer> container;
    platform::ContextPtr context;
    // This path does not end in .appex, so the larger limits apply and these small images do not
    // reach them.
    PasteItemImageCache cache{PasteItemImageCache::Limits::forBundlePath("/usr/bin")};
};

} // namespace

TEST(ImageCacheKeys, LimitsTable)
{
    using L = PasteItemImageCache::Limits;
    // The first two numbers limit thumbnails by count and by cost. An .appex bundle gets 24 and 4
    // MiB, other paths 150 and 24 MiB, and a trailing slash does not change the answer.
    EXPECT_EQ(L::forBundlePath("/Applications/Velmo.app/Contents/PlugIns/Share.appex"), (L{24, 4194304, 32, 2097152}));
    EXPECT_EQ(L::forBundlePath("/opt/velmo/Share.appex/"), (L{24, 4194304, 32, 2097152}));
    EXPECT_EQ(L::forBundlePath("/usr/bin"), (L{150, 25165824, 128, 8388608}));
    EXPECT_EQ(L::defaultLimits(), (L{150, 25165824, 128, 8388608}));
    EXPECT_EQ(PasteItemImageCache::shared().limits(), L::defaultLimits());
}

TEST(ImageCacheKeys, CostTable)
{
    // The cost is the larger of four bytes per pixel and the encoded length, and at least 1. So
    // 100 x 50 costs 20000 despite 3000 encoded bytes, while 10 x 10 needs only 400 and is charged
    // 3000.
    struct Case {
        QSize size;
        qsizetype length;
        qint64 cost;
    } cases[] = {
        {{100, 50}, 3000, 20000},
        {{10, 10}, 3000, 3000},
        {{0, 0}, 0, 1},
        {{1, 1}, 0, 4},
    };
    for (const auto& c : cases) {
        // An empty size becomes a null image, which must still cost 1.
        QImage image = c.size.isEmpty() ? QImage() : QImage(c.size, QImage::Format_ARGB32);
        EXPECT_EQ(PasteItemImageCache::cost(image, c.length), c.cost) << c.size.width() << "x" << c.size.height();
    }
}

TEST_F(ImageCacheTest, KeysTable)
{
    auto item = savedItem(png(2, 2), "abcd1234");
    const ObjectID id = item->objectID();
    const QString uri = id.uriString();
    ASSERT_TRUE(uri.startsWith("x-coredata://"));
    ASSERT_TRUE(uri.contains("/PasteItem/p"));
    const QDateTime date = platform::text::dateFromSecondsSinceReferenceDate(726842096.5);
    // A missing checksum leaves the colon with nothing after it, and a missing date is written as
    // 0.0. Whole seconds keep their ".0". An unsaved object and a null ID give no key at all.
    struct Case {
        std::optional<QString> key, expected;
    } cases[] = {
        {PasteItemImageCache::thumbnailKey(id, QStringLiteral("abcd1234")), uri + ":abcd1234"},
        {PasteItemImageCache::thumbnailKey(id, std::nullopt), uri + ":"},
        {PasteItemImageCache::appIconKey(id, std::nullopt), uri + ":0.0"},
        {PasteItemImageCache::appIconKey(id, date), uri + ":726842096.5"},
        {PasteItemImageCache::appIconKey(id, platform::text::dateFromSecondsSinceReferenceDate(1000)), uri + ":1000.0"},
        {PasteItemImageCache::appIconKey(id, platform::text::dateFromSecondsSinceReferenceDate(-5.25)), uri + ":-5.25"},
        {PasteItemImageCache::thumbnailKey(context->insertNewObject(PasteItem::entityName)->objectID(), "x"), std::nullopt},
        {PasteItemImageCache::thumbnailKey(ObjectID(), "x"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key, c.expected) << c.expected.value_or("(none)").toStdString();
}

TEST_F(ImageCacheTest, SavedItemDecodesOnceUntilItsChecksumChanges)
{
    auto item = savedItem(png(8, 4), "aaaa0000");
    auto first = cache.thumbnailImage(*item);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), QSize(8, 4));
    // The stored bytes change but the key does not: the cached image comes back.
    item->setValue("thumbnailImage", png(3, 3));
    auto second = cache.thumbnailImage(*item);
    ASSERT_TRUE(second);
    // Equal cache keys mean that both images share one set of pixels, so nothing was decoded the
    // second time.
    EXPECT_EQ(second->cacheKey(), first->cacheKey());
    EXPECT_EQ(cache.thumbnailCount(), 1);

    // A new checksum is a new key; the old entry stays until invalidated with the old checksum.
    item->setValue("checksum", "bbbb1111");
    auto third = cache.thumbnailImage(*item);
    ASSERT_TRUE(third);
    // The 3 x 3 bytes written earlier show up only now, because the checksum is what makes the
    // cache look again.
    EXPECT_EQ(third->size(), QSize(3, 3));
    EXPECT_EQ(cache.thumbnailCount(), 2);
    cache.invalidateThumbnail(item->objectID(), QStringLiteral("bbbb9999"));
    EXPECT_EQ(cache.thumbnailCount(), 2) << "a wrong checksum leaves the entries alone";
    // Whoever changes a checksum has to invalidate with the old value; the new one would remove
    // the fresh entry instead.
    cache.invalidateThumbnail(item->objectID(), QStringLiteral("aaaa0000"));
    EXPECT_EQ(cache.thumbnailCount(), 1);
    cache.removeAll();
    EXPECT_EQ(cache.thumbnailCount(), 0);
}

TEST_F(ImageCacheTest, NilChecksumAndUnsavedAndUndecodable)
{
    auto nilChecksum = savedItem(png(2, 2), QVariant());
    ASSERT_TRUE(cache.thumbnailImage(*nilChecksum));
    // A missing checksum does not prevent caching, since the URI alone still makes a key, and
    // invalidating with no checksum finds the same entry.
    EXPECT_EQ(cache.thumbnailCount(), 1);
    cache.invalidateThumbnail(nilChecksum->objectID(), std::nullopt);
    EXPECT_EQ(cache.thumbnailCount(), 0);

    auto unsaved = context->insertNewObject(PasteItem::entityName);
    unsaved->setValue("thumbnailImage", png(5, 5));
    auto a = cache.thumbnailImage(*unsaved);
    auto b = cache.thumbnailImage(*unsaved);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->cacheKey(), b->cacheKey()) << "decoded on every request";
    EXPECT_EQ(cache.thumbnailCount(), 0);
    // There is no key to remove here, and the call has to cope with that.
    cache.invalidateThumbnail(unsaved->objectID(), std::nullopt);

    auto junk = savedItem(QByteArray("not an image"), "cccc2222");
    // Failed decodes are not remembered: the count is still 0 after both of these items.
    EXPECT_FALSE(cache.thumbnailImage(*junk));
    auto none = savedItem(QByteArray(), "dddd3333");
    // The item was saved beforehand, so it has a key and only the missing bytes can be the reason
    // for no image.
    none->setValue("thumbnailImage", QVariant());
    EXPECT_FALSE(cache.thumbnailImage(*none));
    EXPECT_EQ(cache.thumbnailCount(), 0);
}

TEST_F(ImageCacheTest, IconsKeyedByUpdateDateAndLimitsEvict)
{
    auto app = context->insertNewObject(Application::entityName);
    app->setValue("icon", png(16, 16, Qt::blue));
    context->save();
    // Read after the save and passed on as it is, null or not, because invalidation must rebuild
    // the very key that the icon was stored under.
    const QVariant date = app->value("updateDate");
    ASSERT_TRUE(cache.appIconImage(*app));
    EXPECT_EQ(cache.appIconCount(), 1);
    cache.invalidateAppIcon(app->objectID(),
                            date.isNull() ? std::nullopt : std::optional<QDateTime>(date.toDateTime()));
    EXPECT_EQ(cache.appIconCount(), 0);

    PasteItemImageCache small(PasteItemImageCache::Limits::forBundlePath("/x/Ext.appex"));
    // Each item has its own ID and checksum, so 30 keys compete for 24 places. At 4 x 4 pixels the
    // images are far too small for the cost limit to interfere.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(small.thumbnailImage(*savedItem(png(4, 4), QString::number(i))));
    EXPECT_EQ(small.thumbnailCount(), 24);
    // The cost limit: 4 MiB holds two 600 x 600 images (1.44 MB each).
    small.removeAll();
    // One image costs 600 * 600 * 4 = 1440000. Two make 2880000, but a third would reach 4320000
    // and pass the limit of 4194304.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(small.thumbnailImage(*savedItem(png(600, 600), QString::number(100 + i))));
    EXPECT_EQ(small.thumbnailCount(), 2);
}

TEST(ImageCacheStore, BrokenExternalThumbnailIsNoImage)
{
    const QString dir = QDir(testsupport::homePath()).filePath("cache-store");
    QDir().mkpath(dir);
    PersistenceController controller("Velmo", dir + "/Velmo.sqlite");
    controller.setupContainerAndWait();
    auto item = controller.viewContext()->insertNewObject(PasteItem::entityName);
    // The added zeros come after the end of the PNG data, so they enlarge the stored value without
    // disturbing the decode.
    item->setValue("thumbnailImage", png(400, 400) + QByteArray(40000, '\0')); // stored in a file of its own
    item->setValue("checksum", "eeee4444");
    controller.save();
    QDir external(dir + "/.Velmo_SUPPORT/_EXTERNAL_DATA");
    // Deleting the file proves something only if the bytes really went there, hence the check on
    // exactly one file.
    ASSERT_EQ(external.entryList(QDir::Files).size(), 1);
    PasteItemImageCache cache(PasteItemImageCache::Limits::defaultLimits());
    {
        // The inner block releases this context before the file is deleted.
        auto context = controller.newBackgroundContext();
        context->performAndWait([&] {
            auto loaded = context->existingObject(item->objectID());
            auto image = cache.thumbnailImage(*loaded);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->size(), QSize(400, 400));
        });
    }
    // Without this the image cached a moment ago would answer for the same key and hide the
    // missing file.
    cache.removeAll();
    for (const QString& name : external.entryList(QDir::Files))
        external.remove(name);
    auto context = controller.newBackgroundContext();
    context->performAndWait([&] {
        auto fault = context->object(item->objectID());
        EXPECT_FALSE(cache.thumbnailImage(*fault));
    });
    // The failed load must leave no entry behind.
    EXPECT_EQ(cache.thumbnailCount(), 0);
}

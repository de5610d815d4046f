/*
 * Exercises key-value stores that share a folder: one store writes, and the tests poll another
 * until the change shows up there and its didChangeExternally signal has fired. Arrival is
 * asynchronous, so reads on the receiving side come after a wait. A store whose folder cannot be
 * created is covered too.
 */
#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/FolderKeyValueStore.h"
#include "Platform/Defaults/DefaultsValue.h"
#include "TestSupport/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;

TEST(FolderKeyValueStore, ValuesTravelBetweenStoresOfOneFolderWithTheirKinds)
{
    const QString folder = FolderCloud::folderFor(QStringLiteral("iCloud.kv"), testsupport::homePath() + QStringLiteral("/kv"));
    FolderUbiquitousKeyValueStore first(folder);
    FolderUbiquitousKeyValueStore second(folder);
    QSignalSpy external(&second, &UbiquitousKeyValueStore::didChangeExternally);
    QSignalSpy own(&first, &UbiquitousKeyValueStore::didChangeExternally);

    // One entry for each kind under test. The byte array passes its length because it starts with
    // a zero byte, at which a plain C string would end.
    const QVariantMap values{
        {QStringLiteral("removeHistoryItemsAfter"), QVariant(qint64(30))},
        {QStringLiteral("flag"), QVariant(true)},
        {QStringLiteral("ratio"), QVariant(0.5)},
        {QStringLiteral("name"), QVariant(QStringLiteral("x"))},
        {QStringLiteral("bytes"), QVariant(QByteArray("\x00\x01", 2))},
        {QStringLiteral("list"), QVariant(QVariantList{QVariant(qint64(1)), QVariant(QStringLiteral("a"))})},
    };
    for (auto it = values.begin(); it != values.end(); ++it)
        first.set(it.key(), it.value());

    ASSERT_TRUE(testsupport::waitUntil([&] { return second.dictionaryRepresentation().size() == values.size(); }, 10000));
    for (auto it = values.begin(); it != values.end(); ++it)
        EXPECT_TRUE(defaults::sameValue(second.object(it.key()), it.value())) << it.key().toStdString();
    // Six writes may be announced together or apart, so the count has only a lower bound.
    ASSERT_GE(external.count(), 1);
    EXPECT_EQ(external.first().at(0).toInt(), int(UbiquitousKeyValueStore::ServerChange));
    EXPECT_EQ(own.count(), 0); // a store does not hear its own writes

    // A removal travels too; a third store starts with what is there, unannounced.
    external.clear();
    first.remove(QStringLiteral("flag"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !second.object(QStringLiteral("flag")).isValid(); }, 10000));
    // The value and its signal are awaited separately, so the test does not depend on which is
    // seen first.
    ASSERT_TRUE(testsupport::waitUntil([&] { return external.count() > 0; }, 10000));
    EXPECT_TRUE(external.last().at(1).toStringList().contains(QStringLiteral("flag")));

    FolderUbiquitousKeyValueStore third(folder);
    EXPECT_EQ(third.longLong(QStringLiteral("removeHistoryItemsAfter")), 30);
    EXPECT_FALSE(third.object(QStringLiteral("flag")).isValid());
    EXPECT_TRUE(third.synchronize());
}

TEST(FolderKeyValueStore, AnUnusableFolderKeepsValuesInMemory)
{
    // A plain file sits where a parent directory is needed, so "/sub" cannot be created below it.
    // Values still read back, but synchronize reports false.
    const QString blocker = testsupport::homePath() + QStringLiteral("/kv-blocker");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    FolderUbiquitousKeyValueStore store(blocker + QStringLiteral("/sub"));
    store.set(QStringLiteral("k"), QVariant(qint64(1)));
    EXPECT_EQ(store.longLong(QStringLiteral("k")), 1);
    EXPECT_FALSE(store.synchronize());
}

/*
 * Checks the in-memory store from both sides: what a local write does, and what a change from
 * elsewhere does. The single test first writes and synchronises without expecting a signal, then
 * applies an external change and compares the signal with the notification, and last removes the
 * key. The steps build on one another, since the later ones use the key stored by the first.
 */
#include "Platform/Defaults/UbiquitousKeyValueStore.h"

#include "Platform/Core/NotificationCenter.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using platform::InMemoryUbiquitousKeyValueStore;
using platform::UbiquitousKeyValueStore;

TEST(UbiquitousKeyValueStore, LocalWritesStayQuietExternalChangesAreAnnounced)
{
    InMemoryUbiquitousKeyValueStore store;
    QSignalSpy spy(&store, &UbiquitousKeyValueStore::didChangeExternally);

    // The int is expected back as LongLong, so values are normalised on the way in.
    store.set(QStringLiteral("removeHistoryItemsAfter"), 30);
    EXPECT_EQ(store.longLong(QStringLiteral("removeHistoryItemsAfter")), 30);
    EXPECT_EQ(store.object(QStringLiteral("removeHistoryItemsAfter")).typeId(), QMetaType::LongLong);
    // A stored number gives no string here, unlike defaults::stringValue(), which reads the
    // integer 7 as "7".
    EXPECT_FALSE(store.string(QStringLiteral("removeHistoryItemsAfter")).has_value());
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(store.synchronizeCount(), 1);
    EXPECT_EQ(spy.count(), 0);

    QStringList notifiedKeys;
    int notifiedReason = -1;
    auto observation = platform::NotificationCenter::defaultCenter().addObserver(
        UbiquitousKeyValueStore::DidChangeExternallyNotification, &store, [&](const platform::Notification& n) {
            notifiedKeys = n.userInfo.value(UbiquitousKeyValueStore::ChangedKeysKey).toStringList();
            notifiedReason = n.userInfo.value(UbiquitousKeyValueStore::ChangeReasonKey).toInt();
        });

    // One key gets a new value and the other is removed. "gone" was never stored, yet it is still
    // expected among the changed keys, in sorted order.
    store.applyExternalChange({{QStringLiteral("removeHistoryItemsAfter"), 60}, {QStringLiteral("gone"), QVariant()}},
                              UbiquitousKeyValueStore::InitialSyncChange);
    EXPECT_EQ(store.longLong(QStringLiteral("removeHistoryItemsAfter")), 60);
    ASSERT_EQ(spy.count(), 1);
    // The first index picks the emission, the second its argument: 0 is the reason and 1 the key
    // list.
    EXPECT_EQ(spy.at(0).at(0).toInt(), int(UbiquitousKeyValueStore::InitialSyncChange));
    EXPECT_EQ(spy.at(0).at(1).toStringList(),
              (QStringList{QStringLiteral("gone"), QStringLiteral("removeHistoryItemsAfter")}));
    EXPECT_EQ(notifiedKeys, spy.at(0).at(1).toStringList());
    EXPECT_EQ(notifiedReason, 1);

    store.set(QStringLiteral("removeHistoryItemsAfter"), QVariant());
    EXPECT_FALSE(store.object(QStringLiteral("removeHistoryItemsAfter")).isValid());
    // An empty result also shows that the removal of "gone" left no entry with an invalid value
    // behind.
    EXPECT_TRUE(store.dictionaryRepresentation().isEmpty());
}

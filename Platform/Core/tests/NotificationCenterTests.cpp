#include "Platform/Core/NotificationCenter.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenter, FiltersByNameAndSender)
{
    NotificationCenter center;
    int a = 0, b = 0;
    QStringList seen;
    const int senderA = 0, senderB = 0;
    auto anyName = center.addObserver({}, nullptr, [&](const Notification& n) { seen << n.name; });
    auto onlyA = center.addObserver(QStringLiteral("saved"), &senderA, [&](const Notification&) { ++a; });
    auto anySender = center.addObserver(QStringLiteral("saved"), nullptr, [&](const Notification& n) {
        ++b;
        EXPECT_EQ(n.userInfo.value(QStringLiteral("k")).toInt(), 1);
    });

    center.post(QStringLiteral("saved"), &senderA, {{QStringLiteral("k"), 1}});
    center.post(QStringLiteral("saved"), &senderB, {{QStringLiteral("k"), 1}});
    center.post(QStringLiteral("other"), &senderA);

    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("saved"), QStringLiteral("saved"), QStringLiteral("other")}));
}

TEST(NotificationCenter, EndedObservationIsNotCalled)
{
    NotificationCenter center;
    int calls = 0;
    auto obs = center.addObserver(QStringLiteral("n"), nullptr, [&](const Notification&) { ++calls; });
    center.post(QStringLiteral("n"));
    obs.reset();
    center.post(QStringLiteral("n"));
    {
        auto scoped = center.addObserver(QStringLiteral("n"), nullptr, [&](const Notification&) { ++calls; });
    }
    center.post(QStringLiteral("n"));
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, AssigningAnObservationEndsThePreviousOne)
{
    NotificationCenter center;
    int first = 0, second = 0;
    auto obs = center.addObserver(QStringLiteral("n"), nullptr, [&](const Notification&) { ++first; });
    obs = center.addObserver(QStringLiteral("n"), nullptr, [&](const Notification&) { ++second; });
    center.post(QStringLiteral("n"));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(NotificationCenter, MainThreadDeliveryFromAWorker)
{
    NotificationCenter center;
    std::atomic<QThread*> deliveredOn{nullptr};
    QThread* postingThread = nullptr;
    auto obs = center.addObserver(
        QStringLiteral("n"), nullptr, [&](const Notification&) { deliveredOn = QThread::currentThread(); },
        NotificationCenter::Delivery::MainThread);

    std::thread worker([&] { center.post(QStringLiteral("n")); });
    worker.join();
    (void)postingThread;
    ASSERT_TRUE(testsupport::waitUntil([&] { return deliveredOn.load() != nullptr; }));
    EXPECT_EQ(deliveredOn.load(), QCoreApplication::instance()->thread());
}

TEST(NotificationCenter, ObservationMayOutliveTheCenter)
{
    NotificationCenter::Observation obs;
    {
        NotificationCenter center;
        obs = center.addObserver(QStringLiteral("n"), nullptr, [](const Notification&) {});
    }
    obs.reset(); // must not touch the destroyed center
    SUCCEED();
}

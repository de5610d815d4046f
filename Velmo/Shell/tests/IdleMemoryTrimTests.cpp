#include "Velmo/Shell/IdleMemoryTrim.h"

#include "TestSupport/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// A burst of work trims once, after the quiet period that follows its last
// poke; the next burst trims again.
TEST(IdleMemoryTrim, ABurstTrimsOnceAfterItsLastPoke)
{
    int trims = 0;
    IdleMemoryTrim trim([&] { ++trims; }, 50);
    for (int i = 0; i < 5; ++i) {
        trim.poke();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(trims, 0) << "not while the burst goes on";
    ASSERT_TRUE(testsupport::waitUntil([&] { return trims == 1; }));
    trim.poke();
    ASSERT_TRUE(testsupport::waitUntil([&] { return trims == 2; }));
    // Nothing more without work.
    testsupport::waitUntil([] { return false; }, 200);
    EXPECT_EQ(trims, 2);
}

#pragma once

#include "HUDKit/HUDTypes.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Puts a manual clock under every HUD timer for the life of a test.
class ManualHUDClock {
public:
    ManualHUDClock() { setHUDClock(&clock); }
    ~ManualHUDClock() { setHUDClock(nullptr); }

    // Moves time on and lets the woken timers run on the main thread.
    void advance(HUDDuration by)
    {
        clock.advance(by);
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    platform::ManualClock clock;
};

using namespace std::chrono_literals;

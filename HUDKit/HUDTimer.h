#pragma once

// One-shot timers on the HUD clock (boot-time base, see hudClock()).

#include "HUDKit/HUDTypes.h"
#include "Platform/Concurrency/Cancellation.h"

#include <QCoroTask>
#include <QObject>

#include <functional>

// Sleeps `duration` from now on the HUD clock. Never throws: a cancelled or
// interrupted sleep simply ends early.
QCoro::Task<void> hudSleep(HUDDuration duration, platform::CancellationToken token = {});

// Calls `fn` on the main thread once `duration` has passed, unless the returned
// token is cancelled first or `guard` is gone. The deadline is taken now.
platform::CancellationToken hudAfter(HUDDuration duration, QObject* guard, std::function<void()> fn);

// Ends every HUD timer and sleep, those to come included: their callbacks do
// not run and the sleeps end early (see HUD::shutdown()).
void hudCancelTimers();

#pragma once

// The concurrency layer in one include: executors, tasks and task contexts,
// cancellation, clocks and sleeps, actors, broadcast streams, the serial
// pipeline and publish-subscribe pipelines.

#include "Platform/Concurrency/Actor.h"
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Publisher.h"
#include "Platform/Concurrency/SerialPipeline.h"
#include "Platform/Concurrency/Stream.h"
#include "Platform/Concurrency/Task.h"

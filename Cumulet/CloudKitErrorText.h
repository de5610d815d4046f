#pragma once

#include "Platform/Core/Error.h"

#include <QString>

// The short reason shown while the engine waits before a retry: from the
// cloud codes of the error and of its per-item errors (batch casualties
// left out), "Rate limited by the sync location", else "Sync location busy", else
// "Sync location unavailable", else "The sync location asked to retry later" (also
// for errors that are not cloud errors).
QString cloudKitErrorText(const platform::Error& error);

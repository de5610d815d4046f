#pragma once

#include <QLoggingCategory>

// Logging categories are named "subsystem.category", e.g. "app.velmo.Velmo.AppDelegate".
// Declare one per component:
//   VELMO_LOGGING_CATEGORY(lcRepair, "VelmoKit.ExternalBinaryDataRepair")
#define VELMO_LOGGING_CATEGORY(fn, name) Q_LOGGING_CATEGORY(fn, name, QtInfoMsg)

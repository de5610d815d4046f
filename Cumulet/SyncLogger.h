#pragma once

#include <QLoggingCategory>

// The sync framework's one system-log channel ("app.velmo.Velmo.Stratova").
// Information at info level, failures at warning/critical level.
Q_DECLARE_LOGGING_CATEGORY(syncLogger)

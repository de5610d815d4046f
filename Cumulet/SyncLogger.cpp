/*
 * Defines the one logging category the sync code writes to.
 */
#include "Cumulet/SyncLogger.h"

#include "Platform/Core/Logging.h"

VELMO_LOGGING_CATEGORY(syncLogger, "app.velmo.Velmo.Stratova")

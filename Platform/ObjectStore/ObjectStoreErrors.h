#pragma once

#include "Platform/Core/Error.h"

namespace platform {

// Codes of the Cocoa domain raised by the object store.
namespace ObjectStoreError {
enum : qint64 {
    ReferentialIntegrity = 133000,   // an object that is not (or no longer) in the store
    ObjectValidation = 1550,         // a value of the wrong type
    MissingMandatoryProperty = 1570, // a required value is nil
    MultipleValidationErrors = 1560,
    MergeConflict = 133020,
    InvalidStoreType = 134000,
    CoreData = 134060,               // bad use: unknown key or entity, bad predicate
    PersistentStoreOpen = 134080,
    PersistentStoreSave = 134030,
    SQLite = 134180,
    HistoryTokenExpired = 134301,
};
}

// Detailed errors of a multiple-validation error.
inline const QString DetailedErrorsKey = QStringLiteral("NSDetailedErrors");
inline const QString SQLiteErrorCodeKey = QStringLiteral("NSSQLiteErrorDomain");
inline const QString ConflictListKey = QStringLiteral("conflictList");

Error objectStoreError(qint64 code, const QString& description);

} // namespace platform

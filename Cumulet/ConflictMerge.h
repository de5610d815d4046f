#pragma once

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/CloudDatabase/CloudValues.h"
#include "Platform/Core/Error.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Questions about a failed batch save: the one error of the failed records,
// the records the cloud lost, the batch with fresh records in their place,
// and the merge of conflicts by last writer on "updateDate" (a tie keeps the
// local change). Pure functions.
namespace ConflictMerge {

// None for no failures; one failure is itself; only batch casualties give one
// of them; otherwise a partial failure with the largest retry-after.
std::optional<platform::Error> combinedModifyError(const platform::cloud::PartialErrors& failures);

QList<platform::cloud::RecordID> missingRecordIDs(const QList<platform::cloud::Record>& batch,
                                                 const platform::Error& error);

QList<platform::cloud::Record> replacingMissingRecords(const QList<platform::cloud::Record>& batch,
                                                      const QList<platform::cloud::RecordID>& missingIDs,
                                                      const QList<platform::cloud::Record>& freshRecords);

struct MergeResult {
    QList<platform::cloud::Record> resend;
    QStringList lost;  // record names
};

// None when the error holds no server-record-changed conflict.
std::optional<MergeResult> lastWriterWinsMerge(const QList<platform::cloud::Record>& batch,
                                               const platform::Error& error);

// A record's "updateDate", or the distant past.
QDateTime recordDate(const platform::cloud::Record& record);

} // namespace ConflictMerge

#pragma once

#include "Platform/CloudDatabase/CloudValues.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

// Files that carry asset fields of records being uploaded. They live directly
// in "StratovaAssets" inside the application's private temporary folder; the
// folder is 0700 and refused when it is a link or belongs to another user.
namespace AssetStaging {

// The staging folder's path (not created). Empty when there is no private
// temporary folder.
QString stagingFolder();

// Writes the bytes to a new file (UUID name, created exclusively, 0600) and
// returns its path. Throws platform::Error when the folder or file cannot be made.
QString stageAsset(const QByteArray& bytes);

// Whether the path names a file directly inside the staging folder (after
// resolving "." and ".."). Files in subfolders do not count.
bool isStaged(const QString& path);

// Canonical paths of the staged files the records' asset fields point at.
QSet<QString> stagedAssetURLs(const QList<platform::cloud::Record>& records);

// Removes those of the paths that are staged; a file already gone is fine,
// other failures are logged. Never throws.
void removeStagedAssets(const QSet<QString>& paths);

// Removes every staged file left behind (by a process that ended during an
// upload). Call when nothing is being uploaded, e.g. when the engine starts.
// Returns the number of files removed.
int sweepStagedAssets();

} // namespace AssetStaging

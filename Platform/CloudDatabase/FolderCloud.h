#pragma once

// A cloud kept in a local folder, shared by the processes of one machine
// (two installs of Velmo sync through it). One folder per container:
//
//   <root>/<container identifier>/cloud.sqlite   records, zones, feeds, subscriptions
//   <root>/<container identifier>/assets/<zone>/  asset files, named by UUID
//   <root>/<container identifier>/changes.signal  rewritten after each change
//
// The root is $VELMO_CLOUD_FOLDER when set, else "VelmoCloud" in the user's
// data folder ($XDG_DATA_HOME, usually ~/.local/share).
//
// The account is the folder: a user record name ("_" and 32 hex digits) is
// made in it on first use, and every process that opens the folder is that
// user. Account status: available when the folder exists (or can be made)
// and is writable; no account when it is missing and cannot be made
// (requests fail with not-authenticated); temporarily unavailable when it
// exists but cannot be written (requests fail with
// account-temporarily-unavailable); could-not-determine when the database
// file is damaged (requests fail with bad-database).
//
// Errors: a full disk gives quota-exceeded; a database that another process
// keeps locked past the busy time-out gives service-unavailable with a
// retry-after; a damaged file gives bad-database, a damaged record a
// per-record bad-database error.
//
// A folder given to another user (switchAccount) is an account change: each
// process on it posts the account-changed notification.
//
// Pushes: after each committed change a process rewrites changes.signal;
// the other processes watch that file and, when the database holds a
// content-available subscription, push to their receivers. A process is
// not pushed its own changes.
//
// Faults for tests: when $VELMO_CLOUD_FAULTS names a file, every process of
// the folder fails requests as that plan says and counts each use down in it
// under the folder's lock (FaultPlan.h).
//
// SQLite's locking is relied on for one machine only (no network shares).

#include "Platform/CloudDatabase/CloudBackend.h"

#include <memory>
#include <optional>

namespace platform::cloud {

class Container;

class FolderCloud {
public:
    static inline const char* RootEnvironmentVariable = "VELMO_CLOUD_FOLDER";

    struct Options {
        // How long a request waits for another process's lock.
        int busyTimeoutMs = 3000;
        // The retry-after of the service-unavailable error for a busy lock.
        double busyRetryAfterSeconds = 1.0;
        // Watch the folder for other processes' changes (needs an event loop
        // on the thread that makes the back end).
        bool watchForChanges = true;
        // A fault plan shared by the folder's processes (FaultPlan.h); empty:
        // none. Taken from $VELMO_CLOUD_FAULTS unless set.
        QString faultPlanPath = QString::fromLocal8Bit(qgetenv("VELMO_CLOUD_FAULTS"));
    };

    static QString defaultRoot();
    // The folder of one container below `root` (made safe as a file name).
    static QString folderFor(const QString& containerIdentifier, const QString& root = defaultRoot());

    static std::shared_ptr<Backend> makeBackend(const QString& folder, const Options& options);
    static std::shared_ptr<Backend> makeBackend(const QString& folder) { return makeBackend(folder, Options()); }
    static Container makeContainer(const QString& containerIdentifier, const QString& root = defaultRoot());

    // Gives the folder to a new user with an empty database (tests, and
    // starting over). Processes on the folder post the account-changed
    // notification through their change watchers. Throws the service's errors.
    static void switchAccount(const QString& folder);

    // The server's events on a folder (tests, and the CloudFolderEvent tool).
    // Each is one change under the folder's lock that the folder's processes
    // see at their next request; the zone events also push to them.
    // Throws the service's errors.
    static void deleteZone(const QString& folder, const ZoneID& zone);   // deleted by another device
    static void purgeZone(const QString& folder, const ZoneID& zone);    // the user deleted the app's data
    static void resetEncryptedData(const QString& folder);              // every zone gone, with the reset flag
    static void expireChangeTokens(const QString& folder);              // every token given so far expires

    // Writes the fault plan at `planPath` (removes it when `plan` is none)
    // under the folder's lock, so that a process counting a use down cannot
    // write the old plan back over it. Without a folder database yet, no
    // process holds that lock and the file is written at once. Throws the
    // service's errors, and a write error.
    static void setFaultPlan(const QString& folder, const QString& planPath, const std::optional<QByteArray>& plan);
};

} // namespace platform::cloud

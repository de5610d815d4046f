#pragma once

// A cloud kept on a WebDAV server (Nextcloud, ownCloud, Apache mod_dav, a
// NAS, rclone serve webdav): the person's own server syncs their machines.
// One folder per container below the sync location:
//
//   <location>/<container>/state.json      store ID, sequence, token horizon, zones, subscriptions
//   <location>/<container>/lock            the write lock: a WebDAV LOCK held by one device at a
//                                          time, which the server lets expire (servers without
//                                          locks: "lock-moved", made by MOVE with "Overwrite: F")
//   <location>/<container>/feed/e<seq>.json one file per write: the records saved (whole, with
//                                          their system fields), deleted or cleared, each with its
//                                          sequence number; written once with "If-None-Match: *"
//   <location>/<container>/feed/s<seq>-<n>.json, s<seq>.done
//                                          a compacted feed: the live records up to <seq>
//   <location>/<container>/assets/<zone>/<uu>/<uuid>   asset files (<uu>: the UUID's first two digits)
//
// Assets up to `inlineAssetBytes` travel inside the record's feed item
// ("assets": {"<uuid>": base64}) instead of as files: one request per batch
// rather than one per asset. Feed files holding such items are format 2
// (format 1 otherwise), so a build that reads only format 1 refuses them
// rather than syncing records without their data; both formats are read, and
// assets stored as files are still fetched from assets/. Compaction carries
// inline assets over into the compacted feed.
//
// A write takes the lock, reads what it has not seen of the feed, checks
// change tags and save policies against it (the rules of CloudBackend.h),
// uploads assets, appends one feed file and rewrites state.json, and lets
// the lock go. The writer renews the lock every third of `staleLockSeconds`
// while it holds it, and the server ends it `staleLockSeconds` after the last
// renewal, so a crashed writer's lock ends by itself soon. Reads need no lock: feed
// files never change once written, so each device keeps what it has read
// and fetches only new files.
//
// Change tokens name the store, the feed and a sequence number. Once the
// feed holds more than `compactAfterFiles` files, a writer folds it into a
// compacted feed and every older token fails with change-token-expired.
//
// Account: the user record name is "_" and the MD5 of the canonical
// location URL and the user name (32 hex digits), so every install of one
// person on one server is the same user. A refused password is no account
// (requests fail with not-authenticated).
//
// Pushes: WebDAV has none. Each device looks at state.json, which every write
// rewrites, with one conditional GET (If-None-Match; 304 when unchanged, and
// the same bytes count as unchanged on servers that ignore it): every
// `interactivePollIntervalMs` while the desktop session is active (or a
// window is open) and the network is up, every `pollIntervalMs` while the
// session is idle or the server gives no ETag, none while the network is
// down (a server on this machine or the local network still is), and backing off after failed looks up to `maxPollBackoffMs`. Only a
// changed state reads the feed; a change written by another device is pushed
// to the content-available subscriptions. A device is not pushed its own
// changes.
//
// HTTP: https, or plain http to a loopback address only; redirects only to
// the same host over HTTPS; certificate errors fail and are never ignored;
// every answer has a size cap and every file read is checked before use.
// Errors map to the service's codes (see errorFor in WebDavHttp.h).

#include "Platform/CloudDatabase/CloudBackend.h"

#include <QUrl>

#include "Platform/Concurrency/Clock.h"

#include <memory>
#include <optional>

namespace platform::cloud {

class WebDavCloud {
public:
    struct Location {
        QUrl url;  // the WebDAV folder
        QString user;
        QString password;
    };

    struct Options {
        int requestTimeoutMs = 30000;     // without a byte moving
        int requestDeadlineMs = 600000;   // for a whole request
        int controlDeadlineMs = 60000;    // for a whole request of the state, the lock or a listing
        int rateWindowMs = 30000;         // a request moving under 4 KB in this time is cut
        int pollIntervalMs = 30000;            // idle session, or no conditional look
        int interactivePollIntervalMs = 5000;  // active session or open window
        int maxPollBackoffMs = 300000;         // after looks failed in a row
        int compactAfterFiles = 512;
        int lockWaitMs = 15000;
        int staleLockSeconds = 30;
        // Where fetched assets are kept; empty: the user's cache folder.
        QString cacheFolder;
        // Assets up to this size go in the feed file; 0: every asset is a file.
        qint64 inlineAssetBytes = 64 * 1024;
        // The container's folder name of earlier builds: used while only it
        // exists at the location.
        QString legacyContainer;
        // Times the looks (it must outlive the back end); null: the system clock.
        Clock* clock = nullptr;
    };

    // What the pace of the looks depends on.
    struct PollPace {
        bool sessionActive = true;  // or a window of the app is open
        bool networkUp = true;
        int failures = 0;           // looks failed in a row
        bool conditional = true;    // the server answers "unchanged" (it gives an ETag)
        bool localServer = false;   // on this machine or the local network (isLocalServer)
    };
    // How long after the last look the next one comes; nothing while the
    // network is down, unless the server is local (it needs no internet).
    static std::optional<int> pollIntervalMs(const PollPace& pace, const Options& options);

    // What a back end's looks found so far.
    struct LookCounts {
        int looks = 0;        // started
        int notModified = 0;  // 304
        int sameState = 0;    // 200 with the state already read
        int fullLooks = 0;    // the state changed: the feed was read
        int failed = 0;
    };
    static LookCounts lookCounts(const std::shared_ptr<Backend>& backend);

    // A server on this machine or the local network: a loopback, private or
    // link-local address, "localhost", or a ".local" name.
    static bool isLocalServer(const QUrl& url);
    // Why the URL cannot be a sync location (empty when it can).
    static QString refusalReason(const QUrl& url);
    // "_" + 32 hex digits, from the canonical URL and the user name.
    static QString userRecordName(const QUrl& url, const QString& user);
    // A back end for `containerIdentifier` at the location (whose URL must be
    // acceptable; refused ones give a back end without an account).
    static std::shared_ptr<Backend> makeBackend(const Location& location, const QString& containerIdentifier,
                                                const Options& options);
    static std::shared_ptr<Backend> makeBackend(const Location& location, const QString& containerIdentifier)
    {
        return makeBackend(location, containerIdentifier, Options());
    }

    // The pace of every back end's looks: a window of the app is open, the
    // desktop session is active (not idle or locked), the network is up.
    static void setInteractive(bool interactive);
    static void setSessionActive(bool active);
    static void setNetworkUp(bool up);

    // Folds the feed of a WebDAV back end at once (every token given so far
    // expires). Throws the service's errors.
    static void compact(const std::shared_ptr<Backend>& backend);
};

// A back end without an account: status no account, every request fails
// with not-authenticated (`reason` in the message).
std::shared_ptr<Backend> makeSignedOutBackend(const QString& reason);

} // namespace platform::cloud

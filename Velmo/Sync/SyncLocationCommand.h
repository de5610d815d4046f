#pragma once

#include "Platform/CloudDatabase/SyncLocation.h"

#include <QStringList>
#include <QTextStream>

namespace platform {
class UserDefaults;
namespace cloud {
class SecretStore;
}
} // namespace platform

namespace synclocationcommand {

// True when the program's arguments ask for the command (checked before any
// application object exists, so the command needs no display).
bool isRequested(int argc, const char* const* argv);

// `Velmo --sync-location URL [--sync-user NAME]`: stores the location (the
// password read from `input`) once `check` lets it, then tells the running Velmo of
// `instanceIdentifier` to open it at once, waiting at most `answerTimeoutMs`
// for its answer. Messages go to `errors`. Returns the exit code (that of
// SyncLocation::runCommand: the location is stored or not whatever the
// running Velmo answers).
int run(const QStringList& arguments, QTextStream& input, QTextStream& errors, platform::UserDefaults& defaults,
        platform::cloud::SecretStore& secrets, const QString& instanceIdentifier, int answerTimeoutMs = 10000,
        const platform::cloud::SyncLocation::LocationCheck& check = {});

} // namespace synclocationcommand

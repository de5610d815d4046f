/*
 * Stores a sync location given on the command line, then passes the news to a Velmo that is
 * already running. The storing alone decides the exit code: the second step starts only after code
 * 0, and its outcome just picks the message written to the error stream.
 */
#include "Velmo/Sync/SyncLocationCommand.h"

#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Core/Error.h"
#include "Platform/Desktop/SingleInstance.h"

#include <cstring>

namespace synclocationcommand {

bool isRequested(int argc, const char* const* argv)
{
    // Starts at 1 because argv[0] is by custom the program's own name; the null test keeps strcmp
    // away from an empty slot.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--sync-location") == 0)
            return true;
    return false;
}

int run(const QStringList& arguments, QTextStream& input, QTextStream& errors, platform::UserDefaults& defaults,
        platform::cloud::SecretStore& secrets, const QString& instanceIdentifier, int answerTimeoutMs,
        const platform::cloud::SyncLocation::LocationCheck& check)
{
    const int code = platform::cloud::SyncLocation::runCommand(arguments, input, errors, defaults, secrets, check);
    if (code != 0)
        return code;
    platform::SingleInstance::Delivery delivery = platform::SingleInstance::Delivery::noAnswer;
    // The location is already stored at this point, so a failed delivery is reported and the code
    // stays 0.
    try {
        delivery = platform::SingleInstance::tellSyncLocationChanged(instanceIdentifier, answerTimeoutMs);
    } catch (const platform::Error& error) {
        errors << "The running Velmo could not be told (" << error.localizedDescription()
               << "); it uses the new setting once it is started again.\n"
               << Qt::flush;
        return code;
    }
    switch (delivery) {
    case platform::SingleInstance::Delivery::delivered:
        errors << "The running Velmo has taken the change.\n";
        break;
    case platform::SingleInstance::Delivery::noneRunning:
        errors << "Velmo is not running; it uses the new setting when it starts.\n";
        break;
    case platform::SingleInstance::Delivery::noAnswer:
        // Whole seconds by integer division: the default 10000 ms reads as 10 s, and 1500 ms would
        // read as 1 s.
        errors << "The running Velmo did not answer within " << answerTimeoutMs / 1000
               << " s; it uses the new setting once it is started again.\n";
        break;
    }
    errors << Qt::flush;
    return code;
}

} // namespace synclocationcommand

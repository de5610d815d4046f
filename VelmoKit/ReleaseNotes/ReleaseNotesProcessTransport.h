#pragma once

// The release-notes fetch in a short-lived child process, so that the
// network and TLS libraries are loaded there and leave with it, never in the
// running program.

#include "VelmoKit/ReleaseNotes/ReleaseNotesFeed.h"

#include <QString>

class ProcessReleaseNotesTransport final : public ReleaseNotesTransport {
public:
    // Runs `program --fetch-release-notes URL [ENTITY-TAG]` (see
    // runReleaseNotesFetch) and ends it after `timeout` seconds and a margin.
    ProcessReleaseNotesTransport(QString program, double timeout);

    // Throws what the child's fetch threw (a ReleaseNotesFetchError or the
    // network's error, by domain and code), or an error of the child itself.
    QCoro::Task<ReleaseNotesFetchResponse> fetch(ReleaseNotesFetchRequest request) override;

    static bool isRequested(int argc, char** argv);
    // The child: fetches through URLSessionReleaseNotesTransport with
    // `timeout`, writes the outcome to standard output and ends. Makes its own
    // QCoreApplication.
    static int run(int argc, char** argv, double timeout);

private:
    QString m_program;
    double m_timeout;
};

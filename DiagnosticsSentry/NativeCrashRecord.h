#pragma once

// The record of a native crash. While installed, a handler for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT writes one fixed-size record (signal,
// time, return addresses), followed by the context last set, into a file
// opened beforehand, using only async-signal-safe calls, then hands the
// signal to the handler that was there before (or the default action). The
// next start reads the record.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nativecrash {

inline constexpr const char* recordFileName = "native-crash.record";
// Beside the record: where this process's modules were loaded, written when
// the handler is installed, so that the next start can read the addresses.
inline constexpr const char* modulesFileName = "native-crash.modules";
// Beside the record: the crash scope (release, user, tags) as last applied.
inline constexpr const char* scopeFileName = "native-crash.scope";

struct Record {
    int signal = 0;
    int code = 0;
    std::int64_t unixTime = 0;
    std::vector<std::uint64_t> returnAddresses;
    QByteArray context;
};

// Bytes that go with a crash's record (its breadcrumbs), replacing those set
// before; at most maximumContextBytes, the rest is dropped. Any thread, not
// from a signal handler.
inline constexpr std::size_t maximumContextBytes = 64 * 1024;
void setContext(const QByteArray& bytes);

// Opens (creates, 0600) the record file and installs the handler; a handler
// already installed moves to the new file. False when the file cannot be opened.
bool install(const QString& recordPath);
// Puts back the handlers that were there before and closes the file.
void uninstall();
bool isInstalled();

// The record in the file, if a crash wrote one; the file is emptied.
std::optional<Record> take(const QString& recordPath);

// The load base and path of each file mapped executable into this process
// ("0x7f12a000 /usr/lib/x86_64-linux-gnu/libQt6Core.so.6"), one a line, from
// /proc/self/maps; a path in the home folder is written with "~".
QStringList moduleBases();

// "SIGSEGV", …; the number for others.
QString signalName(int signal);

} // namespace nativecrash

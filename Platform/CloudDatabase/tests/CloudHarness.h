#pragma once

// One cloud server per test, of any back end: its devices (clients), and the
// server-side events the contract tests need.

#include "Platform/CloudDatabase/CloudBackend.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <memory>
#include <vector>

namespace clouddbtest {

class CloudHarness {
public:
    virtual ~CloudHarness() = default;
    // A new device of the one server.
    virtual std::shared_ptr<platform::cloud::Backend> makeClient() = 0;
    // Every change token given so far expires.
    virtual void expireChangeTokens() = 0;
    // The account changes under running clients (a new user, an empty database).
    virtual void switchAccount() {}
    // The asset files the server keeps and those its clients keep in caches
    // (none for a back end without files).
    virtual std::optional<QStringList> serverAssetFiles() { return std::nullopt; }
    virtual QStringList cachedAssetFiles() { return {}; }
    // Removes the container's folder at the location, as a person emptying
    // it would (back ends with files only).
    virtual void wipe() {}
};

// The files below `folder`, recursively.
QStringList filesBelow(const QString& folder);

// Names of the back ends (those whose account can be switched, when asked).
std::vector<QString> harnessNames(bool accountSwitching = false);
// Names of the back ends that keep asset files.
std::vector<QString> fileHarnessNames();
std::unique_ptr<CloudHarness> makeHarness(const QString& name);

} // namespace clouddbtest

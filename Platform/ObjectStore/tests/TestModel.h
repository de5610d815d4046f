#pragma once

#include "Platform/ObjectStore/PersistentContainer.h"

#include <memory>

namespace testmodel {

// A small model shaped like the item store: items with their data, lists and
// source applications.
std::shared_ptr<const platform::ManagedObjectModel> model();

// A container over `path` ("/dev/null" for memory), loaded.
std::unique_ptr<platform::PersistentContainer> makeContainer(const QString& path = QStringLiteral("/dev/null"));

QString tempStorePath(const QString& name = QStringLiteral("Velmo"));

} // namespace testmodel

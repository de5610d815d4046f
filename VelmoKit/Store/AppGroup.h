#pragma once

#include <QString>

// The app-group identifier: "Z9Y8X7W6V5.app.velmo.Velmo" followed by the
// bundle information's "VLBundleIDSuffix" when that is text. Formed once per process.
QString appGroupIdentifier();

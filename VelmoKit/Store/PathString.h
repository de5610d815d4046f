#pragma once

#include <QString>

// Path operations on strings.
QString lastPathComponent(const QString& path);
// The extension of the last component without the dot; empty when none.
QString pathExtension(const QString& path);
QString stringByDeletingPathExtension(const QString& path);

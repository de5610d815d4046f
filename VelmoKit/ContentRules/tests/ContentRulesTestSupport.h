#pragma once

#include <QString>

// The home folder the rules of these tests are made against.
inline const QString kHome = QStringLiteral("/home/u1");

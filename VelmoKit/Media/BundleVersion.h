#pragma once

#include <QString>

// "CFBundleShortVersionString" of the running program, or "-.-" when it is
// missing or not a string.
QString getShortVesion();

#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// The quick-select keys, by ANSI virtual key code, in keyboard-row order.
enum class VelmoKeyCode : quint16 {
    key1 = 18, key2 = 19, key3 = 20, key4 = 21, key5 = 23, key6 = 22, key7 = 26, key8 = 28, key9 = 25, key0 = 29,
    keyQ = 12, keyW = 13, keyE = 14, keyR = 15, keyT = 17, keyY = 16, keyU = 32, keyI = 34, keyO = 31, keyP = 35,
    keyA = 0, keyS = 1, keyD = 2, keyF = 3, keyG = 5, keyH = 4, keyJ = 38, keyK = 40, keyL = 37,
    keyZ = 6, keyX = 7, keyC = 8, keyV = 9, keyB = 11, keyN = 45, keyM = 46,
};

namespace velmoKeyCode {

inline quint16 rawValue(VelmoKeyCode key) { return quint16(key); }
// The case of a key code, or none.
std::optional<VelmoKeyCode> fromRawValue(quint16 code);
// The label of the key ("w" is lower case, as stored).
QString keyString(VelmoKeyCode key);
// The 36 cases in declaration order.
const QList<VelmoKeyCode>& allCases();
// The keys quick insert may use: those whose label is all decimal digits.
QList<VelmoKeyCode> availableKeyCodes();

} // namespace velmoKeyCode

inline size_t qHash(VelmoKeyCode key, size_t seed = 0) { return ::qHash(quint16(key), seed); }

/*
 * Connects key codes with the character shown for each key. kEntries is the single source: its
 * order is the order of allCases, and kLookup, worked out at compile time, turns a code into a
 * position in it, so fromRawValue and keyString need no search. A code without an entry gives an
 * empty result in both.
 */
#include "Velmo/AppCore/VelmoKeyCode.h"

#include <array>

namespace velmoKeyCode {

namespace {

struct Entry {
    VelmoKeyCode key;
    char16_t label;
};

// The array size has to equal the number of rows: spare rows would be zeroed and claim code 0 in
// the lookup.
constexpr std::array<Entry, 36> kEntries{{
    {VelmoKeyCode::key1, u'1'}, {VelmoKeyCode::key2, u'2'}, {VelmoKeyCode::key3, u'3'}, {VelmoKeyCode::key4, u'4'},
    {VelmoKeyCode::key5, u'5'}, {VelmoKeyCode::key6, u'6'}, {VelmoKeyCode::key7, u'7'}, {VelmoKeyCode::key8, u'8'},
    {VelmoKeyCode::key9, u'9'}, {VelmoKeyCode::key0, u'0'},
    {VelmoKeyCode::keyQ, u'Q'}, {VelmoKeyCode::keyW, u'w'}, {VelmoKeyCode::keyE, u'E'}, {VelmoKeyCode::keyR, u'R'},
    {VelmoKeyCode::keyT, u'T'}, {VelmoKeyCode::keyY, u'Y'}, {VelmoKeyCode::keyU, u'U'}, {VelmoKeyCode::keyI, u'I'},
    {VelmoKeyCode::keyO, u'O'}, {VelmoKeyCode::keyP, u'P'},
    {VelmoKeyCode::keyA, u'A'}, {VelmoKeyCode::keyS, u'S'}, {VelmoKeyCode::keyD, u'D'}, {VelmoKeyCode::keyF, u'F'},
    {VelmoKeyCode::keyG, u'G'}, {VelmoKeyCode::keyH, u'H'}, {VelmoKeyCode::keyJ, u'J'}, {VelmoKeyCode::keyK, u'K'},
    {VelmoKeyCode::keyL, u'L'},
    {VelmoKeyCode::keyZ, u'Z'}, {VelmoKeyCode::keyX, u'X'}, {VelmoKeyCode::keyC, u'C'}, {VelmoKeyCode::keyV, u'V'},
    {VelmoKeyCode::keyB, u'B'}, {VelmoKeyCode::keyN, u'N'}, {VelmoKeyCode::keyM, u'M'},
}};

// Index by key code (0...46) into kEntries, -1 for no case.
constexpr std::array<int, 47> makeLookup()
{
    std::array<int, 47> table{};
    for (auto& t : table)
        t = -1;
    // A key code above 46 would index past the table, which stops the build because kLookup is
    // constexpr. Of two rows with the same code, the later would win.
    for (int i = 0; i < int(kEntries.size()); ++i)
        table[quint16(kEntries[i].key)] = i;
    return table;
}
constexpr std::array<int, 47> kLookup = makeLookup();

} // namespace

std::optional<VelmoKeyCode> fromRawValue(quint16 code)
{
    // The range test comes first because the second test indexes the table.
    if (code >= kLookup.size() || kLookup[code] < 0)
        return std::nullopt;
    return kEntries[kLookup[code]].key;
}

QString keyString(VelmoKeyCode key)
{
    const quint16 code = quint16(key);
    // An enum variable can hold a cast value that has no entry, so the code is checked here as
    // well.
    if (code >= kLookup.size() || kLookup[code] < 0)
        return {};
    return QString(QChar(kEntries[kLookup[code]].label));
}

const QList<VelmoKeyCode>& allCases()
{
    static const QList<VelmoKeyCode> cases = [] {
        QList<VelmoKeyCode> out;
        for (const Entry& e : kEntries)
            out.append(e.key);
        return out;
    }();
    return cases;
}

QList<VelmoKeyCode> availableKeyCodes()
{
    QList<VelmoKeyCode> out;
    for (VelmoKeyCode key : allCases()) {
        const QString label = keyString(key);
        // Starts true, so an empty label would pass, but each key from allCases has a label of one
        // character. The result keeps the table's order: key1 to key9, then key0.
        bool digits = true;
        for (QChar c : label)
            digits = digits && c.isDigit();
        if (digits)
            out.append(key);
    }
    return out;
}

} // namespace velmoKeyCode

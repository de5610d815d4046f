/*
 * Prints colours, attribute sets and whole strings in a form that shows why two of them differ
 * when a GoogleTest comparison fails. GoogleTest finds these overloads by argument-dependent
 * lookup, so they must stay in the namespace of the types they print. The string printer calls the
 * attribute printer for each run, which in turn calls the colour printer for each colour field.
 */
#pragma once

#include "Platform/RichText/AttributedString.h"

#include <ostream>

namespace platform::richtext {

// Readable failure messages: the text and every run with its attributes.
inline void PrintTo(const Color& c, std::ostream* os)
{
    // Absent and system colours return at once because they have no component list to print; the
    // other two kinds fall out of the switch to the shared part below.
    switch (c.kind()) {
    case Color::Kind::Absent: *os << "absent"; return;
    case Color::Kind::System: *os << "system:" << c.name().toStdString(); return;
    case Color::Kind::SRGB: *os << "srgb"; break;
    case Color::Kind::Other: *os << c.name().toStdString(); break;
    }
    *os << "(";
    for (double v : c.components())
        *os << v << " ";
    *os << ")";
}

inline void PrintTo(const Attributes& a, std::ostream* os)
{
    // The font is optional, so it is tested before use; a run without one starts directly with the
    // foreground.
    if (a.font)
        *os << "font=" << a.font->family.toStdString() << "/" << a.font->pointSize << (a.font->bold ? "/b" : "")
            << (a.font->italic ? "/i" : "");
    *os << " fg=";
    PrintTo(a.foreground, os);
    *os << " bg=";
    PrintTo(a.background, os);
    *os << " ul=" << int(a.underline) << " ulc=";
    PrintTo(a.underlineColor, os);
    *os << " st=" << int(a.strikethrough) << " stc=";
    PrintTo(a.strikethroughColor, os);
    *os << " stroke=" << (a.strokeWidth ? *a.strokeWidth : 0.0) << " strokec=";
    // An unset stroke width is printed as 0, so it looks the same as a width explicitly set to 0.
    PrintTo(a.strokeColor, os);
    *os << " link=" << a.link.toStdString() << " para=" << int(a.paragraph.alignment) << "/"
        << a.paragraph.firstLineIndent << "/" << a.paragraph.leftIndent << "/" << a.paragraph.rightIndent << "/"
        << a.paragraph.spaceBefore << "/" << a.paragraph.spaceAfter << "/" << a.paragraph.lineHeightMultiple;
}

inline void PrintTo(const AttributedString& s, std::ostream* os)
{
    *os << "\"" << s.string().toStdString() << "\"";
    for (const auto& run : s.runs()) {
        *os << "\n  [" << run.range.location << "+" << run.range.length << "] ";
        PrintTo(run.attributes(), os);
    }
}

} // namespace platform::richtext

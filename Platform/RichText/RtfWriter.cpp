/*
 * Serialises an attributed string to RTF in two passes over its runs. The first pass fills the
 * font and colour tables for the header; the second writes the text and refers to table entries by
 * index, so both must look up the same fonts and colours. Formatting is written as differences
 * from the paragraph and character state last written, so that remembered state has to match what
 * a reader has in force, also after a group closes.
 */
#include "Platform/RichText/Rtf.h"

#include <cmath>
#include <string>

namespace platform::richtext {

namespace {

// Character formatting in force at the current end of the output. The initial values must equal
// what a reader assumes before any control word, because a value equal to the state is not
// written.
struct WriterState {
    int font = 0;
    int halfPoints = 24;
    bool bold = false;
    bool italic = false;
    LineStyle underline = LineStyle::None;
    int underlineColor = 0;
    LineStyle strike = LineStyle::None;
    int strikeColor = 0;
    int foreground = 0;
    int background = 0;
    std::optional<int> strokeWidth; // in twentieths
    int strokeColor = 0;
};

// NaN and infinities give 0. Clamping first keeps the result within int range, so callers can
// narrow it: 1e12 becomes 2147483647.
long long roundToInt(double v)
{
    if (!std::isfinite(v))
        return 0;
    v = std::clamp(v, double(INT32_MIN), double(INT32_MAX));
    return std::llround(v);
}

// True if 8-bit channels hold the colour exactly. 0.2 passes (0.2 * 255 is 51, and 51 / 255 gives
// 0.2 back); 0.5 fails because it scales to 127.5. Translucent colours fail, as \colortbl has no
// alpha.
bool isPlain8Bit(const Color& color)
{
    if (color.kind() != Color::Kind::SRGB)
        return false;
    const auto& c = color.components();
    for (size_t i = 0; i < 3; ++i) {
        const double scaled = c[i] * 255.0;
        if (c[i] < 0 || c[i] > 1 || scaled != std::round(scaled) || std::round(scaled) / 255.0 != c[i])
            return false;
    }
    return c[3] == 1.0;
}

class Writer {
public:
    explicit Writer(const AttributedString& text)
        : m_text(text)
    {
    }

    QByteArray write();

private:
    int fontIndex(const std::optional<Font>& font);
    int colorIndex(const Color& color);
    void collectTables();

    // The text "old" straight after \b would read as \bold. m_delimit records that a separating
    // space is still owed; escapedText writes it only if printable ASCII follows.
    void word(const char* w) { m_out += '\\'; m_out += w; m_delimit = true; }
    void word(const char* w, long long n)
    {
        m_out += '\\';
        m_out += w;
        m_out += std::to_string(n);
        m_delimit = true;
    }
    // Drops an owed space, so s must begin with a character that ends a control word by itself,
    // such as a brace or semicolon.
    void raw(const char* s) { m_out += s; m_delimit = false; }
    void escapedText(const QString& text, bool inInstruction = false);
    void paragraph(const ParagraphStyle& style);
    void characterFormat(const Attributes& attributes);
    void writeColorTables();

    const AttributedString& m_text;
    std::string m_out;
    bool m_delimit = false;

    QStringList m_fonts;
    std::vector<Color> m_colors; // index 0 is "auto"
    WriterState m_state;
    ParagraphStyle m_para;
};

// Adds an unknown family to m_fonts; no font or an empty family counts as the default one. A
// family added after the header is written would have no table entry, so collectTables has to meet
// it first.
int Writer::fontIndex(const std::optional<Font>& font)
{
    const QString family = font && !font->family.isEmpty() ? font->family : defaultFontFamily();
    const qsizetype i = m_fonts.indexOf(family);
    if (i >= 0)
        return int(i);
    m_fonts.append(family);
    return int(m_fonts.size() - 1);
}

int Writer::colorIndex(const Color& color)
{
    if (color.isAbsent())
        return 0;
    for (size_t i = 1; i < m_colors.size(); ++i)
        if (m_colors[i] == color)
            return int(i);
    m_colors.push_back(color);
    return int(m_colors.size() - 1);
}

// Must visit the same colours under the same conditions as characterFormat: line colours count
// only where the line is drawn.
void Writer::collectTables()
{
    m_colors.push_back(Color{});
    fontIndex(std::nullopt); // the default font is always \f0
    for (const auto& run : m_text.runs()) {
        const Attributes& a = run.attributes();
        fontIndex(a.font);
        colorIndex(a.foreground);
        colorIndex(a.background);
        if (a.underline != LineStyle::None)
            colorIndex(a.underlineColor);
        if (a.strikethrough != LineStyle::None)
            colorIndex(a.strikethroughColor);
        colorIndex(a.strokeColor);
    }
}

void Writer::escapedText(const QString& text, bool inInstruction)
{
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (c == u'\n' && !inInstruction) {
            word("par");
            m_out += '\n';
            m_delimit = false;
            continue;
        }
        if (c == u'\t' && !inInstruction) {
            word("tab");
            continue;
        }
        if (c == u'\u2028' && !inInstruction) {
            word("line");
            continue;
        }
        if (c >= 0x20 && c < 0x7f) {
            if (m_delimit) {
                m_out += ' ';
                m_delimit = false;
            }
            if (c == u'\\' || c == u'{' || c == u'}')
                m_out += '\\';
            m_out += char(c);
            continue;
        }
        if (c == 0)
            continue;
        word("u", c > 0x7fff ? int(c) - 0x10000 : int(c));
        m_out += '?';
        m_delimit = false;
    }
}

void Writer::paragraph(const ParagraphStyle& style)
{
    if (style == m_para)
        return;
    // \pard resets the paragraph to defaults, so the code below writes only values that differ
    // from them.
    word("pard");
    switch (style.alignment) {
    case Alignment::Natural: break;
    case Alignment::Left: word("ql"); break;
    case Alignment::Right: word("qr"); break;
    case Alignment::Center: word("qc"); break;
    case Alignment::Justified: word("qj"); break;
    }
    auto twips = [&](const char* w, double points) {
        const long long t = roundToInt(points * 20);
        if (t != 0)
            word(w, t);
    };
    twips("fi", style.firstLineIndent);
    twips("li", style.leftIndent);
    twips("ri", style.rightIndent);
    twips("sb", style.spaceBefore);
    twips("sa", style.spaceAfter);
    // With \slmult1 the value counts in 240ths of a single line: 1.5 gives 360. Zero means no
    // multiple is set.
    const long long sl = roundToInt(style.lineHeightMultiple * 240);
    if (sl > 0) {
        word("sl", sl);
        word("slmult", 1);
    }
    m_para = style;
}

void Writer::characterFormat(const Attributes& a)
{
    // Starting from the old state keeps the line colours unchanged while no line is drawn, which
    // avoids colour words that have no effect.
    WriterState t = m_state;
    t.font = fontIndex(a.font);
    t.halfPoints = a.font ? int(std::clamp<long long>(roundToInt(a.font->pointSize * 2), 1, 3276)) : 24;
    t.bold = a.font && a.font->bold;
    t.italic = a.font && a.font->italic;
    t.underline = a.underline;
    if (a.underline != LineStyle::None)
        t.underlineColor = colorIndex(a.underlineColor);
    t.strike = a.strikethrough;
    if (a.strikethrough != LineStyle::None)
        t.strikeColor = colorIndex(a.strikethroughColor);
    t.foreground = colorIndex(a.foreground);
    t.background = colorIndex(a.background);
    t.strokeWidth.reset();
    if (a.strokeWidth) {
        // A width that rounds to 0 twentieths, such as 0.02, counts as no stroke; -3 gives -60.
        const long long w = roundToInt(*a.strokeWidth * 20);
        if (w != 0)
            t.strokeWidth = int(w);
    }
    t.strokeColor = colorIndex(a.strokeColor);

    WriterState& s = m_state;
    if (t.font != s.font)
        word("f", t.font);
    if (t.halfPoints != s.halfPoints)
        word("fs", t.halfPoints);
    if (t.bold != s.bold)
        t.bold ? word("b") : word("b", 0);
    if (t.italic != s.italic)
        t.italic ? word("i") : word("i", 0);
    if (t.underline != s.underline) {
        switch (t.underline) {
        case LineStyle::None: word("ulnone"); break;
        case LineStyle::Single: word("ul"); break;
        case LineStyle::Double: word("uldb"); break;
        case LineStyle::Thick: word("ulth"); break;
        case LineStyle::Dotted: word("uld"); break;
        case LineStyle::Dashed: word("uldash"); break;
        case LineStyle::Wave: word("ulwave"); break;
        }
    }
    if (t.underlineColor != s.underlineColor)
        word("ulc", t.underlineColor);
    if (t.strike != s.strike) {
        if (t.strike == LineStyle::None)
            word("strike", 0);
        else if (t.strike == LineStyle::Double)
            word("striked", 1);
        else
            word("strike");
    }
    if (t.strikeColor != s.strikeColor)
        word("strikec", t.strikeColor);
    if (t.foreground != s.foreground)
        word("cf", t.foreground);
    if (t.background != s.background)
        word("cb", t.background);
    if (t.strokeWidth != s.strokeWidth)
        word("strokewidth", t.strokeWidth.value_or(0));
    if (t.strokeColor != s.strokeColor)
        word("strokec", t.strokeColor);
    m_state = t;
}

void Writer::writeColorTables()
{
    raw("{\\colortbl;");
    bool expanded = false;
    for (size_t i = 1; i < m_colors.size(); ++i) {
        // A colour without an sRGB equivalent is listed as black, which keeps later indices
        // aligned with m_colors.
        const auto rgb = m_colors[i].srgbaComponents().value_or(Rgba{0, 0, 0, 1});
        word("red", roundToInt(rgb.red * 255));
        word("green", roundToInt(rgb.green * 255));
        word("blue", roundToInt(rgb.blue * 255));
        raw(";");
        if (!isPlain8Bit(m_colors[i]))
            expanded = true;
    }
    raw("}\n");
    if (!expanded)
        return;
    // \* lets readers that do not know this table skip it. Entries pair up with \colortbl by
    // position, so a plain 8-bit colour still needs its semicolon; its empty entry leaves the
    // first table's value in force.
    raw("{\\*\\expandedcolortbl;");
    for (size_t i = 1; i < m_colors.size(); ++i) {
        const Color& c = m_colors[i];
        auto values = [&](const std::vector<double>& v, size_t count, bool withAlpha) {
            // Alpha follows the components only if it is not 1: 0.5, 0, 0 with alpha 0.25 gives
            // \c50000\c0\c0\c25000.
            for (size_t k = 0; k < count; ++k)
                word("c", roundToInt((k < v.size() ? v[k] : 0) * 100000));
            if (withAlpha && v.size() > count && v[count] != 1.0)
                word("c", roundToInt(v[count] * 100000));
        };
        if (c.kind() == Color::Kind::System) {
            word("cname");
            m_out += ' ';
            m_delimit = false;
            escapedText(c.name(), true);
        } else if (c.kind() == Color::Kind::SRGB) {
            if (!isPlain8Bit(c)) {
                word("cssrgb");
                values(c.components(), 3, true);
            }
        } else if (c.kind() == Color::Kind::Other) {
            if (c.name() == QLatin1String("genericGray")) {
                word("csgray");
                values(c.components(), 1, true);
            } else if (c.name() == QLatin1String("genericRGB")) {
                word("csgenericrgb");
                values(c.components(), 3, true);
            } else if (c.name() == QLatin1String("displayP3")) {
                word("csdisplayp3");
                values(c.components(), 3, true);
            } else if (const auto rgb = c.srgbaComponents()) {
                word("cssrgb");
                values({rgb->red, rgb->green, rgb->blue, rgb->alpha}, 3, true);
            }
        }
        raw(";");
    }
    raw("}\n");
}

QByteArray Writer::write()
{
    collectTables();
    m_out.reserve(size_t(m_text.length()) * 2 + 256);
    raw("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl");
    for (qsizetype i = 0; i < m_fonts.size(); ++i) {
        word("f", i);
        word("fnil");
        word("fcharset", 0);
        m_out += ' ';
        m_delimit = false;
        QString name = m_fonts[i];
        // A semicolon would end the font's table entry early.
        name.replace(u';', u' ');
        escapedText(name, true);
        raw(";");
    }
    raw("}\n");
    writeColorTables();

    const QString& text = m_text.string();
    qsizetype paraStart = 0;
    for (const auto& run : m_text.runs()) {
        qsizetype pos = run.range.location;
        const qsizetype end = run.range.end();
        while (pos < end) {
            // The attributes at a paragraph's first character decide its style. For "ab\ncd" in
            // one run the pieces are "ab\n" and "cd", and paraStart moves to 3 between them.
            if (pos == paraStart)
                paragraph(run.attributes().paragraph);
            // One piece: up to and including the next line feed.
            qsizetype lf = text.indexOf(u'\n', pos);
            const qsizetype pieceEnd = lf < 0 || lf >= end ? end : lf + 1;
            const QString piece = text.mid(pos, pieceEnd - pos);
            if (!run.attributes().link.isEmpty()) {
                // Closing the field's group makes the reader drop the formatting set inside it.
                // m_state returns to this copy to match; otherwise the next run would leave out
                // words it needs.
                const WriterState outside = m_state;
                raw("{\\field{\\*\\fldinst{HYPERLINK \"");
                QString url = run.attributes().link;
                // Backslashes go first, or those added for quotes would be doubled. escapedText
                // then escapes again for RTF, so a"b ends up as a\\"b in the file.
                url.replace(u'\\', QLatin1String("\\\\"));
                url.replace(u'"', QLatin1String("\\\""));
                escapedText(url, true);
                raw("\"}}{\\fldrslt ");
                characterFormat(run.attributes());
                escapedText(piece);
                raw("}}");
                m_state = outside;
            } else {
                characterFormat(run.attributes());
                escapedText(piece);
            }
            if (pieceEnd > pos && text.at(pieceEnd - 1) == u'\n')
                paraStart = pieceEnd;
            pos = pieceEnd;
        }
    }
    raw("\n}");
    return QByteArray(m_out.data(), qsizetype(m_out.size()));
}

} // namespace

QByteArray writeRtf(const AttributedString& text)
{
    Writer writer(text);
    return writer.write();
}

} // namespace platform::richtext

/*
 * Turns the bytes of an RTF document into an AttributedString in one forward pass. The reader
 * splits the input into braces, control words, control symbols and text bytes; formatting and the
 * current destination live on a stack of group states that braces push and pop. Text bytes wait in
 * a buffer until flush decodes them, so the state they were read under must not change before
 * that. Decoded text gathers per paragraph, because the paragraph style that counts is the one at
 * its end, and then moves to the result. Font and colour tables are filled on the way and looked
 * up when attributes are built.
 */
#include "Platform/Core/Error.h"
#include "Platform/RichText/Rtf.h"

#include <unicode/ucnv.h>

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::richtext {

namespace {

// Where the text of a group goes. Nested groups inherit it, so what lies inside a skipped group is
// skipped too, and groups inside a font table still feed the table.
enum class Dest {
    Text,
    Skip,
    FontTable,
    ColorTable,
    ExpandedColorTable,
    FieldInstruction,
};

enum class Kw {
    // Has to stay first: KwEntry{} zero-initialises kw, and controlWord counts on that giving
    // Unknown for a word that is not in the table.
    Unknown,
    // document
    Upr, Ud,
    Rtf, Ansi, Mac, Pc, Pca, AnsiCpg, Deff, Uc, U, Bin,
    // destinations
    FontTable, ColorTable, ExpandedColorTable, SkipDestination, Field, FldInst, FldRslt,
    // font table
    FCharset, Cpg,
    // colour tables
    Red, Green, Blue, CsGray, CsSrgb, CsGenericRgb, CsDisplayP3, CValue, CName,
    // character formatting
    Plain, F, Fs, B, I, Ul, UlNone, UlDb, UlTh, UlD, UlDash, UlWave, Ulc, Strike, StrikeD, StrikeC,
    Cf, Cb, Highlight, ChCbPat, Outl, StrokeWidth, StrokeC, V,
    // paragraph formatting
    Pard, Ql, Qr, Qc, Qj, Fi, Li, Ri, Sb, Sa, Sl, SlMult,
    // special characters
    Par, Line, Tab, Page, Sect, Cell, Row, NestCell, NestRow,
    EmDash, EnDash, EmSpace, EnSpace, QmSpace, Bullet, LQuote, RQuote, LDblQuote, RDblQuote, Zwj, Zwnj,
    LtrMark, RtlMark,
};

// The destination flag matters in two places: a word after \* without it causes the group to be
// skipped, and a word with it inside a table turns its group into a skipped one.
struct KwEntry {
    Kw kw;
    bool destination = false;
};

// Built once, on first use. The keys are views of string literals, which live as long as the
// program. A control word ends at its first digit, so names stand here without digits:
// \csdisplayp3 is looked up as csdisplayp with the parameter 3.
const std::unordered_map<std::string_view, KwEntry>& keywords()
{
    static const std::unordered_map<std::string_view, KwEntry> table = [] {
        std::unordered_map<std::string_view, KwEntry> t{
            {"upr", {Kw::Upr, true}}, {"ud", {Kw::Ud, true}},
            {"rtf", {Kw::Rtf}}, {"ansi", {Kw::Ansi}}, {"mac", {Kw::Mac}}, {"pc", {Kw::Pc}}, {"pca", {Kw::Pca}},
            {"ansicpg", {Kw::AnsiCpg}}, {"deff", {Kw::Deff}}, {"uc", {Kw::Uc}}, {"u", {Kw::U}}, {"bin", {Kw::Bin}},
            {"fonttbl", {Kw::FontTable, true}}, {"colortbl", {Kw::ColorTable, true}},
            {"expandedcolortbl", {Kw::ExpandedColorTable, true}},
            {"field", {Kw::Field, true}}, {"fldinst", {Kw::FldInst, true}}, {"fldrslt", {Kw::FldRslt, true}},
            {"fcharset", {Kw::FCharset}}, {"cpg", {Kw::Cpg}},
            {"red", {Kw::Red}}, {"green", {Kw::Green}}, {"blue", {Kw::Blue}},
            {"csgray", {Kw::CsGray}}, {"cssrgb", {Kw::CsSrgb}}, {"csgenericrgb", {Kw::CsGenericRgb}},
            {"csdisplayp", {Kw::CsDisplayP3}}, {"c", {Kw::CValue}}, {"cname", {Kw::CName}},
            {"plain", {Kw::Plain}}, {"f", {Kw::F}}, {"fs", {Kw::Fs}}, {"b", {Kw::B}}, {"i", {Kw::I}},
            {"ul", {Kw::Ul}}, {"ulnone", {Kw::UlNone}}, {"uldb", {Kw::UlDb}}, {"ulth", {Kw::UlTh}},
            {"uld", {Kw::UlD}}, {"uldash", {Kw::UlDash}}, {"ulwave", {Kw::UlWave}}, {"ulc", {Kw::Ulc}},
            {"strike", {Kw::Strike}}, {"striked", {Kw::StrikeD}}, {"strikec", {Kw::StrikeC}},
            {"cf", {Kw::Cf}}, {"cb", {Kw::Cb}}, {"highlight", {Kw::Highlight}}, {"chcbpat", {Kw::ChCbPat}},
            {"outl", {Kw::Outl}}, {"strokewidth", {Kw::StrokeWidth}}, {"strokec", {Kw::StrokeC}}, {"v", {Kw::V}},
            {"pard", {Kw::Pard}}, {"ql", {Kw::Ql}}, {"qr", {Kw::Qr}}, {"qc", {Kw::Qc}}, {"qj", {Kw::Qj}},
            {"fi", {Kw::Fi}}, {"li", {Kw::Li}}, {"ri", {Kw::Ri}}, {"sb", {Kw::Sb}}, {"sa", {Kw::Sa}},
            {"sl", {Kw::Sl}}, {"slmult", {Kw::SlMult}},
            {"par", {Kw::Par}}, {"line", {Kw::Line}}, {"tab", {Kw::Tab}}, {"page", {Kw::Page}},
            {"sect", {Kw::Sect}}, {"cell", {Kw::Cell}}, {"row", {Kw::Row}}, {"nestcell", {Kw::NestCell}},
            {"nestrow", {Kw::NestRow}},
            {"emdash", {Kw::EmDash}}, {"endash", {Kw::EnDash}}, {"emspace", {Kw::EmSpace}},
            {"enspace", {Kw::EnSpace}}, {"qmspace", {Kw::QmSpace}}, {"bullet", {Kw::Bullet}},
            {"lquote", {Kw::LQuote}}, {"rquote", {Kw::RQuote}}, {"ldblquote", {Kw::LDblQuote}},
            {"rdblquote", {Kw::RDblQuote}}, {"zwj", {Kw::Zwj}}, {"zwnj", {Kw::Zwnj}},
            {"ltrmark", {Kw::LtrMark}}, {"rtlmark", {Kw::RtlMark}},
        };
        // Destinations whose content is never text.
        for (const char* name :
             {"stylesheet", "info", "pict", "objdata", "objclass", "objname", "objalias", "objsect", "objitem",
              "objtopic", "header", "headerl", "headerr", "headerf", "footer", "footerl", "footerr", "footerf",
              "footnote", "annotation", "atnid", "atnauthor", "atrfstart", "atrfend", "xe", "tc", "tcn", "txe",
              "rxe", "bkmkstart", "bkmkend", "pn", "pntxta", "pntxtb", "listtable", "listoverridetable",
              "revtbl", "rsidtbl", "generator", "filetbl", "themedata", "colorschememapping", "latentstyles",
              "datastore", "xmlnstbl", "mmathPr", "keywords", "author", "operator", "title", "subject",
              "comment", "doccomm", "company", "category", "manager", "hlinkbase", "userprops", "template",
              "printim", "buptim", "creatim", "revtim", "nonshppict", "shpinst", "do", "nonesttables",
              "pgdsctbl", "protusertbl", "fchars", "lchars", "ftnsep", "ftnsepc", "ftncn", "aftnsep",
              "aftnsepc", "aftncn", "sp", "sn", "sv", "blipuid", "picprop", "fldtype", "datafield",
              "formfield", "ffdeftext", "ffformat", "ffhelptext", "ffstattext", "ffentrymcr", "ffexitmcr",
              "ffname", "ffl", "background", "wgrffmtfilter", "passwordhash", "docvar", "listpicture",
              "pgptbl", "oldcprops", "oldpprops", "oldsprops", "oldtprops", "falt", "panose", "fontemb",
              "fontfile", "mhtmltag", "htmltag", "defchp", "defpap", "tsc"}) {
            // emplace leaves an existing key alone, so a name listed above with its own meaning
            // would keep it.
            t.emplace(name, KwEntry{Kw::SkipDestination, true});
        }
        return t;
    }();
    return table;
}

// Maps the \fcharset number of a font to the code page of its text: 204 gives 1251. The -1 of an
// entry without \fcharset lands in the default case as well.
int codePageForCharset(int charset)
{
    switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0; // the document's code page
    }
}

struct FontEntry {
    QString name;
    // 0 when the font names no code page; currentCodePage then uses that of the document.
    int codePage = 0;
};

// One entry of the expanded colour table. It belongs to the entry with the same index in the plain
// colour table, and color() combines the two.
struct ExpandedColor {
    enum class Space { None, Gray, Srgb, GenericRgb, DisplayP3 } space = Space::None;
    std::vector<double> values;
    QString name;
    // Set as soon as \cname is read. The name itself follows as ordinary text, and textByte needs
    // this flag to know that it should collect it.
    bool named = false;
};

// Character formatting as the control words give it. Fonts and colours are table indexes that
// currentAttributes resolves; font -1 stands for the default font of the document, and 24
// half-points are 12 points.
struct CharState {
    int font = -1;
    int halfPoints = 24;
    bool bold = false;
    bool italic = false;
    LineStyle underline = LineStyle::None;
    int underlineColor = 0;
    LineStyle strike = LineStyle::None;
    int strikeColor = 0;
    int foreground = 0;
    int background = 0;
    bool outline = false;
    std::optional<double> strokeWidth;
    int strokeColor = 0;
    bool hidden = false;
    QString link;
};

bool operator==(const CharState& a, const CharState& b)
{
    return a.font == b.font && a.halfPoints == b.halfPoints && a.bold == b.bold && a.italic == b.italic
        && a.underline == b.underline && a.underlineColor == b.underlineColor && a.strike == b.strike
        && a.strikeColor == b.strikeColor && a.foreground == b.foreground && a.background == b.background
        && a.outline == b.outline && a.strokeWidth == b.strokeWidth && a.strokeColor == b.strokeColor
        && a.hidden == b.hidden && a.link == b.link;
}

// What an opening brace copies and a closing brace restores. Only star and fieldLink start afresh
// in a nested group.
struct GroupState {
    CharState ch;
    ParagraphStyle para;
    int uc = 1;
    Dest dest = Dest::Text;
    bool star = false;
    QString fieldLink; // link of the field opened in this group
    // Inside \upr: the destination its Unicode part (\ud) is read into.
    std::optional<Dest> uprDest;
};

// Limit for each of the three tables. Later entries are dropped, but their collected parts are
// still reset, so the next entry starts empty.
constexpr size_t kMaxTableEntries = 1 << 16;

class Reader {
public:
    Reader(const QByteArray& data, const RtfReadOptions& options)
        : m_data(data.constData()), m_size(size_t(data.size())), m_options(options)
    {
        m_stack.reserve(size_t(std::min(options.maxGroupDepth, 64)) + 1);
    }

    ~Reader()
    {
        // The map also holds null for code pages that no converter could be opened for.
        for (auto& [cp, conv] : m_converters)
            if (conv)
                ucnv_close(conv);
    }

    AttributedString read();

private:
    GroupState& state() { return m_stack.back(); }

    void openGroup();
    void closeGroup();
    void controlWord(std::string_view word, bool hasParam, int param);
    void controlSymbol(char c);
    void textByte(unsigned char c);
    void hexByte(unsigned char c);
    void unicodeChar(int value);

    // Text output.
    void flush();
    void put(QStringView text);
    void put(char16_t c) { put(QStringView(&c, 1)); }
    void putLatin1(const std::string& bytes);
    bool takesText();
    bool runsExhausted() const;
    void addRun(qsizetype length);
    void endParagraph(bool withLineFeed);
    AttributedString::SharedAttributes currentAttributes();
    int currentCodePage();
    QString decode(const std::string& bytes, int codePage);
    Color color(int index) const;

    // Tables.
    void finishFontEntry();
    int fontEntryCodePage();
    void finishColorEntry();
    void finishExpandedColorEntry();
    void finishFieldInstruction();

    bool consumesFallback()
    {
        if (m_skipFallback > 0) {
            --m_skipFallback;
            return true;
        }
        return false;
    }

    const char* m_data;
    // m_pos stays at or below m_size; \bin trims its jump for this reason.
    size_t m_size;
    size_t m_pos = 0;
    RtfReadOptions m_options;

    std::vector<GroupState> m_stack;
    // Number of open groups beyond the depth limit. They have no entry on m_stack, so their
    // closing braces are matched by this count.
    int m_overflowDepth = 0;
    int m_skipFallback = 0;
    int m_docCodePage = 1252;
    int m_defaultFont = 0;

    std::map<int, FontEntry> m_fonts;
    int m_fontEntryNumber = 0;
    // -1 means that the entry gave no \fcharset, while 0 is a value a document can give.
    int m_fontEntryCharset = -1;
    int m_fontEntryCodePage = 0;
    std::string m_fontName;
    // The part of the font name that is already decoded. It comes before the raw bytes still
    // waiting in m_fontName.
    QString m_fontNameText;

    // An entry without \red, \green or \blue is stored as none and stands for no colour.
    std::vector<std::optional<Rgba>> m_colors;
    int m_red = 0, m_green = 0, m_blue = 0;
    bool m_colorSet = false;

    std::vector<ExpandedColor> m_expanded;
    ExpandedColor m_expandedEntry;
    QString m_expandedName;

    QString m_fieldInstruction;

    // Raw bytes of text not decoded yet, with the code page in force when they came. They gather
    // here because a double-byte character can arrive as two separate \'hh symbols.
    std::string m_pendingBytes;
    int m_pendingCodePage = 0;

    // The paragraph being read; its style is known only at its end.
    QString m_paraText;
    // Run lengths in UTF-16 units with their attributes. The lengths add up to the size of
    // m_paraText, so whoever changes one must change the other.
    std::vector<std::pair<qsizetype, AttributedString::SharedAttributes>> m_paraRuns;
    // Must be set after a change to the character state, the tables or the default font; otherwise
    // currentAttributes hands out the old attributes.
    bool m_attributesDirty = true;
    AttributedString::SharedAttributes m_attributes;
    std::vector<AttributedString::SharedAttributes> m_recentAttributes;
    // Remembers which paragraph-styled copy was made from which attributes. Holding source keeps
    // its address from being reused, so comparing pointers is enough to recognise it.
    struct Stamped {
        AttributedString::SharedAttributes source;
        AttributedString::SharedAttributes stamped;
    };
    std::vector<Stamped> m_recentStamped;

    AttributedString m_out;
    std::map<int, UConverter*> m_converters;
};

AttributedString Reader::read()
{
    // A base entry below the document group, so that state() is valid from the start. closeGroup
    // does not pop it.
    m_stack.push_back(GroupState{});
    // Whatever precedes the document group (a byte-order mark, blank lines) is not text.
    while (m_pos < m_size && m_data[m_pos] != '{')
        ++m_pos;

    while (m_pos < m_size) {
        const unsigned char c = static_cast<unsigned char>(m_data[m_pos]);
        if (c == '{') {
            ++m_pos;
            m_skipFallback = 0;
            openGroup();
        } else if (c == '}') {
            ++m_pos;
            m_skipFallback = 0;
            closeGroup();
        } else if (c == '\\') {
            ++m_pos;
            if (m_pos >= m_size)
                break;
            const char n = m_data[m_pos];
            if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
                const size_t start = m_pos;
                while (m_pos < m_size && ((m_data[m_pos] >= 'a' && m_data[m_pos] <= 'z')
                                          || (m_data[m_pos] >= 'A' && m_data[m_pos] <= 'Z')))
                    ++m_pos;
                // The words in the table are all shorter than 32 letters, so a cut word finds no
                // entry and counts as unknown.
                std::string_view word(m_data + start, std::min<size_t>(m_pos - start, 32));
                bool negative = false;
                bool hasParam = false;
                long long value = 0;
                // The minus sign belongs to the parameter only when a digit follows; otherwise it
                // stays in the input as text.
                if (m_pos < m_size && m_data[m_pos] == '-' && m_pos + 1 < m_size && m_data[m_pos + 1] >= '0'
                    && m_data[m_pos + 1] <= '9') {
                    negative = true;
                    ++m_pos;
                }
                int digits = 0;
                while (m_pos < m_size && m_data[m_pos] >= '0' && m_data[m_pos] <= '9') {
                    hasParam = true;
                    // Ten digits fit in a long long with room to spare. Further digits are read
                    // past but not added, and the result is then clamped to the range of int.
                    if (digits++ < 10)
                        value = value * 10 + (m_data[m_pos] - '0');
                    ++m_pos;
                }
                // One space after a control word is its delimiter and not text; a second space
                // would be text. In \b  x the bold text therefore starts with a space.
                if (m_pos < m_size && m_data[m_pos] == ' ')
                    ++m_pos;
                value = std::clamp<long long>(negative ? -value : value, INT32_MIN, INT32_MAX);
                controlWord(word, hasParam, int(value));
            } else {
                ++m_pos;
                controlSymbol(n);
            }
        } else {
            ++m_pos;
            textByte(c);
        }
    }
    // Truncated input: close what is still open.
    flush();
    // Lets the loop below pop real groups at once instead of first counting down the ignored ones.
    m_overflowDepth = 0;
    while (m_stack.size() > 1)
        closeGroup();
    endParagraph(false);
    return std::move(m_out);
}

// Waiting bytes belong to the outer group and are flushed before the new state is pushed.
void Reader::openGroup()
{
    flush();
    // m_stack also holds the base entry, so a limit of 256 allows 256 real groups. Deeper ones are
    // counted and their content is ignored.
    if (m_overflowDepth > 0 || int(m_stack.size()) > m_options.maxGroupDepth) {
        ++m_overflowDepth;
        return;
    }
    GroupState next = state();
    next.star = false;
    next.fieldLink.clear();
    m_stack.push_back(std::move(next));
}

// Flushes first, while the state of the closing group still applies to the waiting bytes, then
// pops it and finishes what the group was collecting.
void Reader::closeGroup()
{
    flush();
    if (m_overflowDepth > 0) {
        --m_overflowDepth;
        return;
    }
    if (m_stack.size() <= 1)
        return; // unbalanced closing brace
    if (m_stack.size() == 2) {
        // The document group ends: its last paragraph ends with it, and
        // whatever follows is not part of the document.
        endParagraph(false);
        // Moves the position to the end, which stops the loop in read.
        m_pos = m_size;
    }
    // Taken before the pop, because the steps below depend on the destination of the group that
    // closes.
    const Dest closing = state().dest;
    if (closing == Dest::FontTable)
        finishFontEntry();
    GroupState popped = std::move(m_stack.back());
    m_stack.pop_back();
    // Groups nested inside the instruction inherit its destination. Only when the outermost of
    // them closes is the text complete, and state() is then the group around it, where the link is
    // stored.
    if (closing == Dest::FieldInstruction && state().dest != Dest::FieldInstruction)
        finishFieldInstruction();
    // Leaves the cached attributes valid when the group changed no formatting.
    if (!(popped.ch == state().ch) || !(popped.para == state().para))
        m_attributesDirty = true;
}


void Reader::controlSymbol(char c)
{
    if (m_overflowDepth > 0)
        return;
    if (c == '\'') {
        // \'hh
        auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9')
                return h - '0';
            if (h >= 'a' && h <= 'f')
                return h - 'a' + 10;
            if (h >= 'A' && h <= 'F')
                return h - 'A' + 10;
            return -1;
        };
        // Takes up to two hex digits: \'e9 gives 233. With a single digit the value is that digit,
        // and with none the symbol is ignored.
        int value = 0;
        int taken = 0;
        while (taken < 2 && m_pos < m_size && hex(m_data[m_pos]) >= 0) {
            value = value * 16 + hex(m_data[m_pos]);
            ++m_pos;
            ++taken;
        }
        if (taken == 0)
            return;
        // The whole \'hh counts as one fallback character, so this comes after its digits have
        // been read.
        if (consumesFallback())
            return;
        hexByte(static_cast<unsigned char>(value));
        return;
    }
    if (c == '*') {
        // Only marks the group. The next control word decides whether the group is a known
        // destination or gets skipped.
        state().star = true;
        return;
    }
    if (consumesFallback())
        return;
    // An escaped backslash or brace is ordinary text and goes through textByte, so it also reaches
    // font names and field instructions.
    switch (c) {
    case '\\':
    case '{':
    case '}':
        textByte(static_cast<unsigned char>(c));
        return;
    // A backslash at a line end acts like \par. With CR LF, the CR ends the paragraph here and
    // textByte then drops the LF, so there is one paragraph end and not two.
    case '\r':
    case '\n':
        flush();
        if (takesText())
            endParagraph(true);
        return;
    case '\t':
        // The tab goes straight to put, so the bytes read before it must be flushed first to keep
        // the order.
        flush();
        put(u'\t');
        return;
    case '~':
        flush();
        put(u'\u00a0');
        return;
    case '_':
        flush();
        put(u'\u2011');
        return;
    default:
        return; // \- \: \| and unknown symbols
    }
}

// Sends one literal byte to the destination of the group. In the tables a semicolon ends an entry.
void Reader::textByte(unsigned char c)
{
    if (m_overflowDepth > 0)
        return;
    if (c == '\r' || c == '\n' || c == 0)
        return;
    if (consumesFallback())
        return;
    switch (state().dest) {
    case Dest::Skip:
        return;
    case Dest::FontTable:
        if (c == ';')
            finishFontEntry();
        else
            m_fontName.push_back(char(c));
        return;
    case Dest::ColorTable:
        // Other characters in the colour table mean nothing; the values come from \red, \green and
        // \blue.
        if (c == ';')
            finishColorEntry();
        return;
    case Dest::ExpandedColorTable:
        if (c == ';')
            finishExpandedColorEntry();
        else if (m_expandedEntry.named)
            m_expandedName.append(QChar(c));
        return;
    case Dest::FieldInstruction:
    case Dest::Text:
        break;
    }
    if (c == '\t') {
        flush();
        put(u'\t');
        return;
    }
    if (c < 0x20)
        return;
    hexByte(c);
}

// Takes a byte of text, whether written plainly or as \'hh, so the two halves of a double-byte
// character may be written in different ways.
void Reader::hexByte(unsigned char c)
{
    if (c == 0)
        return;
    const Dest dest = state().dest;
    if (dest == Dest::FontTable) {
        m_fontName.push_back(char(c));
        return;
    }
    if (dest != Dest::Text && dest != Dest::FieldInstruction)
        return;
    const int cp = currentCodePage();
    // The waiting bytes must be decoded with their own code page, so they leave the buffer before
    // a byte of another one enters.
    if (!m_pendingBytes.empty() && cp != m_pendingCodePage)
        flush();
    m_pendingCodePage = cp;
    m_pendingBytes.push_back(char(c));
}

void Reader::unicodeChar(int value)
{
    flush();
    // RTF writes the parameter as a signed 16-bit number, so units above 32767 come out negative:
    // -3913 + 65536 = 61623.
    if (value < 0)
        value += 65536;
    if (value >= 0 && value <= 0xffff && value != 0) {
        const Dest dest = state().dest;
        if (dest == Dest::FontTable) {
            // The name bytes read so far are decoded first, so that the new character lands after
            // them.
            m_fontNameText += decode(m_fontName, fontEntryCodePage());
            m_fontName.clear();
            m_fontNameText.append(QChar(char16_t(value)));
        } else if (dest == Dest::ExpandedColorTable) {
            if (m_expandedEntry.named)
                m_expandedName.append(QChar(char16_t(value)));
        } else {
            put(char16_t(value));
        }
    }
    m_skipFallback = std::max(0, state().uc);
}

// The code page comes from the current font where its table entry names one, and otherwise from
// the document. That is why one document can mix several encodings.
int Reader::currentCodePage()
{
    int font = state().ch.font;
    if (font < 0)
        font = m_defaultFont;
    auto it = m_fonts.find(font);
    if (it != m_fonts.end() && it->second.codePage != 0)
        return it->second.codePage;
    return m_docCodePage;
}

// Decodes bytes with the given code page and falls back to Latin-1, so that bytes which cannot be
// converted still give text.
QString Reader::decode(const std::string& bytes, int codePage)
{
    bool ascii = true;
    for (char b : bytes) {
        if (static_cast<unsigned char>(b) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Bytes below 0x80 are read as ASCII whatever the code page is, so plain text opens no
    // converter.
    if (ascii)
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    if (codePage == 65001)
        return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    auto it = m_converters.find(codePage);
    if (it == m_converters.end()) {
        UConverter* conv = nullptr;
        // Tried in this order; windows-1252 is the last resort for a code page that ICU knows
        // under neither name.
        const std::string names[] = {
            codePage == 10000 ? std::string("macintosh") : "windows-" + std::to_string(codePage),
            "cp" + std::to_string(codePage), "windows-1252"};
        for (const auto& name : names) {
            UErrorCode err = U_ZERO_ERROR;
            conv = ucnv_open(name.c_str(), &err);
            if (U_SUCCESS(err) && conv)
                break;
            conv = nullptr;
        }
        // A null result is stored as well, so that a failed search is not repeated for each piece
        // of text.
        it = m_converters.emplace(codePage, conv).first;
    }
    UConverter* conv = it->second;
    if (!conv)
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    ucnv_reset(conv);
    // Leaves room for two UTF-16 units per byte. n is the count really written, and the rest is
    // cut off below.
    QString out(qsizetype(bytes.size()) * 2 + 2, Qt::Uninitialized);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), bytes.data(),
                                    int32_t(bytes.size()), &err);
    if (U_FAILURE(err) || n < 0)
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    out.truncate(n);
    return out;
}

// Decodes the waiting bytes and sends them on under the current state. It therefore has to run
// before the destination, font, formatting or group changes. With an empty buffer it does nothing.
void Reader::flush()
{
    if (m_pendingBytes.empty())
        return;
    bool ascii = true;
    for (char b : m_pendingBytes) {
        if (static_cast<unsigned char>(b) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // The common case: ASCII goes to the paragraph without a temporary QString.
    if (ascii) {
        putLatin1(m_pendingBytes);
        m_pendingBytes.clear();
        return;
    }
    QString text = decode(m_pendingBytes, m_pendingCodePage);
    m_pendingBytes.clear();
    // Keeps NUL characters that a conversion yields out of the result, as textByte and hexByte do
    // for NUL bytes.
    text.remove(QChar(0));
    if (state().dest == Dest::FieldInstruction) {
        // Checked before the append, so the stored instruction can pass the limit by one piece but
        // then stops growing.
        if (m_fieldInstruction.size() < 65536)
            m_fieldInstruction += text;
        return;
    }
    put(text);
}

// Resolves a colour index. The table {\colortbl;\red255\green0\blue0;} has two entries, so \cf0
// finds an empty one and gives an absent colour, while \cf1 gives red. An index outside the plain
// table is absent too, even if the expanded table has an entry for it.
Color Reader::color(int index) const
{
    if (index < 0 || size_t(index) >= m_colors.size())
        return {};
    const ExpandedColor* ex = size_t(index) < m_expanded.size() ? &m_expanded[size_t(index)] : nullptr;
    const std::optional<Rgba>& rgb = m_colors[size_t(index)];
    // A catalogue name wins over the components, and the plain table entry becomes its fallback
    // look.
    if (ex && ex->named && !ex->name.isEmpty())
        return Color::system(ex->name, rgb);
    if (ex && ex->space != ExpandedColor::Space::None) {
        // Components that are missing take a default: 0 for a colour channel and 1 for alpha.
        auto v = [&](size_t i, double fallback) { return i < ex->values.size() ? ex->values[i] : fallback; };
        switch (ex->space) {
        case ExpandedColor::Space::Gray:
            return Color::gray(v(0, 0), v(1, 1));
        case ExpandedColor::Space::Srgb:
            return Color::srgb(v(0, 0), v(1, 0), v(2, 0), v(3, 1));
        case ExpandedColor::Space::GenericRgb:
            return Color::genericRgb(v(0, 0), v(1, 0), v(2, 0), v(3, 1));
        case ExpandedColor::Space::DisplayP3:
            return Color::other(QStringLiteral("displayP3"), {v(0, 0), v(1, 0), v(2, 0), v(3, 1)}, rgb);
        case ExpandedColor::Space::None:
            break;
        }
    }
    if (!rgb)
        return {};
    return Color::srgb(*rgb);
}

// Builds the attributes for the current character state, or returns the cached ones while nothing
// has changed. The paragraph member stays at its default here; endParagraph fills it in.
AttributedString::SharedAttributes Reader::currentAttributes()
{
    if (!m_attributesDirty && m_attributes)
        return m_attributes;
    const CharState& ch = state().ch;
    Attributes a;
    Font font;
    int fontIndex = ch.font < 0 ? m_defaultFont : ch.font;
    auto it = m_fonts.find(fontIndex);
    font.family = it != m_fonts.end() && !it->second.name.isEmpty() ? it->second.name : defaultFontFamily();
    font.pointSize = ch.halfPoints / 2.0;
    font.bold = ch.bold;
    font.italic = ch.italic;
    a.font = font;
    a.foreground = color(ch.foreground);
    a.background = color(ch.background);
    a.underline = ch.underline;
    // The colour of a line that is not drawn is left out, so that it cannot make two runs differ
    // that look the same.
    if (ch.underline != LineStyle::None)
        a.underlineColor = color(ch.underlineColor);
    a.strikethrough = ch.strike;
    if (ch.strike != LineStyle::None)
        a.strikethroughColor = color(ch.strikeColor);
    // An explicit width wins over \outl. The 3.0 of a plain outline is what \strokewidth60 gives,
    // as 60 / 20 = 3.
    if (ch.strokeWidth)
        a.strokeWidth = ch.strokeWidth;
    else if (ch.outline)
        a.strokeWidth = 3.0;
    a.strokeColor = color(ch.strokeColor);
    a.link = ch.link;
    m_attributesDirty = false;
    // Returning the same pointer for equal attributes lets later comparisons succeed without
    // looking at the members.
    if (m_attributes && *m_attributes == a)
        return m_attributes;
    // Documents switch between a few formats over and over: reuse them.
    for (const auto& recent : m_recentAttributes) {
        if (*recent == a) {
            m_attributes = recent;
            return m_attributes;
        }
    }
    m_attributes = std::make_shared<const Attributes>(std::move(a));
    // Keeps the last eight formats; the oldest goes first, however often it was reused.
    if (m_recentAttributes.size() >= 8)
        m_recentAttributes.erase(m_recentAttributes.begin());
    m_recentAttributes.push_back(m_attributes);
    return m_attributes;
}

// True when text goes to the document; field instructions collect theirs.
bool Reader::takesText()
{
    const GroupState& s = state();
    return s.dest == Dest::Text && !s.ch.hidden;
}

bool Reader::runsExhausted() const
{
    // Counts finished runs and those of the open paragraph together, since the latter still have
    // to move to the result.
    return qsizetype(m_out.runs().size() + m_paraRuns.size()) >= m_options.maxRuns;
}

// Records attributes for the next length units. put and putLatin1 append the same number of units
// to m_paraText right after.
void Reader::addRun(qsizetype length)
{
    if (runsExhausted()) {
        // Past the limit the new text joins the last run of the paragraph. If the paragraph has
        // none yet, it starts one with the attributes of the last finished run.
        if (!m_paraRuns.empty()) {
            m_paraRuns.back().first += length;
            return;
        }
        if (!m_out.runs().empty()) {
            m_paraRuns.emplace_back(length, m_out.runs().back().shared);
            return;
        }
    }
    AttributedString::SharedAttributes a = currentAttributes();
    if (!m_paraRuns.empty() && (m_paraRuns.back().second == a || *m_paraRuns.back().second == *a))
        m_paraRuns.back().first += length;
    else
        m_paraRuns.emplace_back(length, std::move(a));
}

// Common exit for decoded text: field instructions collect it, hidden text and the tables drop it,
// and the rest joins the open paragraph.
void Reader::put(QStringView text)
{
    if (text.isEmpty())
        return;
    if (state().dest == Dest::FieldInstruction) {
        if (m_fieldInstruction.size() < 65536)
            m_fieldInstruction += text;
        return;
    }
    if (!takesText())
        return;
    addRun(text.size());
    m_paraText += text;
}

void Reader::putLatin1(const std::string& bytes)
{
    const QLatin1String text(bytes.data(), qsizetype(bytes.size()));
    if (state().dest == Dest::FieldInstruction) {
        if (m_fieldInstruction.size() < 65536)
            m_fieldInstruction += text;
        return;
    }
    if (!takesText())
        return;
    addRun(text.size());
    m_paraText += text;
}

// Moves the open paragraph to the result with the paragraph style now in force. A \qc in the
// middle of a paragraph therefore centres all of it. The line feed is added first, so it belongs
// to the paragraph it ends.
void Reader::endParagraph(bool withLineFeed)
{
    if (withLineFeed)
        put(u'\n');
    const ParagraphStyle& para = state().para;
    qsizetype pos = 0;
    // Past the limit the style is not applied, so text that took over the attributes of the last
    // finished run still equals that run and merges into it.
    const bool stamp = !runsExhausted();
    for (auto& [length, attributes] : m_paraRuns) {
        if (stamp && attributes->paragraph != para) {
            // Runs sharing attributes share the stamped copy too.
            AttributedString::SharedAttributes stamped;
            for (const auto& recent : m_recentStamped) {
                if (recent.source == attributes && recent.stamped->paragraph == para) {
                    stamped = recent.stamped;
                    break;
                }
            }
            if (!stamped) {
                Attributes copy = *attributes;
                copy.paragraph = para;
                stamped = std::make_shared<const Attributes>(std::move(copy));
                // Keeps the last 16 copies, the oldest leaving first. A lost entry costs one more
                // copy and changes nothing in the result.
                if (m_recentStamped.size() >= 16)
                    m_recentStamped.erase(m_recentStamped.begin());
                m_recentStamped.push_back({attributes, stamped});
            }
            m_out.append(QStringView(m_paraText).mid(pos, length), stamped);
        } else {
            m_out.append(QStringView(m_paraText).mid(pos, length), attributes);
        }
        pos += length;
    }
    m_paraRuns.clear();
    m_paraText.truncate(0); // keeps its capacity
}

// The code page for the bytes of the name itself: \cpg first, then the charset, then the document.
int Reader::fontEntryCodePage()
{
    const int cp = m_fontEntryCodePage ? m_fontEntryCodePage : codePageForCharset(m_fontEntryCharset);
    return cp ? cp : m_docCodePage;
}

// Called at a semicolon, at the next \f and when a font table group closes. In {\f0 Helvetica;}
// the semicolon stores the entry and the brace finds nothing collected, so the test below keeps it
// from overwriting font 0 with an empty name.
void Reader::finishFontEntry()
{
    if (!m_fontName.empty() || !m_fontNameText.isEmpty() || m_fontEntryCharset >= 0 || m_fontEntryCodePage) {
        // Kept as 0 when the entry names no code page, so that currentCodePage uses the document's
        // at the time the text is read.
        const int cp = m_fontEntryCodePage ? m_fontEntryCodePage : codePageForCharset(m_fontEntryCharset);
        const QString name = (m_fontNameText + decode(m_fontName, fontEntryCodePage())).trimmed();
        // In a full table, a number that already exists can still be redefined.
        if (m_fonts.size() < kMaxTableEntries || m_fonts.count(m_fontEntryNumber))
            m_fonts[m_fontEntryNumber] = FontEntry{name, cp};
        m_attributesDirty = true;
    }
    m_fontName.clear();
    m_fontNameText.clear();
    m_fontEntryCharset = -1;
    m_fontEntryCodePage = 0;
}

// Stores one entry per semicolon, even an empty one, because \cf and the expanded table refer to
// entries by position.
void Reader::finishColorEntry()
{
    if (m_colors.size() < kMaxTableEntries) {
        if (m_colorSet)
            m_colors.push_back(Rgba{std::clamp(m_red, 0, 255) / 255.0, std::clamp(m_green, 0, 255) / 255.0,
                                    std::clamp(m_blue, 0, 255) / 255.0, 1.0});
        else
            m_colors.push_back(std::nullopt);
    }
    m_red = m_green = m_blue = 0;
    m_colorSet = false;
    m_attributesDirty = true;
}

// Like the plain table, each semicolon adds one entry, empty or not, so that the indexes of both
// tables match.
void Reader::finishExpandedColorEntry()
{
    m_expandedEntry.name = m_expandedName.trimmed();
    if (m_expanded.size() < kMaxTableEntries)
        m_expanded.push_back(std::move(m_expandedEntry));
    // The entry was moved from, so it gets fresh default values before the next one is collected.
    m_expandedEntry = ExpandedColor{};
    m_expandedName.clear();
    m_attributesDirty = true;
}

// Takes the link out of a complete field instruction. The reader has already undone the RTF
// escapes, so a switch written as \\l arrives here as \l. For HYPERLINK "page.htm" \l "top" the
// result is page.htm#top. Other kinds of field leave no link.
void Reader::finishFieldInstruction()
{
    // HYPERLINK "url" [switches]; HYPERLINK url
    const QString inst = m_fieldInstruction.trimmed();
    m_fieldInstruction.clear();
    if (!inst.startsWith(QLatin1String("HYPERLINK"), Qt::CaseInsensitive))
        return;
    QString rest = inst.mid(9).trimmed();
    QString url;
    QString anchor;
    // A quoted argument, with \" and \\ escapes; `rest` moves past it.
    auto quoted = [](QString& rest) {
        QString token;
        // Starts behind the opening quote. Without a closing quote the token runs to the end, and
        // rest becomes empty.
        qsizetype i = 1;
        for (; i < rest.size(); ++i) {
            const QChar c = rest.at(i);
            if (c == u'\\' && i + 1 < rest.size() && (rest.at(i + 1) == u'"' || rest.at(i + 1) == u'\\')) {
                token += rest.at(++i);
            } else if (c == u'"') {
                break;
            } else {
                token += c;
            }
        }
        rest = rest.mid(i + 1).trimmed();
        return token;
    };
    while (!rest.isEmpty()) {
        QString token;
        if (rest.startsWith(u'"')) {
            token = quoted(rest);
        } else {
            const qsizetype space = rest.indexOf(u' ');
            token = space < 0 ? rest : rest.left(space);
            rest = space < 0 ? QString() : rest.mid(space + 1).trimmed();
            if (token == QLatin1String("\\l")) {
                if (rest.startsWith(u'"'))
                    anchor = quoted(rest);
                continue;
            }
            if (token.startsWith(u'\\')) {
                // switches with an argument: \o "tip", \t "frame"
                if ((token == QLatin1String("\\o") || token == QLatin1String("\\t")) && rest.startsWith(u'"'))
                    quoted(rest);
                continue;
            }
        }
        // The first argument that is not a switch is the target; later ones are ignored.
        if (url.isEmpty())
            url = token;
    }
    // With an anchor alone the link is just "#" and the anchor.
    if (!anchor.isEmpty())
        url += u'#' + anchor;
    state().fieldLink = url.trimmed();
}

// Acts on one control word. The order of the tests matters: skipped groups first, then unknown
// starred destinations, then fallback text, then the tables, and last the words of the document
// body. The reference s stays valid because nothing here pushes or pops a group.
void Reader::controlWord(std::string_view word, bool hasParam, int param)
{
    const auto& table = keywords();
    auto it = table.find(word);
    const KwEntry entry = it == table.end() ? KwEntry{} : it->second;
    GroupState& s = state();

    // Skipped groups only need \bin: its bytes are not RTF.
    if (s.dest == Dest::Skip && entry.kw == Kw::Ud && s.uprDest && m_overflowDepth == 0) {
        s.dest = *s.uprDest;
        s.star = false;
        return;
    }
    if (s.dest == Dest::Skip || m_overflowDepth > 0) {
        // The bytes after \bin may contain braces and backslashes, so they are stepped over even
        // here; reading them as RTF would upset the group count.
        if (entry.kw == Kw::Bin && hasParam && param > 0)
            m_pos += std::min<size_t>(size_t(param), m_size - m_pos);
        return;
    }
    // The rule of \*: a reader that does not know the destination ignores its whole group. In
    // {\*\foo text} nothing reaches the document.
    if (s.star && !entry.destination) {
        flush();
        s.dest = Dest::Skip;
        return;
    }
    // A control word also counts as one fallback character. \bin is let through so that its raw
    // bytes are still stepped over.
    if (m_skipFallback > 0 && entry.kw != Kw::Bin) {
        --m_skipFallback;
        return;
    }
    s.star = false;

    // From here on the state may change, so text read under the old one goes out first.
    flush();
    // A toggle without a parameter switches on: \b and \b1 turn bold on, \b0 turns it off.
    auto on = [&] { return !hasParam || param != 0; };
    auto dirty = [&] { m_attributesDirty = true; };
    // Twips are twentieths of a point: \li720 gives 36 points.
    auto twips = [&] { return hasParam ? param / 20.0 : 0.0; };

    // Inside the tables only their own words count.
    if (s.dest == Dest::FontTable) {
        switch (entry.kw) {
        case Kw::F:
            finishFontEntry();
            m_fontEntryNumber = param;
            return;
        case Kw::FCharset:
            m_fontEntryCharset = param;
            return;
        case Kw::Cpg:
            m_fontEntryCodePage = param;
            return;
        case Kw::U:
            unicodeChar(param);
            return;
        default:
            // A destination inside an entry, such as \*\panose, gets skipped so that its content
            // does not mix with the font name.
            if (entry.destination) {
                s.dest = Dest::Skip;
            }
            return;
        }
    }
    if (s.dest == Dest::ColorTable) {
        switch (entry.kw) {
        case Kw::Red: m_red = param; m_colorSet = true; return;
        case Kw::Green: m_green = param; m_colorSet = true; return;
        case Kw::Blue: m_blue = param; m_colorSet = true; return;
        default:
            if (entry.destination)
                s.dest = Dest::Skip;
            return;
        }
    }
    if (s.dest == Dest::ExpandedColorTable) {
        switch (entry.kw) {
        case Kw::CsGray: m_expandedEntry.space = ExpandedColor::Space::Gray; return;
        case Kw::CsSrgb: m_expandedEntry.space = ExpandedColor::Space::Srgb; return;
        case Kw::CsGenericRgb: m_expandedEntry.space = ExpandedColor::Space::GenericRgb; return;
        case Kw::CsDisplayP3:
            // \csdisplayp3: the digit reads as the parameter.
            if (param == 3)
                m_expandedEntry.space = ExpandedColor::Space::DisplayP3;
            return;
        // Components are written in 100000ths: \c50000 gives 0.5. Their meaning follows from the
        // order they come in, and at most eight are kept.
        case Kw::CValue:
            if (m_expandedEntry.values.size() < 8)
                m_expandedEntry.values.push_back(param / 100000.0);
            return;
        case Kw::CName: m_expandedEntry.named = true; return;
        case Kw::U: unicodeChar(param); return;
        default:
            if (entry.destination)
                s.dest = Dest::Skip;
            return;
        }
    }

    switch (entry.kw) {
    case Kw::Unknown:
    case Kw::Rtf:
    case Kw::Red:
    case Kw::Green:
    case Kw::Blue:
    case Kw::CsGray:
    case Kw::CsSrgb:
    case Kw::CsGenericRgb:
    case Kw::CsDisplayP3:
    case Kw::CValue:
    case Kw::CName:
    case Kw::FCharset:
    case Kw::Cpg:
        return;
    case Kw::Ansi: m_docCodePage = 1252; return;
    case Kw::Mac: m_docCodePage = 10000; return;
    case Kw::Pc: m_docCodePage = 437; return;
    case Kw::Pca: m_docCodePage = 850; return;
    case Kw::AnsiCpg:
        if (hasParam && param > 0)
            m_docCodePage = param;
        return;
    case Kw::Deff:
        m_defaultFont = param;
        dirty();
        return;
    case Kw::Uc:
        s.uc = std::clamp(param, 0, 16);
        return;
    case Kw::U:
        unicodeChar(param);
        return;
    case Kw::Bin:
        if (hasParam && param > 0)
            m_pos += std::min<size_t>(size_t(param), m_size - m_pos);
        return;
    case Kw::FontTable:
        s.dest = Dest::FontTable;
        m_fontName.clear();
        m_fontNameText.clear();
        return;
    case Kw::ColorTable: s.dest = Dest::ColorTable; return;
    case Kw::ExpandedColorTable: s.dest = Dest::ExpandedColorTable; return;
    case Kw::SkipDestination: s.dest = Dest::Skip; return;
    case Kw::Upr:
        // {\upr{ANSI form}{\*\ud{Unicode form}}}: only the Unicode form is read.
        s.uprDest = s.dest;
        s.dest = Dest::Skip;
        return;
    case Kw::Ud:
        return;
    case Kw::Field: s.fieldLink.clear(); return;
    case Kw::FldInst:
        s.dest = Dest::FieldInstruction;
        m_fieldInstruction.clear();
        return;
    // When \fldinst closed, it left its link in the field group, which is one level below this
    // one. Putting the link into the character state hands it on to nested groups and drops it
    // when this group ends.
    case Kw::FldRslt: {
        // The link of the enclosing field group.
        const QString link = m_stack.size() >= 2 ? m_stack[m_stack.size() - 2].fieldLink : QString();
        if (!link.isEmpty()) {
            s.ch.link = link;
            dirty();
        }
        return;
    }
    // The link survives \plain because it comes from the field around the text and not from
    // character formatting.
    case Kw::Plain: {
        const QString link = s.ch.link;
        s.ch = CharState{};
        s.ch.link = link;
        dirty();
        return;
    }
    case Kw::F: s.ch.font = param; dirty(); return;
    case Kw::Fs:
        // The size is in half-points: \fs24 is 12 points, which is also used when the parameter is
        // missing or not positive.
        s.ch.halfPoints = hasParam && param > 0 ? std::min(param, 3276) : 24;
        dirty();
        return;
    case Kw::B: s.ch.bold = on(); dirty(); return;
    case Kw::I: s.ch.italic = on(); dirty(); return;
    case Kw::Ul: s.ch.underline = on() ? LineStyle::Single : LineStyle::None; dirty(); return;
    case Kw::UlNone: s.ch.underline = LineStyle::None; dirty(); return;
    case Kw::UlDb: s.ch.underline = on() ? LineStyle::Double : LineStyle::None; dirty(); return;
    case Kw::UlTh: s.ch.underline = on() ? LineStyle::Thick : LineStyle::None; dirty(); return;
    case Kw::UlD: s.ch.underline = on() ? LineStyle::Dotted : LineStyle::None; dirty(); return;
    case Kw::UlDash: s.ch.underline = on() ? LineStyle::Dashed : LineStyle::None; dirty(); return;
    case Kw::UlWave: s.ch.underline = on() ? LineStyle::Wave : LineStyle::None; dirty(); return;
    case Kw::Ulc: s.ch.underlineColor = param; dirty(); return;
    case Kw::Strike: s.ch.strike = on() ? LineStyle::Single : LineStyle::None; dirty(); return;
    case Kw::StrikeD: s.ch.strike = on() ? LineStyle::Double : LineStyle::None; dirty(); return;
    case Kw::StrikeC: s.ch.strikeColor = param; dirty(); return;
    case Kw::Cf: s.ch.foreground = param; dirty(); return;
    case Kw::Cb:
    case Kw::Highlight:
    case Kw::ChCbPat:
        s.ch.background = param;
        dirty();
        return;
    case Kw::Outl: s.ch.outline = on(); dirty(); return;
    case Kw::StrokeWidth:
        // Twentieths again: \strokewidth-60 gives -3. A zero or missing value clears the width, so
        // that \outl decides once more.
        if (hasParam && param != 0)
            s.ch.strokeWidth = param / 20.0;
        else
            s.ch.strokeWidth.reset();
        dirty();
        return;
    case Kw::StrokeC: s.ch.strokeColor = param; dirty(); return;
    // Needs no dirty(): hidden is no part of the attributes, and takesText asks for it directly.
    case Kw::V: s.ch.hidden = on(); return;
    // Paragraph words do not mark the attributes dirty either, since endParagraph reads the style
    // itself.
    case Kw::Pard: s.para = ParagraphStyle{}; return;
    case Kw::Ql: s.para.alignment = Alignment::Left; return;
    case Kw::Qr: s.para.alignment = Alignment::Right; return;
    case Kw::Qc: s.para.alignment = Alignment::Center; return;
    case Kw::Qj: s.para.alignment = Alignment::Justified; return;
    case Kw::Fi: s.para.firstLineIndent = twips(); return;
    case Kw::Li: s.para.leftIndent = twips(); return;
    case Kw::Ri: s.para.rightIndent = twips(); return;
    case Kw::Sb: s.para.spaceBefore = twips(); return;
    case Kw::Sa: s.para.spaceAfter = twips(); return;
    case Kw::Sl:
        // Only proportional spacing (\slN\slmult1, N in 240ths of a line) is kept.
        s.para.lineHeightMultiple = hasParam && param > 0 ? param / 240.0 : 0;
        return;
    // \slmult0 drops the factor that the \sl before it has set: \sl360 stored 360 / 240 = 1.5, and
    // it goes back to 0.
    case Kw::SlMult:
        if (!on())
            s.para.lineHeightMultiple = 0;
        return;
    case Kw::Par:
    case Kw::Page:
    case Kw::Sect:
    case Kw::Row:
        // A hidden paragraph mark joins its paragraph to the next one.
        if (takesText()) {
            // Each \cell has put a tab, so "a\cell b\cell\row" holds a tab too many at its end. It
            // is removed from the text and from the last run together, and a run that becomes
            // empty goes with it. The line then reads "a", tab, "b", line feed.
            if (entry.kw == Kw::Row && m_paraText.endsWith(u'\t')) {
                // The last cell of a row ends the line instead.
                m_paraText.chop(1);
                if (!m_paraRuns.empty() && --m_paraRuns.back().first == 0)
                    m_paraRuns.pop_back();
            }
            endParagraph(true);
        }
        return;
    // A nested row breaks the line but stays inside the outer paragraph, so its text gets the
    // style in force when that one ends.
    case Kw::NestRow:
        put(u'\n');
        return;
    // A line break within the paragraph: U+2028 separates lines without ending the paragraph.
    case Kw::Line: put(u'\u2028'); return;
    case Kw::Tab:
    case Kw::Cell:
    case Kw::NestCell:
        put(u'\t');
        return;
    case Kw::EmDash: put(u'\u2014'); return;
    case Kw::EnDash: put(u'\u2013'); return;
    case Kw::EmSpace: put(u'\u2003'); return;
    case Kw::EnSpace: put(u'\u2002'); return;
    case Kw::QmSpace: put(u'\u2005'); return;
    case Kw::Bullet: put(u'\u2022'); return;
    case Kw::LQuote: put(u'\u2018'); return;
    case Kw::RQuote: put(u'\u2019'); return;
    case Kw::LDblQuote: put(u'\u201c'); return;
    case Kw::RDblQuote: put(u'\u201d'); return;
    case Kw::Zwj: put(u'\u200d'); return;
    case Kw::Zwnj: put(u'\u200c'); return;
    case Kw::LtrMark: put(u'\u200e'); return;
    case Kw::RtlMark: put(u'\u200f'); return;
    }
}

} // namespace

bool looksLikeRtf(const QByteArray& data)
{
    qsizetype i = 0;
    // A UTF-8 byte-order mark and blanks may come first.
    if (data.startsWith("\xEF\xBB\xBF"))
        i = 3;
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    // mid returns fewer bytes when the data is too short, and the comparison then simply fails.
    return data.mid(i, 5) == "{\\rtf";
}

// Checks the signature before reading. Past this point damaged input is not reported: the reader
// returns what it could make out.
AttributedString readRtf(const QByteArray& data, const RtfReadOptions& options)
{
    if (!looksLikeRtf(data)) {
        throw Error(ErrorDomain::Cocoa, CocoaError::FileReadCorruptFile,
                    QStringLiteral("The data couldn't be read because it isn't in the correct format."));
    }
    Reader reader(data, options);
    return reader.read();
}

} // namespace platform::richtext

#pragma once

#include <QString>
#include <QVariant>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::richtext {

// Straight sRGB components, gamma encoded, nominally 0...1.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Rgba&) const = default;
};

// A colour attribute value. It tells apart four cases:
//  - absent (no colour; also what a value that is not a colour becomes),
//  - a dynamic system colour, known by its catalogue name ("labelColor", ...),
//    which adapts to the appearance by itself,
//  - an explicit sRGB colour,
//  - a colour in another colour space ("genericGray", "genericRGB",
//    "displayP3", or anything else such as a pattern), with its own
//    components and, where one is known, an sRGB equivalent.
class Color {
public:
    enum class Kind { Absent, System, SRGB, Other };

    Color() = default;
    static Color srgb(double red, double green, double blue, double alpha = 1.0);
    static Color srgb(const Rgba& rgba) { return srgb(rgba.red, rgba.green, rgba.blue, rgba.alpha); }
    // 8-bit channels, as colour tables hold them.
    static Color srgb8(int red, int green, int blue);
    // A catalogue colour of the system; `fallback` is its look in the light appearance when known.
    static Color system(const QString& name, std::optional<Rgba> fallback = std::nullopt);
    // A colour of another space; `asSrgb` is its sRGB equivalent when it can be converted.
    static Color other(const QString& space, std::vector<double> components, std::optional<Rgba> asSrgb);
    // Colour spaces this layer converts itself.
    static Color gray(double white, double alpha = 1.0);
    static Color genericRgb(double red, double green, double blue, double alpha = 1.0);
    // A variant holding a Color gives it; any other value counts as absent.
    static Color fromVariant(const QVariant& value);

    Kind kind() const { return m_kind; }
    bool isAbsent() const { return m_kind == Kind::Absent; }
    bool isPresent() const { return m_kind != Kind::Absent; }
    bool isDynamicSystemColor() const { return m_kind == Kind::System; }
    // Catalogue name of a system colour, colour-space name of another colour.
    const QString& name() const { return m_name; }
    // The components as given (sRGB: r, g, b, a; other spaces: their own, at most four).
    std::vector<double> components() const { return {m_components.begin(), m_components.begin() + m_count}; }

    // The colour in sRGB with each component clamped to 0...1; none when it
    // is absent or cannot be converted.
    std::optional<Rgba> srgbaComponents() const;

    bool operator==(const Color& other) const;
    bool operator!=(const Color& other) const { return !(*this == other); }

private:
    Kind m_kind = Kind::Absent;
    QString m_name;
    std::array<double, 4> m_components{};
    int m_count = 0;
    std::optional<Rgba> m_srgb;
};

struct Font {
    QString family;        // empty: the default family
    double pointSize = 12; // points
    bool bold = false;
    bool italic = false;
    bool operator==(const Font&) const = default;
};

enum class LineStyle { None, Single, Double, Thick, Dotted, Dashed, Wave };

enum class Alignment { Natural, Left, Right, Center, Justified };

// Paragraph layout, in points. The default value means "no paragraph style".
struct ParagraphStyle {
    Alignment alignment = Alignment::Natural;
    double firstLineIndent = 0; // relative to leftIndent
    double leftIndent = 0;
    double rightIndent = 0;
    double spaceBefore = 0;
    double spaceAfter = 0;
    double lineHeightMultiple = 0; // 0: single
    bool isDefault() const { return *this == ParagraphStyle{}; }
    bool operator==(const ParagraphStyle&) const = default;
};

struct Attributes {
    std::optional<Font> font;
    Color foreground;
    Color background;
    LineStyle underline = LineStyle::None;
    Color underlineColor;
    LineStyle strikethrough = LineStyle::None;
    Color strikethroughColor;
    std::optional<double> strokeWidth; // percent of the font size; negative: stroke and fill
    Color strokeColor;
    QString link;
    ParagraphStyle paragraph;

    bool isEmpty() const { return *this == Attributes{}; }
    bool operator==(const Attributes&) const = default;
};

struct Range {
    qsizetype location = 0;
    qsizetype length = 0;
    qsizetype end() const { return location + length; }
    bool operator==(const Range&) const = default;
};

// Text with attributes. Runs cover the text without gaps, in order; two
// neighbouring runs never have equal attributes, so two strings are equal
// exactly when their characters and their attributes at every position are.
class AttributedString {
public:
    // Runs share their attributes (copy on change), so that long texts with
    // many runs stay small and cheap to copy.
    using SharedAttributes = std::shared_ptr<const Attributes>;
    struct Run {
        Range range;
        SharedAttributes shared;
        const Attributes& attributes() const { return *shared; }
        bool operator==(const Run& other) const
        {
            return range == other.range && (shared == other.shared || *shared == *other.shared);
        }
    };

    AttributedString() = default;
    explicit AttributedString(const QString& text, const Attributes& attributes = {});

    const QString& string() const { return m_text; }
    qsizetype length() const { return m_text.size(); }
    bool isEmpty() const { return m_text.isEmpty(); }
    const std::vector<Run>& runs() const { return m_runs; }

    // Attributes of the character at `index` (0 <= index < length), and the
    // run that holds it.
    const Attributes& attributesAt(qsizetype index, Range* effectiveRange = nullptr) const;

    // Calls `visit` for every run inside `range` (clipped to it).
    void enumerateRuns(Range range, const std::function<void(Range, const Attributes&)>& visit) const;

    AttributedString substring(Range range) const;

    // Editing. Ranges are clipped to the text.
    void setAttributes(Range range, const Attributes& attributes);
    // Changes the attributes of every run inside `range`.
    void modifyAttributes(Range range, const std::function<void(Attributes&)>& change);
    void replaceCharacters(Range range, const AttributedString& replacement);
    // New characters take the attributes of the first replaced character, or
    // of the character before the range when nothing is replaced.
    void replaceCharacters(Range range, const QString& text);
    void insert(qsizetype location, const AttributedString& text) { replaceCharacters({location, 0}, text); }
    void append(const AttributedString& text) { replaceCharacters({length(), 0}, text); }
    void append(const QString& text, const Attributes& attributes);
    void append(QStringView text, const SharedAttributes& attributes);
    void deleteCharacters(Range range) { replaceCharacters(range, AttributedString()); }

    // The first `lineCount` lines (split at line feeds), with the line feeds
    // between them; the whole string when `lineCount` < 1 or not below the
    // number of lines.
    AttributedString limitedToLines(qsizetype lineCount) const;

    // Removes leading and trailing characters for which `isTrimmed` holds.
    void trim(const std::function<bool(QChar)>& isTrimmed);
    // Whitespace and newlines.
    void trimWhitespaceAndNewlines();

    bool operator==(const AttributedString& other) const = default;

private:
    void normalise();
    qsizetype runIndexAt(qsizetype index) const;
    void splitAt(qsizetype index);

    QString m_text;
    std::vector<Run> m_runs;
};

} // namespace platform::richtext

Q_DECLARE_METATYPE(platform::richtext::Color)

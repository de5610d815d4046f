/*
 * Builds and compares colour values, and keeps text together with attributes held as runs. A run
 * stores a range and a shared pointer to constant attributes, so a substring copies pointers, and
 * an edit swaps a pointer instead of changing attributes that another string may hold. Attribute
 * changes and replacements follow one order: clip the range, split the runs at both ends so that
 * whole runs can be handled, then normalise, which merges equal neighbours and recomputes
 * locations. Appending extends the last run or adds one. Lookups go through runIndexAt, which
 * relies on sorted runs without gaps.
 */
#include "Platform/RichText/AttributedString.h"

#include <algorithm>

namespace platform::richtext {

namespace {

double clamp01(double v)
{
    // Written as a negation because comparisons with NaN are false: a plain v < 0 would let NaN
    // through.
    if (!(v >= 0))
        return 0; // also NaN
    return v > 1 ? 1 : v;
}

Rgba clamped(const Rgba& c) { return {clamp01(c.red), clamp01(c.green), clamp01(c.blue), clamp01(c.alpha)}; }

} // namespace

// Keeps the components as given, even outside 0...1. Clamping waits until srgbaComponents, so
// components() and equality see the raw values.
Color Color::srgb(double red, double green, double blue, double alpha)
{
    Color c;
    c.m_kind = Kind::SRGB;
    c.m_components = {red, green, blue, alpha};
    c.m_count = 4;
    c.m_srgb = Rgba{red, green, blue, alpha};
    return c;
}

Color Color::srgb8(int red, int green, int blue)
{
    auto ch = [](int v) { return std::clamp(v, 0, 255) / 255.0; };
    return srgb(ch(red), ch(green), ch(blue), 1.0);
}

Color Color::system(const QString& name, std::optional<Rgba> fallback)
{
    Color c;
    c.m_kind = Kind::System;
    c.m_name = name;
    c.m_srgb = fallback;
    return c;
}

Color Color::other(const QString& space, std::vector<double> components, std::optional<Rgba> asSrgb)
{
    Color c;
    c.m_kind = Kind::Other;
    c.m_name = space;
    // Components past the fourth are dropped; m_count says how many array slots hold real values,
    // the others stay 0.
    c.m_count = int(std::min<size_t>(components.size(), c.m_components.size()));
    std::copy_n(components.begin(), c.m_count, c.m_components.begin());
    c.m_srgb = asSrgb;
    return c;
}

Color Color::gray(double white, double alpha)
{
    return other(QStringLiteral("genericGray"), {white, alpha}, Rgba{white, white, white, alpha});
}

Color Color::genericRgb(double red, double green, double blue, double alpha)
{
    return other(QStringLiteral("genericRGB"), {red, green, blue, alpha}, Rgba{red, green, blue, alpha});
}

// Tests the exact stored type, so a string that merely spells a colour is not converted.
Color Color::fromVariant(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<Color>())
        return value.value<Color>();
    return {};
}

std::optional<Rgba> Color::srgbaComponents() const
{
    if (!m_srgb)
        return std::nullopt;
    return clamped(*m_srgb);
}

bool Color::operator==(const Color& other) const
{
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::Absent:
        return true;
    // The fallback is left out: the same catalogue name means the same colour, whatever look was
    // recorded for it.
    case Kind::System:
        return m_name == other.m_name;
    case Kind::SRGB:
        return m_components == other.m_components;
    // The sRGB equivalent is not compared, only the space and its own components.
    case Kind::Other:
        return m_name == other.m_name && m_count == other.m_count
            && std::equal(m_components.begin(), m_components.begin() + m_count, other.m_components.begin());
    }
    return false;
}

// --- AttributedString ---

AttributedString::AttributedString(const QString& text, const Attributes& attributes)
    : m_text(text)
{
    // Empty text gets no run, which keeps zero-length runs out of m_runs; the attributes are then
    // dropped.
    if (!text.isEmpty())
        m_runs.push_back({{0, text.size()}, std::make_shared<const Attributes>(attributes)});
}

// Finds the first run that starts after index and steps back one. With runs starting at 0, 5 and
// 9, index 5 finds the third run and returns 1. Without runs the result is -1, so callers check
// the index against the text first.
qsizetype AttributedString::runIndexAt(qsizetype index) const
{
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), index,
                               [](qsizetype i, const Run& r) { return i < r.range.location; });
    return qsizetype(it - m_runs.begin()) - 1;
}

const Attributes& AttributedString::attributesAt(qsizetype index, Range* effectiveRange) const
{
    // Static, so that the returned reference outlives the call.
    static const Attributes none;
    if (index < 0 || index >= length()) {
        if (effectiveRange)
            *effectiveRange = {index, 0};
        return none;
    }
    const Run& run = m_runs[size_t(runIndexAt(index))];
    if (effectiveRange)
        *effectiveRange = run.range;
    return run.attributes();
}

void AttributedString::enumerateRuns(Range range, const std::function<void(Range, const Attributes&)>& visit) const
{
    const qsizetype start = std::clamp<qsizetype>(range.location, 0, length());
    // Clamping from start upwards turns a negative length into an empty range. In a text of 10,
    // {8, 5} becomes 8 to 10.
    const qsizetype end = std::clamp<qsizetype>(range.end(), start, length());
    if (start >= end)
        return;
    for (qsizetype i = runIndexAt(start); i < qsizetype(m_runs.size()); ++i) {
        const Run& run = m_runs[size_t(i)];
        if (run.range.location >= end)
            break;
        const qsizetype s = std::max(start, run.range.location);
        const qsizetype e = std::min(end, run.range.end());
        visit({s, e - s}, run.attributes());
    }
}

AttributedString AttributedString::substring(Range range) const
{
    AttributedString out;
    const qsizetype start = std::clamp<qsizetype>(range.location, 0, length());
    const qsizetype end = std::clamp<qsizetype>(range.end(), start, length());
    out.m_text = m_text.mid(start, end - start);
    if (start < end) {
        for (qsizetype i = runIndexAt(start); i < qsizetype(m_runs.size()); ++i) {
            const Run& run = m_runs[size_t(i)];
            if (run.range.location >= end)
                break;
            const qsizetype s = std::max(start, run.range.location);
            const qsizetype e = std::min(end, run.range.end());
            // Shares the attributes and rebases the location to the new text. A cut cannot make
            // unequal neighbours equal, so no normalise is needed.
            out.m_runs.push_back({{s - start, e - s}, run.shared});
        }
    }
    return out;
}

// Makes index a run boundary. The two halves have equal attributes, so the caller has to normalise
// afterwards.
void AttributedString::splitAt(qsizetype index)
{
    if (index <= 0 || index >= length())
        return;
    const qsizetype i = runIndexAt(index);
    Run& run = m_runs[size_t(i)];
    if (run.range.location == index)
        return;
    // The tail is built before the run shrinks, since it needs the old end: {0, 10} split at 4
    // gives {0, 4} and {4, 6}. The insert then invalidates the reference run.
    Run tail{{index, run.range.end() - index}, run.shared};
    run.range.length = index - run.range.location;
    m_runs.insert(m_runs.begin() + i + 1, std::move(tail));
}

void AttributedString::normalise()
{
    std::vector<Run> out;
    out.reserve(m_runs.size());
    for (auto& run : m_runs) {
        if (run.range.length <= 0)
            continue;
        // The cheap pointer comparison comes first; the attributes are compared in full when the
        // pointers differ.
        if (!out.empty() && (out.back().shared == run.shared || out.back().attributes() == run.attributes())) {
            out.back().range.length += run.range.length;
        } else {
            out.push_back(std::move(run));
        }
    }
    // Locations follow from the lengths alone, so replaceCharacters may hand over runs whose
    // locations are out of date.
    qsizetype pos = 0;
    for (auto& run : out) {
        run.range.location = pos;
        pos += run.range.length;
    }
    m_runs = std::move(out);
}

void AttributedString::modifyAttributes(Range range, const std::function<void(Attributes&)>& change)
{
    const qsizetype start = std::clamp<qsizetype>(range.location, 0, length());
    const qsizetype end = std::clamp<qsizetype>(range.end(), start, length());
    if (start >= end)
        return;
    splitAt(start);
    splitAt(end);
    for (qsizetype i = runIndexAt(start); i < qsizetype(m_runs.size()); ++i) {
        Run& run = m_runs[size_t(i)];
        if (run.range.location >= end)
            break;
        // The change works on a copy because the attributes are shared and constant. An unchanged
        // copy is thrown away and the sharing stays.
        Attributes changed = run.attributes();
        change(changed);
        if (!(changed == run.attributes()))
            run.shared = std::make_shared<const Attributes>(std::move(changed));
    }
    normalise();
}

void AttributedString::setAttributes(Range range, const Attributes& attributes)
{
    modifyAttributes(range, [&](Attributes& a) { a = attributes; });
}

void AttributedString::replaceCharacters(Range range, const AttributedString& replacement)
{
    const qsizetype start = std::clamp<qsizetype>(range.location, 0, length());
    const qsizetype end = std::clamp<qsizetype>(range.end(), start, length());
    // Both splits must come before m_text changes, since splitAt checks index against the current
    // length.
    splitAt(start);
    splitAt(end);
    std::vector<Run> runs;
    runs.reserve(m_runs.size() + replacement.m_runs.size());
    bool inserted = false;
    for (auto& run : m_runs) {
        // The first run at or after the end marks the insertion point. Locations here are still
        // those of the old text.
        if (run.range.location >= end && !inserted) {
            runs.insert(runs.end(), replacement.m_runs.begin(), replacement.m_runs.end());
            inserted = true;
        }
        if (run.range.location >= start && run.range.location < end)
            continue;
        runs.push_back(std::move(run));
    }
    // Nothing starts at or after the end: the range reaches the end of the text, or the text is
    // empty.
    if (!inserted)
        runs.insert(runs.end(), replacement.m_runs.begin(), replacement.m_runs.end());
    m_text.replace(start, end - start, replacement.m_text);
    m_runs = std::move(runs);
    normalise();
}

void AttributedString::replaceCharacters(Range range, const QString& text)
{
    const qsizetype start = std::clamp<qsizetype>(range.location, 0, length());
    const qsizetype end = std::clamp<qsizetype>(range.end(), start, length());
    Attributes attributes;
    // An insertion at 0 has no character before it and takes the attributes of the first one; an
    // empty text gives default attributes.
    if (end > start)
        attributes = attributesAt(start);
    else if (start > 0)
        attributes = attributesAt(start - 1);
    else if (length() > 0)
        attributes = attributesAt(0);
    replaceCharacters({start, end - start}, AttributedString(text, attributes));
}

void AttributedString::append(const QString& text, const Attributes& attributes)
{
    if (text.isEmpty())
        return;
    if (!m_runs.empty() && m_runs.back().attributes() == attributes) {
        m_text += text;
        m_runs.back().range.length += text.size();
        return;
    }
    append(text, std::make_shared<const Attributes>(attributes));
}

void AttributedString::append(QStringView text, const SharedAttributes& attributes)
{
    if (text.isEmpty() || !attributes)
        return;
    const qsizetype start = length();
    m_text += text;
    if (!m_runs.empty() && (m_runs.back().shared == attributes || m_runs.back().attributes() == *attributes))
        m_runs.back().range.length += text.size();
    else
        m_runs.push_back({{start, text.size()}, attributes});
}

AttributedString AttributedString::limitedToLines(qsizetype lineCount) const
{
    if (lineCount < 1)
        return *this;
    qsizetype found = 0;
    for (qsizetype i = 0; i < m_text.size(); ++i) {
        // The count rises at line feeds only. For "a\nb\nc" and 2 lines, the second line feed is
        // at 3, so {0, 3} gives "a\nb".
        if (m_text.at(i) == u'\n' && ++found == lineCount)
            return substring({0, i});
    }
    return *this; // fewer line feeds than lineCount: at most lineCount lines
}

void AttributedString::trim(const std::function<bool(QChar)>& isTrimmed)
{
    qsizetype start = 0;
    while (start < length() && isTrimmed(m_text.at(start)))
        ++start;
    qsizetype end = length();
    // Stopping at start keeps the range valid when each character is trimmed; the result is then
    // empty.
    while (end > start && isTrimmed(m_text.at(end - 1)))
        --end;
    if (start == 0 && end == length())
        return;
    *this = substring({start, end - start});
}

void AttributedString::trimWhitespaceAndNewlines()
{
    trim([](QChar c) { return c.isSpace(); });
}

} // namespace platform::richtext

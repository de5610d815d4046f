/*
 * Recolours a copy of rich text and may pick a colour for the container behind it, so the text
 * stays legible in light or dark appearance. adapt() strips paragraph styles if asked, gives
 * near-invisible text a new background, and only then summarises the result into runs. From the
 * runs, light mode looks for a dominant background, classic dark mainly chooses a container
 * colour, and adaptive dark rewrites the colours themselves. Edits go through rebuilt(), and
 * shares of the text are measured in non-whitespace length.
 */
#include "VelmoKit/Content/RichTextDisplayAdapter.h"

#include <QChar>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using platform::richtext::AttributedString;
using platform::richtext::Attributes;
using platform::richtext::Color;
using platform::richtext::Range;

namespace {

struct AttributeRun {
    Range range;
    const Attributes* attributes = nullptr;
    qsizetype nonWhitespaceLength = 0;
    bool hasAttributes() const { return !attributes->isEmpty(); }
};

struct BackgroundBucket {
    Color color;
    SRGBAColor srgba;
    qsizetype coveredLength = 0;
};

std::optional<SRGBAColor> components(const Color& color) { return ColorHelpers::srgbaComponents(color); }

Color srgbColor(const SRGBAColor& c) { return c.toRichTextColor(); }

bool isLight(const Color& color) { return ColorHelpers::isLight(color, 0.5); }

// Counts UTF-16 units, the unit in which ranges are measured. A character stored as a surrogate
// pair adds 2, so "a", a space and one emoji give 1 + 0 + 2 = 3. The range must lie inside the
// text.
qsizetype nonWhitespaceLength(const QString& text, Range range)
{
    qsizetype count = 0;
    const qsizetype end = range.end();
    for (qsizetype i = range.location; i < end;) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
            if (!QChar::isSpace(QChar::surrogateToUcs4(c, text.at(i + 1))))
                count += 2;
            i += 2;
            continue;
        }
        if (!QChar::isSpace(c.unicode()))
            count += 1;
        ++i;
    }
    return count;
}

// Keeps the address of each run's attributes instead of a copy, so the string must stay alive and
// unmodified while the runs are in use.
std::vector<AttributeRun> attributeRuns(const AttributedString& text)
{
    std::vector<AttributeRun> runs;
    runs.reserve(text.runs().size());
    for (const auto& run : text.runs())
        runs.push_back({run.range, &run.attributes(), nonWhitespaceLength(text.string(), run.range)});
    return runs;
}

qsizetype visibleLength(const std::vector<AttributeRun>& runs)
{
    qsizetype total = 0;
    for (const auto& run : runs)
        total += run.nonWhitespaceLength;
    return total;
}

// The background of a run when it has sRGB components with alpha >= 0.1.
std::optional<SRGBAColor> usableBackground(const AttributeRun& run)
{
    if (!run.attributes->background.isPresent())
        return std::nullopt;
    const auto c = components(run.attributes->background);
    if (!c || c->alpha < 0.1)
        return std::nullopt;
    return c;
}

// Tolerances let slight variations of one colour fall together. The relation is not transitive:
// with all else equal, reds of 0.50 and 0.52 match, as do 0.52 and 0.54, but 0.50 and 0.54 do not.
bool matches(const SRGBAColor& a, const SRGBAColor& b)
{
    return std::abs(a.red - b.red) <= 0.03 && std::abs(a.green - b.green) <= 0.03 && std::abs(a.blue - b.blue) <= 0.03
        && std::abs(a.alpha - b.alpha) <= 0.05;
}

// The comparison is with the bucket's first colour, so a bucket does not drift as members join.
// The first match takes the length, and no run is counted twice.
void addToBuckets(std::vector<BackgroundBucket>& buckets, const Color& color, const SRGBAColor& srgba, qsizetype length)
{
    for (auto& bucket : buckets) {
        if (matches(bucket.srgba, srgba)) {
            bucket.coveredLength += length;
            return;
        }
    }
    buckets.push_back({color, srgba, length});
}

// Null when there are no buckets. On a tie the bucket opened first wins. The pointer refers into
// the vector and must not outlive it.
const BackgroundBucket* largest(const std::vector<BackgroundBucket>& buckets)
{
    const BackgroundBucket* best = nullptr;
    for (const auto& bucket : buckets) {
        if (!best || bucket.coveredLength > best->coveredLength)
            best = &bucket;
    }
    return best;
}

// A copy of `text` whose runs are changed by `change`, which gets a run's
// attributes and answers whether it changed them. Runs with equal attributes
// are changed once and share the result (rich text repeats a few styles over
// many runs).
AttributedString rebuilt(const AttributedString& text, const std::function<bool(Attributes&)>& change)
{
    using Shared = AttributedString::SharedAttributes;
    struct Seen {
        Shared input;
        Shared result; // null: unchanged
    };
    // Bounds the linear search below. Once 32 distinct inputs are held, further ones are still
    // changed correctly, but worked out again at each appearance.
    constexpr size_t kSeenLimit = 32;
    std::vector<Seen> seen;
    const auto& runs = text.runs();
    std::vector<Shared> replacements(runs.size()); // null: unchanged
    bool changedAny = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Shared& input = runs[i].shared;
        const auto found = std::find_if(seen.begin(), seen.end(), [&](const Seen& e) {
            return e.input == input || *e.input == *input;
        });
        if (found != seen.end()) {
            // `change` is not called again for a known input, so its answer must depend on the
            // attributes alone, not on the run's position or on earlier calls.
            replacements[i] = found->result;
        } else {
            Attributes a = *input;
            if (change(a))
                replacements[i] = std::make_shared<const Attributes>(std::move(a));
            if (seen.size() < kSeenLimit)
                seen.push_back({input, replacements[i]});
        }
        changedAny = changedAny || replacements[i];
    }
    if (!changedAny)
        return text;
    AttributedString out;
    const QString& s = text.string();
    for (size_t i = 0; i < runs.size(); ++i) {
        const Range r = runs[i].range;
        out.append(QStringView(s).mid(r.location, r.length), replacements[i] ? replacements[i] : runs[i].shared);
    }
    return out;
}

// Step 4 of every mode: text whose colour almost equals its background gets
// the inverse of its colour as background.
void rescueInvisibleText(AttributedString& text)
{
    text = rebuilt(text, [](Attributes& a) {
        const Color& fg = a.foreground;
        const Color& bg = a.background;
        if (!fg.isPresent() || !bg.isPresent() || fg.isDynamicSystemColor() || bg.isDynamicSystemColor())
            return false;
        const auto f = components(fg);
        const auto b = components(bg);
        // A contrast ratio of 1 means equal luminance, so 1.15 catches only near-identical pairs.
        // White text on white keeps its colour and gets the background (0, 0, 0).
        if (!f || !b || b->alpha < 0.1 || f->contrastRatio(*b) >= 1.15)
            return false;
        a.background = Color::srgb(1 - f->red, 1 - f->green, 1 - f->blue, f->alpha);
        return true;
    });
}

// The background behind at least 80% of the visible text, if there is one. Runs without a
// background count towards the total: of 100 visible units, 85 on one yellow qualify and 75 do
// not. The winning bucket is represented by the first colour put in it.
std::optional<Color> dominantBackground(const std::vector<AttributeRun>& runs)
{
    const qsizetype total = visibleLength(runs);
    if (total == 0)
        return std::nullopt;
    std::vector<BackgroundBucket> buckets;
    for (const auto& run : runs) {
        if (run.nonWhitespaceLength <= 0 || !run.hasAttributes())
            continue;
        if (const auto bg = usableBackground(run))
            addToBuckets(buckets, run.attributes->background, *bg, run.nonWhitespaceLength);
    }
    const BackgroundBucket* top = largest(buckets);
    if (top && double(top->coveredLength) >= 0.8 * double(total))
        return top->color;
    return std::nullopt;
}

// Tries in turn a dominant background, which becomes the container colour, then dark text, which
// gets a white container, and otherwise the ordinary background. Existing foregrounds are kept in
// each case; only missing ones are filled in.
RichTextPresentation classicDark(const AttributedString& text, const std::vector<AttributeRun>& runs)
{
    if (const auto dominant = dominantBackground(runs)) {
        if (isLight(*dominant)) {
            return {rebuilt(text,
                            [](Attributes& a) {
                                if (a.foreground.isPresent())
                                    return false;
                                a.foreground = RichTextDisplayAdapter::blackColor();
                                return true;
                            }),
                    dominant};
        }
        return {text, dominant};
    }

    bool darkText = false;
    for (const auto& run : runs) {
        if (run.nonWhitespaceLength <= 0)
            continue;
        const Attributes& a = *run.attributes;
        // A stroke colour stands in where no foreground is set. One visible run in a dark fixed
        // colour is enough to choose the white container.
        const Color& textColor = a.foreground.isPresent() ? a.foreground : a.strokeColor;
        if (!textColor.isPresent() || textColor.isDynamicSystemColor())
            continue;
        if (!isLight(textColor)) {
            darkText = true;
            break;
        }
    }

    if (!darkText) {
        // Blank runs count here, unlike in the search above: a foreground, background or stroke
        // colour on a run of spaces is enough to leave the whole text as it is.
        for (const auto& run : runs) {
            const Attributes& a = *run.attributes;
            if (a.foreground.isPresent() || a.background.isPresent() || a.strokeColor.isPresent())
                return {text, std::nullopt};
        }
        return {rebuilt(text,
                        [](Attributes& a) {
                            a.foreground = RichTextDisplayAdapter::labelColor();
                            return true;
                        }),
                std::nullopt};
    }

    return {rebuilt(text,
                    [](Attributes& a) {
                        if (a.isEmpty() || a.foreground.isPresent() || !a.strokeColor.isPresent())
                            return false;
                        if (isLight(a.strokeColor))
                            return false;
                        a.foreground = a.strokeColor;
                        return true;
                    }),
            RichTextDisplayAdapter::whiteColor()};
}

// Text colour `t` brought to the minimum contrast against `background`;
// `t` itself when it already reaches it.
Color corrected(const Color& t, const SRGBAColor& tc, const SRGBAColor& background)
{
    constexpr double minimum = RichTextDisplayAdapter::minimumTextContrast;
    if (tc.contrastRatio(background) >= minimum)
        return t;
    const auto lch = tc.toOKLCH();
    // Clamped because pow() of a negative base with a fractional exponent is NaN, and a value over
    // 1 would push the target below 0.22.
    const double l = std::clamp(lch.lightness, 0.0, 1.0);
    // Roughly mirrors lightness: 0 becomes 0.93 and 1 becomes 0.22. For l = 0.5, 0.5^1.8 is about
    // 0.287, so the target is 0.22 + 0.71 * 0.713, about 0.73.
    const double target = 0.22 + (0.93 - 0.22) * (1 - std::pow(l, 1.8));
    const double chroma = 0.92 * lch.chroma;
    const SRGBAColor candidate = SRGBAColor::fromOKLCH(target, chroma, lch.hue, tc.alpha);
    if (candidate.contrastRatio(background) >= minimum)
        return srgbColor(candidate);
    SRGBAColor best = SRGBAColor::fromOKLCH(0.97, chroma, lch.hue, tc.alpha);
    double low = target, high = 0.97;
    // Bisection: a success lowers the upper end and a failure raises the lower end, so on a dark
    // background `best` closes in on the lowest lightness that passes. If no tried value passes,
    // the colour at 0.97 remains. After 14 halvings the interval is below 0.0001.
    for (int i = 0; i < 14; ++i) {
        const double mid = (low + high) / 2;
        const SRGBAColor tried = SRGBAColor::fromOKLCH(mid, chroma, lch.hue, tc.alpha);
        if (tried.contrastRatio(background) >= minimum) {
            best = tried;
            high = mid;
        } else {
            low = mid;
        }
    }
    return srgbColor(best);
}

// Rich text repeats a few colours over many runs: the corrections and
// darkened backgrounds of one call are worked out once per colour pair.
class ColorMemo {
public:
    // Only `t` and the background form the key, so `tc` must be the components of `t`. Once the
    // store is full, new pairs are computed on each call.
    Color corrected(const Color& t, const SRGBAColor& tc, const SRGBAColor& background)
    {
        for (const auto& e : m_corrections) {
            if (e.text == t && e.background == background)
                return e.result;
        }
        // The leading :: is needed: without it the name would resolve to this member, which would
        // call itself without end.
        Color result = ::corrected(t, tc, background);
        if (m_corrections.size() < kLimit)
            m_corrections.push_back({t, background, result});
        return result;
    }

    SRGBAColor::OKLCH oklch(const SRGBAColor& c)
    {
        for (const auto& e : m_oklch) {
            if (e.first == c)
                return e.second;
        }
        const auto value = c.toOKLCH();
        if (m_oklch.size() < kLimit)
            m_oklch.emplace_back(c, value);
        return value;
    }

private:
    static constexpr size_t kLimit = 64;
    struct Correction {
        Color text;
        SRGBAColor background;
        Color result;
    };
    std::vector<Correction> m_corrections;
    std::vector<std::pair<SRGBAColor, SRGBAColor::OKLCH>> m_oklch;
};

// Checks first whether the text can stay as it is: blank, coloured by the system only, already
// dark, or readable on the dark surface. Only otherwise are styles rewritten. A container colour
// comes only from the already dark case.
RichTextPresentation adaptiveDark(const AttributedString& text, const std::vector<AttributeRun>& runs)
{
    const qsizetype total = visibleLength(runs);
    if (total == 0)
        return {text, std::nullopt};

    // Text coloured only with system colours adapts by itself.
    {
        // Both flags are needed: text with no colours at all leaves allSystem true, yet must go on
        // to receive the label colour.
        bool allSystem = true;
        bool anySystem = false;
        for (const auto& run : runs) {
            if (run.nonWhitespaceLength <= 0)
                continue;
            const Attributes& a = *run.attributes;
            for (const Color* c : {&a.foreground, &a.background, &a.strokeColor}) {
                if (!c->isPresent())
                    continue;
                if (c->isDynamicSystemColor())
                    anySystem = true;
                else
                    allSystem = false;
            }
        }
        if (allSystem && anySystem)
            return {text, std::nullopt};
    }

    // Background census.
    qsizetype coveredLength = 0;
    double lightnessSum = 0;
    std::vector<BackgroundBucket> darkBuckets;
    for (const auto& run : runs) {
        if (run.nonWhitespaceLength <= 0 || run.attributes->background.isDynamicSystemColor())
            continue;
        const auto bg = usableBackground(run);
        if (!bg)
            continue;
        const double l = bg->toOKLCH().lightness;
        coveredLength += run.nonWhitespaceLength;
        lightnessSum += double(run.nonWhitespaceLength) * l;
        if (l <= 0.45)
            addToBuckets(darkBuckets, run.attributes->background, *bg, run.nonWhitespaceLength);
    }

    const SRGBAColor surface = RichTextDisplayAdapter::darkSurfaceReference;
    if (coveredLength > 0) {
        // Text already designed for dark is kept. If 70 of 100 visible units have a background of
        // lightness 0.2 and the rest none, coverage is 70 >= 60 and the mean 0.2 <= 0.45, so the
        // largest dark background fills the container.
        if (double(coveredLength) >= 0.6 * double(total) && lightnessSum / double(coveredLength) <= 0.45) {
            const BackgroundBucket* top = largest(darkBuckets);
            return {text, top ? std::optional<Color>(top->color) : std::nullopt};
        }
    } else {
        // Reached only when the census counted no background. One visible run without a
        // foreground, or with too little contrast against the surface, sends the whole text on to
        // rewriting.
        bool readable = true;
        for (const auto& run : runs) {
            if (run.nonWhitespaceLength <= 0)
                continue;
            const Color& fg = run.attributes->foreground;
            if (!run.hasAttributes() || !fg.isPresent()) {
                readable = false;
                break;
            }
            if (fg.isDynamicSystemColor())
                continue;
            const auto c = components(fg);
            if (!c || c->contrastRatio(surface) < RichTextDisplayAdapter::minimumTextContrast) {
                readable = false;
                break;
            }
        }
        if (readable)
            return {text, std::nullopt};
    }

    // Dominant light background.
    std::optional<SRGBAColor> dominantLight;
    {
        // A light background behind 80% or more of the visible text is treated as the page, not as
        // a highlight; if it is also pale and weakly coloured, the rewriting below removes it.
        std::vector<BackgroundBucket> buckets;
        for (const auto& run : runs) {
            if (run.nonWhitespaceLength <= 0 || run.attributes->background.isDynamicSystemColor())
                continue;
            const auto bg = usableBackground(run);
            if (!bg || bg->toOKLCH().lightness <= 0.48)
                continue;
            addToBuckets(buckets, run.attributes->background, *bg, run.nonWhitespaceLength);
        }
        const BackgroundBucket* top = largest(buckets);
        if (top && double(top->coveredLength) >= 0.8 * double(total))
            dominantLight = top->srgba;
    }

    ColorMemo memo;
    AttributedString out = rebuilt(text, [&](Attributes& a) {
        const Attributes before = a;
        // Background step.
        SRGBAColor effective = surface;
        // The background is settled before the text, since contrast is measured against
        // `effective`, the background left after rewriting. It stays the dark surface when the
        // background is missing, removed or a system colour.
        const auto bg = a.background.isPresent() && !a.background.isDynamicSystemColor()
            ? components(a.background)
            : std::nullopt;
        if (bg) {
            const auto lch = memo.oklch(*bg);
            const bool paperLike = (lch.chroma < 0.045 && lch.lightness > 0.88) || bg->alpha < 0.05;
            const bool likeDominant = dominantLight && lch.lightness > 0.75 && lch.chroma < 0.06
                && std::abs(bg->red - dominantLight->red) <= 0.03 && std::abs(bg->green - dominantLight->green) <= 0.03
                && std::abs(bg->blue - dominantLight->blue) <= 0.03 && std::abs(bg->alpha - dominantLight->alpha) <= 0.05;
            if (paperLike || likeDominant) {
                a.background = Color();
            } else if (lch.lightness > 0.48) {
                // Keeps the hue, caps the chroma and maps lightness into a narrow dark band where
                // lighter input ends darker: 0.9 becomes 0.1 * 0.2 + 0.25 = 0.27, and 0.5 becomes
                // 0.35.
                effective = SRGBAColor::fromOKLCH((1 - lch.lightness) * 0.2 + 0.25, std::min(lch.chroma, 0.09), lch.hue,
                                                  bg->alpha);
                a.background = srgbColor(effective);
            } else {
                effective = *bg;
            }
        }

        // Text step.
        if (a.foreground.isPresent()) {
            if (!a.foreground.isDynamicSystemColor()) {
                if (const auto fc = components(a.foreground)) {
                    a.foreground = memo.corrected(a.foreground, *fc, effective);
                    // The stroke follows the corrected foreground even if it had a different
                    // colour before.
                    if (a.strokeColor.isPresent())
                        a.strokeColor = a.foreground;
                }
            }
        } else if (a.strokeColor.isPresent()) {
            if (a.strokeColor.isDynamicSystemColor()) {
                a.foreground = a.strokeColor;
            } else if (const auto sc = components(a.strokeColor)) {
                const Color c = memo.corrected(a.strokeColor, *sc, effective);
                a.foreground = c;
                a.strokeColor = c;
            }
        } else {
            a.foreground = RichTextDisplayAdapter::labelColor();
        }
        // Lines are held to a looser limit than text: a ratio of 3.5 is left alone, while 2.0 is
        // corrected, and then towards the 4.5 used for text.
        for (Color* line : {&a.underlineColor, &a.strikethroughColor}) {
            if (!line->isPresent() || line->isDynamicSystemColor())
                continue;
            const auto lc = components(*line);
            if (lc && lc->contrastRatio(effective) < 3.0)
                *line = memo.corrected(*line, *lc, effective);
        }
        // A style that came out the same reports no change, so rebuilt() can keep its shared
        // attributes.
        return !(a == before);
    });
    return {std::move(out), std::nullopt};
}

} // namespace

Color RichTextDisplayAdapter::labelColor() { return ColorHelpers::adaptivePrimaryLabel(); }
Color RichTextDisplayAdapter::blackColor() { return Color::gray(0.0); }
Color RichTextDisplayAdapter::whiteColor() { return Color::gray(1.0); }

RichTextPresentation RichTextDisplayAdapter::adapt(const AttributedString& text, const RichTextDisplayOptions& options)
{
    if (text.isEmpty())
        return {text, std::nullopt};

    AttributedString copy = text;
    if (options.removeParagraphStyle) {
        copy = rebuilt(copy, [](Attributes& a) {
            if (a.paragraph.isDefault())
                return false;
            a.paragraph = {};
            return true;
        });
    }
    rescueInvisibleText(copy);
    // The summary comes after both edits, because each may replace the attributes the runs point
    // at. From here on `copy` must not be assigned again.
    const std::vector<AttributeRun> runs = attributeRuns(copy);

    if (!options.isDarkMode)
        return {copy, dominantBackground(runs)};
    if (!options.isAdaptiveDarkModeEnabled)
        return classicDark(copy, runs);
    return adaptiveDark(copy, runs);
}

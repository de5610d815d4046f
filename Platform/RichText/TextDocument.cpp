/*
 * Converts attributed strings to Qt text documents and back, and uses such a document as the
 * bridge to and from HTML. On the way out each run becomes a character format and each paragraph a
 * block; on the way back blocks and fragments are turned into attributes again. Values that Qt's
 * formats cannot hold are stored beside the visible ones in user properties. When reading, a
 * stored colour for text, background or underline, or a stored underline style, counts only while
 * it agrees with the visible format, so later edits to the document win.
 */
#include "Platform/RichText/TextDocument.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextList>

#include <cmath>

namespace platform::richtext {

namespace {

// User properties that carry what Qt's formats cannot express.
enum : int {
    ForegroundProperty = QTextFormat::UserProperty + 0x5201,
    BackgroundProperty,
    UnderlineColorProperty,
    StrikethroughColorProperty,
    StrokeColorProperty,
    UnderlineStyleProperty,
    StrikethroughStyleProperty,
    StrokeWidthProperty,
};

// Empty when the colour has no sRGB equivalent. Callers use that to tell colours Qt can show from
// those that live only in a user property.
std::optional<QColor> toQColor(const Color& color)
{
    const auto rgba = color.srgbaComponents();
    if (!rgba)
        return std::nullopt;
    return QColor::fromRgbF(float(rgba->red), float(rgba->green), float(rgba->blue), float(rgba->alpha));
}

Color fromQColor(const QColor& qc)
{
    if (!qc.isValid())
        return {};
    // 16-bit channels, so that 8-bit values come back exactly as n/255.
    const QRgba64 c = qc.toRgb().rgba64();
    // An 8-bit 51 widens to 51 * 257 = 13107, and 13107 / 65535 is 0.2, the same as 51 / 255.
    return Color::srgb(c.red() / 65535.0, c.green() / 65535.0, c.blue() / 65535.0, c.alpha() / 65535.0);
}

// A brush colour, preferring the stored colour while it still looks the same.
Color colorFrom(const QTextFormat& format, int brushProperty, int storedProperty)
{
    const Color stored = Color::fromVariant(format.property(storedProperty));
    // charFormat sets no brush for a colour that QColor cannot express, so only such a stored
    // colour survives a missing brush. For others, a missing brush means the colour was removed
    // from the document.
    if (!format.hasProperty(brushProperty))
        return stored.isPresent() && !toQColor(stored) ? stored : Color{};
    const QBrush brush = format.brushProperty(brushProperty);
    if (brush.style() != Qt::SolidPattern)
        return {}; // gradients, textures and patterns are no colour
    if (stored.isPresent()) {
        // Compares at 16 bits per channel, after the same conversion that charFormat used, so an
        // untouched colour gets its original kind and components back.
        const auto q = toQColor(stored);
        if (q && q->rgba64() == brush.color().rgba64())
            return stored;
    }
    return fromQColor(brush.color());
}

// Double and thick lines collapse into a single underline here; UnderlineStyleProperty keeps the
// difference.
QTextCharFormat::UnderlineStyle qtUnderline(LineStyle style)
{
    switch (style) {
    case LineStyle::None: return QTextCharFormat::NoUnderline;
    case LineStyle::Single:
    case LineStyle::Double:
    case LineStyle::Thick: return QTextCharFormat::SingleUnderline;
    case LineStyle::Dotted: return QTextCharFormat::DotLine;
    case LineStyle::Dashed: return QTextCharFormat::DashUnderline;
    case LineStyle::Wave: return QTextCharFormat::WaveUnderline;
    }
    // Reached for numbers outside the enumeration, which attributesFrom can produce by casting a
    // stored integer.
    return QTextCharFormat::NoUnderline;
}

LineStyle fromQtUnderline(QTextCharFormat::UnderlineStyle style)
{
    switch (style) {
    case QTextCharFormat::NoUnderline: return LineStyle::None;
    case QTextCharFormat::DotLine: return LineStyle::Dotted;
    case QTextCharFormat::DashUnderline:
    case QTextCharFormat::DashDotLine:
    case QTextCharFormat::DashDotDotLine: return LineStyle::Dashed;
    case QTextCharFormat::WaveUnderline:
    case QTextCharFormat::SpellCheckUnderline: return LineStyle::Wave;
    default: return LineStyle::Single;
    }
}

// Sets only properties the attributes really have, because attributesFrom uses hasProperty to tell
// an unset value from one that equals Qt's default.
QTextCharFormat charFormat(const Attributes& a)
{
    QTextCharFormat f;
    if (a.font) {
        if (!a.font->family.isEmpty())
            f.setFontFamilies(QStringList{a.font->family});
        if (a.font->pointSize > 0)
            f.setFontPointSize(a.font->pointSize);
        // Weight and italic are set even when false, so a font with neither family nor size is
        // still recognised as a font when read back.
        f.setFontWeight(a.font->bold ? QFont::Bold : QFont::Normal);
        f.setFontItalic(a.font->italic);
    }
    auto setColor = [&](const Color& c, int brushProperty, int storedProperty) {
        if (c.isAbsent())
            return;
        // The exact colour is stored even if no brush can be made from it.
        f.setProperty(storedProperty, QVariant::fromValue(c));
        if (auto q = toQColor(c))
            f.setProperty(brushProperty, QBrush(*q));
    };
    setColor(a.foreground, QTextFormat::ForegroundBrush, ForegroundProperty);
    setColor(a.background, QTextFormat::BackgroundBrush, BackgroundProperty);
    if (a.underline != LineStyle::None) {
        f.setUnderlineStyle(qtUnderline(a.underline));
        f.setProperty(UnderlineStyleProperty, int(a.underline));
        if (a.underlineColor.isPresent()) {
            f.setProperty(UnderlineColorProperty, QVariant::fromValue(a.underlineColor));
            if (auto q = toQColor(a.underlineColor))
                f.setUnderlineColor(*q);
        }
    }
    if (a.strikethrough != LineStyle::None) {
        f.setFontStrikeOut(true);
        f.setProperty(StrikethroughStyleProperty, int(a.strikethrough));
        if (a.strikethroughColor.isPresent())
            f.setProperty(StrikethroughColorProperty, QVariant::fromValue(a.strikethroughColor));
    }
    if (a.strokeColor.isPresent())
        f.setProperty(StrokeColorProperty, QVariant::fromValue(a.strokeColor));
    if (a.strokeWidth) {
        f.setProperty(StrokeWidthProperty, *a.strokeWidth);
        if (*a.strokeWidth != 0) {
            // Stroke width is a percentage of the font size, taken as 12 if there is none: -3 at
            // 24 pt gives a pen of 3 / 100 * 24 = 0.72. The sign survives only in
            // StrokeWidthProperty.
            const double size = a.font && a.font->pointSize > 0 ? a.font->pointSize : 12.0;
            QPen pen(toQColor(a.strokeColor).value_or(QColor(Qt::black)));
            pen.setWidthF(std::abs(*a.strokeWidth) / 100.0 * size);
            f.setTextOutline(pen);
        }
    }
    if (!a.link.isEmpty()) {
        f.setAnchor(true);
        f.setAnchorHref(a.link);
    }
    return f;
}

QTextBlockFormat blockFormat(const ParagraphStyle& p)
{
    QTextBlockFormat f;
    switch (p.alignment) {
    case Alignment::Natural: break;
    // Without AlignAbsolute, Qt would mirror left and right in right-to-left paragraphs.
    case Alignment::Left: f.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute); break;
    case Alignment::Right: f.setAlignment(Qt::AlignRight | Qt::AlignAbsolute); break;
    case Alignment::Center: f.setAlignment(Qt::AlignHCenter); break;
    case Alignment::Justified: f.setAlignment(Qt::AlignJustify); break;
    }
    if (p.leftIndent != 0)
        f.setLeftMargin(p.leftIndent);
    if (p.rightIndent != 0)
        f.setRightMargin(p.rightIndent);
    if (p.firstLineIndent != 0)
        f.setTextIndent(p.firstLineIndent);
    if (p.spaceBefore != 0)
        f.setTopMargin(p.spaceBefore);
    if (p.spaceAfter != 0)
        f.setBottomMargin(p.spaceAfter);
    if (p.lineHeightMultiple > 0)
        f.setLineHeight(p.lineHeightMultiple * 100, QTextBlockFormat::ProportionalHeight);
    return f;
}

ParagraphStyle paragraphFrom(const QTextBlockFormat& f)
{
    ParagraphStyle p;
    // An unset alignment reads as left in Qt, so the property check is what keeps Natural apart
    // from Left.
    if (f.hasProperty(QTextFormat::BlockAlignment)) {
        const Qt::Alignment a = f.alignment();
        if (a & Qt::AlignJustify)
            p.alignment = Alignment::Justified;
        else if (a & Qt::AlignHCenter)
            p.alignment = Alignment::Center;
        else if (a & Qt::AlignRight)
            p.alignment = Alignment::Right;
        else if (a & Qt::AlignLeft)
            p.alignment = Alignment::Left;
    }
    p.leftIndent = f.leftMargin();
    p.rightIndent = f.rightMargin();
    p.firstLineIndent = f.textIndent();
    p.spaceBefore = f.topMargin();
    p.spaceAfter = f.bottomMargin();
    // Qt's proportional height is in percent: 150 becomes 1.5. 100 is ordinary spacing and leaves
    // the multiple unset, as do fixed and minimum heights.
    if (f.lineHeightType() == QTextBlockFormat::ProportionalHeight && f.lineHeight() != 100)
        p.lineHeightMultiple = f.lineHeight() / 100.0;
    return p;
}

Attributes attributesFrom(const QTextCharFormat& f, const ParagraphStyle& paragraph)
{
    Attributes a;
    const bool hasFont = f.hasProperty(QTextFormat::FontFamilies) || f.hasProperty(QTextFormat::FontFamily)
        || f.hasProperty(QTextFormat::FontPointSize) || f.hasProperty(QTextFormat::FontPixelSize)
        || f.hasProperty(QTextFormat::FontWeight) || f.hasProperty(QTextFormat::FontItalic);
    if (hasFont) {
        Font font;
        const QStringList families = f.fontFamilies().toStringList();
        font.family = !families.isEmpty() ? families.first() : f.stringProperty(QTextFormat::FontFamily);
        // Pixel sizes are converted at 96 pixels and 72 points to the inch, so 16 px gives 12 pt.
        if (f.hasProperty(QTextFormat::FontPointSize))
            font.pointSize = f.fontPointSize();
        else if (f.hasProperty(QTextFormat::FontPixelSize))
            font.pointSize = f.intProperty(QTextFormat::FontPixelSize) * 0.75;
        font.bold = f.hasProperty(QTextFormat::FontWeight) && f.fontWeight() >= QFont::DemiBold;
        font.italic = f.fontItalic();
        a.font = font;
    }
    a.foreground = colorFrom(f, QTextFormat::ForegroundBrush, ForegroundProperty);
    a.background = colorFrom(f, QTextFormat::BackgroundBrush, BackgroundProperty);

    const QTextCharFormat::UnderlineStyle ul = f.underlineStyle();
    if (ul != QTextCharFormat::NoUnderline) {
        // The stored style is kept only if it would still be drawn as the current underline. A
        // stored Double matches a single underline and stays; if the underline was changed to
        // dots, the result is Dotted.
        const auto stored = LineStyle(f.intProperty(UnderlineStyleProperty));
        a.underline = f.hasProperty(UnderlineStyleProperty) && qtUnderline(stored) == ul ? stored
                                                                                         : fromQtUnderline(ul);
        const Color storedColor = Color::fromVariant(f.property(UnderlineColorProperty));
        // Same rule as for brushes: a stored colour must match the visible one, or be one that
        // QColor cannot express.
        if (f.hasProperty(QTextFormat::TextUnderlineColor)) {
            const QColor qc = f.underlineColor();
            const auto q = toQColor(storedColor);
            a.underlineColor = q && q->rgba64() == qc.rgba64() ? storedColor : fromQColor(qc);
        } else if (storedColor.isPresent() && !toQColor(storedColor)) {
            a.underlineColor = storedColor;
        }
    }
    if (f.fontStrikeOut()) {
        const auto stored = LineStyle(f.intProperty(StrikethroughStyleProperty));
        a.strikethrough = f.hasProperty(StrikethroughStyleProperty) && stored != LineStyle::None ? stored
                                                                                                 : LineStyle::Single;
        // Qt has no strikethrough colour of its own to compare with, so the stored one is taken as
        // it is.
        a.strikethroughColor = Color::fromVariant(f.property(StrikethroughColorProperty));
    }
    // The stored width comes first because it keeps the sign and an explicit zero. Otherwise the
    // pen width is turned back into a percentage: 0.72 at 24 pt gives 3.
    if (f.hasProperty(StrokeWidthProperty)) {
        a.strokeWidth = f.doubleProperty(StrokeWidthProperty);
    } else if (f.hasProperty(QTextFormat::TextOutline) && f.textOutline().style() != Qt::NoPen) {
        const double size = a.font ? a.font->pointSize : 12.0;
        a.strokeWidth = size > 0 ? f.textOutline().widthF() / size * 100.0 : 3.0;
    }
    a.strokeColor = Color::fromVariant(f.property(StrokeColorProperty));
    if (a.strokeColor.isAbsent() && f.hasProperty(QTextFormat::TextOutline)
        && f.textOutline().style() != Qt::NoPen)
        a.strokeColor = fromQColor(f.textOutline().color());
    // An anchor without an address is a jump target, not a link.
    if (f.isAnchor() && !f.anchorHref().isEmpty())
        a.link = f.anchorHref();
    a.paragraph = paragraph;
    return a;
}

// The marker of a list item as text ("• ", "3. "), indented by its level:
// the string has no lists, so the item keeps its marker when pasted.
QString listMarker(const QTextBlock& block)
{
    const QTextList* list = block.textList();
    if (!list)
        return {};
    const QTextListFormat format = list->format();
    QString marker;
    switch (format.style()) {
    case QTextListFormat::ListDisc: marker = QStringLiteral("•"); break;
    case QTextListFormat::ListCircle: marker = QStringLiteral("◦"); break;
    case QTextListFormat::ListSquare: marker = QStringLiteral("▪"); break;
    default: marker = list->itemText(block); break;
    }
    if (marker.isEmpty())
        return {};
    // Level 1 gets no tab and level 3 gets two; max covers an indent of 0.
    return QString(std::max(0, format.indent() - 1), u'\t') + marker + u' ';
}

} // namespace

// The base class is not called, since it can read local files itself.
QVariant ResourceFreeTextDocument::loadResource(int, const QUrl&)
{
    return {};
}

void toTextDocument(const AttributedString& text, QTextDocument* document)
{
    document->clear();
    QTextCursor cursor(document);
    // Groups the insertions into one edit, so each return path below has to close it with
    // endEditBlock.
    cursor.beginEditBlock();
    const QString& s = text.string();
    bool first = true;
    qsizetype paraStart = 0;
    if (text.isEmpty()) {
        cursor.endEditBlock();
        return;
    }
    for (const auto& run : text.runs()) {
        qsizetype pos = run.range.location;
        const QTextCharFormat format = charFormat(run.attributes());
        while (pos < run.range.end()) {
            // A cleared document already holds one empty block. The first paragraph formats that
            // block; later ones arrive through insertBlock.
            if (pos == paraStart && first) {
                cursor.setBlockFormat(blockFormat(run.attributes().paragraph));
                cursor.setBlockCharFormat(format);
                first = false;
            }
            const qsizetype lf = s.indexOf(u'\n', pos);
            // The piece stops before the line feed, which becomes a block boundary instead of
            // text.
            const qsizetype pieceEnd = lf < 0 || lf >= run.range.end() ? run.range.end() : lf;
            if (pieceEnd > pos)
                cursor.insertText(s.mid(pos, pieceEnd - pos), format);
            pos = pieceEnd;
            if (pos < run.range.end() && s.at(pos) == u'\n') {
                ++pos;
                paraStart = pos;
                // The new block belongs to the paragraph after the line feed, whose style may come
                // from a later run. If the string ends with the line feed, the empty last block
                // repeats the current style.
                const ParagraphStyle next = pos < text.length() ? text.attributesAt(pos).paragraph
                                                                : run.attributes().paragraph;
                // The line feed's own character format becomes the new block's, which is where
                // fromTextDocument looks for it.
                cursor.insertBlock(blockFormat(next), format);
            }
        }
    }
    cursor.endEditBlock();
}

std::unique_ptr<QTextDocument> makeTextDocument(const AttributedString& text)
{
    auto document = std::make_unique<ResourceFreeTextDocument>();
    toTextDocument(text, document.get());
    return document;
}

AttributedString fromTextDocument(const QTextDocument& document)
{
    AttributedString out;
    // Empty only before the first block, so a document of three blocks yields two line feeds and
    // none at the end.
    std::optional<ParagraphStyle> previous;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const ParagraphStyle paragraph = paragraphFrom(block.blockFormat());
        if (previous) {
            // The separator before a block carries that block's character
            // format and ends the previous paragraph.
            out.append(QStringLiteral("\n"), attributesFrom(block.charFormat(), *previous));
        }
        previous = paragraph;
        if (const QString marker = listMarker(block); !marker.isEmpty())
            out.append(marker, attributesFrom(block.charFormat(), paragraph));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            QString piece = fragment.text();
            // This character marks the place of an embedded object, which the string cannot hold.
            piece.remove(QChar::ObjectReplacementCharacter);
            // U+2028, a line break within a block, is left in place; the RTF writer turns it into
            // \line.
            piece.replace(QChar::ParagraphSeparator, u'\n');
            out.append(piece, attributesFrom(fragment.charFormat(), paragraph));
        }
    }
    return out;
}

AttributedString readHtml(const QByteArray& html)
{
    QByteArray bytes = html;
    // The UTF-8 byte order mark is not part of the markup, so it is dropped before parsing.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    ResourceFreeTextDocument document;
    document.setHtml(QString::fromUtf8(bytes));
    return fromTextDocument(document);
}

QString writeHtml(const AttributedString& text)
{
    ResourceFreeTextDocument document;
    toTextDocument(text, &document);
    // toHtml writes Qt's own properties only, so values held solely in the user properties do not
    // reach the HTML.
    return document.toHtml();
}

} // namespace platform::richtext

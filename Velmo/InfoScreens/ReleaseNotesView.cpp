/*
 * Builds the what's-new page of one release: a scrolling column with header, highlights and a link
 * to the details, above a fixed footer with the Continue button. The constructor does all the work
 * and keeps no copy of the note, so other content needs a new view. The layout style picks one set
 * of metrics and the fonts, and the rows and sections receive the same style so that they match.
 * Symbols go through the releasenotes helpers, which resolve a name to an SVG resource, draw it at
 * the screen's pixel ratio and recolour it. Clicks leave through the two callbacks given at
 * construction.
 */
#include "Velmo/InfoScreens/ReleaseNotesView.h"

#include "Platform/Core/Localization.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

using platform::localized;

namespace {

// The name goes into the path as it is, so it should have passed symbolName() first.
QString symbolPath(const QString& name)
{
    return QStringLiteral(":/release-notes-symbols/%1.svg").arg(name);
}

// Sizes are relative to the widget's own font and so follow the user's setting. The floor of 6
// keeps small fonts legible: 9 points with a delta of -1.5 gives 7.5, while 7 with -2 gives 6
// instead of 5.
QFont fontFrom(const QWidget* widget, qreal delta, QFont::Weight weight = QFont::Normal)
{
    QFont f = widget->font();
    f.setPointSizeF(std::max<qreal>(6, f.pointSizeF() + delta));
    f.setWeight(weight);
    return f;
}

// Derived from the palette's text colour by opacity, so it suits light and dark themes alike.
QColor secondary(const QPalette& palette)
{
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.65);
    return c;
}

// One step fainter than secondary(), for bullets and the version line.
QColor tertiary(const QPalette& palette)
{
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.45);
    return c;
}

void setTextColor(QLabel* label, const QColor& color)
{
    // QLabel draws its text with the WindowText role. Changing a copy of the palette leaves the
    // other roles as they were.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

QLabel* wrappingLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Without this QLabel guesses the format, and note text that looks like markup would be
    // rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setContentsMargins(0, 0, 0, 0);
    return label;
}

// The window style's highlight symbol: white on a rounded square filled with
// a gradient of the tint.
QPixmap tintedTile(const QString& symbol, const QColor& tint, qreal dpr)
{
    // The pixmap is sized in device pixels, 72 x 72 at a ratio of 2, while the painter goes on
    // working in 36 x 36 logical units once the ratio is set.
    QPixmap tile(QSize(36, 36) * dpr);
    tile.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents, and the corners outside the rounded square must stay
    // clear.
    tile.fill(Qt::transparent);
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, 36);
    gradient.setColorAt(0, tint.lighter(125));
    gradient.setColorAt(1, tint);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 36, 36), 10, 10);
    p.fillPath(path, gradient);
    const QPixmap glyph = releasenotes::symbolPixmap(symbol, 17, Qt::white, dpr);
    // Centres the 17 unit glyph in the 36 unit tile, with 9.5 units free on each side.
    p.drawPixmap(QPointF((36 - 17) / 2.0, (36 - 17) / 2.0), glyph);
    return tile;
}

// One highlight: the symbol on the left, the title above the detail on the right. The symbol is
// aligned to the top, so it stays beside the title however many lines the detail wraps to.
class HighlightRow : public QWidget {
public:
    HighlightRow(const ReleaseNoteContent::Highlight& highlight, ReleaseNotesLayoutStyle style, QWidget* parent)
        : QWidget(parent)
    {
        const auto metrics = ReleaseNotesMetrics::of(style);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(metrics.symbolToText);
        auto* symbol = new QLabel(this);
        symbol->setObjectName(QStringLiteral("HighlightSymbol"));
        // Records the name after the fallback, so it tells which symbol is really drawn.
        symbol->setProperty("symbolName", releasenotes::symbolName(highlight.symbol));
        const QColor tint = releasenotes::tintColor(highlight.tint);
        const qreal dpr = devicePixelRatioF();
        // The window style draws a filled 36 unit tile. The other style puts a bare 28 unit glyph
        // in the tint into a 44 unit frame, which leaves 8 units around it.
        if (style == ReleaseNotesLayoutStyle::window) {
            symbol->setFixedSize(36, 36);
            symbol->setPixmap(tintedTile(highlight.symbol, tint, dpr));
        } else {
            symbol->setFixedSize(44, 44);
            symbol->setAlignment(Qt::AlignCenter);
            symbol->setPixmap(releasenotes::symbolPixmap(highlight.symbol, 28, tint, dpr));
        }
        row->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = wrappingLabel(highlight.title, this);
        title->setFont(style == ReleaseNotesLayoutStyle::window ? fontFrom(this, 0, QFont::DemiBold)
                                                                : fontFrom(this, 0, QFont::Bold));
        auto* detail = wrappingLabel(highlight.detail, this);
        detail->setFont(style == ReleaseNotesLayoutStyle::window ? fontFrom(this, -1) : fontFrom(this, -1.5));
        setTextColor(detail, secondary(palette()));
        texts->addWidget(title);
        texts->addWidget(detail);
        row->addLayout(texts, 1);
        // Gives assistive tools the row as one phrase: the title "Faster" and the detail "Opens at
        // once" read as "Faster. Opens at once".
        setAccessibleName(highlight.title + QStringLiteral(". ") + highlight.detail);
    }
};

} // namespace

ReleaseNotesMetrics ReleaseNotesMetrics::of(ReleaseNotesLayoutStyle style)
{
    // The values are matched to the members by position, so both rows must change together when a
    // member is added or moved.
    if (style == ReleaseNotesLayoutStyle::window)
        return {40, 36, 24, 72, 26, 12, 24, 18, 50, 24, 14};
    return {30, 40, 24, 64, 30, 14, 28, 22, 60, 28, 16};
}

namespace releasenotes {

QString symbolName(const QString& requested)
{
    // An empty name, a name without a resource or one with a slash falls back to the default
    // symbol. Refusing the slash keeps the path inside the symbols folder.
    if (!requested.isEmpty() && !requested.contains(u'/') && QFile::exists(symbolPath(requested)))
        return requested;
    return QStringLiteral("sparkles");
}

QPixmap symbolPixmap(const QString& requested, int size, const QColor& color, qreal devicePixelRatio)
{
    // Device pixels again: size 28 at a ratio of 1.5 makes a 42 x 42 pixmap that still measures 28
    // in layouts.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(symbolPath(symbolName(requested)));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The drawing is fitted to the whole square, so a symbol that is not square would be
    // stretched.
    renderer.render(&p, QRectF(0, 0, size, size));
    // The symbols are drawn black; take their shape in the colour asked for.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps the alpha already drawn and replaces the colour. A half covered edge pixel
    // becomes the new colour at half opacity, which preserves the smooth edges, and empty pixels
    // stay empty.
    p.fillRect(QRectF(0, 0, size, size), color);
    return pixmap;
}

QColor tintColor(ReleaseNoteTint tint)
{
    switch (tint) {
    case ReleaseNoteTint::blue: return QColor(0x0a, 0x84, 0xff);
    case ReleaseNoteTint::green: return QColor(0x30, 0xb0, 0x50);
    case ReleaseNoteTint::indigo: return QColor(0x5e, 0x5c, 0xe6);
    case ReleaseNoteTint::orange: return QColor(0xff, 0x95, 0x00);
    case ReleaseNoteTint::pink: return QColor(0xff, 0x2d, 0x55);
    case ReleaseNoteTint::purple: return QColor(0xaf, 0x52, 0xde);
    case ReleaseNoteTint::red: return QColor(0xff, 0x3b, 0x30);
    case ReleaseNoteTint::teal: return QColor(0x30, 0xb0, 0xc7);
    case ReleaseNoteTint::yellow: return QColor(0xe6, 0xb4, 0x00);
    case ReleaseNoteTint::gray: return QColor(0x8e, 0x8e, 0x93);
    }
    // Reached only by a value outside the enumerators, which gets the same colour as blue. The
    // switch has no default, so compilers can warn when a new tint is not handled.
    return QColor(0x0a, 0x84, 0xff);
}

QString sectionTitle(ReleaseNoteSectionKind kind)
{
    switch (kind) {
    case ReleaseNoteSectionKind::new_: return localized(QStringLiteral("release-notes.section.new"), QStringLiteral("New"));
    case ReleaseNoteSectionKind::improved:
        return localized(QStringLiteral("release-notes.section.improved"), QStringLiteral("Improved"));
    case ReleaseNoteSectionKind::fixed:
        return localized(QStringLiteral("release-notes.section.fixed"), QStringLiteral("Fixed"));
    }
    // A value outside the enumerators gives an empty heading.
    return {};
}

QString detailsLinkText(int additionalChangeCount)
{
    // A count of 3 names the three further changes in the link. Zero or less would make no sense
    // in that sentence, so the general wording is used.
    if (additionalChangeCount >= 1)
        return platform::formatLocalized(localized(QStringLiteral("release-notes.view-more-changes-%lld"),
                                                   QStringLiteral("View %lld more improvements and fixes ›")),
                                         {QString::number(additionalChangeCount)});
    return localized(QStringLiteral("release-notes.view-full-release-notes"), QStringLiteral("View Full Release Notes ›"));
}

} // namespace releasenotes

ChangeSection::ChangeSection(ReleaseNoteContent::Section section, ReleaseNotesLayoutStyle style, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_heading = new QLabel(releasenotes::sectionTitle(section.kind), this);
    // Fonts and colours are read from this widget while it is built; the labels keep them
    // afterwards.
    m_heading->setFont(fontFrom(this, -1.5, QFont::DemiBold));
    setTextColor(m_heading, secondary(palette()));
    m_heading->setAccessibleDescription(QStringLiteral("heading"));
    column->addWidget(m_heading);
    auto* items = new QVBoxLayout;
    items->setSpacing(4);
    const QFont itemFont = style == ReleaseNotesLayoutStyle::window ? fontFrom(this, -1) : fontFrom(this, -1.5);
    for (const QString& text : section.items) {
        // The bullet has a column of its own, so the wrapped lines of an item line up under its
        // text and not under the bullet.
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* bullet = new QLabel(QStringLiteral("•"), this);
        bullet->setFont(itemFont);
        setTextColor(bullet, tertiary(palette()));
        auto* item = wrappingLabel(text, this);
        item->setFont(itemFont);
        row->addWidget(bullet, 0, Qt::AlignTop);
        row->addWidget(item, 1);
        items->addLayout(row);
        // Holds the text labels without their bullets, in the order of the section's items. The
        // labels belong to this widget as their parent.
        m_items.append(item);
    }
    column->addLayout(items);
}

ReleaseNotesView::ReleaseNotesView(ReleaseNoteContent content, ReleaseNotesVersion version,
                                   ReleaseNotesLayoutStyle style, QIcon appIcon, std::function<void()> onContinue,
                                   std::function<void()> onShowDetails, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("ReleaseNotesView"));
    const auto metrics = ReleaseNotesMetrics::of(style);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The page takes the width of the viewport, so long texts wrap instead of running off to the
    // side, where no scroll bar would reach them.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(m_scroll);
    page->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(metrics.horizontalMargin, metrics.topMargin, metrics.horizontalMargin,
                               metrics.bottomMargin);
    column->setSpacing(0);

    // Header: icon, title, subtitle, version.
    m_icon = new QLabel(page);
    m_icon->setObjectName(QStringLiteral("ReleaseNotesIcon"));
    m_icon->setFixedSize(metrics.iconFrame, metrics.iconFrame);
    m_icon->setAlignment(Qt::AlignCenter);
    const qreal dpr = devicePixelRatioF();
    if (!appIcon.isNull()) {
        // QIcon may return a smaller pixmap than asked for, since it does not enlarge what it has.
        // Scaling brings it to the exact device size, which for a frame of 80 at a ratio of 2 is
        // 160 pixels.
        m_icon->setPixmap(appIcon.pixmap(QSize(metrics.iconFrame, metrics.iconFrame), dpr)
                              .scaled(QSize(metrics.iconFrame, metrics.iconFrame) * dpr, Qt::IgnoreAspectRatio,
                                      Qt::SmoothTransformation));
        m_icon->setProperty("symbolName", QString());
    } else {
        // Without an application icon the symbol fills 60 percent of the frame, 48 units for a
        // frame of 80, and the label centres it.
        const int size = qRound(metrics.iconFrame * 0.6);
        m_icon->setPixmap(releasenotes::symbolPixmap(QStringLiteral("sparkles"), size,
                                                     palette().color(QPalette::Highlight), dpr));
        m_icon->setProperty("symbolName", QStringLiteral("sparkles"));
        m_icon->setProperty("symbolSize", size);
    }
    column->addWidget(m_icon, 0, Qt::AlignHCenter);
    column->addSpacing(metrics.titleTopMargin);

    m_title = wrappingLabel(content.title, page);
    m_title->setObjectName(QStringLiteral("ReleaseNotesTitle"));
    QFont titleFont = font();
    // The title's size comes from the metrics as an absolute value, unlike the other texts, which
    // are relative to the widget's font.
    titleFont.setPointSizeF(metrics.titlePoints);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setAccessibleDescription(QStringLiteral("heading"));
    column->addWidget(m_title);

    // Without a subtitle neither the label nor its gap is added.
    if (content.subtitle) {
        column->addSpacing(6);
        m_subtitle = wrappingLabel(*content.subtitle, page);
        m_subtitle->setFont(style == ReleaseNotesLayoutStyle::window ? font() : fontFrom(this, -1));
        m_subtitle->setAlignment(Qt::AlignHCenter);
        setTextColor(m_subtitle, secondary(palette()));
        column->addWidget(m_subtitle);
    }
    // The optional itself is passed on, so isRedundant() also decides the case of a missing
    // subtitle.
    if (!version.isRedundant(content.subtitle)) {
        // Directly under the title the version line gets the gap of 6 a subtitle would have had;
        // below a subtitle it moves closer, to 2.
        column->addSpacing(content.subtitle ? 2 : 6);
        m_version = new QLabel(platform::formatLocalized(localized(QStringLiteral("release-notes.version-%@-%@"),
                                                                   QStringLiteral("Version %@ (%@)")),
                                                         {version.shortVersion, version.build}),
                               page);
        m_version->setTextFormat(Qt::PlainText);
        m_version->setFont(fontFrom(this, -2));
        m_version->setAlignment(Qt::AlignHCenter);
        setTextColor(m_version, tertiary(palette()));
        column->addWidget(m_version);
    }
    column->addSpacing(metrics.spaceBelowHeader);

    // Highlights.
    for (std::size_t i = 0; i < content.highlights.size(); ++i) {
        // The spacing goes between rows only: three highlights get two gaps, and the header and
        // the link set their own distances.
        if (i > 0)
            column->addSpacing(metrics.highlightSpacing);
        auto* row = new HighlightRow(content.highlights[i], style, page);
        m_rows.append(row);
        column->addWidget(row);
    }

    // The link lines up with the highlight texts.
    auto* linkRow = new QHBoxLayout;
    // For this to hold, detailsLeading must equal the symbol's width, 36 or 44, plus symbolToText.
    // With no highlights the space below the header is the only gap above the link.
    linkRow->setContentsMargins(metrics.detailsLeading, content.highlights.empty() ? 0 : metrics.detailsTop, 0, 0);
    m_details = new QPushButton(releasenotes::detailsLinkText(content.additionalChangeCount()), page);
    m_details->setObjectName(QStringLiteral("ReleaseNotesDetailsLink"));
    m_details->setFlat(true);
    m_details->setCursor(Qt::PointingHandCursor);
    // In a dialog, buttons are auto-default and could take the Enter key; the link must not
    // compete with Continue for it.
    m_details->setAutoDefault(false);
    // Border and padding are removed because they would push the text out of line with the
    // highlights. The highlight colour is written into the style sheet once, as it is at
    // construction.
    m_details->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: %1; }")
                                 .arg(palette().color(QPalette::Highlight).name()));
    // The lambda keeps its own copy of the callback. An empty one makes the click do nothing,
    // where calling it would throw.
    connect(m_details, &QPushButton::clicked, this, [onShowDetails] {
        if (onShowDetails)
            onShowDetails();
    });
    linkRow->addWidget(m_details);
    linkRow->addStretch(1);
    column->addLayout(linkRow);
    // Takes up the spare height, so a short note stays at the top of the page.
    column->addStretch(1);
    // The page is handed over once its layout is complete, as QScrollArea expects, and belongs to
    // the scroll area from then on.
    m_scroll->setWidget(page);
    outer->addWidget(m_scroll, 1);

    // The footer stays in place while the page scrolls.
    m_continue = new QPushButton(localized(QStringLiteral("release-notes.continue"), QStringLiteral("Continue")), this);
    m_continue->setObjectName(QStringLiteral("ReleaseNotesContinue"));
    connect(m_continue, &QPushButton::clicked, this, [onContinue] {
        if (onContinue)
            onContinue();
    });
    auto* footer = new QHBoxLayout;
    // In the window style the button sits at the right edge with a little extra width. In the
    // other style it stretches across the whole footer.
    if (style == ReleaseNotesLayoutStyle::window) {
        footer->setContentsMargins(20, 14, 20, 14);
        m_continue->setDefault(true);
        // Adds 16 to the natural width, so a label that needs 80 gets a button of at least 96, and
        // longer translations still fit.
        m_continue->setMinimumWidth(m_continue->sizeHint().width() + 16);
        footer->addStretch(1);
        footer->addWidget(m_continue);
    } else {
        footer->setContentsMargins(24, 12, 24, 8);
        m_continue->setFont(fontFrom(this, 0, QFont::Bold));
        m_continue->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        footer->addWidget(m_continue);
    }
    outer->addLayout(footer);
}

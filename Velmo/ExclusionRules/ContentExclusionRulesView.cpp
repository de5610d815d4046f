/*
 * Shows the content rules in a list, with controls to add, delete, edit and test them, and paints
 * the rows, the tinted icons and the test result banner. The view model holds the rules, the
 * selection, the editor draft and the last test report; user actions call it, and its change
 * signals bring the new state back to the widgets. The list model stores just the rule IDs, and
 * both it and the row delegate look the rule up when they need it. Selection travels both ways
 * under one guard flag. The editor sheet follows the draft: it opens when one appears and goes
 * when the draft is cleared or replaced.
 */
#include "Velmo/ExclusionRules/ContentExclusionRulesView.h"

#include "Platform/Core/Localization.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"
#include "Velmo/ExclusionRules/ContentRuleTexts.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using platform::localized;

namespace contentrules {

namespace {

QFont scaled(const QFont& font, double factor) { return scaledFont(font, factor); }

// Clipboard types as a Linux desktop names them: the MIME type, else the
// type's description, else its identifier.
QString shownTypes(const QStringList& identifiers)
{
    QStringList shown;
    for (const QString& identifier : identifiers) {
        const auto type = platform::UniformType::fromIdentifier(identifier);
        QString name = type ? type->preferredMimeType() : QString();
        if (name.isEmpty() && type)
            name = type->localizedDescription();
        shown << (name.isEmpty() ? identifier : name);
    }
    return shown.join(QStringLiteral(", "));
}
QColor secondary(const QPalette& palette) { return secondaryColor(palette); }

QColor tertiary(const QPalette& palette)
{
    QColor c = palette.color(QPalette::PlaceholderText);
    c.setAlphaF(0.6);
    return c;
}

const QColor systemOrange(0xff, 0x95, 0x00);
const QColor systemGreen(0x34, 0xc7, 0x59);

// The drawn box, its click area, the text position and the row height are all computed from these
// values, so a change here moves them together.
constexpr int rowPadding = 3;
constexpr int rowMargin = 8;
constexpr int checkSize = 16;

} // namespace

// Renders a monochrome icon from the resources and recolours it pixel by pixel, so one drawing
// serves for different tints.
QPixmap symbol(const QString& name, const QColor& tint, int size, qreal devicePixelRatio)
{
    // The size is given in logical pixels: 14 at a ratio of 1.5 asks for 21 device pixels, which
    // keeps the icon sharp.
    const int pixels = qRound(size * devicePixelRatio);
    // ARGB32 stores one 32-bit value per pixel with colours not multiplied by alpha. The loop
    // below needs both, since it reads each line as QRgb and replaces the colour separately from
    // the alpha.
    QImage image = QIcon(QStringLiteral(":/icons/exclusion-rules/%1.svg").arg(name))
                       .pixmap(QSize(pixels, pixels))
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32);
    // Black parts take the tint, white parts stay white.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            if (alpha == 0)
                continue;
            // Brightness decides how far a channel moves from the tint towards 255. For a tint
            // channel of 149, a black pixel gives 149, a mid grey of 128 gives 202 and a white one
            // gives 255, so grey edge pixels blend smoothly.
            const double light = qGray(line[x]) / 255.0;
            const auto mix = [&](int c) { return int(c + (255 - c) * light); };
            // The two alphas multiply: a pixel at 200 under a tint at 128 ends at 100, so a
            // translucent tint gives a translucent icon and soft edges stay soft.
            line[x] = qRgba(mix(tint.red()), mix(tint.green()), mix(tint.blue()), alpha * tint.alpha() / 255);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // Without the ratio the pixmap would be laid out at its device size and look too large on a
    // scaled display.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

// --- list model ---

RuleListModel::RuleListModel(ContentExclusionRulesViewModel& viewModel, QObject* parent)
    : QAbstractListModel(parent)
    , m_viewModel(viewModel)
{
    // Filled before a view is attached, so no reset has to be announced.
    for (const auto& r : m_viewModel.rules())
        m_ids << r.id;
    connect(&m_viewModel, &ContentExclusionRulesViewModel::rulesChanged, this, &RuleListModel::rulesChanged);
    // Hit counts are not part of data(), but the delegate reads them while painting. Reporting the
    // rows as changed makes the list repaint them; an empty list is skipped because it has no
    // valid first and last index.
    connect(&m_viewModel, &ContentExclusionRulesViewModel::statsByRuleIDChanged, this, [this] {
        if (!m_ids.isEmpty())
            emit dataChanged(index(0), index(int(m_ids.size()) - 1));
    });
}

// A flat list: rows exist only under the invalid root index, and a row has no children.
int RuleListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_ids.size()); }

QVariant RuleListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_ids.size())
        return {};
    // An ID can briefly have no rule, when the view model has changed and rulesChanged() has not
    // run yet. Such a row answers with empty values.
    const auto rule = m_viewModel.rule(m_ids[index.row()]);
    if (!rule)
        return {};
    switch (role) {
    case Qt::DisplayRole: return ContentRuleTexts::title(*rule);
    case Qt::AccessibleTextRole: return RuleRowDelegate::titleText(*rule);
    case Qt::ToolTipRole: return rule->pattern;
    case IdRole: return rule->id;
    default: return {};
    }
}

// Gives -1 for an ID that is not in the list, which the caller takes as nothing to select.
int RuleListModel::row(const QUuid& ruleID) const { return int(m_ids.indexOf(ruleID)); }

void RuleListModel::rulesChanged()
{
    QList<QUuid> ids;
    for (const auto& r : m_viewModel.rules())
        ids << r.id;
    // With the same IDs in the same order only the contents of rules can differ. Reporting changed
    // data instead of a reset keeps the list's selection and scroll position.
    if (ids == m_ids) {
        if (!m_ids.isEmpty())
            emit dataChanged(index(0), index(int(m_ids.size()) - 1));
        return;
    }
    // Rules were added, removed or moved. The new IDs must be set between the two calls, because
    // attached views drop their old indexes at the start and read the model again at the end.
    beginResetModel();
    m_ids = ids;
    endResetModel();
}

// --- row delegate ---

RuleRowDelegate::RuleRowDelegate(ContentExclusionRulesViewModel& viewModel, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_viewModel(viewModel)
{
}

QRect RuleRowDelegate::checkBoxRect(const QRect& row)
{
    // Centres the box vertically near the left edge. For a row at 0,0 that is 40 high, the centre
    // is y 19, so the box starts at x 8, y 11. Painting and click handling both call this, so the
    // visible box and the active area cannot drift apart.
    return QRect(row.left() + rowMargin, row.center().y() - checkSize / 2, checkSize, checkSize);
}

QString RuleRowDelegate::titleText(const ContentExcludeRule& rule)
{
    // Builds as plain text what paint() draws in parts: the name, a dot and the kind, or the kind
    // alone, then the badge. The model hands it out as the accessible text, so a change to the
    // painted title line belongs here too.
    const QString kind = ContentRuleTexts::displayName(rule.kind);
    QString text = ContentRuleTexts::displayName(rule) ? *ContentRuleTexts::displayName(rule) + QStringLiteral(" · ") + kind
                                                       : kind;
    if (rule.isCaseSensitive)
        text += QLatin1Char(' ') + localized(QStringLiteral("exclusion-rules.content.case-sensitive-badge"), QStringLiteral("Aa"));
    return text;
}

QString RuleRowDelegate::hitsText(const ContentExcludeRuleStats& stats, const QDateTime& now)
{
    // An empty result tells paint() to reserve no space at the right edge.
    if (stats.hitCount <= 0)
        return {};
    QString text = platform::localizedCount(QStringLiteral("exclusion-rules.content.hits-%lld"), QStringLiteral("%lld hit"),
                                            QStringLiteral("%lld hits"), stats.hitCount);
    if (stats.lastHitDate)
        text += QStringLiteral(" · ") + ContentRuleTexts::relativeDate(*stats.lastHitDate, now);
    return text;
}

QSize RuleRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    const QFontMetrics body(option.font);
    const QFontMetrics caption(scaled(option.font, 0.85));
    // The height is 6 pixels above and below the text, the two text lines and a gap of 2. With
    // line heights of 17 and 14 that makes 45. paint() starts its text 6 pixels down, so these
    // numbers must change together.
    return QSize(200, 2 * rowPadding + 6 + body.height() + 2 + caption.height());
}

void RuleRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto rule = m_viewModel.rule(index.data(RuleListModel::IdRole).toUuid());
    if (!rule)
        return;
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QWidget* widget = const_cast<QWidget*>(option.widget);
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Only the background comes from the style, so selection and hover look like those of other
    // lists. The box and the texts are drawn by hand on top.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

    painter->save();
    // The same query decides what a click in editorEvent() flips, so the box shows the state that
    // will be toggled.
    const bool enabled = m_viewModel.isRuleEnabled(rule->id);
    // Set after the background is drawn, so a disabled rule fades its box and texts while the
    // selection colour keeps its full strength.
    painter->setOpacity(enabled ? 1.0 : 0.55);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    const QColor primaryColor = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondaryColor = selected ? primaryColor : secondary(palette);

    QStyleOptionButton check;
    check.rect = checkBoxRect(option.rect);
    check.state = QStyle::State_Enabled | (enabled ? QStyle::State_On : QStyle::State_Off);
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, widget);

    const QFont body = option.font;
    QFont medium = body;
    medium.setWeight(QFont::Medium);
    const QFont caption = scaled(body, 0.85);
    QFont callout = scaled(body, 0.95);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A font sized in pixels reports no positive point size, and setPointSizeF() does not accept
    // such a value, hence the fixed fallback.
    mono.setPointSizeF(caption.pointSizeF() > 0 ? caption.pointSizeF() : 9);

    const QString hits = hitsText(m_viewModel.stats(rule->id), QDateTime::currentDateTimeUtc());
    const int hitsWidth = hits.isEmpty() ? 0 : QFontMetrics(caption).horizontalAdvance(hits);
    const int left = check.rect.right() + 10;
    // Both text lines end here, ahead of the hit text. With a row edge at 399 and hits 90 wide,
    // the limit is 399 - 8 - 98 = 293; without hits it is 391.
    const int right = option.rect.right() - rowMargin - (hits.isEmpty() ? 0 : hitsWidth + 8);
    const int top = option.rect.top() + rowPadding + 3;
    const QFontMetrics bodyMetrics(medium);

    // Title line: "name · kind" or the kind alone, then the badge.
    int x = left;
    // Draws one piece of the title line and moves the shared x behind it, so the order of the
    // calls is the order on screen. A piece 100 wide starting at 33 puts the next at 138. Each
    // piece is elided to the room left, and once x reaches the limit later pieces are dropped.
    const auto drawPart = [&](const QString& text, const QFont& font, const QColor& color, int spacing = 5) {
        if (x >= right)
            return;
        const QFontMetrics metrics(font);
        const QString shown = metrics.elidedText(text, Qt::ElideRight, right - x);
        painter->setFont(font);
        painter->setPen(color);
        // Every piece uses the baseline of the medium body font, so the smaller kind text and
        // badge stand on the same line as the name.
        const int baseline = top + bodyMetrics.ascent();
        painter->drawText(QPoint(x, baseline), shown);
        x += metrics.horizontalAdvance(shown) + spacing;
    };
    const QString kindName = ContentRuleTexts::displayName(rule->kind);
    if (const auto name = ContentRuleTexts::displayName(*rule)) {
        drawPart(*name, medium, primaryColor);
        drawPart(QStringLiteral("·"), body, selected ? primaryColor : tertiary(palette));
        drawPart(kindName, callout, secondaryColor);
    } else {
        drawPart(kindName, medium, primaryColor);
    }
    if (rule->isCaseSensitive) {
        QFont badge = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        badge.setPointSizeF(caption.pointSizeF() > 0 ? caption.pointSizeF() * 0.9 : 8);
        drawPart(localized(QStringLiteral("exclusion-rules.content.case-sensitive-badge"), QStringLiteral("Aa")),
                 badge, secondaryColor);
    }

    // The pattern, elided in the middle.
    const QFontMetrics monoMetrics(mono);
    painter->setFont(mono);
    painter->setPen(secondaryColor);
    // Eliding in the middle keeps both ends of a long path readable. The width is held at 0 or
    // more for rows too narrow for any text.
    painter->drawText(QPoint(left, top + bodyMetrics.height() + 2 + monoMetrics.ascent()),
                      monoMetrics.elidedText(rule->pattern, Qt::ElideMiddle, qMax(0, right - left)));

    if (!hits.isEmpty()) {
        painter->setFont(caption);
        painter->setPen(secondaryColor);
        // The rectangle spans the whole row height, which centres the hits against both text
        // lines, inside the space kept free when the right limit was computed.
        painter->drawText(QRect(option.rect.right() - rowMargin - hitsWidth, option.rect.top(), hitsWidth,
                                option.rect.height()),
                          Qt::AlignVCenter | Qt::AlignRight, hits);
    }
    // The list reuses this painter for the following rows, so the reduced opacity of a disabled
    // rule must not leak into them.
    painter->restore();
}

bool RuleRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    // Other events, including the press, go unhandled here, so pressing on the box still selects
    // the row as usual.
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // The active area reaches 3 pixels beyond the box on each side, making it 22 by 22 instead of
    // 16 by 16. Clicks elsewhere in the row are left to the list.
    if (mouse->button() != Qt::LeftButton || !checkBoxRect(option.rect).adjusted(-3, -3, 3, 3).contains(mouse->position().toPoint()))
        return false;
    // The release does the toggling; the double-click event is consumed without changing the rule.
    if (event->type() == QEvent::MouseButtonRelease) {
        const QUuid id = index.data(RuleListModel::IdRole).toUuid();
        m_viewModel.setRuleEnabled(id, !m_viewModel.isRuleEnabled(id));
    }
    return true;  // a double-click on the box is no edit
}

// --- banner ---

ClipboardTestResultBanner::ClipboardTestResultBanner(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("clipboardTestResult"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    m_symbol = new QLabel;
    row->addWidget(m_symbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    m_title = new QLabel;
    QFont titleFont = scaled(font(), 0.95);
    titleFont.setWeight(QFont::Medium);
    m_title->setFont(titleFont);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_detailLabel = new QLabel;
    m_detailLabel->setFont(scaled(font(), 0.85));
    QPalette p = m_detailLabel->palette();
    p.setColor(QPalette::WindowText, secondary(p));
    m_detailLabel->setPalette(p);
    // Ignoring the text's width stops a long detail from widening the window. The layout decides
    // the width, and elideDetail() fits the text to it.
    m_detailLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(m_title);
    texts->addWidget(m_detailLabel);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    m_close = new QToolButton;
    const QString close = localized(QStringLiteral("common.close"), QStringLiteral("Close"));
    m_close->setToolTip(close);
    m_close->setAccessibleName(close);
    m_close->setAutoRaise(true);
    m_close->setIcon(QIcon(symbol(QStringLiteral("xmark"), secondary(palette()), 12, devicePixelRatioF())));
    m_close->setIconSize(QSize(12, 12));
    row->addWidget(m_close);
    // The banner does not hide itself. Its owner clears the report, and the banner disappears as a
    // result of that change.
    connect(m_close, &QToolButton::clicked, this, &ClipboardTestResultBanner::dismissed);
}

QString ClipboardTestResultBanner::title() const { return m_title->text(); }

void ClipboardTestResultBanner::setReport(const PasteboardContentExclusionTestReport& report)
{
    QString symbolName;
    QString title;
    // A matched rule comes first, then an empty clipboard, then the plain no-match case. Each
    // branch sets the symbol, the tint and the title; the matched branch also sets the detail,
    // which the other two share below.
    if (report.matchedRule) {
        symbolName = QStringLiteral("nosign");
        m_tint = systemOrange;
        title = platform::formatLocalized(localized(QStringLiteral("exclusion-rules.content.test-matched-%@"),
                                                    QStringLiteral("Current clipboard would be excluded by “%@”")),
                                          {ContentRuleTexts::title(*report.matchedRule)});
        m_detail = ContentRuleTexts::displayName(report.matchedRule->kind) + QStringLiteral(": ")
            + report.matchedRule->pattern;
    } else if (report.isClipboardEmpty) {
        symbolName = QStringLiteral("clipboard");
        m_tint = secondary(palette());
        // The palette colour may be translucent, and symbol() would carry that into the icon. The
        // frame is unaffected, since paintEvent() sets its own alpha for fill and stroke.
        m_tint.setAlpha(255);
        title = localized(QStringLiteral("exclusion-rules.content.test-empty"), QStringLiteral("Current clipboard is empty"));
    } else {
        symbolName = QStringLiteral("checkmark-circle");
        m_tint = systemGreen;
        title = localized(QStringLiteral("exclusion-rules.content.test-not-matched"),
                          QStringLiteral("Current clipboard does not match any enabled content rule"));
    }
    if (!report.matchedRule) {
        // The count covers all types but only the first three are named: five types read "Detected
        // 5 types:" followed by three names. localizedCount() fills in the number and leaves %1
        // for the names.
        if (!report.pasteboardTypes.isEmpty())
            m_detail = platform::localizedCount(QStringLiteral("exclusion-rules.content.test-types-%lld-%@"),
                                                QStringLiteral("Detected %lld type: %1"),
                                                QStringLiteral("Detected %lld types: %1"), report.pasteboardTypes.size())
                           .arg(shownTypes(report.pasteboardTypes.mid(0, 3)));
        else
            m_detail = localized(QStringLiteral("exclusion-rules.content.test-copy-first"),
                                 QStringLiteral("Copy an item first, then test again."));
    }
    m_title->setText(title);
    m_symbol->setPixmap(symbol(symbolName, m_tint, 18, devicePixelRatioF()));
    m_detailLabel->setToolTip(m_detail);
    // A new text does not by itself resize the label, so eliding cannot be left to resizeEvent().
    elideDetail();
    update();
}

void ClipboardTestResultBanner::elideDetail()
{
    // Cuts from the full text in m_detail, not from the label, so a wider banner can show more
    // again. The floor of 40 pixels covers a label that has hardly any width.
    m_detailLabel->setText(
        m_detailLabel->fontMetrics().elidedText(m_detail, Qt::ElideMiddle, qMax(40, m_detailLabel->width())));
}

void ClipboardTestResultBanner::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    elideDetail();
}

void ClipboardTestResultBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // A pen 1 pixel wide is centred on its path. Moving the path in by half a pixel keeps the
    // whole line inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    QColor fill = m_tint;
    fill.setAlphaF(0.1);
    painter.fillPath(shape, fill);
    QColor stroke = m_tint;
    stroke.setAlphaF(0.3);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(shape);
}

} // namespace contentrules

using namespace contentrules;

// A null store means the shared one. The view model is created before the body runs because the
// list model and the delegate keep references to it; the destructor takes care of the opposite
// order.
ContentExclusionRulesView::ContentExclusionRulesView(ContentExcludeRuleStore* store, platform::Pasteboard* pasteboard,
                                                     QWidget* parent)
    : QWidget(parent)
    , m_viewModel(std::make_unique<ContentExclusionRulesViewModel>(store ? *store : ContentExcludeRuleStore::shared(),
                                                                   pasteboard))
{
    setObjectName(QStringLiteral("contentExclusionRules"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 10, 20, 16);
    column->setSpacing(8);

    m_description = new QLabel(localized(
        QStringLiteral("exclusion-rules.content.description"),
        QStringLiteral("Exclude clipboard items by file path, text pattern, or clipboard type—even when written by "
                       "background apps.")));
    m_description->setWordWrap(true);
    m_description->setAlignment(Qt::AlignCenter);
    column->addWidget(m_description);

    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("contentRuleList"));
    m_model = new RuleListModel(*m_viewModel, this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new RuleRowDelegate(*m_viewModel, m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Editing takes place in the sheet, opened by a double-click, Return or the context menu, so
    // the list must not start an editor inside the row.
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Works because sizeHint() depends on the font alone, so one measured row stands for all.
    m_list->setUniformItemSizes(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setAlternatingRowColors(false);
    // Two filters are needed: key presses arrive at the list, while the resizes that the empty
    // state has to follow arrive at its viewport.
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
    column->addWidget(m_list, 1);

    m_emptyState = new QWidget(m_list->viewport());
    // The empty state lies over the viewport, so the mouse has to pass through it to reach the
    // list.
    m_emptyState->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* empty = new QVBoxLayout(m_emptyState);
    empty->setContentsMargins(16, 16, 16, 16);
    empty->setSpacing(6);
    empty->addStretch(1);
    m_emptyTitle = new QLabel(localized(QStringLiteral("exclusion-rules.content.empty-title"),
                                        QStringLiteral("No Content Exclusion Rules")));
    QFont emptyTitleFont = scaled(font(), 0.95);
    emptyTitleFont.setWeight(QFont::Medium);
    m_emptyTitle->setFont(emptyTitleFont);
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptySubtitle = new QLabel(localized(
        QStringLiteral("exclusion-rules.content.empty-subtitle"),
        QStringLiteral("Add a folder path, file extension, text pattern, or clipboard type—or right-click any "
                       "clipboard item to create one.")));
    m_emptySubtitle->setFont(scaled(font(), 0.85));
    m_emptySubtitle->setWordWrap(true);
    m_emptySubtitle->setAlignment(Qt::AlignCenter);
    m_emptySubtitle->setMaximumWidth(420);
    QPalette emptyPalette = m_emptyTitle->palette();
    emptyPalette.setColor(QPalette::WindowText, secondary(emptyPalette));
    m_emptyTitle->setPalette(emptyPalette);
    emptyPalette.setColor(QPalette::WindowText, tertiary(emptyPalette));
    m_emptySubtitle->setPalette(emptyPalette);
    empty->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
    empty->addWidget(m_emptySubtitle, 0, Qt::AlignHCenter);
    empty->addStretch(1);

    m_banner = new ClipboardTestResultBanner;
    m_banner->hide();
    column->addWidget(m_banner);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(6);
    const QColor iconColor = palette().color(QPalette::ButtonText);
    m_add = new QToolButton;
    m_add->setObjectName(QStringLiteral("addRule"));
    const QString addTitle = localized(QStringLiteral("exclusion-rules.content.add-rule"), QStringLiteral("Add Rule…"));
    m_add->setToolTip(addTitle);
    m_add->setAccessibleName(addTitle);
    m_add->setIcon(QIcon(symbol(QStringLiteral("plus"), iconColor, 14, devicePixelRatioF())));
    m_add->setPopupMode(QToolButton::InstantPopup);
    m_addMenu = new QMenu(m_add);
    m_add->setMenu(m_addMenu);
    // Rebuilding on each opening keeps the ticks current, in addition to the rebuild when the
    // added presets change.
    connect(m_addMenu, &QMenu::aboutToShow, this, &ContentExclusionRulesView::rebuildAddMenu);
    footer->addWidget(m_add);
    m_remove = new QToolButton;
    m_remove->setObjectName(QStringLiteral("removeRule"));
    const QString deleteTitle = localized(QStringLiteral("common.delete"), QStringLiteral("Delete"));
    m_remove->setToolTip(deleteTitle);
    m_remove->setAccessibleName(deleteTitle);
    m_remove->setIcon(QIcon(symbol(QStringLiteral("minus"), iconColor, 14, devicePixelRatioF())));
    m_remove->setIconSize(QSize(14, 14));
    footer->addWidget(m_remove);
    footer->addStretch(1);
    m_test = new QPushButton(localized(QStringLiteral("exclusion-rules.content.test-clipboard"), QStringLiteral("Test Clipboard")));
    m_test->setAutoDefault(false);
    footer->addWidget(m_test);
    column->addLayout(footer);
    rebuildAddMenu();

    ContentExclusionRulesViewModel* vm = m_viewModel.get();
    connect(m_remove, &QToolButton::clicked, vm, &ContentExclusionRulesViewModel::removeSelectedRules);
    connect(m_test, &QPushButton::clicked, vm, &ContentExclusionRulesViewModel::testClipboard);
    connect(vm, &ContentExclusionRulesViewModel::isTestingClipboardChanged, this,
            [this](bool testing) { m_test->setEnabled(!testing); });
    connect(vm, &ContentExclusionRulesViewModel::hasSelectionChanged, m_remove, &QToolButton::setEnabled);
    // The signal above reports changes only, so the starting state has to be set once by hand.
    m_remove->setEnabled(vm->hasSelection());
    connect(vm, &ContentExclusionRulesViewModel::addedPresetIDsChanged, this, &ContentExclusionRulesView::rebuildAddMenu);
    connect(vm, &ContentExclusionRulesViewModel::lastTestReportChanged, this, [this] {
        const auto& report = m_viewModel->lastTestReport();
        if (report)
            m_banner->setReport(*report);
        // The report is filled in before the banner is shown. Without a report the banner is only
        // hidden and keeps its old text.
        m_banner->setVisible(report.has_value());
    });
    // Clearing the report comes back as lastTestReportChanged, and the handler above then hides
    // the banner.
    connect(m_banner, &ClipboardTestResultBanner::dismissed, vm, [vm] { vm->setLastTestReport(std::nullopt); });
    connect(vm, &ContentExclusionRulesViewModel::selectedRuleIDChanged, this, &ContentExclusionRulesView::syncSelectionToList);
    // A reset clears the list's selection without a selectionChanged signal, so the view model
    // still holds the selected rule and can restore it. Emptiness can only change together with
    // the IDs, which makes this the right moment to check it as well.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        syncSelectionToList();
        refreshEmptyState();
    });
    // setModel() gives the list a new selection model, so this connection has to come after it.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ContentExclusionRulesView::selectionChangedInList);
    connect(m_list, &QListView::doubleClicked, this, &ContentExclusionRulesView::editRow);
    connect(m_list, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
        // exec() waits until the menu closes, and the local pointer keeps the menu alive until
        // then. Over an empty area there is no menu.
        if (auto menu = contextMenu(pos))
            menu->exec(m_list->viewport()->mapToGlobal(pos));
    });
    connect(vm, &ContentExclusionRulesViewModel::editorDraftChanged, this, &ContentExclusionRulesView::editorDraftChanged);
    refreshEmptyState();
    setMinimumSize(520, 380);
}

// The view model is a member and is destroyed right after this body, whereas child widgets would
// be deleted later by the base class. The sheet, the list with its delegate, and the list model
// all use the view model, so they are deleted by hand first.
ContentExclusionRulesView::~ContentExclusionRulesView()
{
    // Everything that reads the model goes before it; the list's last
    // events (focus, hide) no longer reach this half-destroyed view.
    delete m_sheet.data();
    m_list->viewport()->removeEventFilter(this);
    m_list->removeEventFilter(this);
    // The list goes before its model, and takes the delegate and the empty state with it as its
    // children.
    delete m_list;
    delete m_model;
}

void ContentExclusionRulesView::rebuildAddMenu()
{
    // Clearing deletes the actions the menu owns together with their connections, so repeated
    // rebuilds do not add up to several calls per click.
    m_addMenu->clear();
    QAction* custom = m_addMenu->addAction(
        localized(QStringLiteral("exclusion-rules.content.new-custom-rule"), QStringLiteral("New Custom Rule…")));
    connect(custom, &QAction::triggered, m_viewModel.get(), &ContentExclusionRulesViewModel::beginAddingRule);
    m_addMenu->addSeparator();
    m_addMenu->addSection(localized(QStringLiteral("exclusion-rules.content.presets"), QStringLiteral("Presets")));
    for (const ContentExcludeRulePreset& preset : ContentExcludeRulePresets::all()) {
        QAction* item = m_addMenu->addAction(ContentRuleTexts::displayName(preset));
        item->setData(preset.id);
        // A preset already added stays visible with a tick but is disabled and gets no handler, so
        // it cannot be added a second time from this menu.
        if (m_viewModel->addedPresetIDs().contains(preset.id)) {
            item->setCheckable(true);
            item->setChecked(true);
            item->setEnabled(false);
        } else {
            // The preset is captured by value because the loop's reference is gone by the time the
            // action is triggered.
            connect(item, &QAction::triggered, this, [this, preset] { m_viewModel->addPreset(preset); });
        }
    }
}

void ContentExclusionRulesView::refreshEmptyState()
{
    // The empty state is in no layout, so its size is copied from the viewport here and again on
    // each viewport resize.
    m_emptyState->setGeometry(m_list->viewport()->rect());
    m_emptyState->setVisible(m_viewModel->rules().isEmpty());
}

void ContentExclusionRulesView::syncSelectionToList()
{
    if (m_syncingSelection)
        return;
    // Changing the selection calls selectionChangedInList() at once. The flag makes that call
    // return, so the view model is not written back to while it is being read.
    m_syncingSelection = true;
    const auto& id = m_viewModel->selectedRuleID();
    // Both no selected rule and an ID missing from the list end up as -1, which clears the
    // selection.
    const int row = id ? m_model->row(*id) : -1;
    // This also moves the current index, so arrow keys and Return carry on from the selected rule.
    // Clearing leaves the current index where it was, which is why eventFilter() asks for a
    // selection as well.
    if (row >= 0)
        m_list->selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
    else
        m_list->selectionModel()->clearSelection();
    m_syncingSelection = false;
}

void ContentExclusionRulesView::selectionChangedInList()
{
    if (m_syncingSelection)
        return;
    // The same guard in the other direction: the view model's change signal would otherwise lead
    // straight back into syncSelectionToList().
    m_syncingSelection = true;
    const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    m_viewModel->setSelectedRuleID(selected.isEmpty()
                                       ? std::nullopt
                                       : std::optional<QUuid>(selected.first().data(RuleListModel::IdRole).toUuid()));
    m_syncingSelection = false;
}

void ContentExclusionRulesView::editRow(const QModelIndex& index)
{
    // An invalid index is a normal input: eventFilter() passes one when Return is pressed with
    // nothing selected.
    if (!index.isValid())
        return;
    if (const auto rule = m_viewModel->rule(index.data(RuleListModel::IdRole).toUuid()))
        m_viewModel->beginEditing(*rule);
}

std::unique_ptr<QMenu> ContentExclusionRulesView::contextMenu(const QPoint& pos)
{
    // The position is in viewport coordinates, as the list's context menu signal delivers it.
    const QModelIndex index = m_list->indexAt(pos);
    if (!index.isValid())
        return nullptr;
    const auto rule = m_viewModel->rule(index.data(RuleListModel::IdRole).toUuid());
    if (!rule)
        return nullptr;
    auto menu = std::make_unique<QMenu>(m_list);
    ContentExclusionRulesViewModel* vm = m_viewModel.get();
    // The actions keep the ID rather than the rule, since the rule may change or vanish while the
    // menu is open. Edit looks it up again and does nothing if it is gone.
    const QUuid id = rule->id;
    // Remembered from the moment the menu was built, so the action does what its label says: a
    // menu showing Disable sets the rule to off even if it was switched meanwhile.
    const bool wasEnabled = rule->isEnabled;
    connect(menu->addAction(localized(QStringLiteral("common.edit"), QStringLiteral("Edit"))), &QAction::triggered, vm,
            [vm, id] {
                if (const auto r = vm->rule(id))
                    vm->beginEditing(*r);
            });
    const QString toggle = wasEnabled
        ? localized(QStringLiteral("exclusion-rules.context.disable"), QStringLiteral("Disable"))
        : localized(QStringLiteral("exclusion-rules.context.enable"), QStringLiteral("Enable"));
    connect(menu->addAction(toggle), &QAction::triggered, vm, [vm, id, wasEnabled] { vm->setRuleEnabled(id, !wasEnabled); });
    menu->addSeparator();
    QAction* remove = menu->addAction(localized(QStringLiteral("common.delete"), QStringLiteral("Delete")));
    remove->setObjectName(QStringLiteral("destructive"));
    connect(remove, &QAction::triggered, vm, [vm, id] { vm->removeRule(id); });
    return menu;
}

void ContentExclusionRulesView::editorDraftChanged()
{
    const auto& draft = m_viewModel->editorDraft();
    // A sheet whose draft has the same ID is kept, so a repeated signal does not throw away what
    // the user has typed. One without a draft, or for another draft, is retired, and the code
    // below may then open a new one.
    if (m_sheet && (!draft || m_sheet->draft().id != draft->id)) {
        ContentExcludeRuleEditorSheet* old = m_sheet;
        m_sheet.clear();
        // The old sheet's cancel handler would clear the view model's draft, which may already be
        // the next one, so it is removed before the sheet is hidden.
        old->onCancel = nullptr;
        old->hide();
        // This can run inside the old sheet's own save or cancel call, so it must not be deleted
        // until control is back in the event loop.
        old->deleteLater();
    }
    if (!draft || m_sheet)
        return;
    auto* sheet = new ContentExcludeRuleEditorSheet(*draft, this);
    ContentExclusionRulesViewModel* vm = m_viewModel.get();
    sheet->onCancel = [vm] { vm->setEditorDraft(std::nullopt); };
    sheet->onSave = [vm](const ContentExcludeRuleDraft& d) { return vm->saveDraft(d); };
    // Copied because the draft reference points into the view model, whose draft may be gone or
    // different when the sheet asks for the keys.
    const std::optional<QUuid> editing = draft->editingRuleID;
    sheet->currentRuleKeys = [vm, editing] { return vm->existingRuleKeys(editing); };
    m_sheet = sheet;
    sheet->open();
}

bool ContentExclusionRulesView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::Resize)
        m_emptyState->setGeometry(m_list->viewport()->rect());
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        // Both keys below return true, so the list does not act on them too, and an unused Return
        // does not travel on to the window.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            m_viewModel->removeSelectedRules();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // The current index can outlast the selection, so both are required. Otherwise Return
            // could open a rule that is not shown as selected.
            editRow(m_list->currentIndex().isValid() && m_viewModel->hasSelection() ? m_list->currentIndex()
                                                                                     : QModelIndex());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

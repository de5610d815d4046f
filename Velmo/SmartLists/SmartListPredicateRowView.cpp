/*
 * Shows one condition as a line of controls and keeps the controls and the row in step. A user's
 * choice goes from the control into the row, whose change signal then refreshes the control;
 * signal blockers, signals that fire for user input only, and text comparisons keep that refresh
 * from writing back. Menus carry their values as item data, so neither titles nor positions matter
 * to the row. Which value editor is visible follows from the row's kind and date selection.
 */
#include "Velmo/SmartLists/SmartListPredicateRowView.h"

#include "Platform/Core/Localization.h"
#include "Velmo/SmartLists/SmartListVocabulary.h"

#include <QComboBox>
#include <QDateEdit>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QStyleOptionToolButton>

namespace {

// In device-independent pixels; symbolPixmap multiplies it by the screen's ratio.
constexpr int kSymbolSide = 18;
// Item data of the "is the date" entry. The other entries of that menu hold DynamicDateType
// numbers, so this must differ from all of those.
constexpr int kDateMenuStaticData = -1;

QColor secondaryColor(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

// The symbol in one colour: the theme's icon as a mask, else a drawn circle
// with the sign cut out of it.
QPixmap symbolPixmap(PredicateActionButton::Symbol symbol, const QColor& tint, qreal ratio)
{
    // Painting is done in device pixels: at a ratio of 1.5 the side is 18 * 1.5 = 27.
    const int side = qRound(kSymbolSide * ratio);
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    const QIcon themed =
        QIcon::fromTheme(symbol == PredicateActionButton::Symbol::remove ? QStringLiteral("list-remove")
                                                                         : QStringLiteral("list-add"));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!themed.isNull()) {
        painter.drawPixmap(0, 0, themed.pixmap(QSize(side, side)));
        // SourceIn keeps the icon's coverage and replaces its colours, so the fill tints the drawn
        // shape and leaves transparent pixels transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
        // Clear erases whatever the fills cover, so their black is never seen and the button's
        // background shows through the sign.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        const qreal bar = side * 0.12;
        const qreal length = side * 0.5;
        const QPointF centre(side / 2.0, side / 2.0);
        // With a side of 18 the bar is 2.16 thick and 9 long, running from x 4.5 to 13.5 around
        // the centre at 9. The remove sign is this bar alone; add gets the upright one as well.
        painter.fillRect(QRectF(centre.x() - length / 2, centre.y() - bar / 2, length, bar), Qt::black);
        if (symbol == PredicateActionButton::Symbol::add)
            painter.fillRect(QRectF(centre.x() - bar / 2, centre.y() - length / 2, bar, length), Qt::black);
    }
    painter.end();
    // Set only after painting, since a ratio on the pixmap would scale the painter's coordinates.
    // It makes the 27 pixels of the example count as 18 again.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// The menu entry whose data equals `value`; -1 when none does.
int indexOfData(const QComboBox* menu, const QVariant& value)
{
    // Compares the data, not the title, so the result doesn't depend on the language. Passing the
    // -1 on to setCurrentIndex leaves the menu with nothing selected.
    for (int i = 0; i < menu->count(); ++i) {
        if (menu->itemData(i) == value)
            return i;
    }
    return -1;
}


} // namespace

PredicateActionButton::PredicateActionButton(Symbol symbol, QWidget* parent)
    : QToolButton(parent)
    , m_symbol(symbol)
{
    setAutoRaise(true);
    // A click leaves the focus where it was, for example in the keywords field.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

void PredicateActionButton::setTint(const QColor& tint)
{
    // updateTints sets both buttons whenever either changes; this check spares the unaffected one
    // a repaint.
    if (m_tint == tint)
        return;
    m_tint = tint;
    update();
}

QSize PredicateActionButton::sizeHint() const
{
    return {kSymbolSide + 4, kSymbolSide + 4};
}

// Replaces the tool button's own painting entirely, so no frame, hover or pressed look is drawn.
void PredicateActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(isEnabled() ? 1.0 : 0.35);
    const QPixmap symbol = symbolPixmap(m_symbol, m_tint, devicePixelRatioF());
    // The size without the pixel ratio, as the widget's coordinates are: in a width of 22 the
    // symbol of 18 starts at 2.
    const QSizeF size = symbol.deviceIndependentSize();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), symbol);
}

// Builds the controls, connects both directions, then fills the controls from the row. The view
// shares ownership of the row, so the row lives at least as long as m_row does.
SmartListPredicateRowView::SmartListPredicateRowView(SmartListPredicateRowPtr row, QList<SmartListAppOption> appOptions,
                                                     QWidget* parent)
    : QWidget(parent)
    , m_row(std::move(row))
    , m_appOptions(std::move(appOptions))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 9, 12, 10);
    layout->setSpacing(8);

    m_kindMenu = new QComboBox(this);
    m_kindMenu->setObjectName(QStringLiteral("kindMenu"));
    m_kindMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto kind : PredicateType::allKinds)
        m_kindMenu->addItem(localizedTitle(kind).text(), int(kind));
    layout->addWidget(m_kindMenu);

    auto* values = new QHBoxLayout;
    values->setSpacing(8);
    layout->addLayout(values);

    m_applicationMenu = new QComboBox(this);
    m_applicationMenu->setObjectName(QStringLiteral("applicationMenu"));
    m_applicationMenu->setMaximumWidth(260);
    m_applicationMenu->setIconSize(QSize(16, 16));
    m_applicationMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    values->addWidget(m_applicationMenu);

    m_dateMenu = new QComboBox(this);
    m_dateMenu->setObjectName(QStringLiteral("dateMenu"));
    m_dateMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto type : allDynamicDateTypes)
        m_dateMenu->addItem(localizedTitle(type).text(), int(type));
    // The separator takes an index of its own, one more reason to find entries by data and not by
    // position.
    m_dateMenu->insertSeparator(m_dateMenu->count());
    m_dateMenu->addItem(staticDateTitle().text(), kDateMenuStaticData);
    values->addWidget(m_dateMenu);

    m_dateEditor = new QDateEdit(this);
    m_dateEditor->setObjectName(QStringLiteral("dateEditor"));
    m_dateEditor->setCalendarPopup(true);
    m_dateEditor->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    values->addWidget(m_dateEditor);

    m_contentTypeMenu = new QComboBox(this);
    m_contentTypeMenu->setObjectName(QStringLiteral("contentTypeMenu"));
    m_contentTypeMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    values->addWidget(m_contentTypeMenu);

    m_keywordsField = new QLineEdit(this);
    m_keywordsField->setObjectName(QStringLiteral("keywordsField"));
    m_keywordsField->setPlaceholderText(localizedText("predicate.keywords", "Keywords..."));
    m_keywordsField->setMinimumWidth(200);
    values->addWidget(m_keywordsField, 1);

    m_fileExtensionField = new QLineEdit(this);
    m_fileExtensionField->setObjectName(QStringLiteral("fileExtensionField"));
    m_fileExtensionField->setPlaceholderText(localizedText("predicate.file-extension", "e.g. pdf"));
    m_fileExtensionField->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_fileExtensionField->setMinimumWidth(200);
    values->addWidget(m_fileExtensionField, 1);

    // Takes up spare width, so the buttons stay at the far end when the visible editor is narrow.
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    m_removeButton = new PredicateActionButton(PredicateActionButton::Symbol::remove, this);
    m_removeButton->setObjectName(QStringLiteral("removeConditionButton"));
    m_removeButton->setAccessibleName(localizedText("smart-list.remove-condition", "Remove Condition"));
    m_removeButton->setToolTip(m_removeButton->accessibleName());
    m_addButton = new PredicateActionButton(PredicateActionButton::Symbol::add, this);
    m_addButton->setObjectName(QStringLiteral("addConditionButton"));
    m_addButton->setAccessibleName(localizedText("smart-list.add-condition", "Add Condition"));
    m_addButton->setToolTip(m_addButton->accessibleName());
    buttons->addWidget(m_removeButton);
    buttons->addWidget(m_addButton);
    layout->addLayout(buttons);

    connect(m_removeButton, &QToolButton::clicked, this, &SmartListPredicateRowView::removeRequested);
    connect(m_addButton, &QToolButton::clicked, this, &SmartListPredicateRowView::addRequested);

    // Controls to the row: each writes its one value as it changes.
    SmartListPredicateRow* r = m_row.get();
    // activated fires only for a choice by the user, not for setCurrentIndex, so showing a value
    // never counts as choosing it. The captured raw pointer relies on m_row keeping the row alive.
    connect(m_kindMenu, &QComboBox::activated, this,
            [this, r](int index) { r->setKind(PredicateType::Kind(m_kindMenu->itemData(index).toInt())); });
    // toString() hands over a string of its own, which matters because the write refills this very
    // menu before it returns.
    connect(m_applicationMenu, &QComboBox::activated, this,
            [this, r](int index) { r->setAppBundleID(m_applicationMenu->itemData(index).toString()); });
    connect(m_dateMenu, &QComboBox::activated, this, [this, r](int index) {
        const int data = m_dateMenu->itemData(index).toInt();
        r->setDateSelection(data == kDateMenuStaticData
                                ? SmartListPredicateRow::DateSelection::staticDate()
                                : SmartListPredicateRow::DateSelection::dynamic(DynamicDateType(data)));
    });
    connect(m_dateEditor, &QDateEdit::dateChanged, this, [r](QDate day) {
        // The picked day at the stored moment's local time of day.
        const QDateTime local = r->staticDate().toLocalTime();
        // Only the day changes. At UTC+2 a stored 22:30 UTC on the 3rd is 00:30 on the 4th;
        // picking the 10th gives 00:30 on the 10th, stored as 22:30 UTC on the 9th.
        r->setStaticDate(QDateTime(day, local.time()).toUTC());
    });
    connect(m_contentTypeMenu, &QComboBox::activated, this,
            [this, r](int index) { r->setUniformType(m_contentTypeMenu->itemData(index).toString()); });
    // textEdited fires for typing but not for setText, so filling the field from the row doesn't
    // come back here.
    connect(m_keywordsField, &QLineEdit::textEdited, r, &SmartListPredicateRow::setKeywords);
    connect(m_fileExtensionField, &QLineEdit::textEdited, r, &SmartListPredicateRow::setFileExtension);

    // The row to the controls, without writing back.
    connect(r, &SmartListPredicateRow::kindChanged, this, [this] {
        QSignalBlocker blocker(m_kindMenu);
        m_kindMenu->setCurrentIndex(indexOfData(m_kindMenu, int(m_row->kind())));
        showValueEditor();
    });
    // The menu is refilled, not just reselected, because its options are worked out from the
    // current id.
    connect(r, &SmartListPredicateRow::appBundleIDChanged, this, &SmartListPredicateRowView::fillApplicationMenu);
    connect(r, &SmartListPredicateRow::dateSelectionChanged, this, &SmartListPredicateRowView::showDateSelection);
    connect(r, &SmartListPredicateRow::staticDateChanged, this, &SmartListPredicateRowView::showStaticDate);
    connect(r, &SmartListPredicateRow::uniformTypeChanged, this, &SmartListPredicateRowView::fillContentTypeMenu);
    // While the user types, the field already holds the new text. Setting it again would move the
    // cursor to the end in the middle of an edit, so only a change from elsewhere is copied in.
    connect(r, &SmartListPredicateRow::keywordsChanged, this, [this](const QString& keywords) {
        if (m_keywordsField->text() != keywords)
            m_keywordsField->setText(keywords);
    });
    connect(r, &SmartListPredicateRow::fileExtensionChanged, this, [this](const QString& extension) {
        if (m_fileExtensionField->text() != extension)
            m_fileExtensionField->setText(extension);
    });

    m_kindMenu->setCurrentIndex(indexOfData(m_kindMenu, int(m_row->kind())));
    fillApplicationMenu();
    fillContentTypeMenu();
    showDateSelection();
    showStaticDate();
    m_keywordsField->setText(m_row->keywords());
    m_fileExtensionField->setText(m_row->fileExtension());
    showValueEditor();
    // Both buttons start enabled until the owner says otherwise; these calls also give them their
    // first tints.
    setCanAdd(true);
    setCanRemove(true);
}

void SmartListPredicateRowView::setCanAdd(bool canAdd)
{
    // Enabled first, since updateTints picks the add button's colour from that state.
    m_addButton->setEnabled(canAdd);
    updateTints();
}

void SmartListPredicateRowView::setCanRemove(bool canRemove)
{
    m_removeButton->setEnabled(canRemove);
    updateTints();
}

void SmartListPredicateRowView::setShowsDivider(bool showsDivider)
{
    if (m_showsDivider == showsDivider)
        return;
    m_showsDivider = showsDivider;
    update();
}

void SmartListPredicateRowView::paintEvent(QPaintEvent*)
{
    if (!m_showsDivider)
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    // Drawn on the last pixel line, within the layout's bottom margin, and running to the right
    // edge without an inset.
    painter.drawLine(12, height() - 1, width(), height() - 1);
}

void SmartListPredicateRowView::changeEvent(QEvent* event)
{
    // The buttons hold copies of palette colours, which would stay at the old theme without this.
    if (event->type() == QEvent::PaletteChange)
        updateTints();
    QWidget::changeEvent(event);
}

// Shows the editor of the current kind and hides the others. A creation date is the one kind that
// can show two: the menu, plus the day editor while a fixed day is chosen. Must run after a change
// of the kind or of the date selection.
void SmartListPredicateRowView::showValueEditor()
{
    using Kind = PredicateType::Kind;
    const Kind kind = m_row->kind();
    m_applicationMenu->setVisible(kind == Kind::appBundleID);
    m_dateMenu->setVisible(kind == Kind::creationDate);
    m_dateEditor->setVisible(kind == Kind::creationDate && m_row->dateSelection().isStatic());
    m_contentTypeMenu->setVisible(kind == Kind::uniformType);
    m_keywordsField->setVisible(kind == Kind::containText);
    m_fileExtensionField->setVisible(kind == Kind::fileExtension);
}

void SmartListPredicateRowView::fillApplicationMenu()
{
    QSignalBlocker blocker(m_applicationMenu);
    m_applicationMenu->clear();
    for (const SmartListAppOption& option : SmartListAppOption::options(m_appOptions, m_row->appBundleID())) {
        if (option.icon)
            m_applicationMenu->addItem(QIcon(QPixmap::fromImage(*option.icon)), option.name, option.bundleID);
        else
            m_applicationMenu->addItem(option.name, option.bundleID);
    }
    // Clearing the menu lost the selection, so it is found again by id.
    m_applicationMenu->setCurrentIndex(indexOfData(m_applicationMenu, m_row->appBundleID()));
}

// A type outside the standard ones appears under its raw identifier, as "public.html" would. Once
// a standard type is picked, the refill drops that extra entry.
void SmartListPredicateRowView::fillContentTypeMenu()
{
    QSignalBlocker blocker(m_contentTypeMenu);
    m_contentTypeMenu->clear();
    for (const SmartListContentTypeOption& option : SmartListContentTypeOption::options(m_row->uniformType()))
        m_contentTypeMenu->addItem(option.localizedTitle ? option.localizedTitle->text() : option.uniformType,
                                   option.uniformType);
    m_contentTypeMenu->setCurrentIndex(indexOfData(m_contentTypeMenu, m_row->uniformType()));
}

void SmartListPredicateRowView::showDateSelection()
{
    const auto selection = m_row->dateSelection();
    {
        QSignalBlocker blocker(m_dateMenu);
        m_dateMenu->setCurrentIndex(
            indexOfData(m_dateMenu, selection.isStatic() ? kDateMenuStaticData : int(selection.dynamicDate)));
    }
    // The selection also decides whether the day editor is visible.
    showValueEditor();
}

void SmartListPredicateRowView::showStaticDate()
{
    // Needed because, unlike activated, dateChanged also fires for setDate and would write the day
    // back to the row.
    QSignalBlocker blocker(m_dateEditor);
    m_dateEditor->setDate(m_row->staticDate().toLocalTime().date());
}

// Only an enabled add button gets the highlight colour. The remove button keeps one tint and shows
// its disabled state through the opacity used in painting.
void SmartListPredicateRowView::updateTints()
{
    const QColor secondary = secondaryColor(palette());
    m_removeButton->setTint(secondary);
    m_addButton->setTint(m_addButton->isEnabled() ? palette().color(QPalette::Highlight) : secondary);
}

/*
 * Builds the editor's widgets and keeps them in step with the view model in both directions: what
 * the user types or picks goes into the model, and the model's change signals come back to the
 * widgets. The constructor makes the three sections first, because the connections and the first
 * fill use the fields those sections set. showRows fits the row views to the model's rows and ends
 * in showRowFlags, which also runs alone when the model's permission to add or remove rows
 * changes.
 */
#include "Velmo/SmartLists/EditSmartListView.h"

#include "Platform/Core/Localization.h"
#include "Velmo/SmartLists/SmartListPredicateRowView.h"
#include "Velmo/SmartLists/SmartListVocabulary.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

constexpr int kCardRadius = 10;


QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QLabel* secondaryLabel(const QString& title, QWidget* parent)
{
    auto* label = new QLabel(title, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The filter symbol: a disc in the accent colour with three lines, each
// shorter than the one above.
class FilterSymbol : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {16, 16}; }

protected:
    // Every measure is a fraction of the shorter side, so the symbol scales as a whole. At 16 by
    // 16 the lines lie at y 5.28, 8 and 10.72 and are 8.96, 6.08 and 3.2 long, with a pen 1.44
    // wide.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal side = qMin(width(), height());
        const QRectF disc((width() - side) / 2, (height() - side) / 2, side, side);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawEllipse(disc);
        painter.setPen(QPen(palette().color(QPalette::HighlightedText), side * 0.09, Qt::SolidLine, Qt::RoundCap));
        const qreal lengths[] = {0.56, 0.38, 0.2};
        for (int i = 0; i < 3; ++i) {
            const qreal y = disc.top() + side * (0.33 + 0.17 * i);
            const qreal half = side * lengths[i] / 2;
            painter.drawLine(QPointF(disc.center().x() - half, y), QPointF(disc.center().x() + half, y));
        }
    }
};

// The rounded card behind the any/all sentence and the rows: the base
// colour, the sentence on a faint band, a separator line under it and a
// thin border.
class ConditionsCard : public QWidget {
public:
    // The header is kept to read its height while painting. It has to be a direct child of the
    // card, since its geometry is used in the card's own coordinates.
    ConditionsCard(QWidget* header, QWidget* parent)
        : QWidget(parent)
        , m_header(header)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side puts the one-pixel border on pixel centres: a card 100 wide
        // has its outline from 0.5 to 99.5, and the whole stroke stays inside the widget.
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(bounds, kCardRadius, kCardRadius);
        painter.fillPath(shape, palette().color(QPalette::Base));
        // The clip holds the band and the separator inside the rounded corners. It must be gone
        // before the border is drawn, or it would cut off the outer half of that stroke.
        painter.save();
        painter.setClipPath(shape);
        // QRect's bottom is the last row inside it, so one more gives the first row below. A
        // header at y 1 and 40 high ends at row 40, and the separator fills row 41, the gap left
        // by the layout's spacing of 1.
        const int headerBottom = m_header->geometry().bottom() + 1;
        painter.fillRect(QRect(0, 0, width(), headerBottom), withAlpha(palette().color(QPalette::Text), 0.035));
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(QPointF(0, headerBottom + 0.5), QPointF(width(), headerBottom + 0.5));
        painter.restore();
        painter.setOpacity(0.75);
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }

private:
    QWidget* m_header;
};

// The footer's faint band.
class FooterBand : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), withAlpha(palette().color(QPalette::Text), 0.025));
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(0, 0, width(), 0);
    }
};

} // namespace

EditSmartListView::EditSmartListView(std::unique_ptr<SmartListEditorViewModel> viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(std::move(viewModel))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(18, 10, 18, 16);
    column->setSpacing(14);
    column->addWidget(makeNameSection());
    column->addWidget(makeConditionsCard(), 1);
    layout->addLayout(column, 1);
    layout->addWidget(makeFooter());

    SmartListEditorViewModel* model = m_viewModel.get();
    // A name typed in the field can come back here from the model. Setting the same text again
    // would throw the cursor to the end, so the field is left alone unless the name differs.
    connect(model, &SmartListEditorViewModel::ruleNameChanged, this, [this](const QString& name) {
        if (m_nameField->text() != name)
            m_nameField->setText(name);
    });
    connect(model, &SmartListEditorViewModel::composeTypeChanged, this, [this](ComposeType type) {
        // The menu takes the model's choice without sending signals of its own. findData gives -1
        // for a type the menu does not hold, which leaves nothing selected.
        QSignalBlocker blocker(m_composeMenu);
        m_composeMenu->setCurrentIndex(m_composeMenu->findData(int(type)));
    });
    connect(model, &SmartListEditorViewModel::canSaveChanged, m_saveButton, &QPushButton::setEnabled);
    connect(model, &SmartListEditorViewModel::rowsChanged, this, &EditSmartListView::showRows);
    connect(model, &SmartListEditorViewModel::canAddRowChanged, this, &EditSmartListView::showRowFlags);
    connect(model, &SmartListEditorViewModel::canRemoveRowChanged, this, &EditSmartListView::showRowFlags);

    m_nameField->setText(model->ruleName());
    m_composeMenu->setCurrentIndex(m_composeMenu->findData(int(model->composeType())));
    m_saveButton->setEnabled(model->canSave());
    showRows();
}

// Child widgets are otherwise deleted by QWidget's destructor, which runs after the members, and
// so the model, are gone. Deleting a row view here also takes it out of its parent, so it is not
// deleted twice.
EditSmartListView::~EditSmartListView()
{
    // The row views go before the model whose rows they watch.
    qDeleteAll(m_rowViews);
    m_rowViews.clear();
}

QWidget* EditSmartListView::makeNameSection()
{
    auto* section = new QWidget(this);
    auto* row = new QHBoxLayout(section);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    QLabel* label = secondaryLabel(localizedText("smart-list.name", "Smart List Name"), section);
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    row->addWidget(label);
    m_nameField = new QLineEdit(section);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    row->addWidget(m_nameField, 1);
    // textEdited comes from the user's typing and not from setText, so a name set from the model
    // is not sent back to it.
    connect(m_nameField, &QLineEdit::textEdited, m_viewModel.get(), &SmartListEditorViewModel::setRuleName);
    return section;
}

QWidget* EditSmartListView::makeConditionsCard()
{
    auto* header = new QWidget;
    auto* sentence = new QHBoxLayout(header);
    sentence->setContentsMargins(12, 9, 12, 9);
    sentence->setSpacing(6);
    sentence->addWidget(new FilterSymbol(header));
    sentence->addWidget(secondaryLabel(localizedText("smart-list.contains-messages-that-match", "Holds items that match"), header));
    m_composeMenu = new QComboBox(header);
    m_composeMenu->setObjectName(QStringLiteral("composeMenu"));
    m_composeMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto type : allComposeTypes)
        m_composeMenu->addItem(localizedTitle(type).text(), int(type));
    connect(m_composeMenu, &QComboBox::activated, this, [this](int index) {
        m_viewModel->setComposeType(ComposeType(m_composeMenu->itemData(index).toInt()));
    });
    sentence->addWidget(m_composeMenu);
    sentence->addWidget(secondaryLabel(localizedText("smart-list.of-the-following-conditions:", "of the following conditions:"), header));
    sentence->addStretch(1);

    auto* card = new ConditionsCard(header, this);
    header->setParent(card);
    auto* layout = new QVBoxLayout(card);
    // The margin of 1 leaves room for the painted border, and the spacing of 1 leaves the row in
    // which the card draws its separator.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(1);
    layout->addWidget(header);

    m_conditionsArea = new QScrollArea(card);
    m_conditionsArea->setObjectName(QStringLiteral("conditionsArea"));
    m_conditionsArea->setFrameShape(QFrame::NoFrame);
    m_conditionsArea->setWidgetResizable(true);
    m_conditionsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_conditionsArea->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget;
    m_rowsLayout = new QVBoxLayout(rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    // This stretch stays last in the layout: showRows inserts the views before it, and it pushes
    // them to the top when they do not fill the height.
    m_rowsLayout->addStretch(1);
    m_conditionsArea->setWidget(rows);
    // setWidget turns filling on: the rows would cover the card's colour and
    // its lower corners.
    rows->setAutoFillBackground(false);
    layout->addWidget(m_conditionsArea, 1);
    return card;
}

QWidget* EditSmartListView::makeFooter()
{
    auto* footer = new FooterBand(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(18, 12, 18, 12);
    row->setSpacing(10);
    row->addStretch(1);
    m_cancelButton = new QPushButton(localizedText("common.cancel", "Cancel"), footer);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setMinimumWidth(72);
    // In a dialog a push button is auto-default unless told otherwise and would take over Return
    // when it has the focus.
    m_cancelButton->setAutoDefault(false);
    m_saveButton = new QPushButton(localizedText("common.save", "Save"), footer);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setMinimumWidth(72);
    // Return presses it in the window; disabled, Return does nothing.
    m_saveButton->setDefault(true);
    row->addWidget(m_cancelButton);
    row->addWidget(m_saveButton);
    connect(m_cancelButton, &QPushButton::clicked, this, &EditSmartListView::cancel);
    connect(m_saveButton, &QPushButton::clicked, this, &EditSmartListView::save);
    return footer;
}

void EditSmartListView::cancel()
{
    if (m_viewModel->onCancel)
        m_viewModel->onCancel();
}

void EditSmartListView::save()
{
    if (!m_viewModel->canSave() || !m_viewModel->onSave)
        return;
    m_viewModel->onSave(m_viewModel->buildFilterRule());
}

// Starts with all existing views as candidates and strikes off each one whose row is still there.
// With views for A, B and C and rows A, D and C, the views of A and C are kept, D gets a new one
// and B is left over to be removed.
void EditSmartListView::showRows()
{
    // Rows keep their views while others come and go.
    QList<SmartListPredicateRowView*> views;
    QList<SmartListPredicateRowView*> unused = m_rowViews;
    for (const SmartListPredicateRowPtr& row : m_viewModel->rows()) {
        SmartListPredicateRowView* view = nullptr;
        for (SmartListPredicateRowView* candidate : std::as_const(unused)) {
            if (candidate->row() == row) {
                view = candidate;
                break;
            }
        }
        if (view) {
            unused.removeOne(view);
        } else {
            view = new SmartListPredicateRowView(row, m_viewModel->appOptions(), m_conditionsArea->widget());
            const QUuid id = row->id();
            connect(view, &SmartListPredicateRowView::addRequested, this, [this, id] { m_viewModel->addRow(id); });
            connect(view, &SmartListPredicateRowView::removeRequested, this, [this, id] { m_viewModel->removeRow(id); });
        }
        views << view;
    }
    // A row goes later: its own − button may be what removed it.
    for (SmartListPredicateRowView* gone : std::as_const(unused)) {
        m_rowsLayout->removeWidget(gone);
        // Deletion waits for the event loop, and a widget taken out of its layout would stay
        // visible at its old place until then.
        gone->hide();
        gone->deleteLater();
    }
    // Taking all views out first makes the insert positions exact: three views go to 0, 1 and 2,
    // and the stretch ends up at 3. For a new view the removal does nothing.
    for (SmartListPredicateRowView* view : std::as_const(views))
        m_rowsLayout->removeWidget(view);
    for (qsizetype i = 0; i < views.size(); ++i)
        m_rowsLayout->insertWidget(int(i), views[i]);
    m_rowViews = views;
    showRowFlags();
}

void EditSmartListView::showRowFlags()
{
    for (SmartListPredicateRowView* view : std::as_const(m_rowViews)) {
        view->setCanAdd(m_viewModel->canAddRow());
        view->setCanRemove(m_viewModel->canRemoveRow());
        // Each row but the last has a divider, so a single row has none. That shifts as rows come
        // and go, which is why showRows calls here after storing the new list.
        view->setShowsDivider(view != m_rowViews.last());
    }
}

void EditSmartListView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.fillRect(rect(), withAlpha(palette().color(QPalette::Text), 0.025));
}

void EditSmartListView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Show events also come when the window is shown again, for example after being minimised; the
    // focus is then left where the user had it.
    if (m_shown)
        return;
    m_shown = true;
    // A new list starts at its name (blanks count as a name). Otherwise the
    // window's first field would take the focus by itself: the content
    // holds it, so typing changes nothing and Return still saves.
    if (m_viewModel->ruleName().isEmpty())
        m_nameField->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

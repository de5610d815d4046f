/*
 * Draws one list's tab and turns mouse and menu input into signals, callbacks and requests to the
 * window's view model. The tab reports presses and drags by signal and leaves most menu entries to
 * closures its owner sets; choosing another list and sorting by time it handles itself. The list
 * and those closures may be missing, and a menu action may delete the tab, so actions run from the
 * event loop and check that the tab still exists. One border in the content view marks both a drop
 * target and an open menu.
 */
#include "Velmo/Lists/PasteListCell.h"
#include "Platform/Desktop/Keys.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Lists/ListBarSupport.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

Q_LOGGING_CATEGORY(lcPasteListCell, "app.velmo.Velmo.PasteListView")

using platform::ObjectPtr;
using platform::localized;

PasteListContentView::PasteListContentView(QWidget* parent) : ListContentView(parent) {}

// Zero means no border. An unchanged width returns early and saves a repaint.
void PasteListContentView::setBorderWidth(qreal width)
{
    if (m_borderWidth == width)
        return;
    m_borderWidth = width;
    update();
}

void PasteListContentView::paintEvent(QPaintEvent* event)
{
    ListContentView::paintEvent(event);
    if (m_borderWidth <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QApplication::palette().color(QPalette::Highlight), m_borderWidth));
    // A pen is centred on its path, so the path moves in by half the width: a border of 2 is drawn
    // on a rectangle inset by 1 and stays whole inside the widget, where it would otherwise lose
    // its outer half.
    const qreal inset = m_borderWidth / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 8, 8);
}

PasteListCell::PasteListCell(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PasteListCell"));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A dragged tab is hidden and keeps its place in the strip.
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    // Placed by resizeEvent: a bar holds many tabs, and layouts per tab cost.
    m_contentView = new PasteListContentView(this);
    m_contentView->setFocusPolicy(Qt::NoFocus);
    m_nameLabel = new ListTitleLabel(m_contentView);
    m_nameLabel->setAlignment(Qt::AlignCenter);
    // The modifiers are read when the menu is asked for, since the keys held at that moment decide
    // which entries it gets.
    m_contentView->contextMenuProvider = [self = QPointer<PasteListCell>(this)](QContextMenuEvent*) -> QMenu* {
        if (!self)
            return nullptr;
        return self->makeContextMenu(QGuiApplication::queryKeyboardModifiers());
    };
}

PasteListCell::~PasteListCell()
{
    if (m_openMenu)
        m_openMenu->deleteLater();
}

void PasteListCell::setSelected(bool selected)
{
    m_isSelected = selected;
    m_nameLabel->setSelected(selected);
    m_contentView->setSelected(selected);
}

QString PasteListCell::name() const { return m_name; }

// Without an emoji font the pushpin U+1F4CC is swapped for the plain flag U+2691. Only the shown
// text changes; name() still returns the name as given.
QString PasteListCell::shownName(const QString& name, bool hasEmojiFont)
{
    if (hasEmojiFont)
        return name;
    return QString(name).replace(QStringLiteral("\U0001F4CC"), QStringLiteral("\u2691"));
}

namespace {

// A colour emoji font (Noto Color Emoji, Twemoji, …) is installed.
bool emojiFontInstalled()
{
    // Looked up once, at the first call, and kept for the life of the process; a font installed
    // later is not noticed until the next start.
    static const bool found = [] {
        for (const QString& family : QFontDatabase::families())
            if (family.contains(QLatin1String("emoji"), Qt::CaseInsensitive))
                return true;
        return false;
    }();
    return found;
}

} // namespace

void PasteListCell::setDropHighlighted(bool highlighted) { m_contentView->setBorderWidth(highlighted ? 2.0 : 0.0); }
bool PasteListCell::isDropHighlighted() const { return m_contentView->borderWidth() > 0; }

// The 24 is the 12 on each side that resizeEvent takes off the label, so a text 60 wide asks for
// 84 by 28 and the label gets its 60 by 20. It measures the label's text, which may differ from
// m_name. Change the two methods together.
QSize PasteListCell::sizeHint() const
{
    const QFontMetrics metrics(m_nameLabel->font());
    return {metrics.horizontalAdvance(m_nameLabel->text()) + 24, 28};
}

void PasteListCell::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_contentView->setGeometry(rect());
    m_nameLabel->setGeometry(rect().adjusted(12, 4, -12, -4));
}

// An empty name is never skipped, even when it equals the current one. The size hint follows the
// text, so layouts are told to ask for it again.
void PasteListCell::setName(const QString& name)
{
    if (m_name == name && !name.isEmpty())
        return;
    m_name = name;
    m_nameLabel->setText(shownName(name, emojiFontInstalled()));
    updateGeometry();
}

// The tab counts as clicked on the press, not the release. The press position is stored before the
// signal goes out, ready for a drag that may follow.
void PasteListCell::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->accept();
        m_pressPosition = event->position().toPoint();
        emit clicked(this);
        return;
    }
    QWidget::mousePressEvent(event);
}

void PasteListCell::mouseMoveEvent(QMouseEvent* event)
{
    // With a start distance of 10, a press at (10, 10) moved to (16, 15) has gone 6 + 5 = 11 and
    // starts a drag. The position is cleared before the signal, so one press starts at most one
    // drag.
    if (m_pressPosition && (event->buttons() & Qt::LeftButton)
        && (event->position().toPoint() - *m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        m_pressPosition.reset();
        emit dragStarted(this);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void PasteListCell::mouseReleaseEvent(QMouseEvent* event)
{
    m_pressPosition.reset();
    QWidget::mouseReleaseEvent(event);
}

// Builds a new menu on each call; it belongs to the tab and deletes itself when closed. Null when
// the tab has no list.
QMenu* PasteListCell::makeContextMenu(Qt::KeyboardModifiers modifiers)
{
    if (!pasteList)
        return nullptr;
    const bool optionHeld = platform::keys::holdsOption(modifiers);
    const PasteListType type = pastelist::getPasteListType(*pasteList);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("PasteListMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // An entry's action runs once the menu has closed and its event is over:
    // it may delete this tab, and with it the menu.
    auto entry = [menu](const QString& key, const QString& title, const std::function<void()>& action) {
        QAction* a = menu->addAction(localized(key, title));
        a->setEnabled(bool(action));
        // The timer's context is the application, not the menu or the tab: either could be gone by
        // the time it fires, and the action would be dropped with it.
        if (action)
            QObject::connect(a, &QAction::triggered, menu, [action] { QTimer::singleShot(0, qApp, action); });
        return a;
    };
    // The closure is copied before it runs: running it may delete the tab
    // that holds it.
    auto call = [self = QPointer<PasteListCell>(this)](std::function<void()> PasteListCell::*closure) -> std::function<void()> {
        if (!self || !((*self).*closure))
            return nullptr;
        return [self, closure] {
            if (!self || !((*self).*closure))
                return;
            const std::function<void()> run = (*self).*closure;
            run();
        };
    };
    // The default list cannot be edited here, and deleting it is offered only with the option
    // modifier held. Other lists get Edit and Delete at once, sorting by time only while sorted by
    // hand, and importing only with the modifier.
    if (type == PasteListType::defaultAll) {
        entry(QStringLiteral("menu.empty-items"), QStringLiteral("Empty Items"), call(&PasteListCell::onEmptyItemsSelected));
        if (optionHeld)
            entry(QStringLiteral("menu.delete-list"), QStringLiteral("Delete List"), call(&PasteListCell::onDeleteListSelected));
    } else {
        entry(QStringLiteral("menu.edit-list"), QStringLiteral("Edit List"), call(&PasteListCell::onEditListSelected));
        entry(QStringLiteral("menu.delete-list"), QStringLiteral("Delete List"), call(&PasteListCell::onDeleteListSelected));
        if (pastelist::isManualSortEnabled(*pasteList)) {
            menu->addSeparator();
            entry(QStringLiteral("menu.sort-by-time"), QStringLiteral("Sort by Time"),
                  [self = QPointer<PasteListCell>(this)] {
                      if (self)
                          self->onRestoreTimeSort();
                  });
        }
        if (optionHeld) {
            menu->addSeparator();
            entry(QStringLiteral("menu.import-content"), QStringLiteral("Import Content"),
                  call(&PasteListCell::onImportContentSelected));
        }
    }
    menu->addSeparator();
    entry(QStringLiteral("menu.database-view"), QStringLiteral("Database View"), call(&PasteListCell::onDatabaseViewSelected));
    if (type == PasteListType::defaultAll) {
        menu->addSeparator();
        QList<ObjectPtr> others;
        if (auto* context = pasteList->managedObjectContext())
            others = listbar::fetchLists(*context, pastelist::listFetchRequestWithoutAll());
        for (int i = 0; i < others.size(); ++i) {
            QAction* a = menu->addAction(listbar::menuTitle(others[i]));
            a->setData(i);
            a->setProperty("listURI", listbar::uriOf(others[i]));
            // The action carries the list's URI, not its row, since lists can be moved or deleted
            // while the menu is open.
            connect(a, &QAction::triggered, menu, [self = QPointer<PasteListCell>(this), uri = listbar::uriOf(others[i])] {
                QTimer::singleShot(0, qApp, [self, uri] {
                    if (self)
                        self->onSelectList(uri);
                });
            });
        }
    }
    connect(menu, &QMenu::aboutToShow, this, [this] { setDropHighlighted(true); });
    connect(menu, &QMenu::aboutToHide, this, [this] { setDropHighlighted(false); });
    m_openMenu = menu;
    return menu;
}

void PasteListCell::onSelectList(const QByteArray& listURI)
{
    if (!pasteList || !windowViewModel)
        return;
    auto* context = pasteList->managedObjectContext();
    if (!context)
        return;
    // The list the entry named, wherever it stands now; gone: nothing.
    const QList<ObjectPtr> all = listbar::fetchLists(*context, pastelist::listFetchRequest());
    // The index sent is the one in the full fetch, which the menu's row need not match, as the
    // menu leaves out the default list: if that list comes first, the menu's row 0 is index 1
    // here. A failed fetch gives no lists and ends at the log line below.
    for (int i = 0; i < all.size(); ++i) {
        if (listbar::uriOf(all[i]) == listURI) {
            windowViewModel->onSelectPasteList.send({i, listbar::refOf(all[i])});
            return;
        }
    }
    qCInfo(lcPasteListCell) << "The chosen list is gone";
}

void PasteListCell::onRestoreTimeSort()
{
    if (!pasteList)
        return;
    auto* context = pasteList->managedObjectContext();
    if (!context)
        return;
    pastelist::restoreTimeSort(*pasteList);
    // The sort has so far changed only the object in the context; a failed save has to undo it
    // there as well as report it.
    try {
        context->save();
    } catch (const platform::Error& error) {
        // Back to the stored order type, nothing left for a later save.
        context->refresh(pasteList, false);
        qCWarning(lcPasteListCell).noquote() << "Sort by time failed:" << error.localizedDescription();
        // Passing the tab as parent ties the alert to its window and lets the keyboard return to
        // the panel once it closes.
        listbar::showError(this, localized(QStringLiteral("list.sort-by-time-failed"), QStringLiteral("The list could not be sorted by time")),
                           error.localizedDescription());
    }
}

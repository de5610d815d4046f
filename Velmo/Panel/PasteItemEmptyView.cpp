/*
 * Shows an icon, a title and a description, centred, for one kind of empty or failed state. The
 * constructor and setKind both go through refresh, which sets the texts at once but loads the icon
 * only if the view is visible. Otherwise showEvent loads it on the next show, with m_iconShown
 * recording whether the icon matches the current kind.
 */
#include "Velmo/Panel/PasteItemEmptyView.h"

#include "Platform/Core/Localization.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

using platform::localized;

PasteItemEmptyView::PasteItemEmptyView(Kind kind, QWidget* parent) : QWidget(parent), m_kind(std::move(kind))
{
    // The attribute covers the child labels too, so they need no setting of their own for mouse
    // events.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    // This stretch and the equal one after the labels keep the group vertically centred.
    layout->addStretch(1);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setMinimumSize(48, 48);
    m_title = new QLabel(this);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    // The title can contain the user's search text. With QLabel's automatic format, a search for
    // <b>x</b> would be rendered as markup instead of shown as typed.
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    // A 10 pt label font becomes 13 pt.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    m_title->setFont(titleFont);
    m_description = new QLabel(this);
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    m_description->setTextFormat(Qt::PlainText);
    m_description->setForegroundRole(QPalette::PlaceholderText);
    // The order of this list is the order on screen, from top to bottom.
    for (QLabel* label : {m_icon, m_title, m_description}) {
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        layout->addWidget(label);
    }
    layout->addStretch(1);
    // Must come after the labels are created, because refresh writes to them.
    refresh();
}

void PasteItemEmptyView::setKind(const Kind& kind)
{
    // Equality includes the text, so going from a search for "ca" to one for "cat" still refreshes
    // the title.
    if (kind == m_kind)
        return;
    m_kind = kind;
    refresh();
}

QString PasteItemEmptyView::title(const Kind& kind)
{
    switch (kind.kind) {
    case Kind::Case::search:
        // The search text replaces the placeholder after the lookup, so translations can place it
        // where their grammar needs it.
        return platform::formatLocalized(
            localized(QStringLiteral("item-list.search-empty-title-%@"), QStringLiteral("No Results for “%@”")),
            {kind.searchText});
    case Kind::Case::all:
        return localized(QStringLiteral("item-list.empty-title"), QStringLiteral("No Clips Yet"));
    case Kind::Case::normalList:
        return localized(QStringLiteral("item-list.empty-list-title"), QStringLiteral("This List Is Empty"));
    case Kind::Case::smartList:
        return localized(QStringLiteral("item-list.empty-smart-list-title"), QStringLiteral("No Matching Items"));
    case Kind::Case::storeFailed:
        return localized(QStringLiteral("item-list.store-failed-title"), QStringLiteral("History Could Not Be Opened"));
    case Kind::Case::ruleFailed:
        return localized(QStringLiteral("item-list.rule-failed-title"), QStringLiteral("The Smart List's Rule Could Not Be Run"));
    case Kind::Case::queryFailed:
        return localized(QStringLiteral("item-list.query-failed-title"), QStringLiteral("The Items Could Not Be Read"));
    }
    return {};
}

QString PasteItemEmptyView::description(const Kind& kind)
{
    switch (kind.kind) {
    case Kind::Case::search:
        return localized(QStringLiteral("item-list.search-empty-subtitle"),
                         QStringLiteral("Check the spelling or try a new search."));
    case Kind::Case::all:
        return localized(QStringLiteral("item-list.empty-subtitle"), QStringLiteral("Saved clips will appear here."));
    case Kind::Case::normalList:
        return localized(QStringLiteral("item-list.empty-list-subtitle"),
                         QStringLiteral("Clips saved to this list will appear here."));
    case Kind::Case::smartList:
        return localized(QStringLiteral("item-list.empty-smart-list-subtitle"),
                         QStringLiteral("Items matching the rules will appear here."));
    // For this kind searchText holds a folder path, shown with the platform's separators: C:/Data
    // reads C:\Data on Windows.
    case Kind::Case::storeFailed:
        return platform::formatLocalized(
            localized(QStringLiteral("item-list.store-failed-subtitle"),
                      QStringLiteral("Velmo could not open your clipboard history in %@. New copies are not saved until "
                                     "it can be opened.")),
            {QDir::toNativeSeparators(kind.searchText)});
    case Kind::Case::ruleFailed:
        return platform::formatLocalized(
            localized(QStringLiteral("item-list.rule-failed-subtitle"),
                      QStringLiteral("The history could not run it: %@. Edit the smart list to give it fewer conditions.")),
            {kind.searchText});
    case Kind::Case::queryFailed:
        return platform::formatLocalized(
            localized(QStringLiteral("item-list.query-failed-subtitle"), QStringLiteral("The history could not run the query: %@.")),
            {kind.searchText});
    }
    return {};
}

QString PasteItemEmptyView::titleText() const { return m_title->text(); }
QString PasteItemEmptyView::descriptionText() const { return m_description->text(); }

void PasteItemEmptyView::refresh()
{
    m_title->setText(title(m_kind));
    m_description->setText(description(m_kind));
    // Marks the old icon as outdated. During construction the view is not yet visible, so loading
    // is left to showEvent.
    m_iconShown = false;
    if (isVisible())
        showIcon();
}

void PasteItemEmptyView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Showing the view again with an unchanged kind reuses the pixmap already set.
    if (!m_iconShown)
        showIcon();
}

void PasteItemEmptyView::showIcon()
{
    const bool search = m_kind.kind == Kind::Case::search;
    const bool failed = m_kind.kind == Kind::Case::storeFailed || m_kind.kind == Kind::Case::ruleFailed
        || m_kind.kind == Kind::Case::queryFailed;
    QIcon icon = QIcon::fromTheme(failed   ? QStringLiteral("dialog-warning")
                                  : search ? QStringLiteral("edit-find")
                                           : QStringLiteral("edit-paste"));
    // fromTheme gives a null icon when the theme lacks the name, which is usual on platforms
    // without icon themes; the widget style's icon then takes its place.
    if (icon.isNull())
        icon = style()->standardIcon(failed   ? QStyle::SP_MessageBoxWarning
                                     : search ? QStyle::SP_FileDialogContentsView
                                              : QStyle::SP_FileIcon);
    // The pixmap can be smaller than asked for; the label's minimum size still reserves 48 × 48.
    m_icon->setPixmap(icon.pixmap(48, 48));
    m_iconShown = true;
}

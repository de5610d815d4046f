#include "Velmo/Lists/ListBarSupport.h"

#include "Platform/Core/Error.h"
#include "VelmoKit/Model/PasteListModel.h"

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Velmo/Panel/PasteViewController.h"
#include "Velmo/Panel/SearchField.h"

#include <QMessageBox>
#include <QWidget>

namespace listbar {

QList<platform::ObjectPtr> fetchLists(platform::ManagedObjectContext& context, const platform::FetchRequest& request)
{
    try {
        return context.fetch(request);
    } catch (const platform::Error&) {
        return {};
    }
}

QByteArray uriOf(const platform::ObjectPtr& list)
{
    return list ? list->objectID().uriString().toUtf8() : QByteArray();
}

PasteListRef refOf(const platform::ObjectPtr& list)
{
    return {uriOf(list), pastelist::getPasteListType(*list)};
}

QString menuTitle(const platform::ObjectPtr& list)
{
    QString name = list ? list->value(QStringLiteral("name")).toString() : QString();
    return name.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void returnFocusToPanel(QWidget* inPanel)
{
    PasteViewController* content = nullptr;
    for (QWidget* w = inPanel; w && !content; w = w->parentWidget())
        content = qobject_cast<PasteViewController*>(w);
    QWidget* panel = content ? content->window() : nullptr;
    if (!panel || !panel->isVisible())
        return;
    // The window manager hands the keyboard back to whichever program had
    // it before; the panel asks for it as a pager would.
    panel->activateWindow();
    platform::activateWindow(platform::x11::Connection::shared(), quint32(panel->winId()), 0);
    // Where it was: the item grid, or the search field in a search (the
    // panel keeps its focus widget while a dialog has the keyboard). Moved
    // into the search field, the first Escape only ended a search.
    if (QWidget* focus = panel->focusWidget())
        focus->setFocus(Qt::ActiveWindowFocusReason);
    else if (QWidget* field = content->searchField())
        field->setFocus(Qt::ActiveWindowFocusReason);
}

QMessageBox* showError(QWidget* parent, const QString& message, const QString& detail)
{
    auto* box = new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::Ok, parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("listErrorAlert"));
    box->setInformativeText(detail);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [panel = QPointer<QWidget>(parent)] { returnFocusToPanel(panel); });
    box->open();
    return box;
}

} // namespace listbar

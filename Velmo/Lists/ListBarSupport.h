#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QByteArray>
#include <QPointer>
#include <QList>
#include <QString>

class QMessageBox;
class QWidget;

// Small helpers of the list bar and its tabs.
namespace listbar {

// The lists a request fetches; a failed fetch gives none.
QList<platform::ObjectPtr> fetchLists(platform::ManagedObjectContext& context, const platform::FetchRequest& request);
// A list's object-ID URI as the window state names it.
QByteArray uriOf(const platform::ObjectPtr& list);
PasteListRef refOf(const platform::ObjectPtr& list);
// A list's name as a menu entry's title: as named, "&" no shortcut mark.
QString menuTitle(const platform::ObjectPtr& list);
// After a prompt, alert or file dialog of the panel closed: the panel is the
// active window again and the keyboard is where it was in the panel before
// the dialog. Nothing when `inPanel` is in no visible panel.
void returnFocusToPanel(QWidget* inPanel);

// Runs returnFocusToPanel when it goes out of scope: at the end of an
// operation that showed dialogs, whichever way it ends.
class PanelFocusReturn {
public:
    explicit PanelFocusReturn(QWidget* inPanel) : m_inPanel(inPanel) {}
    ~PanelFocusReturn() { returnFocusToPanel(m_inPanel); }
    PanelFocusReturn(const PanelFocusReturn&) = delete;
    PanelFocusReturn& operator=(const PanelFocusReturn&) = delete;

private:
    QPointer<QWidget> m_inPanel;
};

// A warning alert for a failed change, open (not modal to the application)
// and deleted when closed; transient for `parent`'s window, which gets the
// keyboard back when it closes.
QMessageBox* showError(QWidget* parent, const QString& message, const QString& detail);

} // namespace listbar

#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/WindowViewModel.h"

#include <QByteArray>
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
// A warning alert for a failed change, open (not modal to the application)
// and deleted when closed; transient for `parent`'s window.
QMessageBox* showError(QWidget* parent, const QString& message, const QString& detail);

} // namespace listbar

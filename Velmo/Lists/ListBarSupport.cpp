#include "Velmo/Lists/ListBarSupport.h"

#include "Platform/Core/Error.h"
#include "VelmoKit/Model/PasteListModel.h"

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

QMessageBox* showError(QWidget* parent, const QString& message, const QString& detail)
{
    auto* box = new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::Ok, parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("listErrorAlert"));
    box->setInformativeText(detail);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

} // namespace listbar

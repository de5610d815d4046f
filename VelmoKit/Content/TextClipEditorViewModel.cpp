/*
 * Holds the state of a text clip editor: what is being edited, the content it started from, and
 * how the result is saved to the object store. save() brings the text to plain or rich form, finds
 * the item or inserts a new one, writes the text and commits. SaveJournal runs alongside and
 * records what is about to change, so that a failed save can be rolled back. After a successful
 * save the saved content is the new baseline, and a new clip has become an edited item.
 */
#include "VelmoKit/Content/TextClipEditorViewModel.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Logging.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QDateTime>
#include <QSet>

VELMO_LOGGING_CATEGORY(lcTextClipEditor, "app.velmo.Velmo.TextClipEditor")

using namespace platform;
using platform::richtext::AttributedString;

namespace {

bool isRich(const TextContent& content) { return std::holds_alternative<AttributedString>(content); }

QString plainText(const TextContent& content)
{
    if (const auto* rich = std::get_if<AttributedString>(&content))
        return rich->string();
    return std::get<QString>(content);
}

const QString kText = QStringLiteral("text");
const QString kTitle = QStringLiteral("title");

// Absent and null both give nullopt, while an empty string counts as a value.
std::optional<QString> optionalText(const ManagedObject& object, const QString& key)
{
    const QVariant v = object.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toString();
}

// What one save inserts and changes in a context, so that a failed save can
// be taken back without touching the context's other pending changes.
class SaveJournal {
public:
    // Must be created before the save changes anything, since undo() resets only objects that were
    // not yet pending at this point. The raw pointers serve as identities and are not
    // dereferenced.
    explicit SaveJournal(ManagedObjectContext& context)
        : m_context(context)
    {
        for (const auto& o : context.updatedObjects())
            m_updatedBefore.insert(o.get());
    }

    ObjectPtr insert(const QString& entityName)
    {
        ObjectPtr o = m_context.insertNewObject(entityName);
        m_inserted.append(o);
        return o;
    }

    // Remembers the current values of every attribute of the object.
    void willChange(const ObjectPtr& object)
    {
        if (!object)
            return;
        QStringList keys;
        for (const auto& attribute : object->entity().attributes())
            keys << attribute.name;
        willChange(object, keys);
    }

    // Remembers every attribute of the objects the context holds changes of,
    // since saving may stamp them (sync bookkeeping) before it fails.
    void willSave()
    {
        for (const auto& o : m_context.updatedObjects())
            willChange(o);
        for (const auto& o : m_context.insertedObjects())
            willChange(o);
    }

    // Remembers the current values of attribute keys before they change.
    void willChange(const ObjectPtr& object, const QStringList& keys)
    {
        // An object inserted through this journal needs no old values, because undo() deletes it.
        if (!object || m_inserted.contains(object))
            return;
        for (const QString& key : keys) {
            const auto id = std::make_pair(object.get(), key);
            // Only the first value per object and key counts. If a null updateDate is recorded and
            // then set to now, willSave() later skips that key, so undo() brings back null and not
            // the new date.
            if (m_recorded.contains(id))
                continue;
            m_recorded.insert(id);
            m_old.append({object, key, object->value(key)});
        }
    }

    // Never throws: it runs while the save's own error is on its way out.
    void undo()
    {
        // New objects are deleted first, the latest one first; then old values are restored, and
        // newly updated objects are reset last. An Error on one object is logged and the loop goes
        // on with the rest.
        for (auto it = m_inserted.crbegin(); it != m_inserted.crend(); ++it) {
            try {
                if (!(*it)->isDeleted() && (*it)->managedObjectContext())
                    m_context.deleteObject(*it);
            } catch (const Error& error) {
                qCWarning(lcTextClipEditor, "Could not take back a new object: %s", qUtf8Printable(error.debugDescription()));
            }
        }
        for (auto it = m_old.crbegin(); it != m_old.crend(); ++it) {
            try {
                if (it->object->managedObjectContext())
                    it->object->setValue(it->key, it->value);
            } catch (const Error& error) {
                qCWarning(lcTextClipEditor, "Could not restore %s: %s", qUtf8Printable(it->key),
                          qUtf8Printable(error.debugDescription()));
            }
        }
        // Objects that had no pending update before (and only picked one up
        // through this save, e.g. a list gaining the new item) are reset.
        for (const auto& o : m_context.updatedObjects()) {
            if (!m_updatedBefore.contains(o.get()))
                m_context.refresh(o, false);
        }
    }

private:
    struct OldValue {
        ObjectPtr object;
        QString key;
        QVariant value;
    };
    ManagedObjectContext& m_context;
    QSet<ManagedObject*> m_updatedBefore;
    QList<ObjectPtr> m_inserted;
    QList<OldValue> m_old;
    QSet<std::pair<ManagedObject*, QString>> m_recorded;
};

QString displayName()
{
    for (const QString& key : {bundle::DisplayNameKey, bundle::NameKey}) {
        const auto value = bundle::string(key);
        if (value && !value->isEmpty())
            return *value;
    }
    return QStringLiteral("Velmo");
}

// The application's own Application record, found or inserted.
ObjectPtr ownApplication(ManagedObjectContext& context, SaveJournal& journal)
{
    const QString bundleID = bundle::identifier();
    ObjectPtr app = application::findApplication(bundleID, context);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // An existing record keeps what it has. Only a missing or empty name and a missing date are
    // filled in, each recorded in the journal beforehand so that undo() can put the old value
    // back.
    if (app) {
        const auto name = optionalText(*app, QStringLiteral("name"));
        if (!name || name->isEmpty()) {
            journal.willChange(app, {QStringLiteral("name")});
            app->setValue(QStringLiteral("name"), displayName());
        }
        const QVariant updateDate = app->value(QStringLiteral("updateDate"));
        if (!updateDate.isValid() || updateDate.isNull()) {
            journal.willChange(app, {QStringLiteral("updateDate")});
            app->setValue(QStringLiteral("updateDate"), now);
        }
        return app;
    }
    app = journal.insert(Application::entityName);
    app->setValue(QStringLiteral("bundleID"), bundleID);
    app->setValue(QStringLiteral("name"), displayName());
    app->setValue(QStringLiteral("synced"), false);
    app->setValue(QStringLiteral("updateDate"), now);
    return app;
}

// Builds the item without its text: save() passes it to saveTextContent() afterwards, so the
// itemData object is attached here without content. Errors other than a failed list lookup escape
// to save(), which undoes the partial insert.
ObjectPtr insertTextClip(ManagedObjectContext& context, SaveJournal& journal, bool isRichText,
                         const std::optional<ObjectID>& targetListObjectID)
{
    ObjectPtr item = journal.insert(PasteItem::entityName);
    item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.text"));
    item->setValue(QStringLiteral("secondaryUniformType"),
                   isRichText ? QStringLiteral("public.rtf") : QStringLiteral("public.utf8-plain-text"));
    ObjectPtr app = ownApplication(context, journal);
    item->setToOne(QStringLiteral("app"), app);
    item->setValue(QStringLiteral("appBundleID"), app->value(QStringLiteral("bundleID")));
    if (targetListObjectID) {
        ObjectPtr list;
        // A vanished list does not fail the save: the clip is still inserted, just without a list.
        try {
            list = context.existingObject(*targetListObjectID);
        } catch (const Error& error) {
            qCInfo(lcTextClipEditor, "Target list not found, saving the clip without a list: %s",
                   qUtf8Printable(error.localizedDescription()));
        }
        // The ID could name an object of another entity, so this is checked before the object is
        // linked as a list.
        if (list && list->entity().name() == PasteList::entityName) {
            item->setToOne(QStringLiteral("list"), list);
            pastelist::placeItemsOnTopForManualSort(*list, {item});
        }
    }
    item->setToOne(QStringLiteral("itemData"), journal.insert(PasteItemData::entityName));
    return item;
}

} // namespace

TextClipEditorViewModel::Mode TextClipEditorViewModel::Mode::edit(ObjectID pasteItemObjectID, bool disallowRichText,
                                                                  std::optional<QString> windowTitle)
{
    Mode m;
    m.kind = Kind::edit;
    m.pasteItemObjectID = std::move(pasteItemObjectID);
    m.disallowRichText = disallowRichText;
    m.windowTitle = std::move(windowTitle);
    return m;
}

TextClipEditorViewModel::Mode TextClipEditorViewModel::Mode::createTextClip(std::optional<ObjectID> targetListObjectID)
{
    Mode m;
    m.kind = Kind::createTextClip;
    m.targetListObjectID = std::move(targetListObjectID);
    return m;
}

Error TextClipEditorViewModel::makeError(TextClipEditorError code)
{
    return Error(TextClipEditorErrorDomain, qint64(code), QStringLiteral("The item to edit no longer exists."));
}

TextClipEditorViewModel::TextClipEditorViewModel(Mode mode, TextContent initial, bool initialIsRichText)
    : m_mode(std::move(mode))
    , m_initialTextContent(std::move(initial))
    , m_initialIsRichText(initialIsRichText)
{
}

// Chooses the starting text in order: a link with text starts as plain text; otherwise rich text
// is taken if there is some, then the plain text, then an empty string. The mode disallows rich
// text for links.
TextClipEditorViewModel::TextClipEditorViewModel(const ManagedObject& editing)
    : m_initialTextContent(QString())
{
    const bool isLink = pasteitem::isBaseTypeConformURL(editing);
    m_mode = Mode::edit(editing.objectID(), isLink, optionalText(editing, kTitle));
    // The whole text, also of a copy too long to be kept whole in "text".
    const auto text = optionalText(editing, kText) ? std::optional<QString>(pasteitemdata::fullText(editing)) : std::nullopt;
    if (isLink && text) {
        m_initialTextContent = *text;
        m_initialIsRichText = false;
    } else if (auto rich = pasteitem::getAttributedString(editing)) {
        m_initialTextContent = std::move(*rich);
        m_initialIsRichText = true;
    } else {
        m_initialTextContent = text.value_or(QString());
        m_initialIsRichText = false;
    }
}

TextClipEditorViewModel TextClipEditorViewModel::creatingTextClipIn(std::optional<ObjectID> targetListObjectID)
{
    return TextClipEditorViewModel(Mode::createTextClip(std::move(targetListObjectID)), TextContent(QString()),
                                   false);
}

bool TextClipEditorViewModel::allowsRichText() const
{
    return m_mode.kind == Mode::Kind::createTextClip || !m_mode.disallowRichText;
}

std::optional<QString> TextClipEditorViewModel::windowTitle() const
{
    if (m_mode.kind == Mode::Kind::createTextClip)
        return std::nullopt;
    return m_mode.windowTitle;
}

bool TextClipEditorViewModel::hasUnsavedChanges(const TextContent& current, bool currentIsRichText) const
{
    // A new clip without text has nothing to save, even if its form was switched between plain and
    // rich.
    if (m_mode.kind == Mode::Kind::createTextClip && plainText(current).isEmpty())
        return false;
    if (currentIsRichText != m_initialIsRichText)
        return true;
    // std::variant equality also compares which alternative is held, so plain and rich text with
    // the same characters differ. Pass `current` in the form the flag names.
    return !(current == m_initialTextContent);
}

// Writes the text and returns the item's ID. The baseline and the mode change only after
// context.save() has succeeded; if a step throws before that, the members keep their values and a
// repeated call starts from the same mode.
ObjectID TextClipEditorViewModel::save(const TextContent& current, bool currentIsRichText, ManagedObjectContext& context)
{
    // qFatal() ends the program: passing a context of another queue is a programming error, not a
    // failure that callers can catch.
    if (context.concurrencyType() != ManagedObjectContext::ConcurrencyType::MainQueue)
        qFatal("TextClipEditorViewModel.save needs the main-queue context");

    TextContent content = current;
    // Makes the content match the flag. Going from rich to plain drops the formatting; the other
    // way wraps the same characters.
    if (currentIsRichText && !isRich(content))
        content = AttributedString(std::get<QString>(content));
    else if (!currentIsRichText && isRich(content))
        content = plainText(content);

    SaveJournal journal(context);
    ObjectPtr item;
    if (m_mode.kind == Mode::Kind::edit) {
        // Nothing has been changed yet on this path, so its throws need no undo(). A lookup error
        // is logged and replaced by the editor's own pasteItemNotFound.
        try {
            item = context.existingObject(m_mode.pasteItemObjectID);
        } catch (const Error& error) {
            qCInfo(lcTextClipEditor, "The edited item is gone: %s", qUtf8Printable(error.debugDescription()));
            throw makeError(TextClipEditorError::pasteItemNotFound);
        }
        if (!item || item->isDeleted() || item->entity().name() != PasteItem::entityName)
            throw makeError(TextClipEditorError::pasteItemNotFound);
    } else {
        try {
            item = insertTextClip(context, journal, currentIsRichText, m_mode.targetListObjectID);
        } catch (...) {
            journal.undo();
            throw;
        }
    }

    try {
        // The order matters: old values are recorded before saveTextContent() can overwrite them,
        // and willSave() comes right before the commit to cover what saving itself may alter.
        // willChange() ignores a missing itemData.
        journal.willChange(item);
        journal.willChange(item->toOne(QStringLiteral("itemData")));
        pasteitem::saveTextContent(*item, content);
        journal.willSave();
        context.save();
    } catch (const Error& error) {
        qCWarning(lcTextClipEditor, "Saving the text clip failed: %s", qUtf8Printable(error.localizedDescription()));
        journal.undo();
        throw;
    } catch (...) {
        journal.undo();
        throw;
    }

    m_initialTextContent = content;
    m_initialIsRichText = currentIsRichText;
    // From here on the saved item is the one being edited: after a clip is created, a second
    // save() updates it instead of inserting another. The ID is read after the commit.
    m_mode = Mode::edit(item->objectID(), pasteitem::isBaseTypeConformURL(*item), optionalText(*item, kTitle));
    return item->objectID();
}

// Reuses the create path of save() by switching the mode for the call. On success the editor stays
// with the new item, which is in no list, and the original does not receive the text. On failure
// the old mode is put back, so the editor still refers to the original.
ObjectID TextClipEditorViewModel::saveAsNewItem(const TextContent& current, bool currentIsRichText,
                                               ManagedObjectContext& context)
{
    if (m_mode.kind == Mode::Kind::createTextClip)
        return save(current, currentIsRichText, context);
    const Mode editing = m_mode;
    m_mode = Mode::createTextClip(std::nullopt);
    try {
        return save(current, currentIsRichText, context);
    } catch (...) {
        m_mode = editing;
        throw;
    }
}

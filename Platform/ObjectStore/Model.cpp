/*
 * Turns entity descriptions into a checked model and answers lookups by name or number on it. The
 * building runs in three passes: the first takes over the entities and registers them by name, the
 * second gives each one its slots, columns, name indexes and initial values, and the third links
 * inverses and checks key paths. The order matters, because each pass reads what the one before
 * filled in for all entities. The results point at each other with raw pointers, so they hold only
 * as long as the model lives.
 */
#include "Platform/ObjectStore/Model.h"

#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include <QDateTime>
#include <QSet>

namespace platform {

Error objectStoreError(qint64 code, const QString& description)
{
    return Error(ErrorDomain::Cocoa, code, description);
}

QString attributeTypeName(AttributeType type)
{
    switch (type) {
    case AttributeType::String: return QStringLiteral("String");
    case AttributeType::Data: return QStringLiteral("Data");
    case AttributeType::Date: return QStringLiteral("Date");
    case AttributeType::Bool: return QStringLiteral("Bool");
    case AttributeType::Int16: return QStringLiteral("Int16");
    case AttributeType::Int32: return QStringLiteral("Int32");
    case AttributeType::Int64: return QStringLiteral("Int64");
    case AttributeType::Double: return QStringLiteral("Double");
    }
    return {};
}

// The table name reads the member m_name, not the parameter, which has been moved from by then;
// this relies on m_name being declared before m_tableName. Slots, column names and the name
// indexes stay unset until the model is made, so attributeNamed and relationshipNamed find nothing
// before that.
EntityDescription::EntityDescription(QString name, std::vector<AttributeDescription> attributes,
                                     std::vector<RelationshipDescription> relationships,
                                     std::vector<ComputedKey> computedKeys)
    : m_name(std::move(name))
    , m_tableName(QStringLiteral("Z") + m_name.toUpper())
    , m_attributes(std::move(attributes))
    , m_relationships(std::move(relationships))
    , m_computedKeys(std::move(computedKeys))
{
}

// All or nothing: one unknown, transient or to-many key empties the whole result, which lets the
// caller detect a bad key by comparing sizes. The keys "folder" and "date" give "ZFOLDER" and
// "ZDATE" when both are stored.
QStringList EntityDescription::columnsOfIndex(const QStringList& keys) const
{
    QStringList columns;
    for (const QString& key : keys) {
        if (const auto* a = attributeNamed(key); a && !a->isTransient)
            columns << a->columnName;
        else if (const auto* r = relationshipNamed(key); r && !r->isToMany)
            columns << r->columnName;
        else
            return {};
    }
    return columns;
}

// The pointer leads into m_attributes, so that vector must not grow or be reordered once the index
// is built. Unknown names give null.
const AttributeDescription* EntityDescription::attributeNamed(const QString& name) const
{
    const auto it = m_attributeIndex.constFind(name);
    return it == m_attributeIndex.cend() ? nullptr : &m_attributes[size_t(*it)];
}

const RelationshipDescription* EntityDescription::relationshipNamed(const QString& name) const
{
    const auto it = m_relationshipIndex.constFind(name);
    return it == m_relationshipIndex.cend() ? nullptr : &m_relationships[size_t(*it)];
}

const ComputedKey* EntityDescription::computedKeyNamed(const QString& name) const
{
    for (const auto& key : m_computedKeys) {
        if (key.name == name)
            return &key;
    }
    return nullptr;
}

QStringList EntityDescription::attributeNames() const
{
    QStringList names;
    for (const auto& a : m_attributes)
        names << a.name;
    return names;
}

QStringList EntityDescription::relationshipNames() const
{
    QStringList names;
    for (const auto& r : m_relationships)
        names << r.name;
    return names;
}

namespace {
// QChar counts letters and digits of every script, hence the extra limit to ASCII; the names
// become parts of table and column names. "a_1" passes, while "_a", "1a" and an empty name do not.
bool validIdentifier(const QString& name)
{
    if (name.isEmpty() || !(name[0].isLetter() && name[0].unicode() < 128))
        return false;
    for (QChar c : name) {
        if (c.unicode() >= 128 || !(c.isLetterOrNumber() || c == u'_'))
            return false;
    }
    return true;
}

// Nil fits every type. Strings are excluded for Double because QVariant would offer to convert
// them. Bool and the integer types share one rule, so an int 1 may be the default of a Bool;
// create converts it later.
bool valueFits(AttributeType type, const QVariant& v)
{
    if (!v.isValid())
        return true;
    switch (type) {
    case AttributeType::String: return v.typeId() == QMetaType::QString;
    case AttributeType::Data: return v.typeId() == QMetaType::QByteArray;
    case AttributeType::Date: return v.typeId() == QMetaType::QDateTime;
    case AttributeType::Double: return v.canConvert<double>() && v.typeId() != QMetaType::QString;
    default:
        return v.typeId() == QMetaType::Bool || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong
            || v.typeId() == QMetaType::UInt || v.typeId() == QMetaType::Short;
    }
}
} // namespace

// Throws at the first problem found; the half-built model is then freed with its shared pointer,
// so a caller gets a complete model or none.
std::shared_ptr<const ManagedObjectModel> ManagedObjectModel::create(QString name, std::vector<EntityDescription> entities)
{
    auto bad = [](const QString& what) { return objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Invalid model: ") + what); };
    std::shared_ptr<ManagedObjectModel> model(new ManagedObjectModel);
    model->m_name = std::move(name);
    int number = 0;
    for (auto& e : entities) {
        if (!validIdentifier(e.m_name))
            throw bad(QStringLiteral("bad entity name \"%1\"").arg(e.m_name));
        if (model->m_byName.contains(e.m_name))
            throw bad(QStringLiteral("duplicate entity %1").arg(e.m_name));
        // Each entity moves to its own heap block so that its address stays the same while
        // m_entities grows; the name table and the relationships keep raw pointers to it.
        auto owned = std::make_unique<EntityDescription>(std::move(e));
        // The number is the position in the list plus one, which entityWithNumber relies on.
        // Reordering the entities therefore renumbers them.
        owned->m_number = ++number;
        owned->m_model = model.get();
        model->m_byName.insert(owned->m_name, owned.get());
        model->m_entities.push_back(std::move(owned));
    }
    for (auto& e : model->m_entities) {
        // Attributes, relationships and computed keys share one set of names, so a key name means
        // one thing within an entity.
        QSet<QString> names;
        // With three attributes and one to-one relationship, the attributes get slots 0 to 2 and
        // the relationship slot 3. Transient attributes take a slot too; to-many relationships
        // keep -1.
        int slot = 0;
        for (size_t i = 0; i < e->m_attributes.size(); ++i) {
            auto& a = e->m_attributes[i];
            if (!validIdentifier(a.name) || names.contains(a.name))
                throw bad(QStringLiteral("bad or duplicate key %1.%2").arg(e->m_name, a.name));
            if (!valueFits(a.type, a.defaultValue))
                throw bad(QStringLiteral("default of %1.%2 has the wrong type").arg(e->m_name, a.name));
            if (a.allowsExternalBinaryDataStorage && a.type != AttributeType::Data)
                throw bad(QStringLiteral("external storage on a non-data attribute %1.%2").arg(e->m_name, a.name));
            if (a.foldedForSearch && (a.type != AttributeType::String || a.isTransient))
                throw bad(QStringLiteral("folded search on a key that is no stored string %1.%2").arg(e->m_name, a.name));
            if (a.sortedByCollation && (a.type != AttributeType::String || a.isTransient))
                throw bad(QStringLiteral("collated sort on a key that is no stored string %1.%2").arg(e->m_name, a.name));
            names.insert(a.name);
            a.slot = slot++;
            a.columnName = QStringLiteral("Z") + a.name.toUpper();
            e->m_attributeIndex.insert(a.name, int(i));
        }
        for (size_t i = 0; i < e->m_relationships.size(); ++i) {
            auto& r = e->m_relationships[i];
            if (!validIdentifier(r.name) || names.contains(r.name))
                throw bad(QStringLiteral("bad or duplicate key %1.%2").arg(e->m_name, r.name));
            names.insert(r.name);
            // Every entity is registered by now, so a destination may come later in the list or be
            // the entity itself.
            r.destinationEntity = model->entityNamed(r.destinationEntityName);
            if (!r.destinationEntity)
                throw bad(QStringLiteral("unknown destination of %1.%2").arg(e->m_name, r.name));
            if (!r.isToMany) {
                r.slot = slot++;
                r.columnName = QStringLiteral("Z") + r.name.toUpper();
            }
            e->m_relationshipIndex.insert(r.name, int(i));
        }
        for (const auto& c : e->m_computedKeys) {
            // The name needs no identifier check, since no column is named after a computed key.
            // An empty function is refused here rather than failing when called.
            if (names.contains(c.name) || !c.value)
                throw bad(QStringLiteral("bad computed key %1.%2").arg(e->m_name, c.name));
            if (!c.lengthOf.isEmpty()) {
                const auto* a = e->attributeNamed(c.lengthOf);
                if (!a || a->type != AttributeType::String || a->isTransient)
                    throw bad(QStringLiteral("length of a key that is no stored string %1.%2").arg(e->m_name, c.name));
            }
            names.insert(c.name);
        }
        // Distinct names can still share a column because column names are in capitals: "title"
        // and "Title" both give "ZTITLE".
        QSet<QString> columns;
        for (const auto& a : e->m_attributes) {
            if (!a.isTransient && columns.contains(a.columnName))
                throw bad(QStringLiteral("two keys of %1 share a column").arg(e->m_name));
            columns.insert(a.columnName);
        }
        // Hidden columns are tested once the attributes' own columns are known: a folded "title"
        // needs "ZTITLE_FOLDED", which a stored attribute "title_folded" would already hold.
        for (const auto& a : e->m_attributes) {
            if (!a.foldedForSearch)
                continue;
            const QString folded = a.columnName + QStringLiteral("_FOLDED");
            if (columns.contains(folded))
                throw bad(QStringLiteral("two keys of %1 share a column").arg(e->m_name));
            columns.insert(folded);
        }
        for (const auto& a : e->m_attributes) {
            if (!a.sortedByCollation)
                continue;
            const QString key = a.columnName + QStringLiteral("_SORTKEY");
            if (columns.contains(key))
                throw bad(QStringLiteral("two keys of %1 share a column").arg(e->m_name));
            columns.insert(key);
        }
        // The column is named after the measured attribute, not the computed key, so a second
        // length key on the same attribute is refused.
        for (const auto& c : e->m_computedKeys) {
            if (c.lengthOf.isEmpty())
                continue;
            const QString length = e->attributeNamed(c.lengthOf)->columnName + QStringLiteral("_LENGTH");
            if (columns.contains(length))
                throw bad(QStringLiteral("two keys of %1 share a column").arg(e->m_name));
            columns.insert(length);
        }
        for (const auto& r : e->m_relationships) {
            if (!r.isToMany && columns.contains(r.columnName))
                throw bad(QStringLiteral("two keys of %1 share a column").arg(e->m_name));
            columns.insert(r.columnName);
        }
        e->m_slotCount = slot;
        // Resizing fills the slots with nil and false, and the to-one relationships' slots stay
        // that way.
        e->m_initialValues.resize(slot);
        e->m_initialDirty.resize(slot);
        for (const auto& a : e->m_attributes) {
            QVariant v = a.defaultValue;
            if (v.isValid()) {
                // Brings defaults to the one type values travel in: an Int16 default given as int
                // 5 is kept as a qint64 5, and a date is turned to UTC.
                switch (a.type) {
                case AttributeType::String:
                case AttributeType::Data: break;
                case AttributeType::Date: v = QVariant(v.toDateTime().toUTC()); break;
                case AttributeType::Bool: v = QVariant(v.toBool()); break;
                case AttributeType::Double: v = QVariant(v.toDouble()); break;
                default: v = QVariant(v.toLongLong()); break;
                }
            }
            // The flag has to be taken before the next line moves the value away.
            e->m_initialDirty[a.slot] = v.isValid();
            e->m_initialValues[a.slot] = std::move(v);
        }
        for (const QStringList& keys : e->m_compoundIndexes) {
            // An index needs at least two keys. A bad key makes columnsOfIndex return an empty
            // list, so the sizes differ.
            if (keys.size() < 2 || e->columnsOfIndex(keys).size() != keys.size())
                throw bad(QStringLiteral("bad compound index %1(%2)").arg(e->m_name, keys.join(u',')));
        }
    }
    // A separate pass, because looking up an inverse or a key path needs the name indexes of other
    // entities, which the pass above completes one entity at a time.
    for (auto& e : model->m_entities) {
        for (auto& r : e->m_relationships) {
            if (r.inverseName.isEmpty()) {
                // A to-one relationship may go without an inverse; its inverseRelationship then
                // stays null, so users of that pointer must check it.
                if (r.isToMany)
                    throw bad(QStringLiteral("to-many %1.%2 needs an inverse").arg(e->m_name, r.name));
                continue;
            }
            const auto* inv = r.destinationEntity->relationshipNamed(r.inverseName);
            // Both sides must agree: if Note.folder names the inverse "notes", then Folder.notes
            // must lead to Note and name "folder".
            if (!inv || inv->destinationEntity != e.get() || inv->inverseName != r.name)
                throw bad(QStringLiteral("inverse of %1.%2 does not point back").arg(e->m_name, r.name));
            if (r.isToMany && inv->isToMany)
                throw bad(QStringLiteral("many-to-many %1.%2 is not supported").arg(e->m_name, r.name));
            r.inverseRelationship = inv;
        }
        for (const auto& c : e->m_computedKeys) {
            if (c.keyPath.isEmpty())
                continue;
            const QStringList path = c.keyPath.split(u'.');
            // Exactly one step is allowed: "folder.title" is looked up as relationship "folder"
            // and attribute "title", while "a.b.c" or a to-many first part ends in the error
            // below.
            const auto* r = path.size() == 2 ? e->relationshipNamed(path[0]) : nullptr;
            const auto* a = r && !r->isToMany ? r->destinationEntity->attributeNamed(path[1]) : nullptr;
            if (!a || a->type != AttributeType::String || a->isTransient)
                throw bad(QStringLiteral("key path to no stored string %1.%2").arg(e->m_name, c.name));
        }
    }
    return model;
}

const EntityDescription* ManagedObjectModel::entityNamed(const QString& name) const
{
    return m_byName.value(name, nullptr);
}

const EntityDescription* ManagedObjectModel::entityWithNumber(int number) const
{
    // Numbers start at 1, so 0 and anything past the last entity give null.
    if (number < 1 || number > int(m_entities.size()))
        return nullptr;
    return m_entities[size_t(number - 1)].get();
}

} // namespace platform

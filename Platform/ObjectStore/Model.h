#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

namespace platform {

class ManagedObject;
class ManagedObjectModel;
class EntityDescription;

enum class AttributeType { String, Data, Date, Bool, Int16, Int32, Int64, Double };
enum class DeleteRule { Nullify, Cascade, NoAction };

QString attributeTypeName(AttributeType type);

// One attribute of an entity. Values travel as QVariant: QString, QByteArray,
// QDateTime (UTC), bool, qint64 (every integer width) and double; an invalid
// QVariant is nil.
struct AttributeDescription {
    QString name{};
    AttributeType type = AttributeType::String;
    bool isOptional = true;
    QVariant defaultValue{};
    bool allowsExternalBinaryDataStorage = false;
    bool isTransient = false;
    // Kept in the tombstone of a deletion in the persistent history.
    bool preservesValueInHistoryOnDeletion = false;
    bool isIndexed = false;
    // Strings only: the store also keeps the value folded for comparisons
    // that ignore case and diacritics ([cd]), in a hidden column beside it,
    // so that CONTAINS[cd] and the other [cd] operators on this key read the
    // folded text instead of folding every row.
    bool foldedForSearch = false;
    // Strings only: collated sorts by this key (the locale's order of text,
    // case ignored, numbers by value) walk an index of the beginning of each
    // value's sort key, kept in a hidden column beside it and made anew when
    // the locale or its rules change; the text breaks ties where the
    // beginning is not the whole key.
    bool sortedByCollation = false;

    // Filled in by the model.
    int slot = -1;
    QString columnName{};
};

struct RelationshipDescription {
    QString name{};
    QString destinationEntityName{};
    QString inverseName{};
    bool isToMany = false;
    bool isOptional = true;
    DeleteRule deleteRule = DeleteRule::Nullify;

    // Filled in by the model.
    int slot = -1;  // to-one only: the value slot holding the target's ID
    QString columnName{};
    const EntityDescription* destinationEntity = nullptr;
    const RelationshipDescription* inverseRelationship = nullptr;
};

// A read-only key computed from an object's values; never in a record.
struct ComputedKey {
    QString name{};
    std::function<QVariant(const ManagedObject&)> value{};
    // Set: the key is the length in user-perceived characters of that string
    // attribute (0 for nil), which the store also keeps in an indexed hidden
    // column beside it, so that sorts by this key are the store's.
    QString lengthOf{};
    // Set ("relationship.attribute"): the key is that string attribute of the
    // object a to-one relationship leads to, as `value` gives it ("" without
    // one), so that sorts by this key are the store's.
    QString keyPath{};
};

class EntityDescription {
public:
    EntityDescription(QString name, std::vector<AttributeDescription> attributes,
                      std::vector<RelationshipDescription> relationships = {},
                      std::vector<ComputedKey> computedKeys = {});

    const QString& name() const { return m_name; }
    // "Z" + the name in capitals.
    const QString& tableName() const { return m_tableName; }
    // The entity's number in the store (1-based, model order).
    int entityNumber() const { return m_number; }
    const ManagedObjectModel* model() const { return m_model; }

    const std::vector<AttributeDescription>& attributes() const { return m_attributes; }
    const std::vector<RelationshipDescription>& relationships() const { return m_relationships; }
    const std::vector<ComputedKey>& computedKeys() const { return m_computedKeys; }

    const AttributeDescription* attributeNamed(const QString& name) const;
    const RelationshipDescription* relationshipNamed(const QString& name) const;
    const ComputedKey* computedKeyNamed(const QString& name) const;
    QStringList attributeNames() const;
    QStringList relationshipNames() const;

    // Value slots of an object: every attribute, then every to-one relationship.
    int slotCount() const { return m_slotCount; }
    // A new object's slots: attribute defaults (dates in UTC, numbers and
    // flags in their attribute's type), and which of them count as set.
    const QVector<QVariant>& initialValues() const { return m_initialValues; }
    const QVector<bool>& initialDirty() const { return m_initialDirty; }

    // An index over several stored keys (attributes or to-one relationships),
    // in that order, such as a foreign key and the key its rows are sorted by.
    // Set before the model is made; checked by ManagedObjectModel::create.
    void addCompoundIndex(QStringList keys) { m_compoundIndexes.push_back(std::move(keys)); }
    const std::vector<QStringList>& compoundIndexes() const { return m_compoundIndexes; }
    // The columns of a compound index, in its order.
    QStringList columnsOfIndex(const QStringList& keys) const;

private:
    friend class ManagedObjectModel;
    QString m_name;
    QString m_tableName;
    int m_number = 0;
    const ManagedObjectModel* m_model = nullptr;
    std::vector<AttributeDescription> m_attributes;
    std::vector<RelationshipDescription> m_relationships;
    std::vector<ComputedKey> m_computedKeys;
    std::vector<QStringList> m_compoundIndexes;
    QHash<QString, int> m_attributeIndex;
    QHash<QString, int> m_relationshipIndex;
    int m_slotCount = 0;
    QVector<QVariant> m_initialValues;
    QVector<bool> m_initialDirty;
};

// The description of the stored entities, made once and shared read-only.
class ManagedObjectModel {
public:
    // Checks the description (unique names, known destinations, inverses that
    // point back, to-many only with a to-one inverse); throws platform::Error.
    static std::shared_ptr<const ManagedObjectModel> create(QString name, std::vector<EntityDescription> entities);

    const QString& name() const { return m_name; }
    const std::vector<std::unique_ptr<EntityDescription>>& entities() const { return m_entities; }
    const EntityDescription* entityNamed(const QString& name) const;
    const EntityDescription* entityWithNumber(int number) const;

private:
    ManagedObjectModel() = default;
    QString m_name;
    std::vector<std::unique_ptr<EntityDescription>> m_entities;
    QHash<QString, const EntityDescription*> m_byName;
};

} // namespace platform

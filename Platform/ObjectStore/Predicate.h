#pragma once

#include "Platform/ObjectStore/ObjectID.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

struct AttributeDescription;
struct ComputedKey;
struct RelationshipDescription;
class EntityDescription;
class ManagedObject;

// A condition on objects, built in code or read from a small format language
// ("removedFromAll == false AND app.bundleID == %@", "%K CONTAINS[cd] %@",
// "SELF IN %@", "list == nil", TRUEPREDICATE, ...). It compiles to SQL (every
// value bound, every key checked against the model) and evaluates in memory
// with the same results.
class Predicate {
public:
    enum class Kind { True, False, And, Or, Not, Comparison };
    enum class Operator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, In, Contains, BeginsWith, EndsWith };
    enum Option { NoOptions = 0, CaseInsensitive = 1, DiacriticInsensitive = 2 };

    // TRUEPREDICATE.
    Predicate();

    static Predicate truePredicate();
    static Predicate falsePredicate();
    // An empty AND is true, an empty OR false.
    static Predicate andPredicate(const std::vector<Predicate>& subpredicates);
    static Predicate orPredicate(const std::vector<Predicate>& subpredicates);
    static Predicate notPredicate(const Predicate& subpredicate);

    // keyPath: an attribute, a to-one relationship, a one-step path through a
    // to-one relationship ("app.bundleID"), or "SELF". Values: nil (invalid
    // QVariant), bool, integers, double, QString, QByteArray, QDateTime,
    // ObjectID or a managed object (std::shared_ptr<ManagedObject>); for IN a
    // QVariantList, QStringList or QList<ObjectID> of them.
    static Predicate comparison(const QString& keyPath, Operator op, const QVariant& value, int options = NoOptions);
    static Predicate selfIn(const QList<ObjectID>& ids);

    // Reads the format language; %@ and %K (and %d, %lld, %f) take the
    // arguments in order. Throws platform::Error on bad text.
    static Predicate parse(const QString& format, const QVariantList& arguments = {});

    Kind kind() const;
    const std::vector<Predicate>& subpredicates() const;
    const QStringList& keyPath() const;  // empty for SELF
    Operator comparisonOperator() const;
    int options() const;
    const QVariant& value() const;

    // Checks keys and value types against the entity; throws platform::Error.
    void validate(const EntityDescription& entity) const;

    // In-memory evaluation (current values of the object, to-one paths
    // followed through its context). Throws platform::Error for a key that
    // is not in the model.
    bool evaluate(const ManagedObject& object) const;

    QString description() const;

    bool operator==(const Predicate& other) const;
    bool operator!=(const Predicate& other) const { return !(*this == other); }

    struct Node;

private:
    explicit Predicate(std::shared_ptr<const Node> node);
    std::shared_ptr<const Node> m_node;
};

struct SortDescriptor {
    QString key;
    bool ascending = true;
    // A string attribute in the locale's order of text (case ignored,
    // numbers by value), from its index when it is sortedByCollation;
    // otherwise by code points.
    bool collated = false;
    bool operator==(const SortDescriptor&) const = default;
};

struct FetchRequest {
    enum class ResultType { Objects, ObjectIDs, Count };

    FetchRequest() = default;
    explicit FetchRequest(QString entity)
        : entityName(std::move(entity))
    {
    }

    QString entityName;
    Predicate predicate;
    // Ties are broken by the row key, in the direction of the first descriptor.
    QList<SortDescriptor> sortDescriptors;
    int fetchLimit = 0;  // 0: no limit
    int fetchOffset = 0;
    int fetchBatchSize = 0;
    ResultType resultType = ResultType::Objects;
    // False: objects come back as faults whose values load on first use.
    bool includesPropertyValues = true;
    // False: unsaved changes of the context are ignored.
    bool includesPendingChanges = true;

    bool operator==(const FetchRequest& other) const
    {
        return entityName == other.entityName && predicate == other.predicate
            && sortDescriptors == other.sortDescriptors && fetchLimit == other.fetchLimit
            && fetchOffset == other.fetchOffset && fetchBatchSize == other.fetchBatchSize
            && resultType == other.resultType && includesPropertyValues == other.includesPropertyValues
            && includesPendingChanges == other.includesPendingChanges;
    }
};

namespace detail {

// A predicate in SQL over the entity's table aliased t0.
struct CompiledPredicate {
    QString joins;
    QString where;
    QVariantList bindings;  // null, qint64, double, QString (text) or QByteArray (blob)
};

CompiledPredicate compilePredicate(const Predicate& predicate, const EntityDescription& entity, const QString& storeIdentifier);

// The index holds each folded value with two of these after it, so that
// every character of a value begins one of its trigrams.
inline constexpr char16_t SearchIndexPadding = u'\x01';
// The index's trigrams that begin with a folded term of one or two
// characters; none when they are too many to list at little cost.
using SearchIndexPrefixTerms = std::function<std::optional<QStringList>(const QString& term)>;
// A query of the trigram index over the entity's folded columns that every
// row matching `predicate` also matches (the index narrows, the predicate
// still decides), and whether its matches are exactly those rows (`whole`:
// made of folded substring tests alone, so a count needs no row). None when
// the predicate has no folded substring test that must hold. Terms shorter
// than a trigram are asked through `prefixTerms` (without it, not at all).
struct SearchIndexMatch {
    QString query;
    bool whole = false;
};
std::optional<SearchIndexMatch> searchIndexMatch(const Predicate& predicate, const EntityDescription& entity,
                                                 const SearchIndexPrefixTerms& prefixTerms);
// The query for terms of three characters or more alone.
std::optional<QString> searchIndexQuery(const Predicate& predicate, const EntityDescription& entity);

// Values as the store keeps them: nil, qint64, double, QString or QByteArray
// (dates as seconds since 2001-01-01 UTC, booleans as 0 and 1).
QVariant scalarFor(const QVariant& value);
// Orders two scalars the way SQLite's default collation does.
int compareScalars(const QVariant& a, const QVariant& b);
double dateToStored(const QDateTime& date);
QDateTime dateFromStored(double seconds);

// The string operators, shared by SQL (as a registered function) and memory.
bool stringOperation(Predicate::Operator op, const QString& lhs, const QString& rhs, int options);

// The hidden column of an attribute kept folded for search, and its value
// for a stored value (nil stays nil): text::fold with [cd].
QString foldedColumnName(const AttributeDescription& attribute);
QVariant foldedValue(const QVariant& value);
// The same operator as stringOperation with [cd], on UTF-8 text that is
// already folded (byte comparisons; UTF-8 keeps substrings of code points).
bool foldedOperation(Predicate::Operator op, const char* lhs, qsizetype lhsSize, const char* rhs, qsizetype rhsSize);
// Marks folded values of the store; a change rebuilds the hidden columns.
QString foldingVersion();

// The hidden column keeping the length of a string attribute a computed
// key names in `lengthOf`, and its value for a stored value (0 for nil).
QString lengthColumnName(const AttributeDescription& attribute);
QVariant lengthValue(const QVariant& value);
// The attributes of the entity whose length is kept so.
std::vector<const AttributeDescription*> lengthAttributes(const EntityDescription& entity);
bool keepsLength(const EntityDescription& entity, const AttributeDescription& attribute);

class TextCollation;

// The hidden column keeping the beginning of the sort key of an attribute
// that is sortedByCollation, and its value for a stored value: the byte of
// the keys' generation (a new one for each change of order), then
// sortKeyBytes of the key at most, or a zero byte for nil, which comes
// before every text's key.
QString sortKeyColumnName(const AttributeDescription& attribute);
QVariant sortKeyValue(const QVariant& value, quint8 generation);
inline constexpr int sortKeyBytes = 32;
std::vector<const AttributeDescription*> sortKeyAttributes(const EntityDescription& entity);

// A key the store sorts by: a stored attribute (text collated when it says
// so), a computed length read from its hidden column, or a computed key
// path's string. Throws platform::Error for any other key.
struct SortKey {
    const AttributeDescription* attribute = nullptr; // a key path's: of the object it leads to
    const ComputedKey* length = nullptr;
    const ComputedKey* path = nullptr;
    const RelationshipDescription* through = nullptr; // a key path's relationship
    bool collated = false;
    // The order compare() gives collated strings, as it was when the key was made.
    std::shared_ptr<const TextCollation> collation;
    // A collated sort walks the attribute's kept sort keys; set by the store
    // while every row has its key in the current order.
    bool byStoredKey = false;
    // The SQL value over t0.
    QString term() const;
    // The ORDER BY terms over t0, in that direction.
    QString orderTerm(bool ascending) const;
    // The value an object sorts by, as the store holds it.
    QVariant value(const ManagedObject& object) const;
    // Orders two such values as the store does.
    int compare(const QVariant& a, const QVariant& b) const;
};
SortKey sortKey(const EntityDescription& entity, const SortDescriptor& sort);

} // namespace detail

} // namespace platform

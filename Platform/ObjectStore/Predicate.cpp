/*
 * Builds immutable predicate trees, from factory calls or a format string, and answers them in
 * memory against one object, as an SQL condition with bindings, or as a query for the text index.
 * Comparisons from the parser and from callers pass through Predicate::comparison(), which
 * normalizes the value and refuses NaN. compilePredicate() validates the tree against the entity
 * before writing SQL, since the compiler relies on those checks. The scalar conversion and
 * ordering helpers underlie both in-memory evaluation and sorting, and their results have to agree
 * with what SQLite gives for the same data, nil included.
 */
#include "Platform/ObjectStore/Predicate.h"

#include "Platform/Core/Text.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Model.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/ObjectStore/TextCollation.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <unicode/uvernum.h>

namespace platform {

using Op = Predicate::Operator;

// Nodes are held through shared pointers to const, so copies of a predicate share one tree that no
// longer changes. The children belong to And, Or and Not; the key path, operator, options and
// value belong to Comparison. An empty key path means SELF.
struct Predicate::Node {
    Kind kind = Kind::True;
    std::vector<Predicate> children;
    QStringList keyPath;
    Op op = Op::Equal;
    int options = 0;
    QVariant value;
};

namespace {

Error badPredicate(const QString& what)
{
    return objectStoreError(ObjectStoreError::CoreData, QStringLiteral("Bad predicate: ") + what);
}

std::shared_ptr<const Predicate::Node> makeNode(Predicate::Kind kind)
{
    auto n = std::make_shared<Predicate::Node>();
    n->kind = kind;
    return n;
}

// Objects become their IDs; lists become QVariantLists.
QVariant normalizeValue(const QVariant& v)
{
    // The predicate keeps the object's ID in place of the pointer. A null pointer becomes an
    // invalid QVariant, which is how nil is written throughout this code.
    if (v.metaType() == QMetaType::fromType<ObjectPtr>()) {
        const auto obj = v.value<ObjectPtr>();
        return obj ? QVariant::fromValue(obj->objectID()) : QVariant();
    }
    if (v.metaType() == QMetaType::fromType<QList<ObjectID>>()) {
        QVariantList list;
        for (const auto& id : v.value<QList<ObjectID>>())
            list << QVariant::fromValue(id);
        return list;
    }
    if (v.metaType() == QMetaType::fromType<QList<ObjectPtr>>()) {
        QVariantList list;
        for (const auto& o : v.value<QList<ObjectPtr>>())
            list << (o ? QVariant::fromValue(o->objectID()) : QVariant());
        return list;
    }
    if (v.typeId() == QMetaType::QStringList) {
        QVariantList list;
        for (const auto& s : v.toStringList())
            list << s;
        return list;
    }
    // The recursion gives elements the same treatment as single values, so a list of int arrives
    // as a list of 64-bit integers and nil elements stay in place as invalid values.
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList list;
        for (const auto& e : v.toList())
            list << normalizeValue(e);
        return list;
    }
    // Integers of these widths become qint64, because isNumberType() knows just Bool, LongLong and
    // Double. Without this step an int value would be refused as not fitting a number attribute.
    if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::UInt || v.typeId() == QMetaType::Short
        || v.typeId() == QMetaType::UShort || v.typeId() == QMetaType::Long || v.typeId() == QMetaType::ULongLong)
        return QVariant(v.toLongLong());
    if (v.typeId() == QMetaType::Float)
        return QVariant(v.toDouble());
    // The instant stays the same; in UTC, equal instants given in different zones also read the
    // same in description().
    if (v.typeId() == QMetaType::QDateTime)
        return QVariant(v.toDateTime().toUTC());
    return v;
}

// These are the numeric types left after normalizeValue(), so the function expects a value that
// has been through it.
bool isNumberType(int typeId)
{
    return typeId == QMetaType::Bool || typeId == QMetaType::LongLong || typeId == QMetaType::Double;
}

// Nil fits every attribute type. The default branch covers the types not named here and takes any
// of the three number types, so a boolean key may be compared with 1 as well as with true.
bool valueFitsAttribute(AttributeType type, const QVariant& v)
{
    if (!v.isValid())
        return true;
    switch (type) {
    case AttributeType::String: return v.typeId() == QMetaType::QString;
    case AttributeType::Data: return v.typeId() == QMetaType::QByteArray;
    case AttributeType::Date: return v.typeId() == QMetaType::QDateTime;
    default: return isNumberType(v.typeId());
    }
}

bool isStringOp(Op op) { return op == Op::Contains || op == Op::BeginsWith || op == Op::EndsWith; }

// The text serves description() and also goes into the SQL for the four ordering operators, so
// those spellings must remain valid SQLite.
const char* opText(Op op)
{
    switch (op) {
    case Op::Equal: return "==";
    case Op::NotEqual: return "!=";
    case Op::Less: return "<";
    case Op::LessOrEqual: return "<=";
    case Op::Greater: return ">";
    case Op::GreaterOrEqual: return ">=";
    case Op::In: return "IN";
    case Op::Contains: return "CONTAINS";
    case Op::BeginsWith: return "BEGINSWITH";
    case Op::EndsWith: return "ENDSWITH";
    }
    return "";
}

// What a key path ends in, resolved against the model.
struct ResolvedPath {
    const RelationshipDescription* via = nullptr;  // the first step of a two-step path
    // When resolve() returns, exactly one of attribute, relationship and self is set, so code that
    // has ruled out two of them may use the third without a test.
    const AttributeDescription* attribute = nullptr;
    const RelationshipDescription* relationship = nullptr;  // ends in a to-one
    bool self = false;
};

// Turns a key path into model descriptions, or throws; it never returns a half-resolved path. An
// empty path is SELF, one key is looked up in the entity itself, and with two keys the first must
// be a to-one relationship whose destination holds the second.
ResolvedPath resolve(const QStringList& path, const EntityDescription& entity)
{
    ResolvedPath r;
    if (path.isEmpty()) {
        r.self = true;
        return r;
    }
    const EntityDescription* e = &entity;
    if (path.size() > 2)
        throw badPredicate(QStringLiteral("key path %1 is longer than one step").arg(path.join(u'.')));
    // A to-many first step is refused because it would give several values for one object, while
    // the comparisons here expect one value per side.
    if (path.size() == 2) {
        r.via = e->relationshipNamed(path[0]);
        if (!r.via || r.via->isToMany)
            throw badPredicate(QStringLiteral("%1 is not a to-one relationship of %2").arg(path[0], e->name()));
        e = r.via->destinationEntity;
    }
    const QString& last = path.last();
    // An attribute is tried first and a relationship only when there is no such attribute.
    // valueAt() looks keys up in the same order, so a path means the same in memory and in SQL.
    r.attribute = e->attributeNamed(last);
    if (!r.attribute) {
        r.relationship = e->relationshipNamed(last);
        if (!r.relationship)
            throw badPredicate(QStringLiteral("%1 is not a key of %2").arg(last, e->name()));
        if (r.relationship->isToMany)
            throw badPredicate(QStringLiteral("to-many %1 cannot be compared").arg(last));
    } else if (r.attribute->isTransient) {
        throw badPredicate(QStringLiteral("transient %1 cannot be fetched on").arg(last));
    }
    return r;
}

// Checks one comparison against the model and throws at the first rule it breaks.
// Compiler::comparison() depends on this having passed: it handles objects with ==, != and IN
// alone and does not check value types again.
void validateComparison(const Predicate::Node& n, const EntityDescription& entity)
{
    const ResolvedPath r = resolve(n.keyPath, entity);
    // The entity that an ID on the right-hand side must belong to: the fetched one for SELF, the
    // destination for a to-one. It stays null for an attribute, and the code below uses that to
    // tell the two cases apart.
    const EntityDescription* target = r.self ? &entity : (r.relationship ? r.relationship->destinationEntity : nullptr);
    auto checkOne = [&](const QVariant& v) {
        // Entities are compared by address, so the ID and the path must come from the same loaded
        // model. Nil passes, which allows a test for a missing target.
        if (target) {
            // A set of IDs may name objects of other entities; they never match.
            const bool anyEntity = r.self && n.op == Op::In;
            if (v.isValid() && (v.metaType() != QMetaType::fromType<ObjectID>() || (!anyEntity && v.value<ObjectID>().entity() != target)))
                throw badPredicate(QStringLiteral("%1 compared with something that is no %2").arg(
                    r.self ? QStringLiteral("SELF") : n.keyPath.join(u'.'), target->name()));
            return;
        }
        if (!valueFitsAttribute(r.attribute->type, v))
            throw badPredicate(QStringLiteral("%1 (%2) compared with a value of another type")
                                   .arg(n.keyPath.join(u'.'), attributeTypeName(r.attribute->type)));
    };
    if (n.op == Op::In) {
        if (n.value.typeId() != QMetaType::QVariantList)
            throw badPredicate(QStringLiteral("IN needs a collection"));
        // Each element has to fit by itself, so one string in a list of numbers refuses the whole
        // comparison.
        for (const auto& e : n.value.toList())
            checkOne(e);
        if (r.attribute && r.attribute->type == AttributeType::Data)
            throw badPredicate(QStringLiteral("IN on data is not supported"));
        return;
    }
    checkOne(n.value);
    // IDs have equality but no order here, so the ordering and text operators stop at this point.
    // The later checks therefore meet those operators with an attribute only.
    if (target && n.op != Op::Equal && n.op != Op::NotEqual)
        throw badPredicate(QStringLiteral("objects compare only with == and !="));
    if (r.attribute && r.attribute->type == AttributeType::Data
        && (r.attribute->allowsExternalBinaryDataStorage ? n.value.isValid() : false))
        throw badPredicate(QStringLiteral("externally stored %1 compares only with nil").arg(r.attribute->name));
    if (r.attribute && r.attribute->type == AttributeType::Data && n.op != Op::Equal && n.op != Op::NotEqual)
        throw badPredicate(QStringLiteral("data compares only with == and !="));
    if (isStringOp(n.op) && r.attribute && r.attribute->type != AttributeType::String)
        throw badPredicate(QStringLiteral("%1 needs a string key").arg(QLatin1String(opText(n.op))));
    if (n.options && !(isStringOp(n.op) || n.op == Op::Equal || n.op == Op::NotEqual))
        throw badPredicate(QStringLiteral("[c] and [d] apply to ==, !=, CONTAINS, BEGINSWITH and ENDSWITH"));
    if (n.options && r.attribute && r.attribute->type != AttributeType::String)
        throw badPredicate(QStringLiteral("[c] and [d] need a string key"));
}

bool scalarsEqual(const QVariant& a, const QVariant& b);

} // namespace

namespace detail {

// Stores a date as seconds since the start of 2001 in UTC, with milliseconds as the fraction: one
// minute and a half second after that moment gives 60.5, and earlier dates are negative.
double dateToStored(const QDateTime& date)
{
    static const qint64 reference = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    return double(date.toMSecsSinceEpoch() - reference) / 1000.0;
}

QDateTime dateFromStored(double seconds)
{
    static const qint64 reference = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // Rounding is needed because a decimal fraction is rarely exact in a double: 1.005 * 1000.0
    // comes out just below 1005, and cutting it off would lose a millisecond on the way back.
    return QDateTime::fromMSecsSinceEpoch(reference + qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

// Reduces a value to one of the forms that rank() and compareScalars() know: nil, 64-bit integer,
// double, string or bytes. Booleans become 1 or 0, dates become seconds and IDs become primary
// keys. A type with no such form, a list among them, becomes nil.
QVariant scalarFor(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType: return {};
    case QMetaType::Bool: return QVariant(qint64(v.toBool() ? 1 : 0));
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long: return QVariant(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return QVariant(v.toDouble());
    case QMetaType::QString: return v;
    case QMetaType::QByteArray: return v;
    case QMetaType::QDateTime: return QVariant(dateToStored(v.toDateTime()));
    default: break;
    }
    // The type number of ObjectID is assigned at run time and cannot be a case label, so it is
    // tested after the switch.
    if (v.metaType() == QMetaType::fromType<ObjectID>())
        return QVariant(v.value<ObjectID>().primaryKey());
    return {};
}

namespace {
// Follows SQLite's order of storage classes: NULL, then numbers, then text, then blobs. The values
// must come from scalarFor(); a Bool or Int passed in directly would fall into the last group and
// be compared as bytes.
int rank(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType: return 0;
    case QMetaType::LongLong:
    case QMetaType::Double: return 1;
    case QMetaType::QString: return 2;
    default: return 3;
    }
}

// Code-point order, the order of UTF-8 bytes.
int compareCodePoints(const QString& a, const QString& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a[i].unicode();
        const char16_t y = b[i].unicode();
        if (x == y)
            continue;
        // Plain UTF-16 order differs from code-point order here. U+1F600 starts with the unit
        // D83D, which is below FF5E, yet its code point is above U+FF5E; so the side with a
        // surrogate counts as greater when just one side has it.
        const bool xs = QChar::isSurrogate(x);
        const bool ys = QChar::isSurrogate(y);
        if (xs != ys)
            return xs ? 1 : -1;  // a surrogate pair encodes a code point above U+FFFF
        return x < y ? -1 : 1;
    }
    // One text is a prefix of the other at this point, so the shorter one comes first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
} // namespace

namespace {
// Compares without turning the integer into a double, which would round large values. The range
// tests come first because casting a double outside the range of qint64 is undefined; -2^63 itself
// fits, hence the strict test there. With 5 and 5.5 the whole parts tie and the fraction 0.5 gives
// -1; with -5 and -5.5 the fraction -0.5 gives 1. The double must not be NaN.
int compareIntegerWithDouble(qint64 i, double d)
{
    constexpr double two63 = 9223372036854775808.0;
    if (d >= two63)
        return -1;
    if (d < -two63)
        return 1;
    const double whole = std::trunc(d); // exact, and within the range of qint64
    const qint64 w = qint64(whole);
    if (i != w)
        return i < w ? -1 : 1;
    const double fraction = d - whole;
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}
} // namespace

// Gives -1, 0 or 1 for two results of scalarFor(). Nil equals nil and sorts before everything
// else; callers that want nil to fail an ordering test have to check for it themselves.
int compareScalars(const QVariant& a, const QVariant& b)
{
    const int ra = rank(a), rb = rank(b);
    // Values of different groups are decided by the group alone: the number 5 sorts before the
    // text "1", with no conversion.
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (ra) {
    case 0: return 0;
    case 1: {
        // Exact, as SQLite compares: an integer beyond 2^53 is not rounded to a double.
        const bool ai = a.typeId() == QMetaType::LongLong, bi = b.typeId() == QMetaType::LongLong;
        if (ai && bi) {
            const qint64 x = a.toLongLong(), y = b.toLongLong();
            return x == y ? 0 : (x < y ? -1 : 1);
        }
        // With 2^53 + 1 on the left and the double 2^53 on the right this gives 1, where
        // converting the integer first would make them equal.
        if (ai)
            return compareIntegerWithDouble(a.toLongLong(), b.toDouble());
        // The helper takes the integer first, so the arguments are swapped and the sign is turned
        // back.
        if (bi)
            return -compareIntegerWithDouble(b.toLongLong(), a.toDouble());
        const double x = a.toDouble(), y = b.toDouble();
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    case 2: return compareCodePoints(a.toString(), b.toString());
    default: {
        const QByteArray x = a.toByteArray(), y = b.toByteArray();
        // memcmp compares bytes as unsigned, as SQLite does for blobs, and covers the common
        // length only; when that part is equal, the shorter value comes first.
        const int c = std::memcmp(x.constData(), y.constData(), size_t(std::min(x.size(), y.size())));
        if (c != 0)
            return c < 0 ? -1 : 1;
        return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    }
}

// Both sides are folded with the same options before the test, so the caller passes the texts as
// they are. With no options the comparison is exact, code unit by code unit.
bool stringOperation(Predicate::Operator op, const QString& lhs, const QString& rhs, int options)
{
    const bool c = options & Predicate::CaseInsensitive;
    const bool d = options & Predicate::DiacriticInsensitive;
    const QString a = options ? text::fold(lhs, c, d) : lhs;
    const QString b = options ? text::fold(rhs, c, d) : rhs;
    switch (op) {
    case Op::Equal: return a == b;
    case Op::NotEqual: return a != b;
    // An empty search text matches nothing in the three substring tests, although
    // QString::contains() would say true for it. The check looks at the text after folding, and
    // foldedOperation() keeps the same rule.
    case Op::Contains: return !b.isEmpty() && a.contains(b);
    case Op::BeginsWith: return !b.isEmpty() && a.startsWith(b);
    case Op::EndsWith: return !b.isEmpty() && a.endsWith(b);
    default: return false;
    }
}

// Compiler::comparison() writes the same suffix into its SQL by hand, so a change here has to be
// made there too.
QString foldedColumnName(const AttributeDescription& attribute)
{
    return attribute.columnName + QStringLiteral("_FOLDED");
}

// Folds case and diacritics together, the form that [cd] comparisons need. A value that is not a
// string gives nil rather than an empty text, and indexedTermOf() relies on that to turn such a
// value down.
QVariant foldedValue(const QVariant& value)
{
    if (value.typeId() != QMetaType::QString)
        return {};
    const QString text = value.toString();
    // ASCII folds to its lower case (as text::fold does), without the
    // Unicode case tables.
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    char16_t any = 0;
    // Joining the units with OR tells in one pass whether one of them is outside ASCII, as a bit
    // from 0x80 up survives. "Ab" gives 0x41 | 0x62 = 0x63 and takes the short way; "é" is 0xE9
    // and goes to text::fold().
    for (qsizetype i = 0; i < n; ++i)
        any |= p[i];
    if (any >= 0x80)
        return QVariant(text::fold(text, true, true));
    // The buffer starts uninitialized, which holds up because the loop below writes each of its n
    // units.
    QString folded(n, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(folded.data());
    for (qsizetype i = 0; i < n; ++i)
        out[i] = (p[i] >= u'A' && p[i] <= u'Z') ? char16_t(p[i] + 32) : p[i];
    return QVariant(folded);
}

// The byte-level twin of stringOperation() for text that is already folded. It folds nothing
// itself, so both sides must have gone through the same folding, and the sizes count bytes, not
// characters.
bool foldedOperation(Predicate::Operator op, const char* lhs, qsizetype lhsSize, const char* rhs, qsizetype rhsSize)
{
    switch (op) {
    case Op::Equal: return lhsSize == rhsSize && std::memcmp(lhs, rhs, size_t(rhsSize)) == 0;
    case Op::NotEqual: return !(lhsSize == rhsSize && std::memcmp(lhs, rhs, size_t(rhsSize)) == 0);
    case Op::Contains: return rhsSize > 0 && memmem(lhs, size_t(lhsSize), rhs, size_t(rhsSize)) != nullptr;
    case Op::BeginsWith: return rhsSize > 0 && lhsSize >= rhsSize && std::memcmp(lhs, rhs, size_t(rhsSize)) == 0;
    case Op::EndsWith:
        // The length test has to stand before memcmp(): with a longer right-hand side, lhs +
        // lhsSize - rhsSize would point in front of the buffer.
        return rhsSize > 0 && lhsSize >= rhsSize && std::memcmp(lhs + lhsSize - rhsSize, rhs, size_t(rhsSize)) == 0;
    default: return false;
    }
}

// The ICU version is joined in at compile time from the headers, so a build against another ICU
// gives a different string.
QString foldingVersion()
{
    return QStringLiteral("1/ICU " U_ICU_VERSION);
}

QString lengthColumnName(const AttributeDescription& attribute)
{
    return attribute.columnName + QStringLiteral("_LENGTH");
}

// Nil and values that are not strings count as 0, so the result is always a number and sorts among
// the other lengths.
QVariant lengthValue(const QVariant& value)
{
    return QVariant(qint64(value.typeId() == QMetaType::QString ? text::graphemeCount(value.toString()) : 0));
}

// Collects the attributes whose length a computed key asks for. Names that are no attribute are
// passed over, and an attribute named by two computed keys appears twice.
std::vector<const AttributeDescription*> lengthAttributes(const EntityDescription& entity)
{
    std::vector<const AttributeDescription*> out;
    for (const auto& key : entity.computedKeys()) {
        if (const auto* a = key.lengthOf.isEmpty() ? nullptr : entity.attributeNamed(key.lengthOf))
            out.push_back(a);
    }
    return out;
}

// The search compares addresses, so the attribute must be the entity's own description; a copy
// with the same name would not be found.
bool keepsLength(const EntityDescription& entity, const AttributeDescription& attribute)
{
    const auto all = lengthAttributes(entity);
    return std::find(all.begin(), all.end(), &attribute) != all.end();
}

QString sortKeyColumnName(const AttributeDescription& attribute)
{
    return attribute.columnName + QStringLiteral("_SORTKEY");
}

// The first byte is the generation, so keys of different generations compare by generation before
// their text counts. A string adds its collation key, requested up to sortKeyBytes long; other
// values add a single zero byte.
QVariant sortKeyValue(const QVariant& value, quint8 generation)
{
    const QByteArray mark(1, char(generation));
    if (value.typeId() != QMetaType::QString)
        return QVariant(mark + '\0');
    return QVariant(mark + threadCollation()->sortKeyPrefix(value.toString(), sortKeyBytes));
}

std::vector<const AttributeDescription*> sortKeyAttributes(const EntityDescription& entity)
{
    std::vector<const AttributeDescription*> out;
    for (const auto& a : entity.attributes()) {
        if (a.sortedByCollation)
            out.push_back(&a);
    }
    return out;
}

// Finds out how to sort by a key: first a stored attribute, then a computed length, then a
// computed key that follows a to-one. A transient or externally stored attribute is skipped by the
// first try and ends in the error unless a computed key has that name.
SortKey sortKey(const EntityDescription& entity, const SortDescriptor& sort)
{
    if (const auto* a = entity.attributeNamed(sort.key); a && !a->isTransient && !a->allowsExternalBinaryDataStorage) {
        // Collation applies to strings alone; a request for it on a number or date is dropped
        // here. The collation is fetched once and kept in the key, so that compare() need not look
        // it up for each pair.
        const bool collated = sort.collated && a->type == AttributeType::String;
        return SortKey{.attribute = a, .collated = collated, .collation = collated ? threadCollation() : nullptr};
    }
    if (const auto* k = entity.computedKeyNamed(sort.key); k && !k->lengthOf.isEmpty())
        return SortKey{.attribute = entity.attributeNamed(k->lengthOf), .length = k};
    if (const auto* k = entity.computedKeyNamed(sort.key); k && !k->keyPath.isEmpty()) {
        const QStringList path = k->keyPath.split(u'.');
        const auto* r = entity.relationshipNamed(path.value(0));
        return SortKey{.attribute = r->destinationEntity->attributeNamed(path.value(1)), .path = k, .through = r,
                       .collated = sort.collated, .collation = sort.collated ? threadCollation() : nullptr};
    }
    throw objectStoreError(ObjectStoreError::CoreData, QStringLiteral("%1 is not a sortable key of %2").arg(sort.key, entity.name()));
}

// Gives the SQL expression to sort on. The alias t0 must be that of the fetched table, the same
// one Compiler::column() uses.
QString SortKey::term() const
{
    if (length)
        return QStringLiteral("t0.") + lengthColumnName(*attribute);
    // A subquery reads the target's attribute, so the sort adds no join of its own. IFNULL turns
    // both a missing target and a nil attribute into an empty text, which puts the two together in
    // the order.
    if (path)
        return QStringLiteral("IFNULL((SELECT k0.%1 FROM %2 k0 WHERE k0.Z_PK = t0.%3), '')")
            .arg(attribute->columnName, through->destinationEntity->tableName(), through->columnName);
    return QStringLiteral("t0.") + attribute->columnName;
}

QString SortKey::orderTerm(bool ascending) const
{
    const QString direction = ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC");
    if (!collated)
        return term() + direction;
    const QString collate = QStringLiteral(" COLLATE ") + QLatin1String(textCollationName);
    // The stored key can stand in when the caller has set byStoredKey and the sort is on a plain
    // attribute that has such a column. Otherwise SQLite compares the texts through the collation.
    if (!byStoredKey || path || length || !attribute->sortedByCollation)
        return term() + collate + direction;
    // Keys that are shorter than the column keeps are whole: equal ones
    // belong to equal texts, which need no comparing.
    const QString key = QStringLiteral("t0.") + sortKeyColumnName(*attribute);
    // The 1 counts the generation byte, so the CASE picks keys that fill the column and may have
    // been cut off. Those are ordered further by the full text. For shorter keys the CASE gives
    // NULL, a tie, and the text is not compared.
    return QStringLiteral("%1%2, CASE WHEN length(%1) >= %3 THEN %4 END%5%2")
        .arg(key, direction, QString::number(1 + sortKeyBytes), term(), collate);
}

// The in-memory counterpart of term(): it takes the length, path or plain attribute in the same
// order, and its results are meant for compare().
QVariant SortKey::value(const ManagedObject& object) const
{
    if (length)
        return lengthValue(object.primitiveValue(*attribute));
    if (path)
        return path->value(object);
    return scalarFor(object.primitiveValue(*attribute));
}

// Ascending order only; the sort direction is left to the caller. The collation is used when both
// sides are strings, so nil against a string falls through to compareScalars() and comes first.
int SortKey::compare(const QVariant& a, const QVariant& b) const
{
    if (collated && a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString) {
        const int c = (collation ? *collation : *threadCollation()).compare(a.toString(), b.toString());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return compareScalars(a, b);
}

} // namespace detail

namespace {
bool scalarsEqual(const QVariant& a, const QVariant& b)
{
    return detail::compareScalars(a, b) == 0;
}
} // namespace

// --- construction -----------------------------------------------------------

Predicate::Predicate()
    : m_node(makeNode(Kind::True))
{
}

Predicate::Predicate(std::shared_ptr<const Node> node)
    : m_node(std::move(node))
{
}

Predicate Predicate::truePredicate() { return Predicate(makeNode(Kind::True)); }
Predicate Predicate::falsePredicate() { return Predicate(makeNode(Kind::False)); }

// An empty And counts as true and an empty Or as false. evaluate(), description() and the SQL
// compiler keep the same rule, so it has to change in all of them or in none.
Predicate Predicate::andPredicate(const std::vector<Predicate>& subpredicates)
{
    auto n = std::make_shared<Node>();
    n->kind = Kind::And;
    n->children = subpredicates;
    return Predicate(n);
}

Predicate Predicate::orPredicate(const std::vector<Predicate>& subpredicates)
{
    auto n = std::make_shared<Node>();
    n->kind = Kind::Or;
    n->children = subpredicates;
    return Predicate(n);
}

// A Not node has exactly one child; evaluate(), description() and the compiler take
// children.front() without a test.
Predicate Predicate::notPredicate(const Predicate& subpredicate)
{
    auto n = std::make_shared<Node>();
    n->kind = Kind::Not;
    n->children = {subpredicate};
    return Predicate(n);
}

// parse() and selfIn() build their comparisons through this function too, so what it establishes
// holds for them: no empty keys, a normalized value, a list for IN, and no NaN. Whether the key
// exists and the types fit is left to validate(), as no entity is known yet.
Predicate Predicate::comparison(const QString& keyPath, Operator op, const QVariant& value, int options)
{
    auto n = std::make_shared<Node>();
    n->kind = Kind::Comparison;
    // SELF is recognized in capitals only and leaves the path empty. Other paths are split at the
    // dots; an empty string or "a..b" gives an empty key, which the loop below refuses.
    if (keyPath != QLatin1String("SELF"))
        n->keyPath = keyPath.split(u'.');
    for (const auto& k : n->keyPath) {
        if (k.isEmpty())
            throw badPredicate(QStringLiteral("empty key in \"%1\"").arg(keyPath));
    }
    n->op = op;
    // Unknown bits are dropped, so later code can test the options for being exactly case plus
    // diacritic and operator== does not see stray differences.
    n->options = options & (CaseInsensitive | DiacriticInsensitive);
    n->value = normalizeValue(value);
    if (op == Op::In && n->value.typeId() != QMetaType::QVariantList)
        throw badPredicate(QStringLiteral("IN needs a collection"));
    // SQLite has no NaN (it binds as NULL) and nothing equals it in memory:
    // refused, as the store refuses to save it.
    const auto isNaN = [](const QVariant& v) { return v.typeId() == QMetaType::Double && std::isnan(v.toDouble()); };
    // A single value is wrapped in a list so that one search serves both forms. It looks at the
    // elements of the outer list and does not go into nested lists.
    const QVariantList values = n->value.typeId() == QMetaType::QVariantList ? n->value.toList() : QVariantList{n->value};
    if (std::any_of(values.begin(), values.end(), isNaN))
        throw badPredicate(QStringLiteral("NaN cannot be compared"));
    return Predicate(n);
}

Predicate Predicate::selfIn(const QList<ObjectID>& ids)
{
    return comparison(QStringLiteral("SELF"), Op::In, QVariant::fromValue(ids));
}

Predicate::Kind Predicate::kind() const { return m_node->kind; }
const std::vector<Predicate>& Predicate::subpredicates() const { return m_node->children; }
const QStringList& Predicate::keyPath() const { return m_node->keyPath; }
Predicate::Operator Predicate::comparisonOperator() const { return m_node->op; }
int Predicate::options() const { return m_node->options; }
const QVariant& Predicate::value() const { return m_node->value; }

// Compares structure, not meaning: "a AND b" differs from "b AND a". Predicates that share a node
// are equal at once, without walking the tree.
bool Predicate::operator==(const Predicate& other) const
{
    if (m_node == other.m_node)
        return true;
    const Node& a = *m_node;
    const Node& b = *other.m_node;
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case Kind::True:
    case Kind::False: return true;
    case Kind::And:
    case Kind::Or:
    case Kind::Not: return a.children == b.children;
    case Kind::Comparison:
        return a.keyPath == b.keyPath && a.op == b.op && a.options == b.options && a.value == b.value;
    }
    return false;
}

// Walks the whole tree and throws at the first comparison that does not suit the entity.
// compilePredicate() calls it; evaluate() does not, which is why valueAt() checks key paths again.
void Predicate::validate(const EntityDescription& entity) const
{
    switch (m_node->kind) {
    case Kind::True:
    case Kind::False: return;
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
        for (const auto& c : m_node->children)
            c.validate(entity);
        return;
    case Kind::Comparison: validateComparison(*m_node, entity); return;
    }
}

namespace {
// Meant for reading: the parser has no literal form for IDs, dates or bytes, so a description that
// holds one cannot be read back with parse().
QString valueDescription(const QVariant& v)
{
    if (!v.isValid())
        return QStringLiteral("nil");
    if (v.metaType() == QMetaType::fromType<ObjectID>())
        return v.value<ObjectID>().uriString();
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList parts;
        for (const auto& e : v.toList())
            parts << valueDescription(e);
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    if (v.typeId() == QMetaType::QString)
        return u'"' + v.toString() + u'"';
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().toString(Qt::ISODateWithMs);
    if (v.typeId() == QMetaType::QByteArray)
        return u'<' + QString::fromLatin1(v.toByteArray().toHex()) + u'>';
    return v.toString();
}
} // namespace

QString Predicate::description() const
{
    const Node& n = *m_node;
    switch (n.kind) {
    case Kind::True: return QStringLiteral("TRUEPREDICATE");
    case Kind::False: return QStringLiteral("FALSEPREDICATE");
    case Kind::Not: return QStringLiteral("NOT ") + n.children.front().description();
    case Kind::And:
    case Kind::Or: {
        if (n.children.empty())
            return n.kind == Kind::And ? QStringLiteral("TRUEPREDICATE") : QStringLiteral("FALSEPREDICATE");
        QStringList parts;
        // Comparisons stand bare and other children go in parentheses, so mixed nesting stays
        // visible: an Or inside an And reads (x == 1 OR y == 2) AND z == 3.
        for (const auto& c : n.children)
            parts << (c.kind() == Kind::Comparison ? c.description() : u'(' + c.description() + u')');
        return parts.join(n.kind == Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR "));
    }
    case Kind::Comparison: {
        QString opt;
        if (n.options)
            opt = QStringLiteral("[") + ((n.options & CaseInsensitive) ? QStringLiteral("c") : QString())
                + ((n.options & DiacriticInsensitive) ? QStringLiteral("d") : QString()) + QStringLiteral("]");
        return (n.keyPath.isEmpty() ? QStringLiteral("SELF") : n.keyPath.join(u'.')) + u' ' + QLatin1String(opText(n.op)) + opt
            + u' ' + valueDescription(n.value);
    }
    }
    return {};
}

// --- evaluation in memory ---------------------------------------------------

namespace {

// The value at a key path: attributes as scalars, to-one targets as IDs.
struct Resolved {
    // Tells the two kinds of result apart: when set, id holds the answer and scalar stays nil, and
    // the other way round.
    bool isObject = false;
    ObjectID id;      // when isObject (null id: no target)
    QVariant scalar;  // otherwise
    QVariant raw;     // the attribute value as held
};

// Reads from a live object what resolve() finds in the model, under the same path rules and with
// its own checks. Names are checked against the entity even if there is no target object to read
// from, so a wrong key throws regardless of the data.
Resolved valueAt(const ManagedObject& object, const QStringList& path)
{
    Resolved r;
    if (path.isEmpty()) {
        r.isObject = true;
        r.id = object.objectID();
        return r;
    }
    const ManagedObject* current = &object;
    // Holds the to-one target for as long as current points at it; the plain pointer taken from it
    // below would not keep it alive.
    ObjectPtr hold;
    const EntityDescription* entity = &object.entity();
    if (path.size() == 2) {
        const auto* via = entity->relationshipNamed(path[0]);
        if (!via || via->isToMany)
            throw badPredicate(QStringLiteral("%1 is not a to-one relationship of %2").arg(path[0], entity->name()));
        hold = current->toOne(path[0]);
        entity = via->destinationEntity;
        // With no target, current becomes null and the result stays nil or a null ID. The LEFT
        // JOIN in the SQL gives NULL in the same case.
        current = hold.get();
    } else if (path.size() > 2) {
        throw badPredicate(QStringLiteral("key path %1 is longer than one step").arg(path.join(u'.')));
    }
    const auto* attribute = entity->attributeNamed(path.last());
    const auto* relationship = attribute ? nullptr : entity->relationshipNamed(path.last());
    if (!attribute && (!relationship || relationship->isToMany))
        throw badPredicate(QStringLiteral("%1 is not a key of %2").arg(path.last(), entity->name()));
    if (relationship) {
        r.isObject = true;
        if (current)
            r.id = current->toOneID(*relationship);
        return r;
    }
    if (current) {
        r.raw = current->primitiveValue(*attribute);
        r.scalar = detail::scalarFor(r.raw);
    }
    return r;
}

bool compareObjects(Op op, const ObjectID& lhs, const QVariant& value)
{
    // Nil becomes a null ID, so == nil matches an object whose to-one is not set. For IN the value
    // is a list and this line's result is not used.
    const ObjectID rhs = value.isValid() ? value.value<ObjectID>() : ObjectID();
    switch (op) {
    case Op::Equal: return lhs == rhs;
    case Op::NotEqual: return lhs != rhs;
    case Op::In:
        // A missing target is in no list, even one that contains nil; the SQL drops nil elements
        // and tests the column for NOT NULL to the same effect.
        if (lhs.isNull())
            return false;
        for (const auto& e : value.toList()) {
            if (e.isValid() && e.value<ObjectID>() == lhs)
                return true;
        }
        return false;
    default: return false;
    }
}

// Compiler::comparison() decides the same cases in SQL. A change to one, above all in how nil is
// treated, needs the same change in the other, or a fetch and an in-memory filter would pick
// different objects.
bool evaluateComparison(const Predicate::Node& n, const ManagedObject& object)
{
    const Resolved r = valueAt(object, n.keyPath);
    if (r.isObject)
        return compareObjects(n.op, r.id, n.value);
    const QVariant& lhs = r.scalar;
    if (n.options || isStringOp(n.op)) {
        // != is the reverse of ==, so with options set, nil on either side makes == false and !=
        // true.
        if (n.op == Op::NotEqual)
            return !(lhs.isValid() && n.value.isValid() && detail::stringOperation(Op::Equal, lhs.toString(), n.value.toString(), n.options));
        if (!lhs.isValid() || !n.value.isValid())
            return false;
        return detail::stringOperation(n.op, lhs.toString(), n.value.toString(), n.options);
    }
    // For IN the value is a list and rhs comes out nil; that branch converts the elements one by
    // one instead.
    const QVariant rhs = detail::scalarFor(n.value);
    switch (n.op) {
    case Op::Equal: return detail::compareScalars(lhs, rhs) == 0;
    case Op::NotEqual: return detail::compareScalars(lhs, rhs) != 0;
    case Op::In:
        if (!lhs.isValid())
            return false;
        for (const auto& e : n.value.toList()) {
            const QVariant s = detail::scalarFor(e);
            if (s.isValid() && scalarsEqual(lhs, s))
                return true;
        }
        return false;
    default: break;
    }
    // compareScalars() would place nil below every other value, and < would then hold for nil. The
    // check makes an ordering test with nil on either side false.
    if (!lhs.isValid() || !rhs.isValid())
        return false;
    const int c = detail::compareScalars(lhs, rhs);
    switch (n.op) {
    case Op::Less: return c < 0;
    case Op::LessOrEqual: return c <= 0;
    case Op::Greater: return c > 0;
    case Op::GreaterOrEqual: return c >= 0;
    default: return false;
    }
}

} // namespace

// And stops at the first false child and Or at the first true one, so later children are not
// looked at. An empty And gives true and an empty Or false.
bool Predicate::evaluate(const ManagedObject& object) const
{
    const Node& n = *m_node;
    switch (n.kind) {
    case Kind::True: return true;
    case Kind::False: return false;
    case Kind::And:
        for (const auto& c : n.children) {
            if (!c.evaluate(object))
                return false;
        }
        return true;
    case Kind::Or:
        for (const auto& c : n.children) {
            if (c.evaluate(object))
                return true;
        }
        return false;
    case Kind::Not: return !n.children.front().evaluate(object);
    case Kind::Comparison: return evaluateComparison(n, object);
    }
    return false;
}

// --- SQL --------------------------------------------------------------------

namespace detail {

namespace {

// Lives for one call of compilePredicate(): entity and store are references to that call's
// arguments. The where text is built by the return values of node(), while bindings and joins
// gather in out along the way.
struct Compiler {
    const EntityDescription& entity;
    const QString& store;
    CompiledPredicate out;
    QHash<QString, QString> joinAliases;

    // The placeholders have no numbers, so bindings must be added in the order in which they stand
    // in the final text. Call this once for each "?" written and put the pieces together from left
    // to right.
    QString bind(const QVariant& scalar)
    {
        out.bindings << scalar;
        return QStringLiteral("?");
    }

    // Gives the qualified column for a path and adds the join it needs. The first relationship
    // used gets the alias j0, the next j1, and a relationship used again shares its alias, so it
    // is joined once.
    QString column(const ResolvedPath& r)
    {
        QString alias = QStringLiteral("t0");
        if (r.via) {
            alias = joinAliases.value(r.via->name);
            if (alias.isEmpty()) {
                alias = QStringLiteral("j%1").arg(joinAliases.size());
                joinAliases.insert(r.via->name, alias);
                // A LEFT JOIN keeps rows that have no target and gives NULL for the target's
                // columns. An inner join would drop those rows before an OR or NOT elsewhere in
                // the condition could accept them.
                out.joins += QStringLiteral(" LEFT JOIN %1 %2 ON %2.Z_PK = t0.%3")
                                 .arg(r.via->destinationEntity->tableName(), alias, r.via->columnName);
            }
        }
        if (r.self)
            return alias + QStringLiteral(".Z_PK");
        return alias + u'.' + (r.attribute ? r.attribute->columnName : r.relationship->columnName);
    }

    // IDs as stored keys; temporary and foreign IDs never match a row.
    QVariant keyFor(const QVariant& v, const EntityDescription* target)
    {
        if (!v.isValid())
            return {};
        const ObjectID id = v.value<ObjectID>();
        // -1 stands for an ID that no row can have: == then finds nothing and != finds every row.
        // The IN branch leaves out keys that are not above zero, so it never enters the list.
        if (id.isTemporaryID() || id.entity() != target || id.storeIdentifier() != store)
            return QVariant(qint64(-1));
        return QVariant(id.primaryKey());
    }

    // 1 when the column's value is in the JSON list, else 0: never NULL, so
    // NOT works as it does in memory (a nil value is in no list). The list
    // holds no nulls, so only a NULL column would make IN NULL; the IN stands
    // alone in the AND, so SQLite looks it up through the column's index.
    static QString inList(const QString& col, const QString& list)
    {
        return QStringLiteral("(%1 IN (SELECT value FROM json_each(%2)) AND %1 IS NOT NULL)").arg(col, list);
    }

    // The branches run from special to general: objects, the folded copy of a column, the string
    // function, IN, equality, ordering. validate() must have passed, for an object operator other
    // than == and IN is written as != here.
    QString comparison(const Predicate::Node& n)
    {
        const ResolvedPath r = resolve(n.keyPath, entity);
        const QString col = column(r);
        const EntityDescription* target = r.self ? &entity : (r.relationship ? r.relationship->destinationEntity : nullptr);
        if (target) {
            if (n.op == Op::In) {
                QJsonArray keys;
                for (const auto& e : n.value.toList()) {
                    const QVariant k = keyFor(e, target);
                    if (k.isValid() && k.toLongLong() > 0)
                        keys.append(k.toLongLong());
                }
                // When no element can match, the answer is a constant 0 with nothing bound. The
                // NOT of it is true for each row, as in memory.
                if (keys.isEmpty())
                    return QStringLiteral("0");
                return inList(col, bind(QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact))));
            }
            const QVariant key = keyFor(n.value, target);
            // IS and IS NOT treat NULL as a value and give 0 or 1, where = and <> would give NULL
            // and drop the row even under NOT. A nil key is written as the word NULL and adds no
            // binding.
            return QStringLiteral("(%1 %2 %3)").arg(col, n.op == Op::Equal ? QStringLiteral("IS") : QStringLiteral("IS NOT"),
                                                  key.isValid() ? bind(key) : QStringLiteral("NULL"));
        }
        // Needs both options at once. With [c] or [d] alone, or without a folded copy, the test
        // goes to the string function below, which gets the options and the column as stored.
        if (r.attribute && r.attribute->foldedForSearch && n.value.isValid()
            && n.options == (Predicate::CaseInsensitive | Predicate::DiacriticInsensitive)) {
            // Against the folded copy of the column: no folding per row.
            const Op op = n.op == Op::NotEqual ? Op::Equal : n.op;
            // The operator travels as its enum number, so reordering Predicate::Operator changes
            // what the SQL function is told. != is sent as == and negated around the call.
            const QString call = QStringLiteral("velmo_foldedop(%1, %2_FOLDED, %3)")
                                     .arg(QString::number(int(op)), col, bind(foldedValue(n.value)));
            return n.op == Op::NotEqual ? QStringLiteral("(NOT %1)").arg(call) : call;
        }
        if (n.options || isStringOp(n.op)) {
            // A nil value is decided without looking at the row: != is true and the others are
            // false, the same answers evaluateComparison() gives.
            if (!n.value.isValid())
                return n.op == Op::NotEqual ? QStringLiteral("1") : QStringLiteral("0");
            const Op op = n.op == Op::NotEqual ? Op::Equal : n.op;
            const QString call = QStringLiteral("velmo_strop(%1, %2, %3, %4)").arg(QString::number(int(op)), col, bind(n.value), QString::number(n.options));
            return n.op == Op::NotEqual ? QStringLiteral("(NOT %1)").arg(call) : call;
        }
        if (n.op == Op::In) {
            QJsonArray values;
            for (const auto& e : n.value.toList()) {
                const QVariant s = scalarFor(e);
                // Nil elements have no branch and drop out, as a nil matches nothing in a list.
                // Booleans and dates are already integers and doubles after scalarFor().
                if (s.typeId() == QMetaType::LongLong)
                    values.append(s.toLongLong());
                else if (s.typeId() == QMetaType::Double)
                    values.append(s.toDouble());
                else if (s.typeId() == QMetaType::QString)
                    values.append(s.toString());
            }
            if (values.isEmpty())
                return QStringLiteral("0");
            return inList(col, bind(QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact))));
        }
        const QVariant rhs = scalarFor(n.value);
        if (n.op == Op::Equal || n.op == Op::NotEqual) {
            const QString isOp = n.op == Op::Equal ? QStringLiteral("IS") : QStringLiteral("IS NOT");
            return QStringLiteral("(%1 %2 %3)").arg(col, isOp, rhs.isValid() ? bind(rhs) : QStringLiteral("NULL"));
        }
        // Ordering against nil is false for each row, as in memory.
        if (!rhs.isValid())
            return QStringLiteral("0");
        // Never NULL, as inList, and the comparison alone in the AND: a range
        // of the column's index.
        return QStringLiteral("(%1 %2 %3 AND %1 IS NOT NULL)").arg(col, QLatin1String(opText(n.op)), bind(rhs));
    }

    QString node(const Predicate& p)
    {
        switch (p.kind()) {
        case Predicate::Kind::True: return QStringLiteral("1");
        case Predicate::Kind::False: return QStringLiteral("0");
        case Predicate::Kind::Not: return QStringLiteral("(NOT %1)").arg(node(p.subpredicates().front()));
        case Predicate::Kind::And:
        case Predicate::Kind::Or: {
            if (p.subpredicates().empty())
                return p.kind() == Predicate::Kind::And ? QStringLiteral("1") : QStringLiteral("0");
            QStringList parts;
            for (const auto& c : p.subpredicates())
                parts << node(c);
            // The parentheses keep the grouping of the tree whatever the precedence of AND, OR and
            // NOT in SQL.
            return u'(' + parts.join(p.kind() == Predicate::Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ")) + u')';
        }
        case Predicate::Kind::Comparison: {
            // Fills in the four fields that comparison() reads; the kind and the children keep
            // their defaults and play no part.
            Predicate::Node n;
            n.keyPath = p.keyPath();
            n.op = p.comparisonOperator();
            n.options = p.options();
            n.value = p.value();
            return comparison(n);
        }
        }
        return QStringLiteral("0");
    }
};

} // namespace

CompiledPredicate compilePredicate(const Predicate& predicate, const EntityDescription& entity, const QString& storeIdentifier)
{
    // Has to come before the compiler runs: it throws on a bad key or value type, and the SQL is
    // then built on the assumption that both are right.
    predicate.validate(entity);
    Compiler c{entity, storeIdentifier, {}, {}};
    c.out.where = c.node(predicate);
    // out is a member of a local, so a plain return would copy it; the move hands over its strings
    // and bindings.
    return std::move(c.out);
}

} // namespace detail

namespace detail {

namespace {
// A folded substring test the trigram index answers: its column and term.
struct IndexedTerm {
    const AttributeDescription* attribute;
    QString term;
    bool isShort;  // one or two characters
};

// Accepts one form only: a key of the entity itself, with a folded copy, under CONTAINS[cd].
// Anything else gives no term, and the callers then leave that part to the predicate itself.
std::optional<IndexedTerm> indexedTermOf(const Predicate& p, const EntityDescription& entity)
{
    if (p.kind() != Predicate::Kind::Comparison)
        return std::nullopt;
    const AttributeDescription* a = p.keyPath().size() == 1 ? entity.attributeNamed(p.keyPath().front()) : nullptr;
    if (!a || !a->foldedForSearch || p.comparisonOperator() != Op::Contains
        || p.options() != (Predicate::CaseInsensitive | Predicate::DiacriticInsensitive))
        return std::nullopt;
    const QVariant folded = foldedValue(p.value());
    if (!folded.isValid())
        return std::nullopt;
    const QString term = folded.toString();
    // The padding would match the ends of values; a lone surrogate half
    // matches inside a character that the index holds whole.
    qsizetype points = 0;
    // Counts code points, since the index is built of three-character pieces. "ab" followed by an
    // emoji has four UTF-16 units but three points, so it is long enough to be asked as a phrase.
    for (qsizetype i = 0; i < term.size(); ++i) {
        const QChar c = term[i];
        if (c == QChar(SearchIndexPadding))
            return std::nullopt;
        if (c.isHighSurrogate() && i + 1 < term.size() && term[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return std::nullopt;
        ++points;
    }
    if (points == 0)
        return std::nullopt;
    return IndexedTerm{a, term, points < 3};
}

// Inside double quotes the index query language takes words such as AND and signs such as *
// literally. A quote within the term is doubled: a"b becomes "a""b".
QString phrase(const QString& term)
{
    QString quoted = term;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

// The term as the index is asked: a phrase, or for a short term the
// trigrams that begin with it (its own phrase matches nothing there, and
// stands alone when no trigram begins with it).
std::optional<QString> termQuery(const IndexedTerm& t, const SearchIndexPrefixTerms& prefixTerms)
{
    if (!t.isShort)
        return phrase(t.term);
    if (!prefixTerms)
        return std::nullopt;
    // No answer and an empty answer differ: without an answer the index cannot be used for this
    // term, while an empty list means that nothing begins with it, and the phrase alone then
    // rightly finds nothing.
    const std::optional<QStringList> trigrams = prefixTerms(t.term);
    if (!trigrams)
        return std::nullopt;
    // For "ab" with the trigrams "abc" and "abd" this gives ("ab" OR "abc" OR "abd"). The
    // parentheses keep it one operand when it is joined with others or put behind a column filter.
    QStringList parts{phrase(t.term)};
    for (const QString& trigram : *trigrams)
        parts << phrase(trigram);
    return u'(' + parts.join(QStringLiteral(" OR ")) + u')';
}

// One term in any of the index's columns: the term without a column
// filter, which the index answers in one pass instead of one per column.
std::optional<SearchIndexMatch> anyColumnQuery(const Predicate& p, const EntityDescription& entity, const SearchIndexPrefixTerms& prefixTerms)
{
    QSet<const AttributeDescription*> columns;
    std::optional<IndexedTerm> term;
    for (const auto& c : p.subpredicates()) {
        const std::optional<IndexedTerm> t = indexedTermOf(c, entity);
        // The shortcut needs each branch of the Or to search for the same folded text. One branch
        // of another kind or with another term sends the caller back to asking column by column.
        if (!t || (term && term->term != t->term))
            return std::nullopt;
        term = t;
        columns.insert(t->attribute);
    }
    // Without a column filter the index also matches in columns the predicate did not name. Unless
    // the Or covers each folded attribute, that could bring in wrong rows, so the shortcut is
    // given up.
    for (const auto& a : entity.attributes()) {
        if (a.foldedForSearch && !columns.contains(&a))
            return std::nullopt;
    }
    if (!term)
        return std::nullopt;
    const std::optional<QString> q = termQuery(*term, prefixTerms);
    if (!q)
        return std::nullopt;
    return SearchIndexMatch{*q, true};
}

// Turns as much of a predicate as possible into an index query. The whole flag tells if the query
// decides the predicate by itself; when it is false the query may find too many rows, and the
// predicate still has to be applied to them.
std::optional<SearchIndexMatch> indexQueryOf(const Predicate& p, const EntityDescription& entity, const SearchIndexPrefixTerms& prefixTerms)
{
    switch (p.kind()) {
    case Predicate::Kind::Comparison: {
        const std::optional<IndexedTerm> t = indexedTermOf(p, entity);
        const std::optional<QString> q = t ? termQuery(*t, prefixTerms) : std::nullopt;
        if (!q)
            return std::nullopt;
        // The braces limit the term to the folded column of this attribute.
        return SearchIndexMatch{QStringLiteral("{%1} : %2").arg(foldedColumnName(*t->attribute), *q), true};
    }
    case Predicate::Kind::And: {
        // Terms the index cannot answer are left to the predicate.
        QStringList parts;
        bool whole = !p.subpredicates().empty();
        for (const auto& c : p.subpredicates()) {
            if (auto q = indexQueryOf(c, entity, prefixTerms)) {
                parts << q->query;
                whole = whole && q->whole;
            } else {
                // A child left out of an And only widens the result. For a CONTAINS[cd] test
                // joined with a number test, the query holds the text part alone and whole is
                // false.
                whole = false;
            }
        }
        if (parts.isEmpty())
            return std::nullopt;
        return SearchIndexMatch{parts.size() == 1 ? parts.front() : u'(' + parts.join(QStringLiteral(" AND ")) + u')', whole};
    }
    case Predicate::Kind::Or: {
        if (p.subpredicates().empty())
            return std::nullopt;
        if (auto any = anyColumnQuery(p, entity, prefixTerms))
            return any;
        QStringList parts;
        bool whole = true;
        for (const auto& c : p.subpredicates()) {
            auto q = indexQueryOf(c, entity, prefixTerms);
            // An Or cannot leave a child out as an And can: rows that match through that child
            // alone would be missing from the result, so the whole Or is given up.
            if (!q)
                return std::nullopt;
            parts << q->query;
            whole = whole && q->whole;
        }
        return SearchIndexMatch{parts.size() == 1 ? parts.front() : u'(' + parts.join(QStringLiteral(" OR ")) + u')', whole};
    }
    // Not, True and False have no index query. A Not could not simply reverse its child's query
    // either, since that may match too many rows and its reverse would then miss some.
    default: return std::nullopt;
    }
}
} // namespace

std::optional<SearchIndexMatch> searchIndexMatch(const Predicate& predicate, const EntityDescription& entity,
                                                 const SearchIndexPrefixTerms& prefixTerms)
{
    return indexQueryOf(predicate, entity, prefixTerms);
}

// Passes no prefix lookup, so terms of one or two characters are not answered, and the whole flag
// is dropped. The caller therefore has to apply the predicate to the rows found.
std::optional<QString> searchIndexQuery(const Predicate& predicate, const EntityDescription& entity)
{
    const std::optional<SearchIndexMatch> match = indexQueryOf(predicate, entity, {});
    return match ? std::optional<QString>(match->query) : std::nullopt;
}

} // namespace detail

// --- format reader ------------------------------------------------------------

namespace {

// Reads the format by recursive descent: parseOr() calls parseAnd(), that calls parseNot(), and
// that calls parsePrimary(), which gives OR the weakest binding and NOT the strongest. pos moves
// forward only, and arguments are taken in the order of their placeholders. The text and the
// arguments are references and must outlive the parser.
struct Parser {
    const QString& text;
    const QVariantList& args;
    qsizetype pos = 0;
    int argIndex = 0;

    // Being noreturn, it lets parsing methods end on a failure without a return value.
    [[noreturn]] void fail(const QString& what)
    {
        throw badPredicate(QStringLiteral("%1 at %2 in \"%3\"").arg(what).arg(pos).arg(text));
    }

    void skipSpace()
    {
        while (pos < text.size() && text[pos].isSpace())
            ++pos;
    }

    bool atEnd()
    {
        skipSpace();
        return pos >= text.size();
    }

    // A keyword or identifier-like word (letters, digits, _ and .).
    QString peekWord()
    {
        skipSpace();
        qsizetype p = pos;
        // The dot belongs to a word, so a path such as a.b comes back whole. Spaces in front are
        // consumed, the word itself is not.
        while (p < text.size() && (text[p].isLetterOrNumber() || text[p] == u'_' || text[p] == u'.'))
            ++p;
        return text.mid(pos, p - pos);
    }

    bool acceptWord(const char* word)
    {
        const QString w = peekWord();
        // Compares the whole word, so a key such as "order" is not mistaken for OR. On a mismatch
        // pos stays at the start of the word.
        if (w.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) {
            pos += w.size();
            return true;
        }
        return false;
    }

    bool acceptSymbol(const char* symbol)
    {
        skipSpace();
        const QLatin1String s(symbol);
        // Tests a prefix only, so "<" is also found at the start of "<=". Callers have to try the
        // longer symbol first.
        if (QStringView(text).mid(pos).startsWith(s)) {
            pos += s.size();
            return true;
        }
        return false;
    }

    QVariant nextArgument()
    {
        if (argIndex >= args.size())
            fail(QStringLiteral("missing argument"));
        return args[argIndex++];
    }

    // "a OR b AND c" becomes Or(a, And(b, c)). A single part is returned as it is, with no Or
    // around it.
    Predicate parseOr()
    {
        std::vector<Predicate> parts{parseAnd()};
        while (acceptWord("OR") || acceptSymbol("||"))
            parts.push_back(parseAnd());
        return parts.size() == 1 ? parts.front() : Predicate::orPredicate(parts);
    }

    Predicate parseAnd()
    {
        std::vector<Predicate> parts{parseNot()};
        while (acceptWord("AND") || acceptSymbol("&&"))
            parts.push_back(parseNot());
        return parts.size() == 1 ? parts.front() : Predicate::andPredicate(parts);
    }

    Predicate parseNot()
    {
        // NOT takes in just the next operand: "NOT a AND b" is And(Not(a), b). The call to itself
        // allows NOT NOT a.
        if (acceptWord("NOT"))
            return Predicate::notPredicate(parseNot());
        skipSpace();
        // An exclamation mark followed by = is the start of an operator and is not read as NOT.
        if (pos < text.size() && text[pos] == u'!' && !(pos + 1 < text.size() && text[pos + 1] == u'=')) {
            ++pos;
            return Predicate::notPredicate(parseNot());
        }
        return parsePrimary();
    }

    Predicate parsePrimary()
    {
        if (acceptSymbol("(")) {
            Predicate p = parseOr();
            if (!acceptSymbol(")"))
                fail(QStringLiteral("expected )"));
            return p;
        }
        if (acceptWord("TRUEPREDICATE"))
            return Predicate::truePredicate();
        if (acceptWord("FALSEPREDICATE"))
            return Predicate::falsePredicate();
        const QString key = parseKey();
        skipSpace();
        Op op;
        // The two-character operators have to come before the one-character ones. If "<" were
        // tried first, "a <= 5" would leave "= 5" to parseValue(), which would fail on it.
        if (acceptSymbol("=="))
            op = Op::Equal;
        else if (acceptSymbol("!=") || acceptSymbol("<>"))
            op = Op::NotEqual;
        else if (acceptSymbol("<=") || acceptSymbol("=<"))
            op = Op::LessOrEqual;
        else if (acceptSymbol(">=") || acceptSymbol("=>"))
            op = Op::GreaterOrEqual;
        else if (acceptSymbol("<"))
            op = Op::Less;
        else if (acceptSymbol(">"))
            op = Op::Greater;
        else if (acceptSymbol("="))
            op = Op::Equal;
        else if (acceptWord("IN"))
            op = Op::In;
        else if (acceptWord("CONTAINS"))
            op = Op::Contains;
        else if (acceptWord("BEGINSWITH"))
            op = Op::BeginsWith;
        else if (acceptWord("ENDSWITH"))
            op = Op::EndsWith;
        else
            fail(QStringLiteral("expected an operator"));
        int options = 0;
        // No spaces are skipped here, so the bracket must follow the operator directly, as in
        // CONTAINS[cd]. The letters may come in either order and either case.
        if (pos < text.size() && text[pos] == u'[') {
            ++pos;
            while (pos < text.size() && text[pos] != u']') {
                const QChar c = text[pos].toLower();
                if (c == u'c')
                    options |= Predicate::CaseInsensitive;
                else if (c == u'd')
                    options |= Predicate::DiacriticInsensitive;
                else
                    fail(QStringLiteral("unknown option"));
                ++pos;
            }
            if (pos >= text.size())
                fail(QStringLiteral("expected ]"));
            ++pos;
        }
        const QVariant value = parseValue();
        return Predicate::comparison(key, op, value, options);
    }

    QString parseKey()
    {
        skipSpace();
        if (acceptSymbol("%K")) {
            const QVariant v = nextArgument();
            if (v.typeId() != QMetaType::QString || v.toString().isEmpty())
                fail(QStringLiteral("%K needs a key name"));
            return v.toString();
        }
        const QString w = peekWord();
        if (w.isEmpty() || !w[0].isLetter())
            fail(QStringLiteral("expected a key"));
        pos += w.size();
        // SELF is accepted in any case but handed on in capitals, the one spelling that
        // comparison() recognizes.
        return w.compare(QLatin1String("SELF"), Qt::CaseInsensitive) == 0 ? QStringLiteral("SELF") : w;
    }

    QVariant parseValue()
    {
        skipSpace();
        if (pos >= text.size())
            fail(QStringLiteral("expected a value"));
        // The argument is passed on untouched; comparison() later turns objects, lists and small
        // integers into their normal forms.
        if (acceptSymbol("%@"))
            return nextArgument();
        // The argument is converted to a 64-bit integer whatever its type was, and one that cannot
        // be converted becomes 0, as QVariant does.
        if (acceptSymbol("%lld") || acceptSymbol("%ld") || acceptSymbol("%d") || acceptSymbol("%i")) {
            const QVariant v = nextArgument();
            return QVariant(v.toLongLong());
        }
        if (acceptSymbol("%f"))
            return QVariant(nextArgument().toDouble());
        const QChar c = text[pos];
        if (c == u'"' || c == u'\'') {
            ++pos;
            QString s;
            while (pos < text.size() && text[pos] != c) {
                // A backslash takes the next character as it is, so \" gives a quote and \n gives
                // the letter n, not a line break.
                if (text[pos] == u'\\' && pos + 1 < text.size())
                    ++pos;
                s += text[pos++];
            }
            if (pos >= text.size())
                fail(QStringLiteral("unterminated string"));
            ++pos;
            return s;
        }
        if (c == u'{') {
            ++pos;
            QVariantList list;
            // An empty list {} is allowed. After a comma another value must follow, and values may
            // themselves be lists.
            if (!acceptSymbol("}")) {
                do {
                    list << parseValue();
                } while (acceptSymbol(","));
                if (!acceptSymbol("}"))
                    fail(QStringLiteral("expected }"));
            }
            return list;
        }
        if (c.isDigit() || c == u'-' || c == u'+') {
            qsizetype p = pos + 1;
            while (p < text.size() && (text[p].isDigit() || text[p] == u'.' || text[p] == u'e' || text[p] == u'E'))
                ++p;
            const QString number = text.mid(pos, p - pos);
            bool ok = false;
            // Without a dot or exponent the number is read as an integer, so 42 is an integer and
            // 42.0 a double. Digits that do not fit 64 bits, such as 9223372036854775808, go on to
            // be read as a double.
            if (!number.contains(u'.') && !number.contains(u'e') && !number.contains(u'E')) {
                const qint64 i = number.toLongLong(&ok);
                if (ok) {
                    pos = p;
                    return QVariant(i);
                }
            }
            const double d = number.toDouble(&ok);
            if (!ok)
                fail(QStringLiteral("bad number"));
            pos = p;
            return QVariant(d);
        }
        // Gives an invalid QVariant, the form of nil. A quoted "nil" was already taken as a string
        // above.
        if (acceptWord("nil") || acceptWord("NULL"))
            return {};
        if (acceptWord("true") || acceptWord("YES"))
            return QVariant(true);
        if (acceptWord("false") || acceptWord("NO"))
            return QVariant(false);
        fail(QStringLiteral("expected a value"));
    }
};

} // namespace

Predicate Predicate::parse(const QString& format, const QVariantList& arguments)
{
    Parser p{format, arguments};
    if (p.atEnd())
        p.fail(QStringLiteral("empty predicate"));
    Predicate result = p.parseOr();
    // The grammar stops at the first text it cannot continue with, so what is left over is an
    // error rather than silently ignored.
    if (!p.atEnd())
        p.fail(QStringLiteral("unexpected text"));
    // Each argument must be used by a placeholder; too few already fail in nextArgument().
    // Together the two checks catch a format and an argument list that do not belong together.
    if (p.argIndex != arguments.size())
        p.fail(QStringLiteral("unused arguments"));
    return result;
}

} // namespace platform

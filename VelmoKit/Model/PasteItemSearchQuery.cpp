/*
 * Splits what the user typed into distinct search terms and turns them into one store predicate.
 * The constructor does all the splitting, so the terms are fixed from then on. They feed the
 * predicate, the equality and the hash alike.
 */
#include "VelmoKit/Model/PasteItemSearchQuery.h"

#include "Platform/Core/Text.h"

#include <QSet>

using namespace platform;

PasteItemSearchQuery::PasteItemSearchQuery(const QString& text)
{
    QSet<QString> seen;
    qsizetype start = -1;
    // Closes the word begun at `start`, if any. "Foo  bar foo" yields "Foo" and "bar": the second
    // space finds no open word, and the last "foo" folds to a term already seen.
    auto take = [&](qsizetype end) {
        if (start < 0)
            return;
        const QString piece = text.mid(start, end - start);
        start = -1;
        const QString folded = text::fold(piece, true, true);
        if (seen.contains(folded))
            return;
        seen.insert(folded);
        m_terms.append(piece);
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isSpace())
            take(i);
        else if (start < 0)
            start = i;
    }
    take(text.size());
}

const PasteItemSearchQuery& PasteItemSearchQuery::empty()
{
    static const PasteItemSearchQuery query{QString()};
    return query;
}

std::optional<Predicate> PasteItemSearchQuery::predicate() const
{
    if (m_terms.isEmpty())
        return std::nullopt;
    std::vector<Predicate> parts;
    parts.reserve(size_t(m_terms.size()));
    for (const QString& term : m_terms) {
        parts.push_back(Predicate::parse(QStringLiteral("%K CONTAINS[cd] %@ OR %K CONTAINS[cd] %@"),
                                         {QStringLiteral("text"), term, QStringLiteral("title"), term}));
    }
    return Predicate::andPredicate(parts);
}

// Depends on the order of the terms, as equality does.
size_t qHash(const PasteItemSearchQuery& query, size_t seed)
{
    seed = qHashMulti(seed, query.terms().size());
    for (const auto& t : query.terms())
        seed = qHash(t, seed);
    return seed;
}

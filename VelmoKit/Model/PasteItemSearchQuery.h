#pragma once

#include "Platform/ObjectStore/Predicate.h"

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <optional>

// The search text of the panel as terms, and the store predicate that keeps
// the items whose text or title contains every term (case and diacritics
// ignored). Terms are bound values of the predicate; "%" and "_" are plain
// characters.
class PasteItemSearchQuery {
public:
    PasteItemSearchQuery() = default;
    // Splits at Unicode white space; repeated terms (compared folded) keep
    // their first spelling.
    explicit PasteItemSearchQuery(const QString& text);

    static const PasteItemSearchQuery& empty();

    const QStringList& terms() const { return m_terms; }
    bool isEmpty() const { return m_terms.isEmpty(); }
    QString displayText() const { return m_terms.join(u' '); }
    // Nothing without terms; else per term "text CONTAINS[cd] t OR title CONTAINS[cd] t", joined by AND.
    std::optional<platform::Predicate> predicate() const;

    bool operator==(const PasteItemSearchQuery& other) const = default;

private:
    QStringList m_terms;
};

size_t qHash(const PasteItemSearchQuery& query, size_t seed = 0);

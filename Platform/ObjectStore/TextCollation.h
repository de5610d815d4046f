#pragma once

#include <QString>
#include <QStringView>

#include <memory>

struct sqlite3;
struct UCollator;

namespace platform::detail {

// The order of text people expect in the program's locale (QLocale()):
// case ignored, accents after letters, digits compared as numbers; ICU's
// collation. One instance per thread or connection.
class TextCollation {
public:
    TextCollation();
    ~TextCollation();
    TextCollation(const TextCollation&) = delete;
    TextCollation& operator=(const TextCollation&) = delete;

    // <0, 0 or >0.
    int compare(QStringView a, QStringView b) const;
    int compareUtf8(const char* a, int aSize, const char* b, int bSize) const;
    // The first `bytes` bytes of the text's sort key (all of it when
    // shorter), read from the text's beginning only. Sort keys compare as
    // bytes in the order compare() gives, their beginnings never the other
    // way round. Never empty, never starting with 0.
    QByteArray sortKeyPrefix(QStringView text, int bytes) const;

    // Names the locale and ICU's rules for it: an index kept in this order
    // is rebuilt when it changes.
    static QString version();
    // The locale whose order this is.
    const QByteArray& locale() const { return m_locale; }

private:
    QByteArray m_locale;
    UCollator* m_collator = nullptr;
};

// A collation in the program's locale as it is now, made once per thread
// and locale. Comparing through it is safe on any thread.
std::shared_ptr<const TextCollation> threadCollation();

// The collation's name in SQL.
inline constexpr char textCollationName[] = "VELMO_TEXT";
// Registers it on a connection; an SQLite result code.
int registerTextCollation(sqlite3* db);

} // namespace platform::detail

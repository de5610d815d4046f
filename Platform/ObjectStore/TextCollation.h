#pragma once

#include <QString>
#include <QStringView>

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

    // Names the locale and ICU's rules for it: an index kept in this order
    // is rebuilt when it changes.
    static QString version();

private:
    UCollator* m_collator = nullptr;
};

// The collation's name in SQL.
inline constexpr char textCollationName[] = "VELMO_TEXT";
// Registers it on a connection; an SQLite result code.
int registerTextCollation(sqlite3* db);

} // namespace platform::detail

/*
 * Orders text for sorting through an ICU collator opened for the program's current locale. One
 * collator serves three uses: direct comparison of UTF-16 or UTF-8 strings, truncated sort keys
 * whose byte order follows the same order, and the collation SQLite calls back into. Without a
 * collator, the methods fall back to plain code unit or byte order. A version string tells when
 * keys made earlier no longer match the order.
 */
#include "Platform/ObjectStore/TextCollation.h"

#include <QLocale>

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace platform::detail {

namespace {

// Read afresh on each call, so callers notice when the default locale changes.
QByteArray collationLocale()
{
    // The C locale has no order of its own beyond code points.
    const QLocale locale;
    return locale.language() == QLocale::C ? QByteArrayLiteral("en") : locale.name().toLatin1();
}

// On a shared beginning the shorter text comes first: "ab" against "abc" gives 2 - 3 = -1.
int byteOrder(const char* a, int aSize, const char* b, int bSize)
{
    const int c = std::memcmp(a, b, size_t(std::min(aSize, bSize)));
    return c != 0 ? c : aSize - bSize;
}

} // namespace

TextCollation::TextCollation()
    : m_locale(collationLocale())
{
    UErrorCode status = U_ZERO_ERROR;
    m_collator = ucol_open(m_locale.constData(), &status);
    // A null m_collator is the mark every method tests before choosing its fallback order.
    if (U_FAILURE(status)) {
        ucol_close(m_collator);
        m_collator = nullptr;
        return;
    }
    // Secondary strength: "Apple" and "apple" are equal, "é" follows "e".
    ucol_setStrength(m_collator, UCOL_SECONDARY);
    // Digit runs compare by value, so "item2" comes before "item10".
    ucol_setAttribute(m_collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
}

TextCollation::~TextCollation()
{
    if (m_collator)
        ucol_close(m_collator);
}

int TextCollation::compare(QStringView a, QStringView b) const
{
    if (!m_collator)
        return a.compare(b);
    // Sizes are passed because a view need not end in a null character.
    return int(ucol_strcoll(m_collator, reinterpret_cast<const UChar*>(a.utf16()), int32_t(a.size()),
                            reinterpret_cast<const UChar*>(b.utf16()), int32_t(b.size())));
}

int TextCollation::compareUtf8(const char* a, int aSize, const char* b, int bSize) const
{
    if (!m_collator)
        return byteOrder(a, aSize, b, bSize);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(m_collator, a, aSize, b, bSize, &status);
    if (U_FAILURE(status))
        return byteOrder(a, aSize, b, bSize);
    return int(r);
}

QByteArray TextCollation::sortKeyPrefix(QStringView text, int bytes) const
{
    // The leading 1 keeps even an empty text's key above the zero byte that stands for nil; with
    // 32 bytes, 31 are left for the text.
    if (!m_collator)
        return '\x01' + text.toUtf8().left(bytes - 1);
    UCharIterator iterator;
    uiter_setString(&iterator, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
    // A zeroed state makes ICU start at the beginning of the key.
    uint32_t state[2] = {0, 0};
    QByteArray key(bytes, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = ucol_nextSortKeyPart(m_collator, &iterator, state, reinterpret_cast<uint8_t*>(key.data()), bytes, &status);
    if (U_FAILURE(status))
        return QByteArrayLiteral("\x01");
    // Short texts end before the buffer is full. Keys that fill it may be cut off, so equal keys
    // don't prove equal texts.
    key.truncate(size);
    return key;
}

std::shared_ptr<const TextCollation> threadCollation()
{
    // Made again when the program's locale has changed since.
    thread_local std::shared_ptr<const TextCollation> collation;
    if (!collation || collation->locale() != collationLocale())
        collation = std::make_shared<const TextCollation>();
    // Holders of an earlier pointer keep their old order after a replacement.
    return collation;
}

QString TextCollation::version()
{
    const QByteArray locale = collationLocale();
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale.constData(), &status);
    UVersionInfo rules{};
    if (U_SUCCESS(status))
        ucol_getVersion(collator, rules);
    ucol_close(collator);
    return QStringLiteral("1/%1/%2.%3.%4.%5/ICU " U_ICU_VERSION)
        .arg(QString::fromLatin1(locale))
        .arg(rules[0])
        .arg(rules[1])
        .arg(rules[2])
        .arg(rules[3]);
}

int registerTextCollation(sqlite3* db)
{
    // SQLite owns this instance and deletes it through the last callback; its locale stays fixed
    // from registration on.
    auto* collation = new TextCollation;
    return sqlite3_create_collation_v2(
        db, textCollationName, SQLITE_UTF8, collation,
        [](void* p, int aSize, const void* a, int bSize, const void* b) {
            return static_cast<const TextCollation*>(p)->compareUtf8(static_cast<const char*>(a), aSize,
                                                                     static_cast<const char*>(b), bSize);
        },
        [](void* p) { delete static_cast<TextCollation*>(p); });
}

} // namespace platform::detail

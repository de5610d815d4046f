/*
 * Compares, counts and cuts text by what a reader sees rather than by UTF-16 units, with ICU
 * supplying normalisation, case folding and cluster boundaries. The ICU paths have fallbacks, so a
 * failing ICU call gives a coarser answer and not an error. Folding ASCII and counting low code
 * points take a short cut past ICU. ICU offsets count UTF-16 units as QString's do, so they index
 * both alike.
 */
#include "Platform/Core/Text.h"
#include "Platform/Core/IcuString.h"

#include <QStringDecoder>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace platform::text {

namespace {

bool isAscii(const QString& s)
{
    for (QChar c : s) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

} // namespace

QString fold(const QString& text, bool caseInsensitive, bool diacriticInsensitive)
{
    if (!caseInsensitive && !diacriticInsensitive)
        return text;
    // ASCII holds no marks, is already composed, and lower-cases to its folded form.
    if (isAscii(text))
        return caseInsensitive ? text.toLower() : text;

    // The order is decompose, strip, fold, compose: "É" becomes E plus U+0301, then E, then e.
    // Composing at the end joins what decomposition split and stripping left, such as Hangul
    // syllables.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString s = toIcu(text);
    if (diacriticInsensitive) {
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString decomposed = nfd->normalize(s, status);
            if (U_SUCCESS(status)) {
                icu::UnicodeString stripped;
                for (int32_t i = 0; i < decomposed.length();) {
                    UChar32 c = decomposed.char32At(i);
                    if (u_charType(c) != U_NON_SPACING_MARK)
                        stripped.append(c);
                    i += U16_LENGTH(c);
                }
                s = stripped;
            }
        }
        // ICU functions do nothing on a failed status, so a failure above must not block the
        // composing below.
        status = U_ZERO_ERROR;
    }
    if (caseInsensitive)
        s.foldCase(U_FOLD_CASE_DEFAULT);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(s, status);
        if (U_SUCCESS(status))
            return fromIcu(composed);
    }
    return fromIcu(s);
}

bool containsFolded(const QString& haystack, const QString& needle, bool caseInsensitive, bool diacriticInsensitive)
{
    return fold(haystack, caseInsensitive, diacriticInsensitive)
        .contains(fold(needle, caseInsensitive, diacriticInsensitive));
}

static std::unique_ptr<icu::BreakIterator> characterIterator(const icu::UnicodeString& s)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return nullptr;
    // The iterator refers to `s` without owning it, so `s` must outlive its use.
    it->setText(s);
    return it;
}

qsizetype graphemeCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    // Below U+0300 no character joins its neighbours except CR before LF,
    // so such a text needs no break iterator.
    qsizetype crlf = 0;
    bool simple = true;
    const auto* units = text.utf16();
    for (qsizetype i = 0, n = text.size(); i < n; ++i) {
        if (units[i] >= 0x300) {
            simple = false;
            break;
        }
        // "a\r\nb" has 4 units and counts as 3.
        if (units[i] == u'\n' && i > 0 && units[i - 1] == u'\r')
            ++crlf;
    }
    if (simple)
        return text.size() - crlf;
    icu::UnicodeString s = toIcu(text);
    // Making an iterator costs more than walking most texts: one per thread.
    thread_local std::unique_ptr<icu::BreakIterator> cached;
    // After the return the cached iterator still refers to the dead `s`, so setText must come
    // first on each call.
    if (!cached)
        cached = characterIterator(s);
    else
        cached->setText(s);
    if (!cached)
        return text.size();
    qsizetype n = 0;
    cached->first();
    while (cached->next() != icu::BreakIterator::DONE)
        ++n;
    return n;
}

QString graphemePrefix(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    icu::UnicodeString s = toIcu(text);
    auto it = characterIterator(s);
    if (!it)
        return text.left(count);
    it->first();
    int32_t end = 0;
    for (qsizetype i = 0; i < count; ++i) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE)
            return text;
        end = next;
    }
    return text.left(end);
}

QString utf8PrefixAtGraphemeBoundary(const QString& text, qsizetype maxBytes)
{
    if (maxBytes <= 0)
        return {};
    // Walk code points until the UTF-8 length would pass the cap.
    qsizetype bytes = 0;
    qsizetype index = 0;
    const qsizetype n = text.size();
    while (index < n) {
        char32_t cp = text.at(index).unicode();
        qsizetype units = 1;
        // A pair is one code point of 4 bytes; a lone surrogate counts 3, the size of the U+FFFD
        // that Qt writes for it.
        if (QChar::isHighSurrogate(cp) && index + 1 < n && text.at(index + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text.at(index), text.at(index + 1));
            units = 2;
        }
        const qsizetype len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (bytes + len > maxBytes)
            break;
        bytes += len;
        index += units;
    }
    if (index >= n)
        return text;
    // The iterator must see what follows the cut, or the end of its text would pass for a
    // boundary. Stopping 16 units later spares it the rest of a long text.
    icu::UnicodeString s = toIcu(text.left(index + 16 < n ? index + 16 : n));
    auto it = characterIterator(s);
    if (!it)
        return text.left(index);
    if (it->isBoundary(int32_t(index)))
        return text.left(index);
    // With a cap of 2, "e" plus U+0301 stops at index 1, inside the cluster, and the result is
    // empty.
    const int32_t before = it->preceding(int32_t(index));
    return text.left(before == icu::BreakIterator::DONE ? 0 : before);
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object; the conversion to QString does the work, so hasError() means
    // something only after it. Stateless makes a sequence cut off at the end an error.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace platform::text

/*
 * Exercises three pure helpers: deep links that name a paste item by checksum or record ID, the
 * table of uniform types, and the size policy for image files. The link tests go both ways, from
 * fields to a URL and from a URL back to fields, so the two directions have to agree on trimming
 * and encoding. The type and size tests are tables of inputs and expected answers, and most size
 * cases sit right on a limit or one byte past it. Only the last test touches the disk, to show how
 * a URL becomes a byte size before the same limits apply.
 */
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/PasteItemDeepLink.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include <cmath>
#include <limits>

namespace {

const QString scheme = QStringLiteral("velmo");

// A link needs at least one field that is not blank after trimming, and a scheme that is not
// blank. A missing field is left out of the query altogether, which is why the first URL has
// exactly one query item.
TEST(DeepLinkTest, Building)
{
    auto url = PasteItemDeepLink::url(scheme, QString("a9993e36"), std::nullopt);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), "velmo://item?checksum=a9993e36");
    EXPECT_EQ(QUrlQuery(*url).queryItems().size(), 1);

    // Trimming covers newlines and tabs as well as spaces, and the checksum comes before the
    // record ID in the query.
    url = PasteItemDeepLink::url(scheme, QString("  ab12  "), QString("\nREC-1 \t"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(), "velmo://item?checksum=ab12&recordID=REC-1");

    EXPECT_FALSE(PasteItemDeepLink::url("   ", QString("ab"), std::nullopt));
    EXPECT_FALSE(PasteItemDeepLink::url(scheme, QString(" "), QString("")));
    EXPECT_FALSE(PasteItemDeepLink::url(scheme, std::nullopt, std::nullopt));
    EXPECT_FALSE(PasteItemDeepLink::make(QString(""), std::nullopt));

    // Spaces inside a value survive; just the ends are trimmed. The ampersand, the equals sign and
    // the space must be percent-encoded, or "a&b=c d" would split into recordID=a and a second
    // item b. Parsing the encoded URL has to give back an equal link.
    const auto link = PasteItemDeepLink::make(std::nullopt, QString(" a&b=c d "));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->recordID(), QString("a&b=c d"));
    const auto encoded = link->url(scheme);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->toString(QUrl::FullyEncoded), "velmo://item?recordID=a%26b%3Dc%20d");
    EXPECT_EQ(PasteItemDeepLink::parse(*encoded, scheme), link);
}

TEST(DeepLinkTest, Parsing)
{
    using Link = std::optional<std::pair<std::optional<QString>, std::optional<QString>>>;
    // Scheme and "item" match without regard to case, but the query keys do not: "Checksum" is not
    // found. "item" may stand as the host or as the path, with or without a trailing slash. Of a
    // repeated key the first value wins, and a blank value counts as absent, so a link with two
    // blank values is no link while one good value is enough.
    const struct {
        const char* url;
        Link expected;
    } cases[] = {
        {"velmo://item?checksum=abc", std::pair{QString("abc"), std::nullopt}},
        {"VELMO://ITEM?checksum=abc", std::pair{QString("abc"), std::nullopt}},
        {"velmo:/item/?checksum=abc", std::pair{QString("abc"), std::nullopt}},
        {"velmo:///ITEM/?recordID=R", std::pair{std::nullopt, QString("R")}},
        {"velmo://item?Checksum=abc", std::nullopt},
        {"velmo://items?checksum=abc", std::nullopt},
        {"velmo://item", std::nullopt},
        {"velmo://item?checksum=&recordID=%20", std::nullopt},
        {"velmo://item?checksum", std::nullopt},
        {"velmo://item?checksum=first&checksum=second", std::pair{QString("first"), std::nullopt}},
        {"velmo://item?checksum=abc&recordID=%20%20", std::pair{QString("abc"), std::nullopt}},
        {"velmo://item?recordID=R&checksum=c", std::pair{QString("c"), QString("R")}},
        {"other://item?checksum=abc", std::nullopt},
        {"velmo:/other?checksum=abc", std::nullopt},
        {"/item?checksum=abc", std::nullopt},
    };
    // The assertion on presence leaves the test on a mismatch, so the expected pair is read only
    // when both sides hold a value.
    for (const auto& c : cases) {
        const auto link = PasteItemDeepLink::parse(QUrl(c.url), scheme);
        ASSERT_EQ(bool(link), bool(c.expected)) << c.url;
        if (link) {
            EXPECT_EQ(link->checksum(), c.expected->first) << c.url;
            EXPECT_EQ(link->recordID(), c.expected->second) << c.url;
        }
    }
}

TEST(PasteboardTypeTest, Tables)
{
    // List equality also compares positions, so reordering either table fails here even if its
    // members stay the same.
    EXPECT_EQ(CommonPasteboardType::BaseUniformTypes(),
              (QStringList{"public.text", "public.image", "public.url", "public.file-url"}));
    EXPECT_EQ(CommonPasteboardType::SupportedTypes(),
              (QStringList{"public.png", "public.jpeg", "public.heic", "public.heif", "public.tiff", "com.apple.icns",
                           "public.rtf", "public.html", "public.url", "public.file-url", "public.utf8-plain-text",
                           "com.adobe.pdf"}));
    EXPECT_EQ(CommonPasteboardType::pdf, "com.adobe.pdf");
    EXPECT_EQ(CommonPasteboardType::appleIcon, "com.apple.icns");
    // Conformance runs one way, from the special type to the general one, and is strict: a type
    // does not conform to itself. A name missing from the table gives false on either side.
    const struct {
        const char* first;
        const char* base;
        bool expected;
    } cases[] = {
        {"public.png", "public.image", true},
        {"public.image", "public.png", false},
        {"public.utf8-plain-text", "public.text", true},
        {"public.file-url", "public.url", true},
        {"public.text", "public.text", false},
        {"no.such.type", "public.image", false},
        {"public.png", "no.such.type", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommonPasteboardType::isTypeConformsTo(c.first, c.base), c.expected) << c.first << " " << c.base;
    EXPECT_EQ(CommonPasteboardType::getTypeOnPathExtension("png"), QString("public.png"));
}

TEST(FileSizePolicyTest, Limits)
{
    // NaN compares false with every number, so a plain range check such as "mb <= 0" would let it
    // through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The setting is in units of 1048576 bytes, so 10 gives 10485760 and 0.5 gives 524288. Zero,
    // negative, NaN and infinite settings fall back to 50, and 80 is capped at 50, which is
    // 52428800 bytes. The tiny setting comes to about 0.1 byte and is raised to 1, so the limit
    // does not drop to zero.
    const struct {
        float mb;
        qint64 expected;
    } limits[] = {{0, 52428800}, {-5, 52428800}, {nan, 52428800}, {inf, 52428800}, {50, 52428800},
                  {80, 52428800}, {10, 10485760}, {0.5f, 524288}, {0.0000001f, 1}};
    for (const auto& c : limits)
        EXPECT_EQ(PasteItemFileSizePolicy::effectiveEmbeddedImageByteLimit(c.mb), c.expected) << c.mb;

    // An unknown size, zero and a negative size are refused whatever the limit. The limit itself
    // is still allowed: 52428800 passes and 52428801 does not.
    EXPECT_FALSE(PasteItemFileSizePolicy::canEmbedImageFile(std::optional<qint64>(), 50));
    EXPECT_FALSE(PasteItemFileSizePolicy::canEmbedImageFile(std::optional<qint64>(0), 50));
    EXPECT_FALSE(PasteItemFileSizePolicy::canEmbedImageFile(std::optional<qint64>(-1), 50));
    EXPECT_TRUE(PasteItemFileSizePolicy::canEmbedImageFile(std::optional<qint64>(52428800), 50));
    EXPECT_FALSE(PasteItemFileSizePolicy::canEmbedImageFile(std::optional<qint64>(52428801), 50));
    // The flag picks the limit for thumbnails: 10485760 bytes when true, 104857600 when false,
    // both inclusive.
    EXPECT_TRUE(PasteItemFileSizePolicy::canGenerateThumbnail(std::optional<qint64>(10485760), true));
    EXPECT_FALSE(PasteItemFileSizePolicy::canGenerateThumbnail(std::optional<qint64>(10485761), true));
    EXPECT_TRUE(PasteItemFileSizePolicy::canGenerateThumbnail(std::optional<qint64>(104857600), false));
    EXPECT_FALSE(PasteItemFileSizePolicy::canGenerateThumbnail(std::optional<qint64>(104857601), false));
}

TEST(FileSizePolicyTest, RegularFiles)
{
    const QString dir = QDir::home().filePath("sizes");
    QDir().mkpath(dir);
    const QString empty = dir + "/empty.png", small = dir + "/small.png";
    // Opening for writing is enough to create a file of zero bytes; the temporary closes it at the
    // end of the statement.
    QFile(empty).open(QIODevice::WriteOnly);
    QFile f(small);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(10, 'x'));
    f.close();
    // A folder, a web address and a missing file have no size at all, whereas an empty file has
    // the size 0. The two answers differ here, yet both the embedding and the thumbnail check turn
    // the empty file down.
    EXPECT_EQ(PasteItemFileSizePolicy::regularFileByteSize(QUrl::fromLocalFile(dir)), std::nullopt);
    EXPECT_EQ(PasteItemFileSizePolicy::regularFileByteSize(QUrl("https://example.com/a.png")), std::nullopt);
    EXPECT_EQ(PasteItemFileSizePolicy::regularFileByteSize(QUrl::fromLocalFile(dir + "/missing")), std::nullopt);
    EXPECT_EQ(PasteItemFileSizePolicy::regularFileByteSize(QUrl::fromLocalFile(empty)), 0);
    EXPECT_FALSE(PasteItemFileSizePolicy::canEmbedImageFile(QUrl::fromLocalFile(empty), 50));
    EXPECT_FALSE(PasteItemFileSizePolicy::canGenerateThumbnail(QUrl::fromLocalFile(empty), false));
    // Ten bytes of "x" are no PNG, and the file still passes, so these checks do not need a
    // decodable image.
    EXPECT_TRUE(PasteItemFileSizePolicy::canEmbedImageFile(QUrl::fromLocalFile(small), 50));
    EXPECT_TRUE(PasteItemFileSizePolicy::canGenerateThumbnail(QUrl::fromLocalFile(small), true));
}

} // namespace

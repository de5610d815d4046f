/*
 * Covers the bundle version string and the image helpers: size arithmetic, redrawing, decoding,
 * encoding and thumbnails. The tests draw a picture with a known colour layout, encode it in
 * memory or write it to the test home directory, run it through a helper and then check its size
 * and a few pixels. The layout differs on the left, right and top, so a wrong scale or rotation
 * shows up as a wrong colour. Refused input is expected to give an empty result rather than an
 * error.
 */
#include "VelmoKit/Media/BundleVersion.h"
#include "VelmoKit/Media/ImageHelpers.h"

#include "Platform/Core/BundleInfo.h"
#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QPainter>

#include <sys/stat.h>

using namespace ImageHelpers;

namespace {

// Left half red, right half blue, a green bar along the top.
QImage sample(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QPainter p(&image);
    p.fillRect(QRect(w / 2, 0, w - w / 2, h), Qt::blue);
    // Drawn last so that it covers both halves, and at least one row high so that images under 8
    // pixels tall still have it.
    p.fillRect(QRect(0, 0, w, std::max(1, h / 8)), Qt::green);
    return image;
}

QByteArray encode(const QImage& image, const char* format, const QByteArray& extraText = {})
{
    // The buffer writes straight into this array, so it holds the whole encoded image once the
    // writer is done.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!extraText.isEmpty())
        writer.setText("Orientation", QString::fromLatin1(extraText));
    writer.write(image);
    return bytes;
}

QString writeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(testsupport::homePath()).filePath(name);
    // The file is closed when this object goes out of scope, so the bytes are written out by the
    // time a caller opens the returned path.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// A JPEG with an EXIF orientation tag (6: the stored image is shown turned 90 degrees clockwise).
QByteArray jpegWithOrientation(const QImage& image, quint16 orientation)
{
    QByteArray jpeg = encode(image, "jpeg");
    // The lengths are spelled out because the literals contain zero bytes, at which a plain C
    // string would end.
    QByteArray exif("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
    exif += QByteArray("\0\x01", 2);                                 // one entry
    exif += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);               // Orientation, SHORT, 1
    // High byte first, matching the big-endian "MM" order declared in the header.
    exif += char(orientation >> 8);
    exif += char(orientation & 0xff);
    exif += QByteArray("\0\0\0\0\0\0", 6);                           // padding, no next IFD
    QByteArray segment("\xff\xe1", 2);
    // The length counts its own two bytes but not the marker: 32 bytes of content give 34.
    const int length = exif.size() + 2;
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += exif;
    // Goes in right after the two-byte start marker, ahead of the segments the encoder wrote.
    jpeg.insert(2, segment);
    return jpeg;
}

// The margin of 40 per channel absorbs JPEG loss and blending from the scaling; alpha is not
// compared.
bool near(QRgb a, QColor b)
{
    return std::abs(qRed(a) - b.red()) < 40 && std::abs(qGreen(a) - b.green()) < 40 && std::abs(qBlue(a) - b.blue()) < 40;
}

} // namespace

TEST(BundleVersion, ShortVersionOrPlaceholder)
{
    platform::bundle::setInfoDictionaryOverride(QVariantMap{{"CFBundleShortVersionString", "3.2"}});
    EXPECT_EQ(getShortVesion(), "3.2");
    // A number is not accepted as a version, so the placeholder comes back just as it does for a
    // missing entry.
    platform::bundle::setInfoDictionaryOverride(QVariantMap{{"CFBundleShortVersionString", 3}});
    EXPECT_EQ(getShortVesion(), "-.-");
    platform::bundle::setInfoDictionaryOverride(QVariantMap{});
    EXPECT_EQ(getShortVesion(), "-.-");
    // The override is shared by the whole process and has to be cleared, or later tests would
    // still see the empty dictionary.
    platform::bundle::setInfoDictionaryOverride(std::nullopt);
}

TEST(ImageSizes, FittingTable)
{
    // The tighter side decides the scale: 600 x 1000 is reduced by 512 / 1000, giving 307.2 x 512.
    // Images that already fit are not enlarged, and 0 x 0 must come through without a division by
    // zero.
    struct Case {
        QSizeF image, max, expected;
    } cases[] = {
        {{2048, 1024}, {512, 512}, {512, 256}},
        {{300, 1200}, {512, 512}, {128, 512}},
        {{100, 100}, {512, 512}, {100, 100}},
        {{1024, 4096}, {512, 512}, {128, 512}},   // width fits after the height step only
        {{600, 1000}, {512, 512}, {307.2, 512}},  // width first, then height
        {{0, 0}, {512, 512}, {0, 0}},
    };
    for (const auto& c : cases) {
        const QSizeF got = fittedSize(c.image, c.max);
        EXPECT_NEAR(got.width(), c.expected.width(), 1e-9) << c.image.width() << "x" << c.image.height();
        EXPECT_NEAR(got.height(), c.expected.height(), 1e-9) << c.image.width() << "x" << c.image.height();
    }
    EXPECT_EQ(scaleToNewWidth({200, 100}, 50), QSizeF(50, 25));
    EXPECT_EQ(scaleToNewHeight({200, 100}, 50), QSizeF(100, 50));
}

TEST(ImageSizes, ThumbnailDecodeSizeTable)
{
    // Only the longer side of the maximum size counts, here 800 out of 300 x 800.
    EXPECT_EQ(thumbnailMaxPixelSize({300, 800}), 800);
    EXPECT_EQ(thumbnailMaxPixelSize({512, 512}), 512);
    EXPECT_EQ(thumbnailMaxPixelSize({0, 0}), 0);
    // In the last row the height would shrink to 1 * 512 / 10000, about 0.05, and is held at 1
    // because an image needs at least one row.
    struct Case {
        QSize image;
        int max;
        QSize expected;
    } cases[] = {
        {{4000, 3000}, 512, {512, 384}},
        {{3000, 4000}, 512, {384, 512}},
        {{1000, 1000}, 800, {800, 800}},
        {{100, 50}, 512, {100, 50}}, // never upscaled
        {{10000, 1}, 512, {512, 1}},  // a side never drops below one pixel
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumbnailDecodeSize(c.image, c.max), c.expected) << c.image.width() << "x" << c.image.height();
}

TEST(ImageResize, RedrawsEvenWhenItFitsAndZeroTargetIsEmpty)
{
    const QImage source = sample(100, 100);
    const QImage same = scaleToMaxSize(source, standardMaxSize);
    EXPECT_EQ(same.size(), QSize(100, 100));
    EXPECT_NE(same.cacheKey(), source.cacheKey()) << "redrawn into a new image";
    EXPECT_TRUE(near(same.pixel(10, 50), Qt::red));
    EXPECT_TRUE(near(same.pixel(90, 50), Qt::blue));

    const QImage wide = scaleToMaxSize(sample(2048, 1024), standardMaxSize);
    // The width shrinks by 4, so the bar is 1024 / 8 / 4 = 32 rows high. Row 5 lies inside it and
    // row 200 well below.
    EXPECT_EQ(wide.size(), QSize(512, 256));
    EXPECT_TRUE(near(wide.pixel(100, 200), Qt::red));
    EXPECT_TRUE(near(wide.pixel(400, 200), Qt::blue));
    EXPECT_TRUE(near(wide.pixel(256, 5), Qt::green));

    EXPECT_TRUE(resize(source, {0, 0}).isNull());
    // A positive target under one pixel is raised to 1, unlike the zero target above, which gives
    // a null image.
    EXPECT_EQ(resize(source, {0.2, 10}).size(), QSize(1, 10));
    EXPECT_EQ(scaleToMaxSize(sample(300, 1200), standardMaxSize).size(), QSize(128, 512));
}

TEST(ImageDecode, FileAndDataAndRefusals)
{
    const QByteArray png = encode(sample(64, 32), "png");
    const QString path = writeFile("a.png", png);
    auto fromFile = imageFromFile(path);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->size(), QSize(64, 32));
    EXPECT_TRUE(imageFromData(png));
    EXPECT_FALSE(imageFromData(QByteArray("not an image")));
    EXPECT_FALSE(imageFromData({}));
    EXPECT_FALSE(imageFromFile(QDir(testsupport::homePath()).filePath("missing.png")));
    // The content decides, not the extension: text in a file named .png is refused.
    EXPECT_FALSE(imageFromFile(writeFile("text.png", "hello")));
    // Only regular files are opened (a pipe would block).
    const QString fifo = QDir(testsupport::homePath()).filePath("pipe.png");
    // Asserted because a missing pipe would also be refused, and the checks below would then prove
    // nothing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(imageFromFile(fifo));
    EXPECT_FALSE(thumbnail(fifo, standardMaxSize));
    EXPECT_FALSE(imageFromFile(testsupport::homePath()));

    // A header that announces 40000 x 40000 pixels is refused before decoding.
    QByteArray huge = encode(sample(4, 4), "png");
    const QByteArray ihdr("IHDR");
    // The added 4 steps over the chunk name to the width and height that follow it.
    const int at = huge.indexOf(ihdr) + 4;
    const unsigned char dims[8] = {0, 0, 0x9c, 0x40, 0, 0, 0x9c, 0x40};
    huge.replace(at, 8, reinterpret_cast<const char*>(dims), 8);
    EXPECT_FALSE(imageFromData(huge));
    EXPECT_FALSE(thumbnail(huge, standardMaxSize));
}

TEST(ImageEncode, PngAndJpegRoundTrip)
{
    // JPEG has no alpha channel, so transparent pixels must be given a colour before encoding.
    QImage clear(20, 10, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const QByteArray jpeg = jpegData(clear);
    ASSERT_TRUE(jpeg.startsWith("\xff\xd8"));
    auto back = imageFromData(jpeg);
    ASSERT_TRUE(back);
    EXPECT_TRUE(near(back->pixel(5, 5), Qt::white)) << "transparent pixels become white";
    auto png = imageFromData(pngData(sample(20, 10)));
    ASSERT_TRUE(png);
    // PNG is lossless, so the pixel is compared exactly instead of with near.
    EXPECT_EQ(png->pixel(15, 5), sample(20, 10).pixel(15, 5));
    EXPECT_TRUE(pngData(QImage()).isEmpty());
    EXPECT_TRUE(jpegData(QImage()).isEmpty());
}

TEST(ImageThumbnail, DecodesAtThumbnailSizeFromFileAndData)
{
    const QImage big = sample(2000, 1000);
    for (const char* format : {"png", "jpeg"}) {
        const QByteArray bytes = encode(big, format);
        auto fromData = thumbnail(bytes, standardMaxSize);
        ASSERT_TRUE(fromData) << format;
        EXPECT_EQ(fromData->size(), QSize(512, 256)) << format;
        EXPECT_EQ(fromData->devicePixelRatio(), 1.0);
        EXPECT_TRUE(near(fromData->pixel(50, 200), Qt::red)) << format;
        EXPECT_TRUE(near(fromData->pixel(450, 200), Qt::blue)) << format;

        // With 300 x 800 as the maximum the limit is 800 for the longer side, so the result may be
        // wider than 300: 2000 x 1000 becomes 800 x 400.
        auto fromFile = thumbnail(writeFile(QStringLiteral("big.") + format, bytes), QSizeF(300, 800));
        ASSERT_TRUE(fromFile) << format;
        EXPECT_EQ(fromFile->size(), QSize(800, 400)) << "the longer side of the maximum size counts";
    }
    auto small = thumbnail(encode(sample(40, 20), "png"), standardMaxSize);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(40, 20));
    EXPECT_FALSE(thumbnail(QByteArray("junk"), standardMaxSize));
    EXPECT_FALSE(thumbnail(QDir(testsupport::homePath()).filePath("none.png"), standardMaxSize));

    // The orientation is applied after decoding at the smaller size.
    auto turned = thumbnail(jpegWithOrientation(big, 6), standardMaxSize);
    ASSERT_TRUE(turned);
    // The picture is reduced to 512 x 256 and then turned, which swaps the sides.
    EXPECT_EQ(turned->size(), QSize(256, 512));
    EXPECT_TRUE(near(turned->pixel(128, 50), Qt::red)) << "left half turned to the top";
    EXPECT_TRUE(near(turned->pixel(128, 450), Qt::blue));
    // After the turn the 32 pixel bar covers columns 224 to 255, so column 250 is green while
    // column 128 still shows the halves.
    EXPECT_TRUE(near(turned->pixel(250, 256), Qt::green)) << "top bar turned to the right edge";
    auto full = imageFromData(jpegWithOrientation(sample(40, 20), 6));
    ASSERT_TRUE(full);
    // The full-size decode has to honour the orientation as well, not just the thumbnail path.
    EXPECT_EQ(full->size(), QSize(20, 40));

    // Grab for a look.
    if (qEnvironmentVariableIsSet("VELMO_GRAB_DIR"))
        thumbnail(encode(big, "png"), standardMaxSize)->save(qEnvironmentVariable("VELMO_GRAB_DIR") + "/thumbnail.png");
}

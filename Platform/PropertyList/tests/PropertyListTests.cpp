/*
 * Exercises the property-list encoder and decoder in two ways: values are encoded and decoded
 * again, and hand-assembled bytes are fed to the decoder to pin down layout and refusals. Round
 * trips go through roundTrip, which also checks the detected format, while bad input goes through
 * expectReadCorrupt, which tries decode and tryDecode alike. BinaryBuilder supplies binary files
 * that encode would not produce, such as cycles or out-of-range references. Its objects are
 * numbered by the order of adding, and references are turned into bytes at once, so the reference
 * width has to be settled before the first reference is made.
 */
#include "Platform/PropertyList/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace plist = platform::plist;
using plist::Array;
using plist::Dictionary;
using plist::Format;
using plist::Value;

namespace {

// Assembles binary property lists object by object, so tests can write what
// other encoders (or attackers) produce.
struct BinaryBuilder {
    // An object's position here is the number that references to it carry, so erasing or
    // reordering entries invalidates references already written into other objects.
    std::vector<QByteArray> objects;
    // Bytes per reference, used by ref() and recorded in the trailer. Change it before calling
    // ref(), because references already encoded keep their old width.
    int refSize = 1;
    quint64 top = 0;

    // Returns the new object's index. An empty object may be added to reserve an index and be
    // filled in through objects later, which lets a container refer to objects added after it.
    int add(const QByteArray& object)
    {
        objects.push_back(object);
        return int(objects.size()) - 1;
    }
    QByteArray ref(quint64 index) const { return be(index, refSize); }
    // Fills from the last byte backwards, so 300 in two bytes becomes 01 2c. Higher bits that do
    // not fit the width are dropped silently.
    static QByteArray be(quint64 v, int width)
    {
        QByteArray out(width, '\0');
        for (int i = width - 1; i >= 0; --i, v >>= 8)
            out[i] = char(v & 0xFF);
        return out;
    }
    // Marker with the length in its low nibble, or 0xF and an integer object.
    static QByteArray sized(int kind, qsizetype length)
    {
        // Lengths up to 14 fit in the marker itself: four ASCII characters give 54. A low nibble
        // of F announces that an integer object with the real length follows.
        QByteArray out(1, char(kind | std::min<qsizetype>(length, 0xF)));
        // The value 15 is taken by the announcement, so it needs the long form too. A 22-byte
        // ASCII string starts 5f 10 16; the single length byte limits this helper to 255.
        if (length >= 0xF)
            out += char(0x10) + QByteArray(1, char(length));
        return out;
    }
    static QByteArray ascii(const char* s)
    {
        // This constructor stops at the first zero byte, so tests that need an embedded NUL
        // assemble the object from hex instead.
        const QByteArray text(s);
        return sized(0x50, text.size()) + text;
    }
    static QByteArray data(const QByteArray& bytes) { return sized(0x40, bytes.size()) + bytes; }
    // Lays out the magic, the objects, the offset table and the trailer, in that order. Nothing is
    // validated, so cycles and dangling references come out exactly as they were added.
    QByteArray build() const
    {
        QByteArray body("bplist00");
        std::vector<quint64> offsets;
        for (const QByteArray& o : objects) {
            // Taken before the object is appended, so it is the object's own start; the first
            // object is at offset 8, right behind the magic.
            offsets.push_back(quint64(body.size()));
            body += o;
        }
        const quint64 table = quint64(body.size());
        // No offset exceeds the start of the table, so that position decides the width: a table at
        // 300 needs two-byte offsets.
        const int offsetSize = table < 256 ? 1 : (table < 65536 ? 2 : 4);
        for (quint64 o : offsets)
            body += be(o, offsetSize);
        // The trailer is 32 bytes: six zeros, two widths and three 8-byte numbers. Counted from
        // the end of the file, the object count is at 24, the top object at 16 and the table
        // position at 8.
        body += QByteArray(6, '\0');
        body += char(offsetSize);
        body += char(refSize);
        body += be(objects.size(), 8) + be(top, 8) + be(table, 8);
        return body;
    }
};

// Builds an array of two-entry dictionaries, with the type stored as a string and the payload as
// data. The type key is inserted first, which is the order the encoder must keep.
Value blob(std::initializer_list<std::pair<const char*, QByteArray>> items)
{
    Array array;
    for (const auto& [type, data] : items)
        array.push_back(Dictionary{{QStringLiteral("type"), Value(type)}, {QStringLiteral("data"), Value(data)}});
    return Value(std::move(array));
}

Value roundTrip(const Value& v, Format format)
{
    // Starts as the opposite format, so the check below fails if decode leaves the variable
    // untouched.
    Format found = format == Format::Binary ? Format::Xml : Format::Binary;
    Value back = plist::decode(plist::encode(v, format), &found);
    EXPECT_EQ(found, format);
    return back;
}

// Requires the specific Cocoa read error from decode, not just a failure, and an empty result from
// tryDecode for the same bytes. The label tells apart the many inputs that share this helper.
void expectReadCorrupt(const QByteArray& bytes, const char* label)
{
    try {
        plist::decode(bytes);
        ADD_FAILURE() << label << ": decoded";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.is(platform::ErrorDomain::Cocoa, platform::CocoaError::PropertyListReadCorrupt))
            << label << ": " << e.debugDescription().toStdString();
    }
    EXPECT_FALSE(plist::tryDecode(bytes).has_value()) << label;
}

} // namespace

TEST(PropertyList, EveryKindRoundTripsInBothFormats)
{
    const Value nested = Dictionary{
        {QStringLiteral("bool"), Value(true)},
        {QStringLiteral("false"), Value(false)},
        {QStringLiteral("int"), Value(qint64(42))},
        {QStringLiteral("negative"), Value(qint64(-42))},
        {QStringLiteral("real"), Value(3.141592653589793)},
        {QStringLiteral("string"), Value(QStringLiteral("h\u00e9llo \U0001F600 \u4e16\u754c"))},
        {QStringLiteral("ascii"), Value("plain")},
        {QStringLiteral("markup <&>"), Value("<tag a=\"x\"> & ]]> ' \t\n")},
        {QStringLiteral("empty string"), Value(QString())},
        {QStringLiteral("data"), Value(QByteArray("\x00\x01\xff", 3))},
        {QStringLiteral("empty data"), Value(QByteArray())},
        {QStringLiteral("date"), Value(plist::Date{86400.0 * 365})},
        {QStringLiteral("array"), Value(Array{Value(1), Value("two"), Value(Array{}), Value(Dictionary{})})},
        {QStringLiteral("dict"), Value(Dictionary{{QStringLiteral("inner"), Value(Array{Value(Array{Value(false)})})}})},
    };
    for (Format format : {Format::Binary, Format::Xml}) {
        SCOPED_TRACE(format == Format::Binary ? "binary" : "xml");
        const Value back = roundTrip(nested, format);
        EXPECT_EQ(back, nested);
        // Dictionary equality ignores order, so the comparison above would not notice shuffled
        // keys; the key lists have to be compared separately.
        EXPECT_EQ(back.asDictionary().keys(), nested.asDictionary().keys()); // written order is kept
        EXPECT_EQ(roundTrip(Value(Array{}), format), Value(Array{}));
        EXPECT_EQ(roundTrip(Value(Dictionary{}), format), Value(Dictionary{}));
        EXPECT_EQ(roundTrip(Value("top-level string"), format), Value("top-level string"));
    }
    EXPECT_EQ(roundTrip(Value(plist::Uid{7}), Format::Binary), Value(plist::Uid{7}));
}

TEST(PropertyList, IntegersKeepTheirSignAndFullWidth)
{
    // The values sit on both sides of each width change, such as 255 and 256 or 4294967295 and
    // 4294967296, and include both ends of the signed 64-bit range.
    const qint64 cases[] = {0, 1, -1, 127, 128, 255, 256, -256, 65535, 65536, -65536, 4294967295LL, 4294967296LL,
                            -4294967296LL, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()};
    for (qint64 n : cases) {
        for (Format format : {Format::Binary, Format::Xml}) {
            const Value back = roundTrip(Value(Array{Value(n)}), format);
            EXPECT_EQ(back.asArray().at(0).asInteger(), n) << n;
        }
    }
    // Widths as Apple's writers choose them: the fewest of 1, 2, 4 or 8 bytes,
    // a negative number as the 8-byte two's complement; reals as doubles.
    EXPECT_EQ(plist::encode(Value(qint64(-1))).mid(8, 9), QByteArray::fromHex("13ffffffffffffffff"));
    // The top object follows the 8-byte magic, so its marker is at offset 8. The marker's low
    // nibble is the power of two of the byte count: 10 means one byte.
    EXPECT_EQ(plist::encode(Value(5)).mid(8, 2), QByteArray::fromHex("1005"));
    EXPECT_EQ(plist::encode(Value(300)).mid(8, 3), QByteArray::fromHex("11012c"));
    // 70000 is hex 11170 and would fit in three bytes, but widths are powers of two, so it is
    // padded to four under marker 12.
    EXPECT_EQ(plist::encode(Value(70000)).mid(8, 5), QByteArray::fromHex("1200011170"));
    EXPECT_EQ(plist::encode(Value(1.5)).mid(8, 9), QByteArray::fromHex("233ff8000000000000"));
    // XML written elsewhere with a minus sign.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><integer>-9000000000</integer></plist>";
    // The number needs more than 32 bits, so both a lost sign and a narrowed result would show.
    EXPECT_EQ(plist::decode(xml).asInteger(), -9000000000LL);
}

// Unsigned integers above 2^63 - 1 (a 16-byte integer in binary, a plain
// number in XML) read as unsigned, never as the negative number of their bits.
TEST(PropertyList, UnsignedIntegersAboveInt64StayUnsigned)
{
    const quint64 top = std::numeric_limits<quint64>::max();
    const QByteArray xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // Wraps one object as a complete file; the builder's default top index of 0 makes it the top
    // object.
    auto binary = [](const QByteArray& object) {
        BinaryBuilder b;
        b.add(object);
        return b.build();
    };
    // A row with signedValue set must read as that signed number, and one without it must be
    // refused by asInteger. For the -1 rows the unsignedValue of 0 is never compared.
    const struct {
        const char* name;
        QByteArray bytes;
        std::optional<qint64> signedValue; // else unsigned
        quint64 unsignedValue;
    } cases[] = {
        {"xml 2^64 - 1", xmlHead + "<integer>18446744073709551615</integer></plist>", std::nullopt, top},
        {"xml 2^63", xmlHead + "<integer>9223372036854775808</integer></plist>", std::nullopt, quint64(1) << 63},
        {"xml -1", xmlHead + "<integer>-1</integer></plist>", -1, 0},
        {"xml 2^63 - 1", xmlHead + "<integer>9223372036854775807</integer></plist>", std::numeric_limits<qint64>::max(),
         quint64(std::numeric_limits<qint64>::max())},
        {"binary 16-byte 2^64 - 1", binary(char(0x14) + BinaryBuilder::be(0, 8) + BinaryBuilder::be(top, 8)), std::nullopt, top},
        {"binary 8-byte -1", binary(char(0x13) + BinaryBuilder::be(top, 8)), -1, 0},
    };
    for (const auto& c : cases) {
        const Value v = plist::decode(c.bytes);
        ASSERT_TRUE(v.isInteger()) << c.name;
        if (c.signedValue) {
            EXPECT_EQ(v.asInteger(), *c.signedValue) << c.name;
            // A number within both ranges must be readable through either accessor, as 2^63 - 1
            // is; a negative one must make the unsigned accessor throw.
            if (*c.signedValue >= 0)
                EXPECT_EQ(v.asUnsignedInteger(), c.unsignedValue) << c.name;
            else
                EXPECT_THROW(v.asUnsignedInteger(), platform::Error) << c.name;
        } else {
            EXPECT_EQ(v.asUnsignedInteger(), c.unsignedValue) << c.name;
            EXPECT_THROW(v.asInteger(), platform::Error) << c.name;
            EXPECT_EQ(v, Value(c.unsignedValue)) << c.name;
        }
    }
    // Written back as Apple's writers do, and read back unsigned.
    EXPECT_EQ(plist::encode(Value(top)).mid(8, 17), char(0x14) + BinaryBuilder::be(0, 8) + BinaryBuilder::be(top, 8));
    for (Format format : {Format::Binary, Format::Xml}) {
        // 2^64 - 1 and -1 have the same low 64 bits, all ones. Putting both in one array shows
        // that they are neither merged into one object nor confused on reading.
        const Value back = roundTrip(Value(Array{Value(top), Value(qint64(-1))}), format);
        EXPECT_EQ(back.asArray().at(0).asUnsignedInteger(), top);
        EXPECT_EQ(back.asArray().at(1).asInteger(), -1);
    }
    // An unsigned number that fits in qint64 is stored as one, so it equals the same number given
    // as signed.
    EXPECT_EQ(Value(quint64(5)), Value(5));
}

// Equal scalars are written once; scalars of different kinds never share an
// object, whatever their bits.
TEST(PropertyList, EqualScalarsAreWrittenOnceAndOtherKindsNeverShare)
{
    const quint64 high = quint64(1) << 63;
    double oneBits = 0;
    const qint64 one = 1;
    // Copies the bits of the integer 1 into a double, giving a tiny nonzero real whose eight bytes
    // match those of the integer.
    std::memcpy(&oneBits, &one, sizeof oneBits);
    // Several entries collide on purpose when only their bits are compared: the integer 1, the
    // real and the date made from oneBits, and also 2^63 and -0.0. The two zeros compare equal as
    // doubles, yet they count as distinct here.
    const Array distinct{Value(plist::Uid{1}), Value(high), Value(qint64(1)), Value(true), Value(1.0), Value(oneBits),
                         Value(plist::Date{oneBits}), Value(plist::Uid{2}), Value("1"), Value(QByteArray("1")),
                         Value(0.0), Value(-0.0)};
    // Every scalar now occurs twice, 24 elements in all, so sharing has something to do.
    Array all = distinct;
    all.insert(all.end(), distinct.begin(), distinct.end());
    const QByteArray bytes = plist::encode(Value(all));
    const Value back = plist::decode(bytes);
    ASSERT_EQ(back.asArray().size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(back.asArray()[i].type(), all[i].type()) << i;
        EXPECT_EQ(back.asArray()[i], all[i]) << i;
    }
    // Element 11 is -0.0. Ordinary comparison treats it as equal to 0.0, so only the sign bit
    // shows that the two were not merged.
    EXPECT_EQ(std::signbit(back.asArray()[11].asReal()), true);
    // The array and each distinct scalar once (the trailer's object count).
    EXPECT_EQ(BinaryBuilder::be(distinct.size() + 1, 8), bytes.mid(bytes.size() - 24, 8));
}

// Strings keep an embedded U+0000, in ASCII and UTF-16 objects alike.
TEST(PropertyList, StringsKeepEmbeddedNuls)
{
    const QString expected(QStringLiteral("a\u0000b"));
    const struct {
        const char* name;
        // Both objects declare a length of three in their marker, 53 for ASCII characters and 63
        // for two-byte units, so the zero in the middle lies within the string.
        QByteArray object;
    } cases[] = {
        {"ascii", QByteArray::fromHex("5361") + QByteArray(1, '\0') + "b"},
        {"utf-16", QByteArray::fromHex("63006100000062")},
    };
    for (const auto& c : cases) {
        BinaryBuilder b;
        // An array with one element, a reference to object 1, which is the string added next.
        b.add(QByteArray::fromHex("a101"));
        b.add(c.object);
        const Value v = plist::decode(b.build());
        ASSERT_EQ(v.asArray().size(), 1u) << c.name;
        EXPECT_EQ(v.asArray().at(0).asString(), expected) << c.name;
    }
    // A dictionary value too, and a string of another dictionary beside it.
    BinaryBuilder d;
    // A dictionary with one entry: the key reference comes first, then the value reference.
    d.add(QByteArray::fromHex("d1") + d.ref(1) + d.ref(2));
    d.add(BinaryBuilder::ascii("k"));
    d.add(QByteArray::fromHex("5461") + QByteArray(2, '\0') + "z");
    EXPECT_EQ(plist::decode(d.build()).at(QStringLiteral("k")).asString(), QString(QStringLiteral("a\u0000\u0000z")));
}

TEST(PropertyList, RealsKeepTheirValue)
{
    for (double d : {0.0, -0.5, 1.0 / 3.0, 1e300, -1e-300, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(roundTrip(Value(d), Format::Binary).asReal(), d) << d;
    }
    // NaN is unequal to itself, so it cannot join the exact comparisons in the loop above.
    EXPECT_TRUE(std::isnan(roundTrip(Value(std::nan("")), Format::Binary).asReal()));
}

TEST(PropertyList, DatesRoundTripToTheMicrosecond)
{
    // The last two values are the ends of the signed 32-bit range in seconds, which fall in 2069
    // and 1933, the edges of what encode accepts. Negative fractions such as -0.5 catch rounding
    // in the wrong direction before 2001.
    const double cases[] = {0.0, -0.5, -9.5, 0.25, 756864000.123456, -978307200.0, 2147483647.0, -2147483648.0};
    for (double s : cases) {
        const Value back = roundTrip(Value(plist::Date{s}), Format::Binary);
        EXPECT_NEAR(back.asDate().secondsSinceReferenceDate, s, 1e-6) << s;
    }
    // XML keeps whole seconds, as Apple's does.
    EXPECT_EQ(roundTrip(Value(plist::Date{-31.0}), Format::Xml).asDate().secondsSinceReferenceDate, -31.0);

    // The 250 milliseconds must survive, which only the binary form can do because XML keeps whole
    // seconds.
    const QDateTime when(QDate(2025, 1, 31), QTime(14, 5, 9, 250), Qt::UTC);
    const Value v = Value::fromDateTime(when);
    EXPECT_EQ(roundTrip(v, Format::Binary).asDate().toDateTime(), when);
    EXPECT_EQ(plist::Date{0}.toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));

    // A date written by another encoder as a raw double keeps every bit.
    BinaryBuilder b;
    // Carries a fraction finer than a microsecond, so any rounding during decoding would break the
    // exact comparison below.
    const double precise = 123.000000125;
    quint64 bits;
    std::memcpy(&bits, &precise, sizeof bits);
    // Marker 33 is a date followed by an 8-byte big-endian double, here the bits copied from
    // precise.
    b.add(char(0x33) + BinaryBuilder::be(bits, 8));
    EXPECT_EQ(plist::decode(b.build()).asDate().secondsSinceReferenceDate, precise);
}

TEST(PropertyList, UnwritableValuesAreWriteErrors)
{
    // Covers a NUL in a string and in a key, a date some 31,000 years past 2001, and NaN, which
    // lies in no date range.
    const Value cases[] = {
        Value(QStringLiteral("nul\u0000inside")),
        Value(Dictionary{{QStringLiteral("k\u0000"), Value(1)}}),
        Value(plist::Date{1e12}),
        Value(plist::Date{std::nan("")}),
    };
    for (const Value& v : cases) {
        try {
            plist::encode(v);
            ADD_FAILURE() << "encoded";
        } catch (const platform::Error& e) {
            EXPECT_TRUE(e.is(platform::ErrorDomain::Cocoa, platform::CocoaError::PropertyListWriteInvalid));
        }
    }
    // One empty array wrapped MaxDepth + 2 times gives 515 levels, beyond the 512 that encode
    // allows.
    Value deep = Value(Array{});
    for (int i = 0; i < plist::MaxDepth + 2; ++i)
        deep = Value(Array{deep});
    EXPECT_THROW(plist::encode(deep), platform::Error);
}

TEST(PropertyList, ContentBlobShapeRoundTripsExactly)
{
    // At 100008 bytes this payload pushes the offset table past 65535 and needs a multi-byte
    // length, so the wide encodings are used too.
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(100000, '\x7f');
    const Value content = blob({{"public.utf8-plain-text", "abc"},
                                {"public.rtf", "{\\rtf1\\ansi abc}"},
                                {"public.png", png},
                                {"public.utf8-plain-text", ""},
                                {"org.nspasteboard.ConcealedType", QByteArray()}});
    const QByteArray bytes = plist::encode(content);
    EXPECT_TRUE(bytes.startsWith("bplist00"));
    // Set to the other format first, so the check below proves that decode wrote it.
    Format format = Format::Xml;
    const Value back = plist::decode(bytes, &format);
    EXPECT_EQ(format, Format::Binary);
    ASSERT_EQ(back, content);
    const Array& items = back.asArray();
    ASSERT_EQ(items.size(), 5u);
    for (const Value& item : items)
        EXPECT_EQ(item.asDictionary().keys(), (QStringList{QStringLiteral("type"), QStringLiteral("data")}));
    // Laid out as Apple's encoder does: the array is the top object, written
    // first; the keys and the repeated type string are stored once.
    EXPECT_EQ(quint8(bytes[8]), 0xA5);
    // The letter T is hex 54, the marker of a four-character ASCII string. Searching for it
    // together with the text finds the stored object rather than a chance match of the word.
    EXPECT_EQ(bytes.count("Ttype"), 1);
    EXPECT_EQ(bytes.count("Tdata"), 1);
    // Items 0 and 3 both have this type, so one occurrence means that they share a single string
    // object.
    EXPECT_EQ(bytes.count("public.utf8-plain-text"), 1);
    EXPECT_EQ(BinaryBuilder::be(0, 8), bytes.mid(bytes.size() - 16, 8)); // top object 0
    EXPECT_EQ(items[2].at(QStringLiteral("data")).asData(), png);
    EXPECT_EQ(items[0].at(QStringLiteral("type")).asString(), QStringLiteral("public.utf8-plain-text"));

    // The empty array is a valid blob.
    EXPECT_EQ(plist::decode(plist::encode(Value(Array{}))), Value(Array{}));

    // The blob as Apple's encoder lays it out: one array, dictionaries whose
    // key strings are shared between elements, 8-bit references.
    BinaryBuilder b;
    // The containers come first in the file but refer to objects added later, so their indexes are
    // reserved with empty entries until the others are known.
    const int arr = b.add(QByteArray()); // filled below
    const int d1 = b.add(QByteArray());
    const int d2 = b.add(QByteArray());
    const int kType = b.add(BinaryBuilder::ascii("type"));
    const int kData = b.add(BinaryBuilder::ascii("data"));
    const int t1 = b.add(BinaryBuilder::ascii("public.utf8-plain-text"));
    const int v1 = b.add(BinaryBuilder::data("abc"));
    const int t2 = b.add(BinaryBuilder::ascii("public.html"));
    // At 32 bytes this exceeds the marker's own length field and takes the extended form, 4f 10
    // 20.
    const int v2 = b.add(BinaryBuilder::data("<b>abc</b> and more than fifteen"));
    b.objects[arr] = char(0xA2) + b.ref(d1) + b.ref(d2);
    // Marker D2 means two entries: both key references come first, then both values in the same
    // order. The next dictionary reuses the same two key objects.
    b.objects[d1] = char(0xD2) + b.ref(kType) + b.ref(kData) + b.ref(t1) + b.ref(v1);
    b.objects[d2] = char(0xD2) + b.ref(kType) + b.ref(kData) + b.ref(t2) + b.ref(v2);
    EXPECT_EQ(plist::decode(b.build()),
              blob({{"public.utf8-plain-text", "abc"}, {"public.html", "<b>abc</b> and more than fifteen"}}));

    // Readers accept the XML form too.
    EXPECT_EQ(plist::decode(plist::encode(content, Format::Xml)), content);
}

TEST(PropertyList, CheckedAccessReportsTheCoderErrors)
{
    const Value item = Dictionary{{QStringLiteral("type"), Value(5)}};
    try {
        item.at(QStringLiteral("type")).asString();
        ADD_FAILURE();
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.is(platform::ErrorDomain::Cocoa, platform::CocoaError::CoderReadCorrupt));
        // The wording is compared exactly, including the name Int for an integer, so changing how
        // kinds are named in errors breaks this test.
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Expected to decode String but found Int instead."));
    }
    try {
        item.at(QStringLiteral("data"));
        ADD_FAILURE();
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.is(platform::ErrorDomain::Cocoa, platform::CocoaError::CoderValueNotFound));
    }
    EXPECT_EQ(Value(7).asReal(), 7.0);
    // Conversion runs from integer to real only; a Boolean is not accepted as an integer.
    EXPECT_THROW(Value(true).asInteger(), platform::Error);
    EXPECT_THROW(Value(Array{}).at(QStringLiteral("x")), platform::Error);
}

TEST(PropertyList, DictionaryKeepsOrderAndUniqueKeys)
{
    Dictionary d{{QStringLiteral("b"), Value(1)}, {QStringLiteral("a"), Value(2)}};
    // Replacing the value leaves b in first place, while the new key c goes to the end; the key
    // list below depends on both.
    d.insert(QStringLiteral("b"), Value(3));
    d.insert(QStringLiteral("c"), Value(4));
    EXPECT_EQ(d.keys(), (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_EQ(d.find(QStringLiteral("b"))->asInteger(), 3);
    EXPECT_TRUE(d.remove(QStringLiteral("a")));
    EXPECT_FALSE(d.remove(QStringLiteral("a")));
    // Equality ignores order.
    EXPECT_EQ(d, (Dictionary{{QStringLiteral("c"), Value(4)}, {QStringLiteral("b"), Value(3)}}));
    EXPECT_NE(Value(d), Value(Dictionary{{QStringLiteral("c"), Value(4)}}));
}

TEST(PropertyList, MalformedInputIsACorruptError)
{
    // A small well-formed file that the cases below damage one way at a time, so that each refusal
    // is due to that damage.
    const QByteArray valid = plist::encode(blob({{"public.utf8-plain-text", "abc"}}));
    struct Case {
        const char* label;
        QByteArray bytes;
    };
    std::vector<Case> cases = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("garbage that is no property list")},
        {"binary noise", QByteArray::fromHex("00ff13370badf00d")},
        {"wrong magic", QByteArray("bplist01") + valid.mid(8)},
        {"future version", QByteArray("bplist15") + valid.mid(8)},
        {"magic only", QByteArray("bplist00")},
        {"json", QByteArray("{\"type\": \"public.utf8-plain-text\"}")},
        {"xml unclosed", QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>")},
        {"xml wrong root", QByteArray("<?xml version=\"1.0\"?><html><body/></html>")},
        {"xml junk", QByteArray("<<<<>>>>")},
        {"xml unknown element", QByteArray("<plist version=\"1.0\"><blob>x</blob></plist>")},
    };
    // Every cut of a valid binary property list.
    for (int n = 1; n < valid.size(); ++n)
        cases.push_back({"truncated", valid.left(n)});
    // A flipped trailer byte: widths, counts and offsets out of range.
    for (int i = valid.size() - 26; i < valid.size(); ++i) {
        // A fresh copy per round keeps the damage to one byte. The loop covers the last 26 bytes,
        // which leaves out the trailer's six leading zeros.
        QByteArray broken = valid;
        // Flips every bit but one, so small numbers turn large: an offset width of 1 becomes 246,
        // and an object count of 6 becomes 241.
        broken[i] = char(broken[i] ^ 0xF7);
        cases.push_back({"trailer", broken});
    }
    for (const Case& c : cases)
        expectReadCorrupt(c.bytes, c.label);
}

TEST(PropertyList, HostileBinaryStructureIsRefusedBeforeParsing)
{
    // Checks the structural walk on its own as well as the full decode, so a case cannot pass
    // merely because the underlying library happened to reject it.
    auto expectRefused = [](const BinaryBuilder& b, const char* label) {
        const QByteArray bytes = b.build();
        EXPECT_FALSE(plist::checkBinaryStructure(bytes).isEmpty()) << label;
        expectReadCorrupt(bytes, label);
    };
    {
        BinaryBuilder b; // an array holding itself
        // One element that refers to object 0, the array itself.
        b.add(QByteArray::fromHex("a100"));
        expectRefused(b, "self reference");
    }
    {
        BinaryBuilder b; // a longer cycle through a dictionary value
        b.add(QByteArray::fromHex("a101"));
        // The key is object 2 and the value is object 0, so the walk goes from the array to the
        // dictionary and back to the array.
        b.add(QByteArray::fromHex("d10200"));
        b.add(BinaryBuilder::ascii("k"));
        expectRefused(b, "cycle");
    }
    {
        BinaryBuilder b; // nesting deeper than the limit: the library recurses without bound
        // More than 256 objects follow, so one-byte references could not number them. This must
        // come before the first call to ref().
        b.refSize = 2;
        // Gives 513 nested arrays, one beyond the limit, each holding the next; the innermost
        // holds the Boolean added after the loop.
        const int n = plist::MaxDepth + 1;
        for (int i = 0; i < n; ++i)
            b.add(char(0xA1) + b.ref(i + 1));
        b.add(QByteArray::fromHex("08"));
        expectRefused(b, "deep");
        // Removing two levels leaves 511 arrays around the Boolean. The remaining objects have
        // moved down by two, so their references must be written anew before the file is valid.
        b.objects.erase(b.objects.begin(), b.objects.begin() + 2);
        for (int i = 0; i < int(b.objects.size()) - 1; ++i)
            b.objects[i] = char(0xA1) + b.ref(i + 1);
        EXPECT_NO_THROW(plist::decode(b.build())) << "just under the limit";
    }
    {
        BinaryBuilder b; // shared references that expand to 2^40 objects
        // Each array names the next one twice, doubling the visits per level. The file has only 41
        // objects, but counting an object once per reference passes 65536 long before the last
        // level.
        for (int i = 0; i < 40; ++i)
            b.add(char(0xA2) + b.ref(i + 1) + b.ref(i + 1));
        b.add(QByteArray::fromHex("08"));
        expectRefused(b, "expansion");
    }
    {
        BinaryBuilder b; // key that is not a string
        // Key and value both refer to object 1, an integer. The value is acceptable, so the key is
        // the reason for the refusal.
        b.add(QByteArray::fromHex("d10101"));
        b.add(QByteArray::fromHex("1001"));
        expectRefused(b, "integer key");
    }
    {
        BinaryBuilder b; // keys holding U+0000, ASCII and UTF-16: the library aborts on them
        b.add(QByteArray::fromHex("d10102"));
        // Marker 52 declares two characters, the letter a and a NUL, so the zero byte belongs to
        // the key.
        b.add(QByteArray::fromHex("5261") + QByteArray(1, '\0'));
        b.add(QByteArray::fromHex("08"));
        expectRefused(b, "ascii key with nul");
        // The same key as two UTF-16 units, 0061 and 0000. The zero high byte of 0061 is harmless;
        // only a whole unit of zero counts as U+0000.
        b.objects[1] = QByteArray::fromHex("6200610000");
        expectRefused(b, "utf-16 key with nul");
        b.objects[1] = QByteArray::fromHex("620061006200"); // U+6200 is fine
        EXPECT_NO_THROW(plist::decode(b.build()));
    }
    {
        BinaryBuilder b; // reference past the object count
        // The file has a single object, so reference 5 points at nothing.
        b.add(QByteArray::fromHex("a105"));
        expectRefused(b, "reference out of range");
    }
    {
        BinaryBuilder b; // lengths that run past the object area
        // Claims 2^63 - 1 bytes. Adding that to a position in the file would overflow a signed
        // 64-bit number, so the bounds check has to hold without such a sum.
        b.add(QByteArray::fromHex("4f13") + BinaryBuilder::be(0x7fffffffffffffffULL, 8));
        expectRefused(b, "huge data");
    }
    {
        BinaryBuilder b;
        // Claims 2^48 - 1 elements, a count that must be refused against the file size before
        // anything is sized by it.
        b.add(QByteArray::fromHex("af13") + BinaryBuilder::be(0xffffffffffffULL, 8));
        expectRefused(b, "huge array");
    }
    {
        BinaryBuilder b; // object kinds outside the model: null, set, 1-byte real
        b.add(QByteArray::fromHex("00"));
        expectRefused(b, "null");
        // The set is empty, so its kind alone is the reason for refusing it.
        b.objects[0] = QByteArray::fromHex("c0");
        expectRefused(b, "set");
        // The low nibble 0 means one byte of payload, which is present, so the width is what is
        // refused.
        b.objects[0] = QByteArray::fromHex("2001");
        expectRefused(b, "short real");
    }
}

TEST(PropertyList, DeepXmlIsRefused)
{
    QByteArray xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // Opens and closes 513 arrays in balance, so depth is the only thing wrong with this document.
    const int n = plist::MaxDepth + 1;
    for (int i = 0; i < n; ++i)
        xml += "<array>";
    for (int i = 0; i < n; ++i)
        xml += "</array>";
    xml += "</plist>";
    expectReadCorrupt(xml, "deep xml");
    // Self-closing containers do not count as open.
    QByteArray flat = "<plist version=\"1.0\"><array>";
    // 4000 empty containers stand side by side, with never more than the outer array open.
    // Counting them as open would pass the depth limit of 512 and refuse a flat document.
    for (int i = 0; i < 2000; ++i)
        flat += "<array/><dict/>";
    flat += "</array></plist>";
    EXPECT_EQ(plist::decode(flat).asArray().size(), 4000u);
}

TEST(PropertyList, SavedFuzzerFindingsAreRefused)
{
    // The directory comes from a macro that the build must define as a string literal.
    const QDir dir(QStringLiteral(VELMO_PLIST_REGRESSIONS));
    const QStringList files = dir.entryList(QDir::Files);
    // Without this, a wrong or empty directory would let the loop run zero times and the test pass
    // without checking anything.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = f.readAll();
        // The file name decides the expectation: the reject- prefix demands the read error, while
        // other files may decode or fail as long as the process survives.
        if (name.startsWith(QLatin1String("reject-")))
            expectReadCorrupt(bytes, qPrintable(name));
        else
            plist::tryDecode(bytes); // must simply not crash
    }
}

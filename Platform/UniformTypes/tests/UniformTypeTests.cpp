/*
 * Checks how content types are looked up and how they conform to each other: a type is found by
 * identifier, filename extension or MIME type, then asked which other types it belongs to. Lookups
 * return an optional, so a tag that cannot be resolved at all differs from one that yields a
 * dynamic type, built for a tag the table lacks. The tests depend on no order between them, but
 * part of the MIME test needs the machine's shared MIME database.
 */
#include "Platform/UniformTypes/UniformType.h"

#include <QMimeDatabase>

#include <gtest/gtest.h>

using platform::UniformType;
namespace uti = platform::uti;

namespace {

// Unwraps a lookup that is expected to succeed. An unknown identifier is recorded as a failure,
// but the test goes on with uti::item instead of reading an empty optional. The argument of
// value_or is evaluated on each call, so uti::item has to resolve even when the lookup succeeds.
UniformType type(const QString& identifier)
{
    auto t = UniformType::fromIdentifier(identifier);
    EXPECT_TRUE(t.has_value()) << identifier.toStdString();
    return t.value_or(*UniformType::fromIdentifier(uti::item));
}

} // namespace

TEST(UniformType, EveryIdentifierTheProgramNamesIsDeclared)
{
    // Spelled out as literals rather than through the uti constants, so the strings themselves are
    // pinned.
    const QStringList identifiers = {
        "public.item", "public.content", "public.data", "public.text", "public.plain-text",
        "public.utf8-plain-text", "public.utf16-plain-text", "public.utf16-external-plain-text", "public.rtf",
        "public.html", "public.xml", "public.json", "public.url", "public.file-url", "public.url-name", "public.image",
        "public.png", "public.jpeg", "public.tiff", "public.heic", "public.heif", "public.folder", "com.adobe.pdf",
        "com.apple.icns", "com.apple.pict", "com.apple.webarchive", "com.apple.flat-rtfd", "com.apple.rtfd",
        "com.apple.traditional-mac-plain-text", "com.apple.property-list", "com.apple.cocoa.pasteboard.color",
        "com.apple.cocoa.pasteboard.character-formatting", "com.apple.cocoa.pasteboard.paragraph-formatting",
        "com.apple.finder.noderef", "com.apple.pasteboard.promised-file-url",
        "com.apple.pasteboard.promised-file-content-type", "app.velmo.item", "app.velmo.list",
    };
    for (const QString& id : identifiers) {
        auto t = UniformType::fromIdentifier(id);
        ASSERT_TRUE(t.has_value()) << id.toStdString();
        EXPECT_TRUE(t->isDeclared()) << id.toStdString();
        EXPECT_FALSE(t->isDynamic());
        EXPECT_EQ(t->identifier(), id);
        EXPECT_FALSE(t->localizedDescription().isEmpty());
    }
    // Identifiers compare without regard to case.
    EXPECT_EQ(type(QStringLiteral("PUBLIC.PNG")), type(uti::png));
    // Undeclared names are no types; markers are not content types.
    for (const char* unknown : {"com.example.nothing", "org.nspasteboard.ConcealedType", "public.pdf", "", "dyn."})
        EXPECT_FALSE(UniformType::fromIdentifier(QString::fromLatin1(unknown)).has_value()) << unknown;
}

// Each row asks whether a conforms to b, through both the object and the string interface.
// Strictness is derived, not listed: png to image conforms and differs, so it is a strict subtype;
// png to png conforms but is equal, so isSubtypeOf and isSupertypeOf must both be false.
TEST(UniformType, ConformanceFollowsTheHierarchy)
{
    struct Case {
        const char* a;
        const char* b;
        bool conforms;
    };
    // The rows show conformance to be reflexive (png to png), transitive (png up to item) and
    // one-way (image to png is false). Near relations are told apart: html is text but not
    // plain-text, and a folder is an item but not data.
    const Case cases[] = {
        {"public.png", "public.png", true},
        {"public.png", "public.image", true},
        {"public.png", "public.data", true},
        {"public.png", "public.item", true},
        {"public.png", "public.content", true},
        {"public.image", "public.png", false},
        {"public.png", "public.text", false},
        {"public.utf8-plain-text", "public.plain-text", true},
        {"public.utf8-plain-text", "public.text", true},
        {"public.utf16-plain-text", "public.text", true},
        {"public.url-name", "public.text", true},
        {"public.rtf", "public.text", true},
        {"public.html", "public.text", true},
        {"public.json", "public.text", true},
        {"public.html", "public.plain-text", false},
        {"public.file-url", "public.url", true},
        {"public.url", "public.file-url", false},
        {"public.file-url", "public.text", false},
        {"public.heic", "public.image", true},
        {"public.jpeg", "public.image", true},
        {"com.apple.icns", "public.image", true},
        {"com.adobe.pdf", "public.data", true},
        {"com.adobe.pdf", "public.image", false},
        {"com.apple.xml-property-list", "com.apple.property-list", true},
        {"com.apple.xml-property-list", "public.text", true},
        {"public.folder", "public.item", true},
        {"public.folder", "public.data", false},
        {"com.apple.cocoa.pasteboard.color", "public.data", true},
        {"app.velmo.item", "public.data", true},
    };
    for (const Case& c : cases) {
        const QString a = QString::fromLatin1(c.a), b = QString::fromLatin1(c.b);
        EXPECT_EQ(type(a).conformsTo(type(b)), c.conforms) << c.a << " -> " << c.b;
        EXPECT_EQ(platform::typeConforms(a, b), c.conforms) << c.a << " -> " << c.b;
        // Strict subtype: conforms and is another type.
        EXPECT_EQ(type(a).isSubtypeOf(type(b)), c.conforms && a != b) << c.a << " < " << c.b;
        EXPECT_EQ(type(b).isSupertypeOf(type(a)), c.conforms && a != b) << c.b << " > " << c.a;
    }
    // The string form accepts an unknown identifier and answers false, whereas type() would record
    // a failure.
    EXPECT_FALSE(platform::typeConforms(QStringLiteral("com.example.nothing"), uti::data));
    // List equality is ordered, so this fixes the sequence as well as the members, and png itself
    // must not appear.
    EXPECT_EQ(type(uti::png).supertypeIdentifiers(),
              (QStringList{uti::image, uti::data, uti::item, uti::content}));
}

// Walks the declared identifiers, so a newly declared type is checked without editing this test:
// its parents must resolve and it must conform to item or content.
TEST(UniformType, EveryDeclaredTypeReachesTheRoots)
{
    for (const QString& id : UniformType::declaredIdentifiers()) {
        const UniformType t = type(id);
        for (const QString& parent : t.parentIdentifiers())
            EXPECT_TRUE(UniformType::fromIdentifier(parent).has_value()) << id.toStdString() << " -> " << parent.toStdString();
        if (id != uti::item && id != uti::content) {
            EXPECT_TRUE(t.conformsTo(uti::item) || t.conformsTo(uti::content)) << id.toStdString();
        }
        // A type is not its own supertype. If A named B as parent and B named A, following the
        // parents from A would lead back to A.
        EXPECT_FALSE(t.supertypeIdentifiers().contains(id)) << "cycle at " << id.toStdString();
    }
}

TEST(UniformType, LookupByExtension)
{
    struct Case {
        const char* extension;
        const char* identifier;
    };
    // Case and a leading dot do not matter (PNG, .jpg), and several extensions may lead to one
    // type, as jpg and jpeg do.
    const Case cases[] = {
        {"png", "public.png"},   {"PNG", "public.png"},     {".jpg", "public.jpeg"},  {"jpeg", "public.jpeg"},
        {"tif", "public.tiff"},  {"gif", "com.compuserve.gif"}, {"pdf", "com.adobe.pdf"}, {"txt", "public.plain-text"},
        {"rtf", "public.rtf"},   {"html", "public.html"},   {"htm", "public.html"},   {"heic", "public.heic"},
        {"icns", "com.apple.icns"}, {"json", "public.json"}, {"webarchive", "com.apple.webarchive"},
        {"svg", "public.svg-image"}, {"csv", "public.comma-separated-values-text"},
    };
    for (const Case& c : cases) {
        auto t = UniformType::fromFilenameExtension(QString::fromLatin1(c.extension));
        ASSERT_TRUE(t.has_value()) << c.extension;
        EXPECT_EQ(t->identifier(), QString::fromLatin1(c.identifier)) << c.extension;
    }
    // Restricted to a supertype.
    EXPECT_TRUE(UniformType::fromFilenameExtension(QStringLiteral("png"), uti::image).has_value());
    // The restriction filters the result: png is an image and not text, so the answer is empty
    // rather than a dynamic type made to fit.
    EXPECT_FALSE(UniformType::fromFilenameExtension(QStringLiteral("png"), uti::text).has_value());
    // Neither the table nor the MIME database: a dynamic type that still is data.
    auto unknown = UniformType::fromFilenameExtension(QStringLiteral("Zq9Velmo"));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE(unknown->isDynamic());
    // The extension is lowercased before it goes into the identifier: Zq9Velmo becomes
    // dyn.ext.zq9velmo, and the preferred extension is the lowercased form too.
    EXPECT_EQ(unknown->identifier(), QStringLiteral("dyn.ext.zq9velmo"));
    EXPECT_EQ(unknown->preferredFilenameExtension(), QStringLiteral("zq9velmo"));
    EXPECT_TRUE(unknown->conformsTo(uti::data));
    EXPECT_FALSE(unknown->conformsTo(uti::text));
    EXPECT_EQ(UniformType::fromIdentifier(unknown->identifier()), unknown); // dynamic identifiers resolve again
    EXPECT_FALSE(UniformType::fromFilenameExtension(QString()).has_value());
}

TEST(UniformType, LookupByMimeType)
{
    struct Case {
        const char* mime;
        const char* identifier;
    };
    // The charset parameter takes part in the lookup: utf-8, quoted or not and in either case,
    // selects the UTF-8 type, while iso-8859-1 falls back to plain text. Case is ignored in the
    // type name too.
    const Case cases[] = {
        {"image/png", "public.png"},
        {"IMAGE/PNG", "public.png"},
        {"image/jpeg", "public.jpeg"},
        {"text/plain", "public.plain-text"},
        {"text/plain;charset=utf-8", "public.utf8-plain-text"},
        {"text/plain; charset=\"UTF-8\"", "public.utf8-plain-text"},
        {"text/plain;charset=iso-8859-1", "public.plain-text"},
        {"text/html", "public.html"},
        {"text/rtf", "public.rtf"},
        {"application/rtf", "public.rtf"},
        {"application/pdf", "com.adobe.pdf"},
        {"application/json", "public.json"},
        {"text/xml", "public.xml"},
        {"application/xml", "public.xml"},
    };
    for (const Case& c : cases) {
        auto t = UniformType::fromMimeType(QString::fromLatin1(c.mime));
        ASSERT_TRUE(t.has_value()) << c.mime;
        EXPECT_EQ(t->identifier(), QString::fromLatin1(c.identifier)) << c.mime;
    }
    // Preferred tags.
    EXPECT_EQ(type(uti::jpeg).preferredFilenameExtension(), QStringLiteral("jpeg"));
    EXPECT_EQ(type(uti::jpeg).preferredMimeType(), QStringLiteral("image/jpeg"));
    EXPECT_EQ(type(uti::pdf).preferredFilenameExtension(), QStringLiteral("pdf"));
    EXPECT_EQ(type(uti::html).preferredFilenameExtension(), QStringLiteral("html"));
    EXPECT_EQ(type(uti::rtf).preferredFilenameExtension(), QStringLiteral("rtf"));
    // Keeps the charset parameter, so passing it back to fromMimeType finds the same type, as the
    // table above shows.
    EXPECT_EQ(type(uti::utf8PlainText).preferredMimeType(), QStringLiteral("text/plain;charset=utf-8"));
    EXPECT_TRUE(type(uti::url).preferredFilenameExtension().isEmpty());
    EXPECT_TRUE(type(uti::url).preferredMimeType().isEmpty());

    // A MIME type the table lacks but the shared MIME database knows: dynamic,
    // conforming through the database's subclass chain.
    if (!QMimeDatabase().mimeTypeForName(QStringLiteral("text/x-java")).isValid())
        GTEST_SKIP() << "the shared MIME database (shared-mime-info) is not installed";
    // GTEST_SKIP returns from the test, so everything from here on runs only where the database
    // knows text/x-java.
    auto csrc = UniformType::fromMimeType(QStringLiteral("text/x-java"));
    ASSERT_TRUE(csrc.has_value());
    EXPECT_TRUE(csrc->isDynamic());
    EXPECT_EQ(csrc->identifier(), QStringLiteral("dyn.mime.text/x-java"));
    EXPECT_TRUE(csrc->conformsTo(uti::text));
    EXPECT_EQ(csrc->preferredMimeType(), QStringLiteral("text/x-java"));
    EXPECT_EQ(csrc->preferredFilenameExtension(), QStringLiteral("java"));

    // Unknown to both.
    auto odd = UniformType::fromMimeType(QStringLiteral("application/x-velmo-nothing"));
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->identifier(), QStringLiteral("dyn.mime.application/x-velmo-nothing"));
    EXPECT_TRUE(odd->conformsTo(uti::data));
    EXPECT_FALSE(odd->conformsTo(uti::text));
    // Without a restriction this name gave a dynamic type conforming to data; here an image is
    // asked for, so the result is empty.
    EXPECT_FALSE(UniformType::fromMimeType(QStringLiteral("application/x-velmo-nothing"), uti::image).has_value());
    // Not a MIME type at all.
    EXPECT_FALSE(UniformType::fromMimeType(QStringLiteral("TARGETS")).has_value());
    EXPECT_FALSE(UniformType::fromMimeType(QStringLiteral("image/")).has_value());
}

// These identifiers resolve without a table entry, so isDynamic() is true and isDeclared() false.
// They conform to data and also to item above it, but not to image.
TEST(UniformType, DynamicIdentifiersAreKnownButNotDeclared)
{
    for (const char* id : {"dyn.mime.application/x-foo", "dyn.x11.SOME_ATOM", "dyn.ah62d4rv4ge8043a"}) {
        auto t = UniformType::fromIdentifier(QString::fromLatin1(id));
        ASSERT_TRUE(t.has_value()) << id;
        EXPECT_TRUE(t->isDynamic()) << id;
        EXPECT_FALSE(t->isDeclared()) << id;
        EXPECT_TRUE(t->conformsTo(uti::data)) << id;
        EXPECT_TRUE(t->conformsTo(uti::item)) << id;
        EXPECT_FALSE(t->conformsTo(uti::image)) << id;
        EXPECT_FALSE(t->isSubtypeOf(*t));
    }
}

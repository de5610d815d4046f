#include "Platform/Core/Url.h"

#include <gtest/gtest.h>

using platform::Url;

TEST(UrlParse, StrictParseTable)
{
    struct Case {
        const char* text;
        bool valid;
        const char* scheme = nullptr;
        const char* host = nullptr;
        int port = -1;
        const char* path = nullptr;  // decoded
        const char* query = nullptr;
        const char* fragment = nullptr;
    };
    const Case cases[] = {
        {"https://example.com/a/b?x=1#frag", true, "https", "example.com", -1, "/a/b", "x=1", "frag"},
        {"HTTPS://Example.COM:8443", true, "HTTPS", "Example.COM", 8443, ""},
        {"http://[::1]:80/p", true, "http", "::1", 80, "/p"},
        {"http://example.com:/x", true, "http", "example.com", -1, "/x"},
        {"mailto:someone@example.com", true, "mailto", nullptr, -1, "someone@example.com"},
        {"file:///tmp/a%20b.txt", true, "file", nullptr, -1, "/tmp/a b.txt"},
        {"x-coredata://0A1B-22/PasteList/p12", true, "x-coredata", "0A1B-22", -1, "/PasteList/p12"},
        {"velmo://item?checksum=a9993e36&recordID=R1", true, "velmo", "item", -1, "", "checksum=a9993e36&recordID=R1"},
        {"velmo:///item/", true, "velmo", nullptr, -1, "/item/"},
        {"/relative/path", true, nullptr, nullptr, -1, "/relative/path"},
        {"a%20b", true, nullptr, nullptr, -1, "a b"},
        {"./a:b", true, nullptr, nullptr, -1, "./a:b"},
        {"?q=1", true, nullptr, nullptr, -1, "", "q=1"},
        {"#top", true, nullptr, nullptr, -1, "", nullptr, "top"},
        {"about:blank", true, "about", nullptr, -1, "blank"},
        {"http://example.com/?a=/?b", true, "http", "example.com", -1, "/", "a=/?b"},
        // Invalid.
        {"", false},
        {"a b", false},
        {"https://example.com/a b", false},
        {" https://example.com", false},
        {"https://example.com\n", false},
        {"https://exa mple.com", false},
        {"https://b\u00FCcher.de", false},
        {"https://example.com/\u00E9", false},
        {"http://[::1/", false},
        {"http://[zz::1]/", false},
        {"http://a:99999/", false},
        {"http://a:8x/", false},
        {"http://a/%zz", false},
        {"http://a/%4", false},
        {"a#b#c", false},
        {"1abc:def", false},
        {"http://a/{b}", false},
        {"http://a/<b>", false},
        {"http://a/\"b\"", false},
        {"http://a/b|c", false},
        {"http://a/b\\c", false},
        {"http://a/b^c", false},
        {"http://a/b`c", false},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const auto url = Url::parse(text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url)
            continue;
        EXPECT_EQ(url->absoluteString(), text);
        EXPECT_EQ(url->hasScheme(), c.scheme != nullptr) << c.text;
        if (c.scheme) {
            EXPECT_EQ(url->scheme(), QString::fromUtf8(c.scheme)) << c.text;
        }
        EXPECT_EQ(url->host(), c.host ? std::optional<QString>(QString::fromUtf8(c.host)) : std::nullopt) << c.text;
        EXPECT_EQ(url->port(), c.port >= 0 ? std::optional<int>(c.port) : std::nullopt) << c.text;
        if (c.path) {
            EXPECT_EQ(url->path(), QString::fromUtf8(c.path)) << c.text;
        }
        EXPECT_EQ(url->percentEncodedQuery(), c.query ? std::optional<QString>(QString::fromUtf8(c.query)) : std::nullopt)
            << c.text;
        EXPECT_EQ(url->fragment(), c.fragment ? std::optional<QString>(QString::fromUtf8(c.fragment)) : std::nullopt)
            << c.text;
    }
}

TEST(UrlParse, UserInfoQueryItemsAndStandardizedPath)
{
    const auto withUser = Url::parse(QStringLiteral("https://me:s%40cret@example.com/"));
    ASSERT_TRUE(withUser);
    EXPECT_EQ(withUser->user(), QStringLiteral("me"));
    EXPECT_EQ(withUser->password(), QStringLiteral("s@cret"));
    EXPECT_EQ(Url::parse(QStringLiteral("https://example.com/"))->user(), std::nullopt);

    const auto url = Url::parse(QStringLiteral("velmo://item?checksum=a%20b&flag&empty=&checksum=2&x=a=b&Checksum=c+d"));
    ASSERT_TRUE(url);
    const auto items = url->queryItems();
    ASSERT_TRUE(items);
    const QList<Url::QueryItem> expected = {
        {QStringLiteral("checksum"), QStringLiteral("a b")}, {QStringLiteral("flag"), std::nullopt},
        {QStringLiteral("empty"), QString()},                 {QStringLiteral("checksum"), QStringLiteral("2")},
        {QStringLiteral("x"), QStringLiteral("a=b")},         {QStringLiteral("Checksum"), QStringLiteral("c+d")},
    };
    EXPECT_EQ(*items, expected);
    EXPECT_FALSE(Url::parse(QStringLiteral("velmo://item"))->queryItems().has_value());

    EXPECT_EQ(Url::parse(QStringLiteral("file:///tmp/../var/./x%20y/"))->standardizedPath(), QStringLiteral("/var/x y/"));
    EXPECT_EQ(Url::parse(QStringLiteral("file:///a/b/../../../c"))->standardizedPath(), QStringLiteral("/c"));
    EXPECT_TRUE(Url::parse(QStringLiteral("FILE:///x"))->isFileUrl());
}

TEST(UrlParse, BuildEncodesPartsAndParsesBack)
{
    Url::Components c;
    c.scheme = QStringLiteral("velmo");
    c.host = QStringLiteral("item");
    c.queryItems = QList<Url::QueryItem>{{QStringLiteral("checksum"), QStringLiteral("a b&c=d+e")},
                                         {QStringLiteral("recordID"), QStringLiteral("ü/?")}};
    const auto url = Url::build(c);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), QStringLiteral("velmo://item?checksum=a%20b%26c%3Dd+e&recordID=%C3%BC/?"));
    EXPECT_EQ(url->queryItems()->at(0).value, QStringLiteral("a b&c=d+e"));
    EXPECT_EQ(url->queryItems()->at(1).value, QStringLiteral("ü/?"));

    Url::Components page;
    page.scheme = QStringLiteral("https");
    page.host = QStringLiteral("example.com");
    page.path = QStringLiteral("/api/whats new/de/");
    page.queryItems = QList<Url::QueryItem>{{QStringLiteral("platform"), QStringLiteral("macos")}};
    page.fragment = QStringLiteral("2-4-0");
    EXPECT_EQ(Url::build(page)->absoluteString(),
              QStringLiteral("https://example.com/api/whats%20new/de/?platform=macos#2-4-0"));
}

TEST(UrlParse, PercentDecodingRefusesBrokenUtf8)
{
    EXPECT_EQ(Url::percentDecode(QStringLiteral("%C3%A9t%C3%A9")), QStringLiteral("été"));
    EXPECT_FALSE(Url::percentDecode(QStringLiteral("%C3")).has_value());
    EXPECT_EQ(Url::percentEncode(QStringLiteral("a b/é")), QStringLiteral("a%20b%2F%C3%A9"));
}

TEST(UrlParse, ArbitraryTextNeverBreaksTheParser)
{
    // Deterministic noise over the characters that matter to the grammar.
    const QString alphabet = QStringLiteral("aZ09:/?#[]@!$&'()*+,;=%-._~ \"<>{}|\\^`\u00E9\U0001F44D");
    quint32 seed = 12345;
    auto next = [&] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        QString text;
        const int length = int(next() % 24);
        for (int k = 0; k < length; ++k)
            text += alphabet[qsizetype(next() % alphabet.size())];
        const auto url = Url::parse(text);
        if (!url)
            continue;
        ++parsed;
        // Whatever parses keeps its text and yields consistent parts.
        EXPECT_EQ(url->absoluteString(), text);
        (void)url->host();
        (void)url->path();
        (void)url->queryItems();
        (void)url->standardizedPath();
        (void)url->user();
        (void)url->password();
    }
    EXPECT_GT(parsed, 100);
}

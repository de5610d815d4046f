/*
 * Checks which exclusion rules are suggested for a clipboard item, from its file path, types, text
 * and source application. A source goes into candidates together with the home folder and the
 * application's own id; the result is an ordered list with at most one entry ticked in these
 * cases. The summary helper folds that list into short strings, so a table row checks order,
 * pattern and tick in one comparison.
 */
#include "Velmo/ExclusionRules/ExclusionRuleCandidates.h"

#include <gtest/gtest.h>

namespace {

using K = ContentExcludeRuleKind;
const QString home = QStringLiteral("/home/u");
const QString own = QStringLiteral("velmo");

// "pattern*" marks the ticked candidate; "@bundle" an application candidate.
QStringList summary(const QList<ExclusionRuleCandidate>& list)
{
    QStringList out;
    for (const auto& c : list) {
        QString s = c.target.isApp() ? QStringLiteral("@") + c.pattern : c.pattern;
        if (c.isSelected)
            s += u'*';
        out << s;
    }
    return out;
}

PasteItemExclusionSource fileSource(const QString& path)
{
    PasteItemExclusionSource s;
    s.filePath = path;
    return s;
}

PasteItemExclusionSource textSource(const QString& text)
{
    PasteItemExclusionSource s;
    s.plainText = text;
    return s;
}

} // namespace

TEST(ExclusionRuleCandidates, ListPerItemInFixedOrderWithOneTicked)
{
    PasteItemExclusionSource image;
    image.isImage = true;
    image.pasteboardTypes = {QStringLiteral("public.png")};

    PasteItemExclusionSource fiveTypes;
    // Of these thirteen entries three are suggested. Standard and technical types are passed over,
    // the second "com.example.a" is a repeat, and "com.example.d" and "com.example.e" come after
    // the limit of three is reached.
    fiveTypes.pasteboardTypes = {
        QStringLiteral("public.utf8-plain-text"), QStringLiteral("dyn.x11.TIMESTAMP"),
        QStringLiteral("dyn.mime.text/_moz_htmlinfo"), QStringLiteral("com.example.a"),
        QStringLiteral("com.example.a"), QStringLiteral("dyn.mime.application/x-example-b"),
        QStringLiteral("org.nspasteboard.ConcealedType"), QStringLiteral("dyn.mime.chromium/x-renderer-taint"),
        QStringLiteral("com.example.c"), QStringLiteral("com.example.d"), QStringLiteral("com.example.e"),
        QStringLiteral("dyn.ext.xyz"), QStringLiteral("x-special/gnome-icon-list")};

    PasteItemExclusionSource fromApp = textSource(QStringLiteral("hello"));
    fromApp.appBundleID = QStringLiteral("org.example.Editor");
    fromApp.appName = QStringLiteral("Editor");
    // This and the next two sources copy fromApp and change one thing each, so a missing
    // application entry can only come from that change.
    PasteItemExclusionSource remote = fromApp;
    remote.appBundleID = QStringLiteral("com.apple.is-remote-clipboard");
    PasteItemExclusionSource ownApp = fromApp;
    ownApp.appBundleID = own;
    PasteItemExclusionSource excluded = fromApp;
    excluded.isAppAlreadyExcluded = true;
    PasteItemExclusionSource unnamed;
    unnamed.appBundleID = QStringLiteral("org.example.Nameless");
    unnamed.appName = QString();

    struct Row {
        const char* name;
        PasteItemExclusionSource source;
        QStringList expected;
    };
    // A file gives its folder, a name pattern and the full path, in that order. Directly in the
    // home folder or at the root no folder is suggested, and the tick moves on to the name
    // pattern. One line of text that is a path is treated as a file, two such lines as plain text.
    // An image by itself is offered but not ticked.
    const QList<Row> rows{
        {"file in Downloads", fileSource(QStringLiteral("/home/u/Downloads/report.pdf")),
         {"~/Downloads*", "*.pdf", "~/Downloads/report.pdf"}},
        {"file in home", fileSource(QStringLiteral("/home/u/notes.txt")), {"*.txt*", "~/notes.txt"}},
        {"file at root", fileSource(QStringLiteral("/x")), {"x*", "/x"}},
        {".DS_Store", fileSource(QStringLiteral("/tmp/.DS_Store")), {"/tmp*", ".DS_Store", "/tmp/.DS_Store"}},
        {".localized", fileSource(QStringLiteral("/tmp/.localized")), {"/tmp*", ".localized", "/tmp/.localized"}},
        {".cache_1f2e", fileSource(QStringLiteral("/tmp/.cache_1f2e")), {"/tmp*", ".cache*", "/tmp/.cache_1f2e"}},
        {"one path line is a file", textSource(QStringLiteral("/home/u/a/b.png")),
         {"~/a*", "*.png", "~/a/b.png"}},
        {"two path lines are none", textSource(QStringLiteral("/home/u/a/b.png\n/home/u/c.txt")),
         {"/home/u/a/b.png*"}},
        {"blank first line", textSource(QStringLiteral("\n   \n  word  \nmore")), {"word*"}},
        {"private types", fiveTypes, {"com.example.a*", "dyn.mime.application/x-example-b", "com.example.c"}},
        {"image", image, {"public.image"}},
        {"application ticked after text", fromApp, {"hello*", "@org.example.Editor"}},
        {"remote clipboard", remote, {"hello*"}},
        {"own application", ownApp, {"hello*"}},
        {"already excluded", excluded, {"hello*"}},
        {"application alone", unnamed, {"@org.example.Nameless*"}},
        {"empty item", PasteItemExclusionSource{}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(summary(ExclusionRuleCandidate::candidates(row.source, home, own)), row.expected);
    }
}

TEST(ExclusionRuleCandidates, TextKeywordCutAndDroppedWhenTextIsThePath)
{
    // Only the first line is used, and its 300 characters are cut to 120.
    const QString longLine(300, u'a');
    const auto list = ExclusionRuleCandidate::candidates(textSource(longLine + QStringLiteral("\nrest")), home, own);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].pattern.size(), 120);
    EXPECT_EQ(list[0].target, ExclusionRuleCandidateTarget::content(K::textContains));

    PasteItemExclusionSource same = fileSource(QStringLiteral("/srv/data/x.csv"));
    // Once trimmed, this text is the file's own path, so a text rule would repeat the path rule
    // and is left out.
    same.plainText = QStringLiteral("  /srv/data/x.csv\n");
    const auto pathOnly = ExclusionRuleCandidate::candidates(same, home, own);
    EXPECT_EQ(summary(pathOnly), (QStringList{"/srv/data*", "*.csv", "/srv/data/x.csv"}));

    // A keyword is cut by characters, never inside a surrogate pair.
    const QString emoji = QString(119, u'b') + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("tail");
    // The result has 120 characters but 121 UTF-16 units, since the emoji takes two. A cut at 120
    // units would leave half of it.
    EXPECT_EQ(exclusioncandidates::textKeyword(emoji, std::nullopt),
              QString(119, u'b') + QString::fromUtf8("\xF0\x9F\x98\x80"));
}

TEST(ExclusionRuleCandidates, IdentifiersTitlesAndTargets)
{
    PasteItemExclusionSource s = fileSource(QStringLiteral("/home/u/Downloads/report.pdf"));
    s.appBundleID = QStringLiteral("org.example.Files");
    s.pasteboardTypes = {QStringLiteral("com.example.marker")};
    s.isImage = true;
    s.plainText = QStringLiteral("report");
    // With nullopt there is no own application to leave out. The source fills every group at once,
    // which shows the whole order: folder, name, path, types, image, text, application.
    const auto list = ExclusionRuleCandidate::candidates(s, home, std::nullopt);
    QStringList ids;
    for (const auto& c : list)
        ids << c.id;
    EXPECT_EQ(ids, (QStringList{"folder-prefix-~/Downloads", "filename-pattern-*.pdf",
                                "path-contains-~/Downloads/report.pdf", "pasteboard-type-com.example.marker",
                                "pasteboard-type-public.image", "text-contains-report", "source-app-org.example.Files"}));
    EXPECT_EQ(list.last().title, QStringLiteral("Exclude Source App (org.example.Files)"));
    EXPECT_EQ(list.last().subtitle, QStringLiteral("org.example.Files"));
    EXPECT_FALSE(list.last().isEditable);
    // No application name was given, so the bundle id stands in for it in the title and the
    // target.
    EXPECT_EQ(list.last().target, ExclusionRuleCandidateTarget::app("org.example.Files", "org.example.Files"));
    EXPECT_EQ(list[4].title, QStringLiteral("Exclude All Images"));
    EXPECT_FALSE(list[4].isSelected);
    int ticked = 0;
    // Each bool adds 0 or 1, so the sum is the number of ticked entries.
    for (const auto& c : list)
        ticked += c.isSelected;
    EXPECT_EQ(ticked, 1);
    EXPECT_NE(qHash(list[3].target), qHash(list[6].target));
}

TEST(ExclusionRuleCandidates, FileNamePatterns)
{
    // The part after the last dot decides, so "archive.tar.gz" gives "*.gz"; with nothing after
    // the dot the name stays whole. In a dot file, a generated tail is replaced by "*" after the
    // leading letters, as in ".cache_1f2e", but the two letters of ".ab_1" are too few for that.
    // "Ü" counts as a letter.
    const QList<std::pair<QString, std::optional<QString>>> rows{
        {"report.pdf", "*.pdf"}, {"archive.tar.gz", "*.gz"}, {"Makefile", "Makefile"},
        {".DS_Store", ".DS_Store"}, {".localized", ".localized"}, {".cache_1f2e", ".cache*"},
        {".ab_1", ".ab_1"}, {".bashrc", ".bashrc"}, {".ÜberX1", ".ÜberX*"}, {"  ", std::nullopt},
        {"..", ".."}, {"name.", "name."},
    };
    for (const auto& [name, pattern] : rows) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(exclusioncandidates::fileNamePattern(name), pattern);
    }
}

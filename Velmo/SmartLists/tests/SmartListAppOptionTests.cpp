// The applications application conditions offer: recorded applications that
// are installed desktop entries, as a test desktop in the test's home has
// them.

#include "Velmo/Monitor/SourceApplications.h"
#include "Velmo/SmartLists/SmartListAppOption.h"
#include "Velmo/SmartLists/tests/SmartListTestSupport.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

using namespace smartliststest;

namespace {

// Checks which applications a smart list's conditions can offer, and under what name, icon and
// order. The tests on a store write desktop entries into the test's home and record applications
// in the context; load() then saves and lets loadInstalledOptions bring the two together. The rule
// tests need no store and call the same class's functions directly, mostly with tables of cases.
// Options are flattened to lists of names or identifiers, so one comparison covers content, order
// and duplicates.
QStringList bundleIDs(const QList<SmartListAppOption>& options)
{
    QStringList ids;
    for (const auto& option : options)
        ids << option.bundleID;
    return ids;
}

QStringList names(const QList<SmartListAppOption>& options)
{
    QStringList result;
    for (const auto& option : options)
        result << option.name;
    return result;
}

// The result points into the list passed in, so callers keep that list in a variable for as long
// as they use it. The comparison is exact, case included; nullptr means the identifier is not
// offered.
const SmartListAppOption* find(const QList<SmartListAppOption>& options, const QString& bundleID)
{
    for (const auto& option : options) {
        if (option.bundleID == bundleID)
            return &option;
    }
    return nullptr;
}

class AppOptions : public StoreFixture {
protected:
    // Saves first, so that what a test has just recorded is in the store when the options are
    // read. Each call reads anew; lists returned earlier do not change.
    QList<SmartListAppOption> load()
    {
        context->save();
        return SmartListAppOption::loadInstalledOptions(*context);
    }
};

// Four of the recorded applications remain. The others drop out for having no entry, no
// identifier, an entry that is hidden or not displayed, or one of another type than an
// application.
TEST_F(AppOptions, OnlyInstalledOrdinaryApplicationsOncePerIdentifier)
{
    installEntry(QStringLiteral("org.velmo.test.Installed"), "Name=Installed Entry\n");
    installEntry(QStringLiteral("org.velmo.test.Twice"), "Name=Twice\n");
    installEntry(QStringLiteral("org.velmo.test.Background"), "Name=Background\nNoDisplay=true\n");
    installEntry(QStringLiteral("org.velmo.test.Removed"), "Name=Removed\nHidden=TRUE\n");
    installEntry(QStringLiteral("org.velmo.test.Link"), "Type=Link\nName=Link\nURL=https://example.org\n");
    // Stays on offer: YES is not among the values that count as true, so Hidden has no effect
    // here.
    installEntry(QStringLiteral("org.velmo.test.Shown"), "Name=Shown\nNoDisplay=false\nHidden=YES\n");
    // A subfolder of the applications folder makes its name part of the id.
    installEntry(QStringLiteral("vendor/tool"), "Name=Vendor Tool\n");

    record(*context, QStringLiteral("org.velmo.test.Installed"), QStringLiteral("Installed"));
    record(*context, QStringLiteral("org.velmo.test.Missing"), QStringLiteral("Missing"));
    record(*context, QString(), QStringLiteral("No Identifier"));
    application::getOrCreateRemoteDeviceApp(*context);
    // Two records share one identifier. Only one option may come of them, and it takes its name
    // from the first record.
    record(*context, QStringLiteral("org.velmo.test.Twice"), QStringLiteral("First Record"));
    record(*context, QStringLiteral("org.velmo.test.Twice"), QStringLiteral("Second Record"));
    // Differs from the next record only in case. Neither may be offered: the entry that exists is
    // marked NoDisplay, and the other spelling is no way around it.
    record(*context, QStringLiteral("org.velmo.test.background"), QStringLiteral("Other Case"));
    record(*context, QStringLiteral("org.velmo.test.Background"), QStringLiteral("Background"));
    record(*context, QStringLiteral("org.velmo.test.Removed"), QStringLiteral("Removed"));
    record(*context, QStringLiteral("org.velmo.test.Link"), QStringLiteral("Link"));
    record(*context, QStringLiteral("org.velmo.test.Shown"), QStringLiteral("Shown"));
    // The id of vendor/tool.desktop has a dash in place of the slash.
    record(*context, QStringLiteral("vendor-tool"), QStringLiteral("Vendor Tool"));

    const auto options = load();
    EXPECT_EQ(names(options), QStringList({"First Record", "Installed", "Shown", "Vendor Tool"}));
    // In the order of the names, not of the identifiers: Twice leads because its record is called
    // First Record.
    EXPECT_EQ(bundleIDs(options), QStringList({"org.velmo.test.Twice", "org.velmo.test.Installed",
                                               "org.velmo.test.Shown", "vendor-tool"}));
}

TEST_F(AppOptions, AutostartEntriesAreRefusedExceptTheFileManagers)
{
    // Entries reached through a link into an autostart folder (the user's
    // and the system's), and the file manager's the same way.
    const QString userAutostart = configHome() + QStringLiteral("/autostart");
    const QString systemAutostart = configDir() + QStringLiteral("/autostart");
    writeFile(userAutostart + QStringLiteral("/org.velmo.test.Helper.desktop"), entry("Name=Helper\n"));
    writeFile(systemAutostart + QStringLiteral("/org.velmo.test.Agent.desktop"), entry("Name=Agent\n"));
    const QString applications = dataHome() + QStringLiteral("/applications/");
    // QFile::link does not create missing folders, so the applications folder has to exist before
    // the links are made.
    QDir().mkpath(applications);
    // The link itself lies in the ordinary applications folder. Only following it to its target
    // shows that the entry belongs to autostart.
    ASSERT_TRUE(QFile::link(userAutostart + QStringLiteral("/org.velmo.test.Helper.desktop"),
                            applications + QStringLiteral("org.velmo.test.Helper.desktop")));
    ASSERT_TRUE(QFile::link(systemAutostart + QStringLiteral("/org.velmo.test.Agent.desktop"),
                            applications + QStringLiteral("org.velmo.test.Agent.desktop")));
    installEntry(QStringLiteral("org.velmo.test.Regular"), "Name=Regular\n");

    record(*context, QStringLiteral("org.velmo.test.Helper"), QStringLiteral("Helper"));
    record(*context, QStringLiteral("org.velmo.test.Agent"), QStringLiteral("Agent"));
    record(*context, QStringLiteral("org.velmo.test.Regular"), QStringLiteral("Regular"));
    record(*context, kFileManager, QStringLiteral("Files"));
    EXPECT_EQ(names(load()), QStringList({"Files", "Regular"}));

    struct Case {
        QString bundleID;
        QString path;
        bool allowed;
    };
    // The location is judged after links and dots are resolved, so the link under applications and
    // the path with /x/../ are both refused. The file manager passes from either autostart folder,
    // whatever the case of its identifier. The last path shows that a whole folder name has to
    // match: autostart-old merely begins like autostart.
    const Case cases[] = {
        {QStringLiteral("org.velmo.test.Helper"), userAutostart + QStringLiteral("/org.velmo.test.Helper.desktop"), false},
        {QStringLiteral("org.velmo.test.Helper"), applications + QStringLiteral("org.velmo.test.Helper.desktop"), false},
        {QStringLiteral("org.velmo.test.Agent"), systemAutostart + QStringLiteral("/x/../org.velmo.test.Agent.desktop"),
         false},
        {kFileManager, userAutostart + QStringLiteral("/files.desktop"), true},
        {kFileManager.toUpper(), systemAutostart + QStringLiteral("/files.desktop"), true},
        {QStringLiteral("org.velmo.test.Regular"), applications + QStringLiteral("org.velmo.test.Regular.desktop"), true},
        {QStringLiteral("org.velmo.test.Regular"), configHome() + QStringLiteral("/autostart-old/x.desktop"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SmartListAppOption::isAllowedLocation(c.bundleID, c.path), c.allowed) << qPrintable(c.path);
}

TEST_F(AppOptions, SortedByNameWithNumbersByValueAndCaseIgnored)
{
    // A plain text sort would put App 10 before App 9 and B before a. Comparing numbers by value
    // and ignoring case gives a, app 1, App 9, App 10, B.
    const char* const recorded[] = {"App 10", "B", "App 9", "a", "app 1"};
    int n = 0;
    for (const char* name : recorded) {
        // Numbered in the order of recording, which is not the order expected, so sorting by
        // identifier would fail. The entries all carry the same name, so only the recorded names
        // can decide.
        const QString id = QStringLiteral("org.velmo.test.Sort%1").arg(++n);
        installEntry(id, "Name=Entry\n");
        record(*context, id, QString::fromUtf8(name));
    }
    EXPECT_EQ(names(load()), QStringList({"a", "app 1", "App 9", "App 10", "B"}));
}

// The recorded name and icon come first and the desktop entry fills in what is missing or
// unusable. Icons are red in the record and blue in the entry, so one pixel tells which source was
// used.
TEST_F(AppOptions, NamesAndIconsFromTheRecordElseTheEntry)
{
    // Named in the entries by its absolute path, so the test does not depend on an installed icon
    // theme.
    const QString themeIcon = testsupport::homePath() + QStringLiteral("/icons/theme-blue.png");
    writeFile(themeIcon, png({48, 48}, Qt::blue));
    installEntry(QStringLiteral("org.velmo.test.Stored"), "Name=Entry Name\nIcon=" + themeIcon.toUtf8() + "\n");
    installEntry(QStringLiteral("org.velmo.test.Themed"), "Name=Themed Entry\nIcon=" + themeIcon.toUtf8() + "\n");
    installEntry(QStringLiteral("org.velmo.test.Bare"), "Name=Bare Entry\n");
    installEntry(QStringLiteral("org.velmo.test.Nameless"), "Comment=no name\n");
    installEntry(QStringLiteral("org.velmo.test.Broken"), "Name=Broken Icon\nIcon=" + themeIcon.toUtf8() + "\n");

    // The name is trimmed to Stored, and the record's red icon wins over the entry's blue one.
    record(*context, QStringLiteral("org.velmo.test.Stored"), QStringLiteral("  Stored\n"), png({64, 64}, Qt::red));
    // A name of nothing but white space counts as missing, so the entry's name is used.
    record(*context, QStringLiteral("org.velmo.test.Themed"), QStringLiteral(" \t "));
    record(*context, QStringLiteral("org.velmo.test.Bare"), QString());
    // Blank in the record and without a Name in the entry: with no name from either side the
    // application is not offered at all.
    record(*context, QStringLiteral("org.velmo.test.Nameless"), QStringLiteral("  "));
    // These bytes do not decode as an image, so the icon falls back to the entry's while the
    // recorded name is kept.
    record(*context, QStringLiteral("org.velmo.test.Broken"), QStringLiteral("Broken"), QByteArray("not an image"));

    const auto options = load();
    EXPECT_EQ(names(options), QStringList({"Bare Entry", "Broken", "Stored", "Themed Entry"}));
    const struct {
        const char* bundleID;
        std::optional<QRgb> color; // none: no icon
    } icons[] = {
        {"org.velmo.test.Stored", qRgb(255, 0, 0)},
        {"org.velmo.test.Themed", qRgb(0, 0, 255)},
        {"org.velmo.test.Broken", qRgb(0, 0, 255)},
        {"org.velmo.test.Bare", std::nullopt},
    };
    for (const auto& row : icons) {
        SCOPED_TRACE(row.bundleID);
        const SmartListAppOption* option = find(options, QString::fromUtf8(row.bundleID));
        ASSERT_NE(option, nullptr);
        // Checked before the icon is read, so an option without an icon is never dereferenced
        // below.
        ASSERT_EQ(option->icon.has_value(), row.color.has_value());
        if (!row.color)
            continue;
        // Sources of 64 and 48 pixels both end up at 16 by 16. The size is compared independently
        // of the device's pixel ratio.
        EXPECT_EQ(option->icon->deviceIndependentSize(), QSizeF(16, 16));
        EXPECT_EQ(option->icon->pixel(8, 8), *row.color);
    }

    // A new icon recorded for an application shows at the next opening.
    const auto stored = application::findApplication(QStringLiteral("org.velmo.test.Stored"), *context);
    // Changes the record only; the options already loaded keep the red icon, so the list has to be
    // loaded again to show the green one.
    sourceapplications::updateIconIfChanged(stored, png({32, 32}, Qt::green));
    const auto reloaded = load();
    const SmartListAppOption* changed = find(reloaded, QStringLiteral("org.velmo.test.Stored"));
    ASSERT_TRUE(changed && changed->icon);
    EXPECT_EQ(changed->icon->pixel(8, 8), qRgb(0, 255, 0));
}

// An icon of 64 by 32 scaled to a width of 16 is 8 high. Centred in the square it covers rows 4 to
// 11, so row 8 is red while rows 1 and 14 stay transparent.
TEST_F(AppOptions, WideIconsKeepTheirProportions)
{
    installEntry(QStringLiteral("org.velmo.test.Wide"), "Name=Wide\n");
    record(*context, QStringLiteral("org.velmo.test.Wide"), QStringLiteral("Wide"), png({64, 32}, Qt::red));
    const auto options = load();
    ASSERT_EQ(options.size(), 1);
    const QImage& icon = *options[0].icon;
    EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(16, 16));
    EXPECT_EQ(qAlpha(icon.pixel(8, 1)), 0);
    EXPECT_EQ(icon.pixel(8, 8), qRgb(255, 0, 0));
    EXPECT_EQ(qAlpha(icon.pixel(8, 14)), 0);
}

// Numbers count as true unless they are zero. Of the strings only 1 and true do, in any case but
// without trimming, so a leading space is enough to make it false. An invalid value is false.
TEST(AppOptionRules, TruthyValues)
{
    const std::pair<QVariant, bool> cases[] = {
        {QVariant(true), true},       {QVariant(false), false},          {QVariant(1), true},
        {QVariant(0), false},         {QVariant(2.5), true},             {QVariant(QStringLiteral("1")), true},
        {QVariant(QStringLiteral("TRUE")), true}, {QVariant(QStringLiteral("true")), true},
        {QVariant(QStringLiteral("YES")), false}, {QVariant(QStringLiteral("0")), false},
        {QVariant(QStringLiteral(" true")), false}, {QVariant(QStringLiteral("")), false},
        {QVariant(), false},
    };
    // The type is printed too, because the boolean true and the string true look alike as text.
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(SmartListAppOption::isTruthy(value), expected) << qPrintable(value.toString()) << value.typeName();
}

TEST(AppOptionRules, SelectableEntries)
{
    const QString path = dataHome() + QStringLiteral("/applications/org.velmo.test.Any.desktop");
    using Values = QHash<QString, QString>;
    // A missing Type counts as an application, while Link and Directory are refused. NoDisplay and
    // Hidden follow the truthy rule above, so YES hides nothing. Values that are absent altogether
    // differ from an empty table: they mean that the caller has not read the entry.
    const struct {
        const char* what;
        std::optional<Values> values;
        bool selectable;
    } cases[] = {
        {"ordinary", Values{{"Type", "Application"}, {"Name", "A"}}, true},
        {"no type", Values{{"Name", "A"}}, true},
        {"link", Values{{"Type", "Link"}}, false},
        {"directory", Values{{"Type", "Directory"}}, false},
        {"NoDisplay", Values{{"Type", "Application"}, {"NoDisplay", "true"}}, false},
        {"Hidden", Values{{"Type", "Application"}, {"Hidden", "1"}}, false},
        {"NoDisplay YES", Values{{"Type", "Application"}, {"NoDisplay", "YES"}}, true},
        // Nothing on disk there: an entry that cannot be read is offered.
        {"unreadable", std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmartListAppOption::isSelectableApplication(QStringLiteral("org.velmo.test.Any"), path, c.values),
                  c.selectable)
            << c.what;
    // The location is looked at first.
    EXPECT_FALSE(SmartListAppOption::isSelectableApplication(
        QStringLiteral("org.velmo.test.Any"), configHome() + QStringLiteral("/autostart/org.velmo.test.Any.desktop"),
        Values{{"Type", "Application"}}));
}

// Makes sure that an identifier a condition already uses is among the choices, even when no
// installed application has it.
TEST(AppOptionRules, IncludingAnIdentifier)
{
    const QList<SmartListAppOption> base{{QStringLiteral("org.x"), QStringLiteral("X"), QImage(16, 16, QImage::Format_ARGB32)},
                                         {QStringLiteral("org.a"), QStringLiteral("A"), std::nullopt}};
    // Identifiers are trimmed before they are compared, so org.x with spaces around it finds the
    // existing option. Case counts: ORG.X is added beside org.x. Blank input leaves the list as it
    // was.
    const struct {
        const char* bundleID;
        const char* appended; // nullptr: unchanged
    } cases[] = {
        {" org.y \n", "org.y"}, {"org.y", "org.y"}, {"ORG.X", "ORG.X"}, {"org.x", nullptr},
        {" org.x ", nullptr},   {"", nullptr},       {"  ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleID);
        const auto result = SmartListAppOption::options(base, QString::fromUtf8(c.bundleID));
        if (!c.appended) {
            EXPECT_EQ(result, base);
            continue;
        }
        ASSERT_EQ(result.size(), 3);
        // The existing options keep their order and the new one goes last; the list is not sorted
        // again.
        EXPECT_EQ(result.mid(0, 2), base);
        EXPECT_EQ(result[2].bundleID, QString::fromUtf8(c.appended));
        // Nothing but the identifier is known here, so it serves as the name as well.
        EXPECT_EQ(result[2].name, QString::fromUtf8(c.appended));
        EXPECT_FALSE(result[2].icon);
    }
    // Identity is identifier and name; the icon takes no part.
    const SmartListAppOption withIcon{QStringLiteral("org.x"), QStringLiteral("X"), QImage(1, 1, QImage::Format_ARGB32)};
    const SmartListAppOption without{QStringLiteral("org.x"), QStringLiteral("X"), std::nullopt};
    EXPECT_EQ(withIcon, without);
    // Equal options must have equal hashes, or a QSet could hold both. The hash therefore has to
    // leave out the icon just as the comparison does; the set of one below shows the effect.
    EXPECT_EQ(qHash(withIcon), qHash(without));
    EXPECT_NE(withIcon, (SmartListAppOption{QStringLiteral("org.x"), QStringLiteral("Y"), std::nullopt}));
    EXPECT_EQ(QSet<SmartListAppOption>({withIcon, without}).size(), 1);
}

// The same identifier that isAllowedLocation lets through from the autostart folders.
TEST(AppOptionRules, TheFileManagerIsTheDefaultApplication)
{
    EXPECT_EQ(SmartListAppOption::defaultApplicationBundleID(), kFileManager);
}

} // namespace

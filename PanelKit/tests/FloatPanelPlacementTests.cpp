/*
 * Checks the placement arithmetic, the choice of screen, the size text and the size memory without
 * creating a window. The geometry tests feed tables of literal points and frames to the functions
 * and compare exact results. The memory tests go through the real standard defaults under a key of
 * their own, which the fixture clears around each test.
 */
#include "PanelKit/FloatPanelPlacement.h"
#include "PanelKit/tests/PanelTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"

#include <gtest/gtest.h>

using namespace panelkit;

namespace {

// The main screen and a second one above it (y grows downwards).
ScreenLayout mainAndAbove()
{
    // The upper screen spans y -900 to 0 but its visible part ends at -30, so a result shows which
    // of the two rectangles was returned.
    return ScreenLayout{{{kMainFrame, kMainVisible}, {QRectF(0, -900, 1440, 900), QRectF(0, -900, 1440, 870)}}, 0};
}

// Clearing before the test guards against an entry left by an interrupted run, and clearing
// afterwards leaves nothing in the shared store.
class SizeMemory : public ::testing::Test {
protected:
    void SetUp() override { defaults().remove(key); }
    void TearDown() override { defaults().remove(key); }
    static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
    const QString key = QStringLiteral("float-panel-size-test");
};

} // namespace

TEST(FloatPanelPlacement, TopLeftKeepsInsetsInsideTheVisibleFrame)
{
    struct Case {
        QPointF point;
        QSizeF panel;
        QPointF expected;
    };
    // The expected values imply a visible frame ending at x 1920 and y 1080. In the first row 1800
    // + 20 = 1820 exceeds 1920 - 360 - 20 = 1540, and in the second 900 + 20 = 920 exceeds 1080 -
    // 800 - 20 = 260.
    const Case cases[] = {
        {{1800, 100}, {360, 800}, {1540, 120}},  // pulled left to keep the right inset
        {{100, 900}, {360, 800}, {120, 260}},    // pulled up to keep the bottom inset
        {{-50, 100}, {360, 800}, {20, 120}},     // left inset from the frame's left edge
        {{100, 100}, {2000, 800}, {-100, 120}},  // right limit wins over the left one
        {{100, -400}, {360, 800}, {120, -380}},  // nothing limits the top edge
    };
    for (const Case& c : cases)
        EXPECT_EQ(placedTopLeft(c.point, c.panel, kMainVisible, kInsets20), c.expected) << c.point.x() << "," << c.point.y();
}

TEST(FloatPanelPlacement, ScreenChoice)
{
    struct Case {
        const char* name;
        ScreenLayout layout;
        QPointF point;
        QRectF expected;
    };
    // Both frames hold (100, 100) and the search would return index 0, so only the preference for
    // the main screen, index 1, gives the 800 x 600 result.
    const ScreenLayout overlapping{{{QRectF(0, 0, 1920, 1080), kMainVisible}, {QRectF(0, 0, 800, 600), QRectF(0, 0, 800, 600)}},
                                   1};
    const Case cases[] = {
        {"point on the second screen's top edge", mainAndAbove(), {100, -900}, QRectF(0, -900, 1440, 870)},
        {"point inside the second screen", mainAndAbove(), {100, -500}, QRectF(0, -900, 1440, 870)},
        {"point in the main menu bar strip", mainAndAbove(), {100, 10}, kMainVisible},
        {"point on no screen", mainAndAbove(), {5000, 5000}, kMainVisible},
        {"one screen, point outside it", oneScreen(), {100, -500}, kMainVisible},
        {"main visible frame holds the point", overlapping, {100, 100}, QRectF(0, 0, 800, 600)},
        {"no main screen", ScreenLayout{{}, std::nullopt}, {100, 100}, QRectF(0, 0, 1280, 800)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placementVisibleFrame(c.point, c.layout), c.expected) << c.name;
    EXPECT_EQ(screenIndexContaining({100, -900}, mainAndAbove().screens), 1);
    EXPECT_EQ(screenIndexContaining({100, 1080}, oneScreen().screens), 0);  // bottom edge belongs too
    EXPECT_EQ(screenIndexContaining({1920, 100}, oneScreen().screens), std::nullopt);  // right edge does not
}

TEST(FloatPanelPlacement, ResizedSizeCutsTheSavedHeightToTheScreen)
{
    // The four rows cover a saved height that is cut, a saved width of 3000 that is not, a current
    // height cut without a saved size, and a size that already fits.
    EXPECT_EQ(resizedSize({360, 800}, QSizeF(400, 2000), 1050), QSizeF(400, 1050));
    EXPECT_EQ(resizedSize({360, 800}, QSizeF(3000, 500), 1050), QSizeF(3000, 500));
    EXPECT_EQ(resizedSize({360, 1200}, std::nullopt, 1050), QSizeF(360, 1050));
    EXPECT_EQ(resizedSize({360, 800}, std::nullopt, 1050), QSizeF(360, 800));
}

TEST(FloatPanelPlacement, SizeText)
{
    EXPECT_EQ(sizeString({360, 700}), QStringLiteral("{360, 700}"));
    EXPECT_EQ(sizeString({360.5, 700}), QStringLiteral("{360.5, 700}"));
    EXPECT_EQ(sizeFromString(QStringLiteral("{360, 700}")), QSizeF(360, 700));
    // No space after the comma: only the numbers matter, not the punctuation.
    EXPECT_EQ(sizeFromString(QStringLiteral("{360.5,700.25}")), QSizeF(360.5, 700.25));
    // The minus sign is read as part of the number, so -360 is refused and not taken as 360. "nan"
    // and "inf" are not numbers to the pattern, which leaves one number where two are needed.
    for (const char* bad : {"{0, 0}", "{-360, 700}", "{360}", "", "tall", "{1e999, 700}", "{nan, 700}", "{360, inf}"})
        EXPECT_EQ(sizeFromString(QString::fromLatin1(bad)), std::nullopt) << bad;
}

TEST_F(SizeMemory, EntriesAreKeyedByTheTruncatedScreenHeight)
{
    EXPECT_EQ(sizeEntryKey(875.0), QStringLiteral("875"));
    EXPECT_EQ(sizeEntryKey(875.6), QStringLiteral("875"));
    saveSize(defaults(), key, 875.6, {360, 700});
    // Saved at 875.6 and read at 875.0: both truncate to the same entry.
    EXPECT_EQ(savedSize(defaults(), key, 875.0), QSizeF(360, 700));
    saveSize(defaults(), key, 1050, {400, 900});
    const QVariantMap stored = *defaults().dictionary(key);
    EXPECT_EQ(stored.value("875").toString(), QStringLiteral("{360, 700}"));
    EXPECT_EQ(stored.value("1050").toString(), QStringLiteral("{400, 900}"));
    // A height without its own entry gives nothing; the sizes stored for 875 and 1050 are not used
    // as a nearest match.
    EXPECT_EQ(savedSize(defaults(), key, 900), std::nullopt);
}

TEST_F(SizeMemory, MalformedMemoryIsIgnoredAndReplacedOnSave)
{
    struct Case {
        const char* name;
        QVariant stored;
    };
    // The first two are dictionaries of strings with unusable text, the third has a value of the
    // wrong type, and the last two are not dictionaries at all.
    const Case cases[] = {
        {"a zero size", QVariantMap{{"875", "{0, 0}"}}},
        {"not a size", QVariantMap{{"875", "tall"}}},
        {"a number where a string belongs", QVariantMap{{"875", 360}}},
        {"a string", QStringLiteral("{360, 700}")},
        {"an array", QVariantList{QStringLiteral("{360, 700}")}},
    };
    for (const Case& c : cases) {
        defaults().set(key, c.stored);
        EXPECT_EQ(savedSize(defaults(), key, 875), std::nullopt) << c.name;
        // Saving under a different height than 875 lets the entry count show whether the old
        // dictionary survived.
        saveSize(defaults(), key, 1050, {360, 800});
        const std::optional<QVariantMap> map = defaults().dictionary(key);
        // The map is dereferenced below, so the test has to stop here if it is absent.
        ASSERT_TRUE(map) << c.name;
        EXPECT_EQ(map->value("1050").toString(), QStringLiteral("{360, 800}")) << c.name;
        // Unusable text still counts as a string, so "875" stays beside the new "1050" and makes
        // two entries. In the other cases only "1050" is left.
        if (c.stored.typeId() == QMetaType::QVariantMap && c.stored.toMap().value("875").typeId() == QMetaType::QString)
            EXPECT_EQ(map->size(), 2) << c.name << ": a dictionary of strings keeps its entries";
        else
            EXPECT_EQ(map->size(), 1) << c.name << ": replaced by a fresh dictionary";
    }
}

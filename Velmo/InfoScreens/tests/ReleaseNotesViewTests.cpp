// The what's-new page offscreen: the header's lines and their spacing, the
// details link's text and place, the highlight symbols, and the two styles.

#include "Velmo/InfoScreens/ReleaseNotesView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

namespace rnview {

// Shows ReleaseNotesView offscreen and measures what a user would see: texts, distances between
// widgets, and the pixels of icons and symbols. note() supplies the content, which a test may
// change before Shown builds the view from it, lays it out at a fixed size and waits until it is
// exposed. Only then do gapBelow() and the grabbed images have real geometry to work on. The last
// test uses a ChangeSection alone, without the view.
ReleaseNoteContent note(int highlights = 2)
{
    ReleaseNoteContent c;
    c.id = QStringLiteral("2.4");
    c.title = QStringLiteral("Velmo 2.4");
    c.language = QStringLiteral("en");
    const QStringList symbols{QStringLiteral("star.fill"), QStringLiteral("bolt.fill"), QStringLiteral("keyboard"),
                              QStringLiteral("photo")};
    // The symbols repeat after four, so index 4 would be star.fill again. A count of 0 leaves the
    // list empty, while the sections below stay the same with their three items.
    for (int i = 0; i < highlights; ++i)
        c.highlights.push_back({symbols[i % 4], ReleaseNoteTint::orange, QStringLiteral("Feature %1").arg(i),
                                QStringLiteral("What feature %1 does for you.").arg(i)});
    c.sections = {{ReleaseNoteSectionKind::new_, {QStringLiteral("One")}},
                  {ReleaseNoteSectionKind::fixed, {QStringLiteral("Two"), QStringLiteral("Three")}}};
    return c;
}

// One flat colour, so that a pixel taken anywhere in the drawn icon has a known value.
QIcon appIcon()
{
    QPixmap p(128, 128);
    p.fill(QColor(0x20, 0xc0, 0x40));
    return QIcon(p);
}

// Owns the view, which is destroyed with it at the end of the scope. The callbacks may be left
// empty by tests that do not click.
struct Shown {
    std::unique_ptr<ReleaseNotesView> view;
    explicit Shown(ReleaseNoteContent c, ReleaseNotesLayoutStyle style = ReleaseNotesLayoutStyle::window,
                   QIcon icon = appIcon(), std::function<void()> onContinue = {}, std::function<void()> details = {})
        : view(std::make_unique<ReleaseNotesView>(std::move(c), ReleaseNotesVersion(QStringLiteral("2.4"), QStringLiteral("240")),
                                                  style, std::move(icon), std::move(onContinue), std::move(details)))
    {
        view->resize(560, 700);
        view->show();
        // Widget sizes and positions are settled only after the window is exposed. EXPECT is used
        // because a fatal assertion cannot stand in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
};

// Vertical space from the bottom of one widget to the top of the other. With the upper one at 100
// and 20 high and the lower one at 126, it is 126 - 120 = 6; an overlap gives a negative number.
// Both must be in the same window, as each position is relative to its own.
int gapBelow(const QWidget* above, const QWidget* below)
{
    return below->mapTo(below->window(), QPoint(0, 0)).y()
        - (above->mapTo(above->window(), QPoint(0, 0)).y() + above->height());
}


TEST(ReleaseNotesView, VersionLineFollowsTheTitleOrSubtitle)
{
    struct Row {
        const char* what;
        std::optional<QString> subtitle;
        bool versionShown;
        int gapToVersion; // from the title or, with a subtitle, from it
    };
    // A version line would repeat a subtitle that already names the version, so it is left out
    // there. The 0 in that row is not compared, because the loop goes on to the next row first.
    const std::vector<Row> rows{
        {"no subtitle", std::nullopt, true, 6},
        {"a subtitle", QStringLiteral("Faster search"), true, 2},
        {"a subtitle naming the version", QStringLiteral("Version 2.4"), false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReleaseNoteContent c = note();
        c.subtitle = row.subtitle;
        Shown shown(c);
        // Fatal, because the checks below use the label's pointer whenever the row expects one.
        ASSERT_EQ(shown.view->versionLabel() != nullptr, row.versionShown);
        EXPECT_EQ(shown.view->subtitleLabel() != nullptr, row.subtitle.has_value());
        if (!row.versionShown)
            continue;
        EXPECT_EQ(shown.view->versionLabel()->text(), QStringLiteral("Version 2.4 (240)"));
        const QWidget* above = row.subtitle ? static_cast<QWidget*>(shown.view->subtitleLabel())
                                            : static_cast<QWidget*>(shown.view->titleLabel());
        // The version sits 6 below a title but only 2 below a subtitle, which itself keeps the 6
        // from the title.
        EXPECT_EQ(gapBelow(above, shown.view->versionLabel()), row.gapToVersion);
        if (row.subtitle)
            EXPECT_EQ(gapBelow(shown.view->titleLabel(), shown.view->subtitleLabel()), 6);
    }
}

TEST(ReleaseNotesView, DetailsLinkCountsTheOtherChanges)
{
    struct Row {
        int items;
        QString text;
    };
    const std::vector<Row> rows{{0, QStringLiteral("View Full Release Notes ›")},
                                {3, QStringLiteral("View 3 more improvements and fixes ›")},
                                {1, QStringLiteral("View 1 more improvements and fixes ›")}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.items);
        ReleaseNoteContent c = note();
        // note() brings three items of its own, which would otherwise add to the row's count.
        c.sections.clear();
        // Makes a list of row.items equal texts, as only their number matters. With 0 there is no
        // section, and the link falls back to its text without a number.
        if (row.items)
            c.sections.push_back({ReleaseNoteSectionKind::improved, QStringList(row.items, QStringLiteral("x"))});
        int details = 0;
        Shown shown(c, ReleaseNotesLayoutStyle::window, appIcon(), {}, [&details] { ++details; });
        EXPECT_EQ(shown.view->detailsButton()->text(), row.text);
        QTest::mouseClick(shown.view->detailsButton(), Qt::LeftButton);
        EXPECT_EQ(details, 1);
    }
}

TEST(ReleaseNotesView, HighlightSymbolsAndTheirPlace)
{
    ReleaseNoteContent c = note(4);
    // An unknown name and one with a path in it are both expected to end as sparkles, while the
    // rows around them keep their own symbols.
    c.highlights[1].symbol = QStringLiteral("no.such.symbol");
    c.highlights[2].symbol = QStringLiteral("../sparkles");
    Shown shown(c);
    const auto& rows = shown.view->highlightRows();
    // Fatal, since the loop below indexes four rows.
    ASSERT_EQ(rows.size(), 4);
    const QStringList expected{QStringLiteral("star.fill"), QStringLiteral("sparkles"), QStringLiteral("sparkles"),
                               QStringLiteral("photo")};
    for (int i = 0; i < 4; ++i) {
        auto* symbol = rows[i]->findChild<QLabel*>(QStringLiteral("HighlightSymbol"));
        ASSERT_NE(symbol, nullptr);
        // The view records the name it really used in this property, so the fallback can be
        // checked without comparing pictures.
        EXPECT_EQ(symbol->property("symbolName").toString(), expected[i]) << i;
        EXPECT_EQ(symbol->size(), QSize(36, 36));
    }
    // The tile is the tint's gradient with a white symbol in its middle.
    const QImage tile = rows[0]->findChild<QLabel*>(QStringLiteral("HighlightSymbol"))->grab().toImage();
    // Halfway across the 36-pixel tile and near its top, above the symbol, so this pixel shows the
    // gradient. Orange means much red and little blue. Pixel and widget positions agree only at a
    // device pixel ratio of 1.
    const QColor corner = tile.pixelColor(18, 3);
    EXPECT_GT(corner.red(), 200);
    EXPECT_LT(corner.blue(), 150);
    // Counts nearly white pixels in the middle 16 by 16, which is 256 in all. More than 20 shows
    // that a symbol was drawn without fixing its exact shape.
    int white = 0;
    for (int y = 10; y < 26; ++y)
        for (int x = 10; x < 26; ++x)
            white += tile.pixelColor(x, y).lightness() > 235;
    EXPECT_GT(white, 20);

    // The details link lines up with the highlight texts, below the rows.
    EXPECT_EQ(gapBelow(rows.last(), shown.view->detailsButton()), 24);
}

TEST(ReleaseNotesView, WithoutHighlightsTheLinkFollowsTheHeader)
{
    Shown shown(note(0));
    EXPECT_TRUE(shown.view->highlightRows().isEmpty());
    // The same 24 as below the last highlight: an empty list must not leave extra space behind.
    // note() has no subtitle, so the version line ends the header.
    EXPECT_EQ(gapBelow(shown.view->versionLabel(), shown.view->detailsButton()), 24);
}

TEST(ReleaseNotesView, IconOrSparklesInTheStylesFrame)
{
    struct Row {
        ReleaseNotesLayoutStyle style;
        int frame;
    };
    for (const Row& row : {Row{ReleaseNotesLayoutStyle::window, 72}, Row{ReleaseNotesLayoutStyle::sheet, 64}}) {
        SCOPED_TRACE(row.frame);
        {
            Shown shown(note(), row.style);
            EXPECT_EQ(shown.view->iconLabel()->size(), QSize(row.frame, row.frame));
            // The application's icon fills the frame.
            const QImage image = shown.view->iconLabel()->grab().toImage();
            // This pixel and the one near the opposite corner show that the icon reaches the edges
            // instead of sitting in the middle like the symbol below.
            EXPECT_EQ(image.pixelColor(2, 2), QColor(0x20, 0xc0, 0x40));
            EXPECT_EQ(image.pixelColor(row.frame - 3, row.frame - 3), QColor(0x20, 0xc0, 0x40));
        }
        {
            Shown shown(note(), row.style, QIcon());
            EXPECT_EQ(shown.view->iconLabel()->size(), QSize(row.frame, row.frame));
            EXPECT_EQ(shown.view->iconLabel()->property("symbolName").toString(), QStringLiteral("sparkles"));
            // 72 * 0.6 = 43.2 gives 43, and 64 * 0.6 = 38.4 gives 38.
            EXPECT_EQ(shown.view->iconLabel()->property("symbolSize").toInt(), qRound(row.frame * 0.6));
            // The symbol keeps to its 60 % square in the middle: the frame's edges stay empty.
            const QImage image = shown.view->iconLabel()->grab().toImage();
            // Taken from the edge that should be empty. A pixel that differs from it counts as
            // drawn.
            const QColor background = image.pixelColor(1, 1);
            // (72 - 43) / 2 gives 14 and (64 - 38) / 2 gives 13, rounded down.
            const int inset = (row.frame - qRound(row.frame * 0.6)) / 2;
            int drawn = 0, outside = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    if (image.pixelColor(x, y) == background)
                        continue;
                    // Allows a little for soft edges: with a frame of 72, columns and rows 13 to
                    // 58 count as inside, with 64 it is 12 to 51.
                    const bool inside = x >= inset - 1 && x <= row.frame - inset && y >= inset - 1 && y <= row.frame - inset;
                    (inside ? drawn : outside) += 1;
                }
            EXPECT_GT(drawn, 50);
            EXPECT_EQ(outside, 0);
        }
    }
}

TEST(ReleaseNotesView, ContinueRunsItsActionAndIsTheDefaultInTheWindowStyle)
{
    int continued = 0;
    Shown shown(note(), ReleaseNotesLayoutStyle::window, appIcon(), [&continued] { ++continued; });
    // As the default button it also answers to Enter; the sheet style must leave that off.
    EXPECT_TRUE(shown.view->continueButton()->isDefault());
    QTest::mouseClick(shown.view->continueButton(), Qt::LeftButton);
    EXPECT_EQ(continued, 1);
    // Shown makes the view 560 wide, so the button is expected to be 512.
    Shown sheet(note(), ReleaseNotesLayoutStyle::sheet);
    EXPECT_FALSE(sheet.view->continueButton()->isDefault());
    // The sheet's Continue runs across the width, less its margins.
    EXPECT_EQ(sheet.view->continueButton()->width(), sheet.view->width() - 48);
}

TEST(ChangeSection, HeadingAndBulletedItems)
{
    ChangeSection section({ReleaseNoteSectionKind::improved, {QStringLiteral("Faster"), QStringLiteral("Smaller")}},
                          ReleaseNotesLayoutStyle::sheet);
    EXPECT_EQ(section.heading()->text(), QStringLiteral("Improved"));
    // Fatal, because the next check reads the second item.
    ASSERT_EQ(section.items().size(), 2);
    // The label holds the bare text, so the bullet must be drawn apart from it.
    EXPECT_EQ(section.items()[1]->text(), QStringLiteral("Smaller"));
}

} // namespace rnview

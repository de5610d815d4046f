// When the release notes window appears, with a fake controller: the first
// launch, a note due while the window is open, the settings' button with and
// without a window or a note, closing and reopening, and the window itself.

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/InfoScreens/ReleaseNotesPresentation.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using testsupport::waitUntil;

namespace rnpresentation {

// Drives a ReleaseNotesPresenter that opens real windows but takes its notes from FakeSource.
// Tests fill the source's fields, then go one of two ways: the automatic one, which uses up the
// due note, or the on-demand one, which shows the latest note and may refresh first. Fixture's
// helpers read the result back from the presenter's window controller, which is null when no
// window is open. Closing finishes on a later turn of the event loop, so tests wait for that null
// before they present again.
ReleaseNoteContent note(const QString& id)
{
    ReleaseNoteContent c;
    c.id = id;
    c.title = QStringLiteral("Velmo ") + id;
    c.language = QStringLiteral("en");
    c.highlights.push_back({QStringLiteral("star.fill"), ReleaseNoteTint::blue, QStringLiteral("Stars"), QStringLiteral("Shine")});
    return c;
}

// Stands in for the real controller. The counters let tests tell that a call was not made from a
// call that had no result.
class FakeSource : public ReleaseNotesSource {
public:
    std::optional<ReleaseNoteContent> latest;
    // Separate from latest, so a test can have a note due while another one is on show.
    std::optional<ReleaseNoteContent> due;
    std::optional<ReleaseNoteContent> afterRefresh; // what a refresh publishes
    int refreshes = 0;
    int consumed = 0;

    std::optional<ReleaseNoteContent> latestNote() const override { return latest; }
    // There is no co_await in it, so it never suspends, and the new note is in place as soon as
    // the body has run. An empty afterRefresh leaves latest as it was, which plays a refresh that
    // finds nothing.
    QCoro::Task<void> refresh() override
    {
        ++refreshes;
        if (afterRefresh)
            latest = afterRefresh;
        co_return;
    }
    // Counts the call even when nothing is due, then hands the note out and clears it in one step.
    // A second call therefore gets nullopt.
    std::optional<ReleaseNoteContent> consumeAutomaticPresentation() override
    {
        ++consumed;
        return std::exchange(due, std::nullopt);
    }
};

// The presenter is declared last and so destroyed first, while the view model and the source it
// points to still exist. The source callback captures this, so the fixture must not move.
struct Fixture {
    std::shared_ptr<platform::UserDefaults> settings;
    WindowViewModel windowViewModel;
    FakeSource source;
    // Read whenever the presenter asks for its source, so a test can change it after the fixture
    // is built.
    bool hasController = true;
    std::unique_ptr<ReleaseNotesPresenter> presenter;

    explicit Fixture(bool firstLaunched = true)
    {
        // Numbers the settings suites within the process, as in release-notes.1 and
        // release-notes.2, so that fixtures do not share values.
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.release-notes.%1").arg(++n));
        // Written for true and false alike, so a test does not depend on a default or on a value
        // stored before. True means that the first launch is over.
        settings->setBool(rawValue(AppSettingsKey::firstLaunched), firstLaunched);
        ReleaseNotesPresenter::Services services;
        services.windowViewModel = &windowViewModel;
        services.settings = settings;
        services.source = [this]() -> ReleaseNotesSource* { return hasController ? &source : nullptr; };
        services.version = ReleaseNotesVersion(QStringLiteral("2.4"), QStringLiteral("240"));
        // A changelog address nothing answers on: the page falls back at once.
        services.environment.changelogURL = [](const QString&, const std::optional<QString>&) {
            return QUrl(QStringLiteral("https://127.0.0.1:1/"));
        };
        services.environment.navigation = [](const QUrl&) { return ReleaseNotesChangelog::Navigation::embedded; };
        services.environment.openExternal = [](const QUrl&) {};
        presenter = std::make_unique<ReleaseNotesPresenter>(std::move(services));
    }

    ReleaseNoteWindowController* controller() const { return presenter->windowController(); }
    QWidget* window() const { return controller() ? controller()->window() : nullptr; }
    // Gives an empty string when there is no window or when it shows the changelog. Comparing it
    // with a title thus also checks that the notes page is up.
    QString shownTitle() const
    {
        if (!controller() || !controller()->browser() || !controller()->browser()->notesView())
            return {};
        return controller()->browser()->notesView()->titleLabel()->text();
    }
    bool showsChangelog() const
    {
        return controller() && controller()->browser() && controller()->browser()->detailView();
    }
    // The window closes; the presenter lets go of it on a later turn.
    void closeWindow()
    {
        // A failure here returns only from this helper, not from the test that called it.
        ASSERT_TRUE(window());
        window()->close();
        ASSERT_TRUE(waitUntil([this] { return controller() == nullptr; }));
    }
    // The spy is in place before the call, so a signal sent during it counts as well as a later
    // one. False means that none came in time.
    bool showOnDemand()
    {
        QSignalSpy presented(presenter.get(), &ReleaseNotesPresenter::presented);
        presenter->showReleaseNotes();
        return waitUntil([&presented] { return presented.count() > 0; });
    }
};

// Centred on its screen, give or take the window manager's frame.
bool isCentred(const QWidget* window)
{
    // The frame includes the title bar, and the available area leaves out panels and docks. Up to
    // 3 pixels on either axis are allowed.
    const QPoint off = window->frameGeometry().center() - window->screen()->availableGeometry().center();
    return std::abs(off.x()) <= 3 && std::abs(off.y()) <= 3;
}


TEST(ReleaseNotesPresentation, FirstLaunchShowsNothingAutomatically)
{
    Fixture f(false);
    f.source.due = note(QStringLiteral("2.4"));
    f.presenter->presentAutomaticReleaseNotesIfNeeded();
    f.presenter->presentAutomaticReleaseNotesIfNeeded(); // the application became active
    EXPECT_EQ(f.controller(), nullptr);
    // The first-launch check must come before the note is taken. Taking it would clear it, and the
    // call after the first launch would have nothing to show.
    EXPECT_EQ(f.source.consumed, 0) << "the note stays due";

    // Once the first launch is over, the due note is shown.
    f.settings->setBool(rawValue(AppSettingsKey::firstLaunched), true);
    f.presenter->presentAutomaticReleaseNotesIfNeeded();
    ASSERT_NE(f.window(), nullptr);
    EXPECT_TRUE(f.window()->isVisible());
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.4"));
}

// Without a source the automatic way opens no window at all, whereas a request on demand falls
// back to the changelog.
TEST(ReleaseNotesPresentation, NoControllerNothingAutomatically)
{
    Fixture f;
    f.hasController = false;
    f.presenter->presentAutomaticReleaseNotesIfNeeded();
    EXPECT_EQ(f.controller(), nullptr);
}

TEST(ReleaseNotesPresentation, NoteDueWhileTheWindowIsOpenWaitsForTheNextActivation)
{
    Fixture f;
    f.source.latest = note(QStringLiteral("2.3"));
    ASSERT_TRUE(f.showOnDemand());
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.3"));

    f.source.due = note(QStringLiteral("2.4"));
    f.presenter->presentAutomaticReleaseNotesIfNeeded();
    // The presenter must look for an open window before it takes the note. Otherwise 2.4 would be
    // used up here without being seen and could not appear after the close.
    EXPECT_EQ(f.source.consumed, 0);
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.3"));

    f.closeWindow();
    f.presenter->presentAutomaticReleaseNotesIfNeeded();
    // Exactly one call in total: the attempt with the window open made none, and this one took the
    // note.
    EXPECT_EQ(f.source.consumed, 1);
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.4"));
    // Handed out once: the next activation shows nothing new.
    f.closeWindow();
    f.presenter->presentAutomaticReleaseNotesIfNeeded();
    EXPECT_EQ(f.controller(), nullptr);
}

TEST(ReleaseNotesPresentation, OnDemandRaisesAnOpenWindowUnchanged)
{
    Fixture f;
    f.source.latest = note(QStringLiteral("2.3"));
    ASSERT_TRUE(f.showOnDemand());
    // Kept only to compare identity: the same controller and the same browser afterwards show that
    // nothing was rebuilt.
    ReleaseNoteWindowController* first = f.controller();
    ReleaseNotesBrowser* browser = first->browser();
    f.source.latest = note(QStringLiteral("2.4")); // a refresh meanwhile
    f.presenter->showReleaseNotes();
    // Lets queued work run, so that a replacement made on a later turn would be noticed by the
    // checks below.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.controller(), first);
    EXPECT_EQ(f.controller()->browser(), browser);
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.3"));
    // The first request already had a note and the second found the window open, so neither had
    // cause to refresh.
    EXPECT_EQ(f.source.refreshes, 0);
}

// A missing note leads to one refresh, and its result picks the page: the note if one arrived, the
// changelog if not. Without a controller there is nothing to refresh, so the count stays 0.
TEST(ReleaseNotesPresentation, OnDemandWithoutNoteRefreshesOnceThenShowsTheChangelog)
{
    struct Row {
        const char* what;
        bool hasController;
        std::optional<ReleaseNoteContent> afterRefresh;
        int refreshes;
        bool changelog;
    };
    const std::vector<Row> rows{
        {"still no note", true, std::nullopt, 1, true},
        {"a note arrives", true, note(QStringLiteral("2.4")), 1, false},
        {"no controller", false, std::nullopt, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        // Both settings must be made before showOnDemand(), which asks for the source and may run
        // the refresh.
        f.hasController = row.hasController;
        f.source.afterRefresh = row.afterRefresh;
        ASSERT_TRUE(f.showOnDemand());
        EXPECT_EQ(f.source.refreshes, row.refreshes);
        EXPECT_EQ(f.showsChangelog(), row.changelog);
        if (row.changelog) {
            // The window opened on the changelog, so there is no notes page for Back to return to.
            EXPECT_EQ(f.controller()->browser()->detailView()->backButton(), nullptr);
        } else {
            EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.4"));
        }
    }
}

TEST(ReleaseNotesPresentation, TheWindowAndItsCloseAndReopen)
{
    Fixture f;
    f.source.latest = note(QStringLiteral("2.4"));
    // Declared before the subscription whose callback writes to it, so it is destroyed after it.
    QList<WindowViewModel::WindowType> requests;
    auto subscription = f.windowViewModel.showWindow.publisher().sink(
        [&requests](const WindowViewModel::WindowType& r) { requests.append(r); });
    ASSERT_TRUE(f.showOnDemand());
    // Used only until this window closes; the checks after the reopening ask f.window() again.
    QWidget* window = f.window();
    EXPECT_EQ(window->objectName(), QStringLiteral("Velmo.ReleaseNotes"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Release Notes"));
    EXPECT_EQ(window->size(), QSize(560, 700));
    EXPECT_EQ(window->minimumSize(), QSize(460, 480));
    EXPECT_TRUE(isCentred(window));

    // Moved away, then a refresh: the window keeps its place and content.
    window->move(window->pos() + QPoint(-100, -50));
    // A shift of 100 and 50 pixels is far outside the tolerance of isCentred(), so a window that
    // reopened in this place would fail both position checks below.
    const QPoint moved = window->pos();
    f.source.latest = note(QStringLiteral("2.5"));
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.4"));

    // Continue closes and reports the closing window.
    QTest::mouseClick(f.controller()->browser()->notesView()->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&f] { return f.controller() == nullptr; }));
    // One entry shows that Continue and the closing it causes do not report twice.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.first().kind, WindowViewModel::WindowType::Kind::close);

    // Reopened: a new window, centred again, with the newest note.
    ASSERT_TRUE(f.showOnDemand());
    EXPECT_NE(f.window()->pos(), moved);
    EXPECT_TRUE(isCentred(f.window()));
    // 2.5 was set while the old window was open. The note is read when a window opens, so it
    // appears only now.
    EXPECT_EQ(f.shownTitle(), QStringLiteral("Velmo 2.5"));

    // Escape closes too.
    f.window()->activateWindow();
    // The key goes to the notes page rather than to the window, so the page has to pass it on or
    // handle it.
    QTest::keyClick(f.controller()->browser()->notesView(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&f] { return f.controller() == nullptr; }));
    EXPECT_EQ(requests.size(), 2);
}

} // namespace rnpresentation

// The viewer's model over an in-memory clipboard: items and entries of a
// snapshot, the sources, drops and the poll.

#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include "Platform/Pasteboard/Pasteboard.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QMimeData>
#include <QSignalSpy>

#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using platform::MemoryPasteboard;
using platform::PasteboardEntry;
using platform::PasteboardItem;

using viewertest::CountingPasteboard;
using viewertest::item;

namespace {

const QString kText = QStringLiteral("public.utf8-plain-text");

// Each inner list is one clipboard item, a run of type and bytes pairs in the order in which they
// are read.
UniversalPasteboard snapshotOf(QList<UniversalPasteboard::Entries> items)
{
    UniversalPasteboard snapshot;
    snapshot.items = std::move(items);
    return snapshot;
}

// The model runs over an in-memory clipboard and a clock moved by hand, so a poll comes due only
// when a test advances the clock. The model is declared last and so destroyed first, while the
// board and clock it points to still exist.
class PasteboardViewerModel : public ::testing::Test {
protected:
    // A cancelled poll ends at the next turn of the event loop.
    void TearDown() override
    {
        // The poll is stopped and its ending let through here, before the members it uses are
        // destroyed.
        model.stopMonitoring();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // The order matters: without the first turn the poll would not be sleeping on the clock yet,
    // and the step would pass it by. The turns afterwards let the woken poll run.
    void advance(std::chrono::milliseconds by)
    {
        QCoreApplication::processEvents();  // a started poll takes its first sleep
        clock.advance(by);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    CountingPasteboard board;
    platform::ManualClock clock;
    PasteboardViewerViewModel model{&board, &clock};
};

} // namespace

// An id holds the place at which an entry was read, while the list is sorted by type.
// "public.html" is read second but sorts before "public.utf8-plain-text", so it stands at index 0
// with an id that says entry 1.
TEST(PasteboardViewerItems, EntriesCarryPositionsAsReadAndSortByType)
{
    // Longer than the 512 bytes kept as a prefix, so the test can tell the cut prefix from the
    // full byte count.
    QByteArray six(600, 'x');
    const auto items = PasteboardViewerViewModel::makeItems(snapshotOf({
        {{kText, "plain first"}, {"public.html", "<b>html</b> second"}},
        {{kText, six}, {"com.example.unreadable", {}}},
    }));
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].title, QStringLiteral("Item 1"));
    EXPECT_EQ(items[1].title, QStringLiteral("Item 2"));
    ASSERT_EQ(items[0].entries.size(), 2);
    EXPECT_EQ(items[0].entries[0].id, QStringLiteral("item-0-entry-1-public.html"));
    EXPECT_EQ(items[0].entries[1].id, QStringLiteral("item-0-entry-0-public.utf8-plain-text"));
    EXPECT_EQ(items[1].entries[1].id, QStringLiteral("item-1-entry-0-public.utf8-plain-text"));
    EXPECT_EQ(items[0].summary, QStringLiteral("html second"));  // from the HTML entry

    const PasteboardViewerEntry& large = items[1].entries[1];
    EXPECT_EQ(large.byteCount, 600);
    EXPECT_EQ(large.rawBytesPrefix, six.left(512));
    EXPECT_EQ(large.dataSize, QStringLiteral("600 bytes"));
    EXPECT_EQ(large.typeDescription, QStringLiteral("Unicode text"));
    EXPECT_EQ(large.sidebarSubtitle(), QStringLiteral("Unicode text \u2022 600 bytes"));

    // A type without bytes keeps its entry. It has no description either, so its subtitle is the
    // size alone.
    const PasteboardViewerEntry& unreadable = items[1].entries[0];
    EXPECT_EQ(unreadable.byteCount, 0);
    EXPECT_EQ(unreadable.typeDescription, std::nullopt);
    EXPECT_EQ(unreadable.sidebarSubtitle(), QStringLiteral("0 bytes"));
    EXPECT_EQ(unreadable.preview, PasteboardViewerPreview::binary("No data"));
}

// The entry is filled in by hand, so the subtitle and summary rules are checked without building
// items from a snapshot.
TEST(PasteboardViewerItems, SubtitleAndSummaryByPreview)
{
    PasteboardViewerEntry entry;
    entry.type = QStringLiteral("public.png");
    entry.dataSize = QStringLiteral("5 bytes");
    entry.typeDescription = QStringLiteral("public.png");
    EXPECT_EQ(entry.sidebarSubtitle(), QStringLiteral("5 bytes"));  // the description is the identifier
    entry.typeDescription = QStringLiteral("PNG image");
    EXPECT_EQ(entry.sidebarSubtitle(), QStringLiteral("PNG image \u2022 5 bytes"));

    entry.preview = PasteboardViewerPreview::fromImage(QImage(1, 1, QImage::Format_RGB32));
    EXPECT_EQ(entry.summaryText(), QStringLiteral("PNG image"));
    entry.preview = PasteboardViewerPreview::url("https://example.com/");
    EXPECT_EQ(entry.summaryText(), QStringLiteral("https://example.com/"));
    // Text of nothing but white space gives no summary, and the entry falls back to its subtitle.
    entry.preview = PasteboardViewerPreview::text("Text", " \n \n ");
    EXPECT_EQ(entry.summaryText(), QStringLiteral("PNG image \u2022 5 bytes"));
    // The line break becomes a space and the result is cut to 80 characters: "line one line two "
    // takes 18 of them, which leaves room for 62 of the 100 x's.
    entry.preview = PasteboardViewerPreview::text("Text", "line one\nline two " + QString(100, 'x'));
    EXPECT_EQ(entry.summaryText(), ("line one line two " + QString(100, 'x')).left(80));
    // A dump of bytes says nothing in a list, so the subtitle stands in for it as well.
    entry.preview = PasteboardViewerPreview::binary("0000  00");
    EXPECT_EQ(entry.summaryText(), QStringLiteral("PNG image \u2022 5 bytes"));
}

TEST_F(PasteboardViewerModel, ANewCopyRebuildsWithEqualIdsAndAnUnchangedCountReadsNothing)
{
    board.simulateExternalChange({item({{kText, "one"}}), item({{kText, "two"}})});
    // Both spies start after the copy but before the refresh, so the changes made by the refresh
    // are in their totals.
    QSignalSpy itemsSpy(&model, &PasteboardViewerViewModel::itemsChanged);
    QSignalSpy countSpy(&model, &PasteboardViewerViewModel::changeCountChanged);
    model.refresh();
    ASSERT_EQ(model.items().size(), 2);
    EXPECT_EQ(model.changeCount(), 1);
    const QString selected = model.items()[1].entries[0].id;
    EXPECT_EQ(selected, QStringLiteral("item-1-entry-0-public.utf8-plain-text"));

    // Polls with the same count read nothing and change nothing.
    const int reads = board.reads;
    model.pollPasteboards();
    model.pollPasteboards();
    EXPECT_EQ(board.reads, reads);
    EXPECT_EQ(itemsSpy.size(), 1);

    // The same content copied again: a new count, the same ids, no item change.
    board.simulateExternalChange({item({{kText, "one"}}), item({{kText, "two"}})});
    model.pollPasteboards();
    EXPECT_GT(board.reads, reads);
    EXPECT_EQ(model.changeCount(), 2);
    // One change came from the refresh, 0 to 1, and one from this poll, 1 to 2. The rebuilt items
    // equal the old ones, so their signal stays at one.
    EXPECT_EQ(countSpy.size(), 2);
    EXPECT_EQ(itemsSpy.size(), 1);
    // The id taken before the second copy still finds its entry, so a selection outlives a
    // rebuild. The assertion also guards the dereference that follows.
    ASSERT_TRUE(model.selection(selected));
    EXPECT_EQ(model.selection(selected)->second.preview.value, QStringLiteral("two"));
    // An id that matches no entry and a missing id both give no selection.
    EXPECT_EQ(model.selection(QStringLiteral("item-9-entry-0-x")), std::nullopt);
    EXPECT_EQ(model.selection(std::nullopt), std::nullopt);
}

TEST_F(PasteboardViewerModel, TheSameSourceAgainEmitsNothing)
{
    QSignalSpy spy(&model, &PasteboardViewerViewModel::selectedSourceChanged);
    const int reads = board.reads;
    // The model already shows this source, so there must be neither a signal nor a new read.
    model.setSelectedSource(PasteboardViewerSource::general);
    EXPECT_EQ(spy.size(), 0);
    EXPECT_EQ(board.reads, reads);
    model.setSelectedSource(PasteboardViewerSource::drag);
    EXPECT_EQ(spy.size(), 1);
    EXPECT_EQ(pasteboardviewer::title(PasteboardViewerSource::drag), QStringLiteral("Drag"));
    EXPECT_EQ(pasteboardviewer::rawValue(PasteboardViewerSource::general), QStringLiteral("general"));
}

// Follows one cache of dragged content through its life: empty, filled by an entering drag, shown,
// dropped, replaced by other content, and shown again by a drop that brings nothing.
TEST_F(PasteboardViewerModel, DragsAndDrops)
{
    board.simulateExternalChange({item({{kText, "clipboard"}})});
    model.refresh();
    ASSERT_EQ(model.items().size(), 1);

    // No formats and nothing cached: refused, nothing changes.
    QMimeData empty;
    QSignalSpy itemsSpy(&model, &PasteboardViewerViewModel::itemsChanged);
    // The same drop without formats is accepted at the end of this test. The difference is the
    // cache, which is still empty here.
    EXPECT_FALSE(model.handleDrop(&empty));
    EXPECT_FALSE(model.handleDrop(nullptr));
    EXPECT_EQ(model.selectedSource(), PasteboardViewerSource::general);
    EXPECT_EQ(model.changeCount(), 1);
    EXPECT_EQ(itemsSpy.size(), 0);

    // An entering drag is cached while the clipboard stays shown.
    QMimeData entering;
    entering.setText(QStringLiteral("dragged"));
    model.captureDragPasteboard(&entering);
    EXPECT_EQ(model.selectedSource(), PasteboardViewerSource::general);
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("clipboard"));
    model.setSelectedSource(PasteboardViewerSource::drag);
    ASSERT_EQ(model.items().size(), 1);
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("dragged"));
    // The drag source has a number of its own. Its first capture makes it 1, which here equals the
    // clipboard's number.
    EXPECT_EQ(model.changeCount(), 1);
    // A drag that leaves nothing keeps the cache.
    model.captureDragPasteboard(&empty);
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("dragged"));

    // Dropping it while the clipboard is shown switches to Drag, same number.
    model.setSelectedSource(PasteboardViewerSource::general);
    // The content equals what was cached when the drag entered, so the drop is not counted as a
    // new one.
    EXPECT_TRUE(model.handleDrop(&entering));
    EXPECT_EQ(model.selectedSource(), PasteboardViewerSource::drag);
    EXPECT_EQ(model.changeCount(), 1);

    // A new drop: the previous number plus one, with an empty entry for a
    // format without data.
    QMimeData dropped;
    dropped.setText(QStringLiteral("dropped"));
    dropped.setData(QStringLiteral("application/x-velmo-empty"), {});
    EXPECT_TRUE(model.handleDrop(&dropped));
    EXPECT_EQ(model.changeCount(), 2);
    ASSERT_EQ(model.items().size(), 1);
    EXPECT_EQ(model.items()[0].entries.size(), 2);
    // The type is matched by a part of its name, so the check does not depend on how the MIME name
    // is written as a type.
    bool sawEmpty = false;
    for (const auto& entry : model.items()[0].entries)
        sawEmpty = sawEmpty || (entry.byteCount == 0 && entry.type.contains(QStringLiteral("x-velmo-empty")));
    EXPECT_TRUE(sawEmpty);

    // A drop without formats shows the cache again.
    model.setSelectedSource(PasteboardViewerSource::general);
    // Accepted this time, because the cache holds the last drop.
    EXPECT_TRUE(model.handleDrop(&empty));
    EXPECT_EQ(model.selectedSource(), PasteboardViewerSource::drag);
    // Entries are sorted by type and the text sorts after the empty format, so it is the last one.
    EXPECT_EQ(model.items()[0].entries.last().preview.value, QStringLiteral("dropped"));
}

TEST_F(PasteboardViewerModel, PollsOnlyWhileMonitoringAndNeverWritesAFile)
{
    const QString home = QDir::homePath();
    // Hidden and system entries are counted too, so a settings or cache file under a dotted name
    // would show up as a difference.
    const auto fileCount = [](const QString& root) {
        int n = 0;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    };
    const int homeFiles = fileCount(home);

    model.startMonitoring(0.25);
    EXPECT_TRUE(model.isMonitoring());
    board.simulateExternalChange({item({{kText, "first"}}), item({{"com.adobe.pdf", "%PDF-1.4 not really"}})});
    // The copy alone changes nothing in the model: the poll is asleep until the clock moves.
    EXPECT_TRUE(model.items().isEmpty());
    // Just past the interval of 0.25 s, which is 250 ms, so one poll is due.
    advance(std::chrono::milliseconds(260));
    // The read need not be over when the clock step returns, so its result is waited for.
    ASSERT_TRUE(testsupport::waitUntil([&] { return model.items().size() == 2; }, 5000));
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("first"));

    // Idle steps read nothing.
    const int reads = board.reads;
    for (int i = 0; i < 4; ++i)
        advance(std::chrono::milliseconds(260));
    EXPECT_EQ(board.reads, reads);

    // Restarting replaces the poll; stopping ends it.
    model.startMonitoring(0.25);
    model.stopMonitoring();
    EXPECT_FALSE(model.isMonitoring());
    board.simulateExternalChange({item({{kText, "after"}})});
    // More than two intervals of 250 ms: a poll left over from either start would have read the
    // new copy by now.
    advance(std::chrono::milliseconds(600));
    EXPECT_EQ(board.reads, reads);
    EXPECT_EQ(model.items()[0].summary, QStringLiteral("first"));
    // Neither the replaced poll nor the stopped one leaves a sleep behind on the clock.
    EXPECT_EQ(clock.pendingTimers(), 0);

    EXPECT_EQ(fileCount(home), homeFiles);
}

// A drop read beyond the clipboard's size cap keeps the type without data.
TEST_F(PasteboardViewerModel, ADroppedTypeBeyondTheSizeCapIsAnEmptyEntry)
{
    // "small" has 5 bytes and the other format 996, together 1001, one over the cap. Neither
    // passes 1000 alone, so it is the sum that counts, and the format that no longer fits loses
    // its data.
    model.setDropSizeCap(1000);
    QMimeData dropped;
    dropped.setText(QStringLiteral("small"));
    dropped.setData(QStringLiteral("application/x-velmo-huge"), QByteArray(996, 'h'));
    ASSERT_TRUE(model.handleDrop(&dropped));
    ASSERT_EQ(model.items().size(), 1);
    // Both types must be listed: the one past the cap with 0 bytes, the text with its 5.
    for (const auto& entry : model.items()[0].entries) {
        if (entry.type.contains(QStringLiteral("x-velmo-huge")))
            EXPECT_EQ(entry.byteCount, 0);
        else
            EXPECT_EQ(entry.byteCount, 5);
    }
}

/*
 * Gives the monitor tests a working store and capture, with helpers to build input and read back
 * results. SetUp opens a store in a temporary folder and builds a capture on it. A test enqueues
 * values or lets a monitor do so, waits with drain() because captures finish asynchronously, then
 * looks at items() or application().
 */
#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/PasteboardDiagnostics.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include "TestSupport/TestSupport.h"
#include "Velmo/Capture/tests/CaptureTestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace monitortest {

using capturetest::EventLog;
using capturetest::RecordedEvent;

// A store in a folder of its own and a settings suite of its own.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = capturetest::freshSettings();
        ASSERT_TRUE(settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setSoundPlayer([this] { ++soundsPlayed; });
    }
    void TearDown() override
    {
        // A failed assertion in SetUp returns before the capture exists. Otherwise pending jobs
        // get up to 20 s to finish before the capture goes.
        if (capture)
            testsupport::waitUntil([&] { return capture->pendingJobs() == 0; }, 20000);
        capture.reset();
    }

    // Waits until every queued capture has been delivered.
    bool drain(int timeoutMs = 20000)
    {
        return testsupport::waitUntil([&] { return capture->pendingJobs() == 0; }, timeoutMs);
    }

    QList<platform::ObjectPtr> items()
    {
        auto& view = *store->viewContext();
        platform::FetchRequest request = PasteItem::fetchRequest();
        // Ascending, so the first item has the oldest timestamp.
        request.sortDescriptors = {platform::SortDescriptor{QStringLiteral("timestamp"), true}};
        // Captured objects may already be loaded in the view context; refreshing lets the fetch
        // show their current stored values, such as a raised copyCount.
        view.refreshAllObjects();
        return view.fetch(request);
    }

    platform::ObjectPtr application(const QString& bundleID)
    {
        auto& view = *store->viewContext();
        platform::FetchRequest request = Application::fetchRequest();
        request.predicate = platform::Predicate::comparison(QStringLiteral("bundleID"),
                                                            platform::Predicate::Operator::Equal, bundleID);
        view.refreshAllObjects();
        const auto found = view.fetch(request);
        // Null when no stored application has this bundle ID.
        return found.isEmpty() ? nullptr : found.first();
    }

    static platform::PasteboardItem textItem(const QString& text) { return capturetest::textItem(text); }
    static platform::PasteboardItem item(std::initializer_list<capturetest::Entry> entries)
    {
        return capturetest::item(entries);
    }
    static UniversalPasteboard read(std::initializer_list<platform::PasteboardItem> items)
    {
        // A throwaway pasteboard receives the items as an external change, so readForCapture()
        // builds the value from pasteboard content, under the default policy.
        platform::MemoryPasteboard pasteboard;
        pasteboard.simulateExternalChange(QList<platform::PasteboardItem>(items));
        return UniversalPasteboard::readForCapture(pasteboard, PasteboardReadPolicy{});
    }
    static platform::RunningApplication app(const QString& bundleID, const QString& name = {})
    {
        platform::RunningApplication a;
        a.bundleIdentifier = bundleID;
        a.name = name;
        a.pid = 1234;
        return a;
    }

    // Members are destroyed in reverse order: declared first, the folder outlives the store kept
    // in it, and the store outlives the capture built on it.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PasteboardCapture> capture;
    int soundsPlayed = 0;
};

} // namespace monitortest

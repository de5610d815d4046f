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

#include <QDir>
#include <QMutex>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace monitortest {

// One recorded diagnostic event.
struct RecordedEvent {
    QString name;
    DiagnosticLevel level;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<qint64> duration;
    DiagnosticMetadata metadata;

    QString string(const QString& key) const
    {
        const auto v = metadata.value(key);
        return v && v->string() ? *v->string() : QString();
    }
    qint64 integer(const QString& key) const
    {
        const auto v = metadata.value(key);
        return v && v->integer() ? *v->integer() : -1;
    }
};

// Collects what the capture records, from any thread.
class EventLog {
public:
    EventLog()
    {
        PasteboardDiagnostics::setRecorder([this](const DiagnosticEventName& name, DiagnosticLevel level,
                                                  std::optional<DiagnosticOutcome> outcome, std::optional<qint64> ms,
                                                  const DiagnosticMetadata& metadata) {
            QMutexLocker locker(&m_lock);
            m_events.append({name.rawValue(), level, outcome, ms, metadata});
        });
    }
    ~EventLog() { PasteboardDiagnostics::setRecorder(nullptr); }
    QList<RecordedEvent> events() const
    {
        QMutexLocker locker(&m_lock);
        return m_events;
    }
    QList<RecordedEvent> named(const QString& name) const
    {
        QList<RecordedEvent> out;
        for (const auto& e : events())
            if (e.name == name)
                out.append(e);
        return out;
    }
    void clear()
    {
        QMutexLocker locker(&m_lock);
        m_events.clear();
    }

private:
    mutable QMutex m_lock;
    QList<RecordedEvent> m_events;
};

// A store in a folder of its own and a settings suite of its own.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = platform::UserDefaults::suite(QStringLiteral("monitor-test-") + QUuid::createUuid().toString(QUuid::Id128));
        ASSERT_TRUE(settings);
        AppSettings::registerDefaults(*settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setSoundPlayer([this] { ++soundsPlayed; });
    }
    void TearDown() override
    {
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
        request.sortDescriptors = {platform::SortDescriptor{QStringLiteral("timestamp"), true}};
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
        return found.isEmpty() ? nullptr : found.first();
    }

    static platform::PasteboardItem textItem(const QString& text)
    {
        platform::PasteboardItem item;
        item.setString(text, QStringLiteral("public.utf8-plain-text"));
        return item;
    }
    static platform::PasteboardItem item(std::initializer_list<std::pair<QString, QByteArray>> entries)
    {
        QList<platform::PasteboardEntry> list;
        for (const auto& [type, data] : entries)
            list.append({type, data});
        return platform::PasteboardItem(list);
    }
    static UniversalPasteboard read(std::initializer_list<platform::PasteboardItem> items)
    {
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

    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PasteboardCapture> capture;
    int soundsPlayed = 0;
};

} // namespace monitortest

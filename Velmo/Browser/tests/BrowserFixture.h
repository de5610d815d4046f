#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/PasteItemViewController.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "TestSupport/TestSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace browsertest {

// Spins the main loop until queued work (deferred applies, queued
// subscriptions) is through.
inline void drain()
{
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

inline std::shared_ptr<platform::UserDefaults> freshSuite()
{
    static int n = 0;
    auto suite = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.browser.%1").arg(++n));
    EXPECT_TRUE(suite);
    return suite;
}

// Holds the browser's background reads (searches, counts) until opened:
// each background context the browser is given waits for it first.
struct BackgroundGate {
    std::promise<void> opened;
    std::shared_future<void> whenOpened = opened.get_future().share();
    // Reads held so far.
    std::atomic<int> held{0};
    std::atomic<bool> isOpen{false};
    void open()
    {
        if (!isOpen.exchange(true))
            opened.set_value();
    }
    void hold()
    {
        if (isOpen)
            return;
        ++held;
        whenOpened.wait();
    }
};

struct RecordedDiagnostic {
    QString name;
    DiagnosticLevel level;
    std::optional<DiagnosticOutcome> outcome;
    DiagnosticMetadata metadata;
};

// A store on disk with items, the window state and a browser over them.
class BrowserFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), m_dir.filePath("Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = freshSuite();
        settings->setInteger(QStringLiteral("defaultListStyle"), 1);
        settings->setInteger(QStringLiteral("quickPaste"), 0x100000);
        windowViewModel = std::make_unique<WindowViewModel>(settings);
    }

    void TearDown() override
    {
        for (const auto& held : {gate, resultGate}) {
            if (held)
                held->open();
        }
        browser.reset();
        windowViewModel.reset();
    }

    // `count` items saved in one background save, the first one newest;
    // their IDs in display order (newest first).
    QList<platform::ObjectID> insertItems(int count, const QString& prefix = QStringLiteral("item"),
                                          const platform::ObjectPtr& list = nullptr)
    {
        const platform::ContextPtr context = store->newBackgroundContext();
        const QByteArray listURI = list ? list->objectID().uriString().toUtf8() : QByteArray();
        const QDateTime base = m_clock;
        m_clock = m_clock.addSecs(count + 1);
        QList<platform::ObjectPtr> items;
        context->performAndWait([&] {
            platform::ObjectPtr target;
            if (list)
                target = context->existingObject(list->objectID());
            for (int i = 0; i < count; ++i) {
                auto item = context->insertNewObject(PasteItem::entityName);
                item->setValue(QStringLiteral("text"), QStringLiteral("%1 %2").arg(prefix).arg(i));
                item->setValue(QStringLiteral("timestamp"), base.addSecs(count - i));
                if (target)
                    item->setToOne(QStringLiteral("list"), target);
                items << item;
            }
            context->save();
        });
        QList<platform::ObjectID> ids;
        for (const auto& item : items)
            ids << item->objectID();
        return ids;
    }

    // A list of the view context, saved.
    platform::ObjectPtr makeList(PasteListType type, const QString& name, int style = 1)
    {
        auto& context = *store->viewContext();
        auto list = context.insertNewObject(PasteList::entityName);
        list->setValue(QStringLiteral("name"), name);
        list->setValue(QStringLiteral("listType"), qint16(type));
        list->setValue(QStringLiteral("listStyle"), qint16(style));
        context.save();
        return list;
    }

    static PasteListRef refOf(const platform::ObjectPtr& list)
    {
        return {list->objectID().uriString().toUtf8(),
                PasteListType(list->value(QStringLiteral("listType")).toInt())};
    }

    // Makes the browser (not shown).
    PasteItemViewController* makeBrowser(QSize size = {360, 600})
    {
        PasteItemViewController::Services services;
        services.context = store->viewContext();
        services.settings = settings;
        if (countsInBackground) {
            services.newBackgroundContext = [this] {
                platform::ContextPtr context = store->newBackgroundContext();
                if (const std::shared_ptr<BackgroundGate> held = gate; held && !held->isOpen)
                    context->executor()->post([held] { held->hold(); });
                return context;
            };
            if (resultGate)
                services.didReadInBackground = [held = resultGate] { held->hold(); };
        }
        services.interfaceOpenProfiler = interfaceOpenProfiler;
        services.recordDiagnostic = [this](const DiagnosticEventName& name, DiagnosticLevel level,
                                           std::optional<DiagnosticOutcome> outcome, const DiagnosticMetadata& metadata) {
            diagnostics.push_back({name.rawValue(), level, outcome, metadata});
        };
        browser = std::make_unique<PasteItemViewController>(*windowViewModel, services);
        browser->resize(size);
        return browser.get();
    }

    PasteItemViewController* showBrowser(QSize size = {360, 600})
    {
        if (!browser)
            makeBrowser(size);
        browser->show();
        drain();
        return browser.get();
    }

    QStringList shownTexts() const
    {
        QStringList texts;
        for (const auto& id : browser->dataSource()->snapshot().itemIdentifiers())
            texts << store->viewContext()->object(id)->value(QStringLiteral("text")).toString();
        return texts;
    }

    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> windowViewModel;
    std::unique_ptr<PasteItemViewController> browser;
    std::vector<RecordedDiagnostic> diagnostics;
    bool countsInBackground = false;
    // Whose openings the browser times its steps into (the shared one when null).
    InterfaceOpenProfiler* interfaceOpenProfiler = nullptr;
    // Set: the browser's background reads wait until it is opened.
    std::shared_ptr<BackgroundGate> gate;
    // Set before the browser is made: the results of its background reads
    // wait until it is opened, the reads done.
    std::shared_ptr<BackgroundGate> resultGate;

private:
    QTemporaryDir m_dir;
    QDateTime m_clock = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
};

} // namespace browsertest

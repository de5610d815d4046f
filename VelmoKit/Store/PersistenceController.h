#pragma once

#include "Platform/ObjectStore/PersistentContainer.h"

#include <QCoroTask>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The container of the history store: the store file "<name>.sqlite" lives
// in defaultDirectoryURL().
class AppGroupPersistentContainer : public platform::PersistentContainer {
public:
    static inline const QString customDocumentsURLKey = QStringLiteral("custom-documents-url");

    AppGroupPersistentContainer(const QString& name, std::shared_ptr<const platform::ManagedObjectModel> model);

    // The store folder: "Documents" inside the folder named by
    // "custom-documents-url" (a file URL), else inside the app-group
    // container. Created 0700 when missing, but only inside a folder that
    // exists: a chosen folder that went missing is not replaced.
    static QString defaultDirectoryURL();
};

// The one object-store stack of the process.
class PersistenceController {
public:
    static PersistenceController& shared();
    // In memory, with sample lists and 100 items.
    static PersistenceController& preview();

    // A controller whose container is named `name`; no store is loaded yet.
    explicit PersistenceController(const QString& name = QStringLiteral("Velmo"));
    PersistenceController(const QString& name, const QString& storePath);
    // Closes the store; a store SQLite has closed cleanly is marked so, and
    // the next load skips the integrity check while the file is unchanged.
    ~PersistenceController();
    PersistenceController(const PersistenceController&) = delete;
    PersistenceController& operator=(const PersistenceController&) = delete;

    AppGroupPersistentContainer& container() { return *m_container; }
    const platform::ContextPtr& viewContext() { return m_container->viewContext(); }

    // Loads the store once and configures the view context; on the main
    // thread. Throws the load error (the store stays unloaded). A store file
    // is checked for damage first unless it is unchanged since a clean close.
    QCoro::Task<void> setupContainer(bool loadAsynchronously);
    // The same, blocking.
    void setupContainerAndWait();

    platform::ContextPtr newBackgroundContext();
    // Runs `block` on a new background context; returns at once.
    void performBackgroundContext(std::function<void(platform::ManagedObjectContext&)> block);
    // Saves the view context when it has changes.
    void save();
    // Deletes every object of the entity in the context; does not save.
    static void emptyObjects(const QString& entityName, platform::ManagedObjectContext& context);

    // Runs after the first successful load (external-data repair).
    void setAfterFirstLoad(std::function<void(platform::PersistentContainer&)> hook) { m_afterFirstLoad = std::move(hook); }

    // True once loaded when the store file was exactly as the last clean
    // close of this program left it.
    bool lastCloseWasClean() const { return m_lastCloseWasClean; }

    // Runs `job` on a thread of its own, for checks that need not hold up
    // the load. `closing` turns true when the controller is being destroyed;
    // the destructor waits for every job before it closes the store.
    void runInBackground(std::function<void(const std::atomic<bool>& closing)> job);
    // Blocks until every job started by runInBackground() has ended.
    void waitForBackgroundWork();

private:
    void checkStoreFolder() const;
    void prepareLoad();
    void finishLoad();
    std::unique_ptr<AppGroupPersistentContainer> m_container;
    std::function<void(platform::PersistentContainer&)> m_afterFirstLoad;
    bool m_lastCloseWasClean = false;
    std::atomic<bool> m_closing = false;
    std::mutex m_backgroundMutex;
    std::vector<std::thread> m_background;
};

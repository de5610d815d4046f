/*
 * Runs a sync engine on a store of paste items against the test cloud, and lets a test change
 * either side and read back the result. SetUp() has to run first, since it loads the store that
 * the other helpers open contexts on. insertItems() and editItem() make pending changes, the
 * engine sends them, and itemValue(), countOf() and cloudRecords() read the store and the zone
 * afresh. `device` writes to the same cloud as a second client, so a test can bring about
 * conflicts.
 */
#pragma once

#include "EngineTestSupport.h"
#include "MappingTestModel.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/SyncableChangeStamper.h"

#include "Platform/CloudDatabase/CloudError.h"
#include "Platform/Core/Logging.h"

#include <QDir>

namespace synctest {

// An engine over the history store's six synced entities (assets, references
// with delete-self), with contexts that stamp their saves as the app's do.
class UploadFixture : public EngineFixture {
protected:
    // The log buffer and the staging folder outlive a fixture object, so both are emptied here;
    // otherwise a line or file left by an earlier test would be counted by this one. The engine
    // comes last because its configuration opens contexts on `items`.
    void SetUp() override
    {
        EngineFixture::SetUp();
        items.loadPersistentStores();
        platform::logging::installRecentLogBuffer();
        platform::logging::clearRecentLines();
        QDir(AssetStaging::stagingFolder()).removeRecursively();
        engine = makeEngine(itemConfiguration());
    }

    CoreDataSyncConfiguration itemConfiguration()
    {
        auto c = configuration();
        c.syncableManagedObjectTypes = {"PasteStats", "PasteList", "Application", "ExcludeRule", "PasteItem", "PasteItemData"};
        // Opens a context at each call, so the stores must be loaded and the fixture alive
        // whenever the engine asks for one.
        c.makeBackgroundContext = [this] { return items.newBackgroundContext(); };
        return c;
    }

    // A context whose saves are stamped (pending, record name, updateDate, dirty keys).
    platform::ContextPtr stamped()
    {
        auto context = items.newBackgroundContext();
        setAutomaticallySetsNeedsSyncOnSave(*context, true);
        return context;
    }

    // Pending items named "0".."n-1" by title; with content: a PasteItemData
    // of `contentBytes` bytes each (an asset when uploaded).
    QStringList insertItems(int n, bool withContent = false, int contentBytes = 64)
    {
        // The names are read after save(), because stamping on save is what gives an object its
        // recordID. They come back in insertion order, whatever order a later fetch uses.
        auto context = stamped();
        return context->performAndWait([&] {
            QStringList names;
            QList<platform::ObjectPtr> made;
            for (int i = 0; i < n; ++i) {
                auto item = context->insertNewObject(QStringLiteral("PasteItem"));
                item->setValue(QStringLiteral("title"), QString::number(i));
                if (withContent) {
                    auto data = context->insertNewObject(QStringLiteral("PasteItemData"));
                    // Each content is one repeated letter: item 0 is all 'a', item 25 all 'z', and
                    // item 26 starts over with 'a'.
                    data->setValue(QStringLiteral("data"), QByteArray(contentBytes, char('a' + i % 26)));
                    item->setToOne(QStringLiteral("itemData"), data);
                }
                made << item;
            }
            context->save();
            for (const auto& item : made)
                names << item->value(QStringLiteral("recordID")).toString();
            return names;
        });
    }

    // Runs `fn(object)` on the item with that record name in a new context of
    // the store (stamped when `stamp`), then saves.
    template<typename F>
    void editItem(const QString& recordName, F fn, bool stamp = true)
    {
        auto context = stamp ? stamped() : engine->makeEngineContext();
        context->performAndWait([&] {
            platform::FetchRequest request(QStringLiteral("PasteItem"));
            request.predicate = platform::Predicate::parse(QStringLiteral("recordID == %@"), {recordName});
            const auto found = context->fetch(request);
            // ASSERT_EQ returns from this lambda alone: with no match or a duplicate the test is
            // marked failed, fn and save() are skipped, and the caller carries on.
            ASSERT_EQ(found.size(), 1);
            fn(*found.first());
            context->save();
        });
    }

    // Reads through a new context, so it sees what was saved. A missing item gives an invalid
    // QVariant, whose toBool() is false, the same answer as for an item that isn't synced.
    QVariant itemValue(const QString& recordName, const QString& key)
    {
        auto context = items.newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request(QStringLiteral("PasteItem"));
            request.predicate = platform::Predicate::parse(QStringLiteral("recordID == %@"), {recordName});
            const auto found = context->fetch(request);
            return found.isEmpty() ? QVariant() : found.first()->value(key);
        });
    }

    int countOf(const QString& entity, const QString& format = {})
    {
        auto context = items.newBackgroundContext();
        return context->performAndWait([&] {
            platform::FetchRequest request(entity);
            if (!format.isEmpty())
                request.predicate = platform::Predicate::parse(format);
            return context->count(request);
        });
    }

    // The zone as another device sees it now: record name -> record.
    QMap<QString, platform::cloud::Record> cloudRecords()
    {
        QMap<QString, platform::cloud::Record> out;
        // Starts without a token to read the zone from its beginning, then follows the token of
        // each page until no more are coming.
        std::optional<platform::cloud::ChangeToken> token;
        for (;;) {
            const auto page = await(device.recordZoneChanges(platform::cloud::ZoneID(QStringLiteral("Zone")), token));
            for (const auto& [id, result] : page.modificationResults)
                if (result.value)
                    out.insert(id.recordName, *result.value);
            // Deletions are applied after the modifications of the same page, so a record named in
            // both ends up absent.
            for (const auto& deletion : page.deletions)
                out.remove(deletion.recordID.recordName);
            token = page.changeToken;
            if (!page.moreComing)
                return out;
        }
    }

    // Saves records as another device would (all keys).
    QList<platform::cloud::Record> saveFromDevice(const QList<platform::cloud::Record>& records)
    {
        QList<platform::cloud::Record> saved;
        // Sends at most 400 records per request: 1000 records go as 400, 400 and 200.
        for (qsizetype i = 0; i < records.size(); i += 400) {
            const auto out = await(device.modifyRecords(records.mid(i, 400), {}, platform::cloud::SavePolicy::AllKeys, true));
            for (const auto& [id, result] : out.saveResults) {
                // The first refused record ends the call; chunks sent before it stay saved in the
                // cloud.
                if (result.error)
                    throw *result.error;
                saved << *result.value;
            }
        }
        return saved;
    }

    // Belongs to the current engine, so a test that replaces `engine` loses sight of the earlier
    // lines here; logLinesContaining() still finds them.
    QStringList liveLog()
    {
        QStringList out;
        for (const auto& line : engine->syncLogEntries())
            out << line.message;
        return out;
    }

    // Counts lines, not occurrences: a line holding the text twice counts once.
    static int logLinesContaining(const QString& text)
    {
        int n = 0;
        for (const auto& line : platform::logging::recentLines())
            n += line.message.contains(text) ? 1 : 0;
        return n;
    }

    // Hidden and system files are included so that no leftover goes unnoticed.
    static QStringList stagedFiles()
    {
        return QDir(AssetStaging::stagingFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // A running total, so tests take it before and after a step and compare the difference.
    int modifyRequests() const { return cloud->requestCount(platform::cloud::OperationKind::ModifyRecords); }

    platform::PersistentContainer items{QStringLiteral("UploadTest"), mappingtest::model(), QStringLiteral("/dev/null")};
    // Initialised while the fixture is constructed, before SetUp() runs, so the base must have set
    // `cloud` by then.
    platform::cloud::Database device = cloud->makeContainer(QStringLiteral("iCloud.test")).privateCloudDatabase();
};

} // namespace synctest

#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesViewModel.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/PersistenceController.h"

#include <QTemporaryDir>

#include "TestSupport/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace exclusiontest {

using K = ContentExcludeRuleKind;

// A rule store of its own (home "/home/u"), a pasteboard in memory and the
// model over them.
class RulesFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        suite = platform::UserDefaults::suite(QStringLiteral("exclusion-rules-test-%1").arg(++n));
        store = std::make_unique<ContentExcludeRuleStore>(suite, home);
        pasteboard = std::make_unique<platform::MemoryPasteboard>();
        model = std::make_unique<ContentExclusionRulesViewModel>(*store, pasteboard.get());
    }
    void TearDown() override
    {
        model.reset();
        store.reset();
    }

    ContentExcludeRule add(K kind, const QString& pattern, bool caseSensitive = false, bool enabled = true,
                           const std::optional<QString>& name = std::nullopt)
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ContentExcludeRule rule(QUuid::createUuid(), kind, pattern, name, enabled, caseSensitive, std::nullopt, now,
                                now, home);
        EXPECT_TRUE(store->addRule(rule));
        model->reload();
        return store->rules().constLast();
    }
    // Another program copies one item holding these types.
    void copy(const QList<std::pair<QString, QByteArray>>& entries)
    {
        platform::PasteboardItem item;
        for (const auto& [type, data] : entries)
            item.setData(data, type);
        pasteboard->simulateExternalChange({item});
    }

    QString home = QStringLiteral("/home/u");
    std::shared_ptr<platform::UserDefaults> suite;
    std::unique_ptr<ContentExcludeRuleStore> store;
    std::unique_ptr<platform::MemoryPasteboard> pasteboard;
    std::unique_ptr<ContentExclusionRulesViewModel> model;
};

// An item store on disk, a settings suite and a rule store (home
// "/home/u") of the test's own.
class StoreRulesFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), storePath());
        store->setupContainerAndWait();
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.exclusion-store.%1").arg(++n));
        rules = std::make_unique<ContentExcludeRuleStore>(settings, home);
    }
    void TearDown() override { store.reset(); }

    QString storePath() const { return dir.filePath(QStringLiteral("Velmo.sqlite")); }
    // From now on the store refuses every write to these tables' rows.
    void refuseWrites(const QList<QByteArray>& tables);

    QString home = QStringLiteral("/home/u");
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<ContentExcludeRuleStore> rules;
};

} // namespace exclusiontest

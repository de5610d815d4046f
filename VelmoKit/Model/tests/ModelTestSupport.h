/*
 * Gives each test a fresh store in its own temporary folder and short helpers for filling it.
 * SetUp opens the container and takes its view context, which the helpers and the tests then
 * share. New items and lists are inserted without saving, so a test saves when it needs stored
 * rows or a clean change state. Predicates are checked twice, by the store and in memory.
 */
#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentContainer.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

// A store file of the Velmo model in a temporary folder, with its view context.
class StoreFixture : public ::testing::Test {
protected:
    // Declared first, so destroyed last: the context and container are released before the folder
    // is removed.
    QTemporaryDir dir;
    std::unique_ptr<platform::PersistentContainer> container;
    platform::ContextPtr context;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        container = std::make_unique<platform::PersistentContainer>(QStringLiteral("Velmo"), velmoModel(),
                                                                    dir.filePath(QStringLiteral("Velmo.sqlite")));
        container->loadPersistentStores();
        context = container->viewContext();
    }

    platform::ObjectPtr item(const QString& text, const QString& title = {})
    {
        auto o = context->insertNewObject(PasteItem::entityName);
        o->setValue(QStringLiteral("text"), text);
        // A null title leaves the attribute unset, whereas "" is written as an empty string.
        if (!title.isNull())
            o->setValue(QStringLiteral("title"), title);
        o->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        return o;
    }

    platform::ObjectPtr list(int type, const QString& name = QStringLiteral("L"))
    {
        auto l = context->insertNewObject(PasteList::entityName);
        l->setValue(QStringLiteral("listType"), type);
        l->setValue(QStringLiteral("name"), name);
        return l;
    }

    // Texts of the items matching the predicate, fetched from the store
    // (after a save) and checked against in-memory evaluation.
    QStringList matching(const platform::Predicate& predicate)
    {
        if (context->hasChanges())
            context->save();
        platform::FetchRequest request(PasteItem::entityName);
        request.predicate = predicate;
        request.sortDescriptors = {{QStringLiteral("text"), true}};
        // Pending changes are left out so that the store itself has to answer, which is why
        // unsaved work is saved first.
        request.includesPendingChanges = false;
        QStringList texts;
        for (const auto& o : context->fetch(request))
            texts << o->value(QStringLiteral("text")).toString();
        QStringList evaluated;
        platform::FetchRequest all(PasteItem::entityName);
        // Sorted like the first fetch, since the two lists are compared element by element.
        all.sortDescriptors = {{QStringLiteral("text"), true}};
        for (const auto& o : context->fetch(all)) {
            if (predicate.evaluate(*o))
                evaluated << o->value(QStringLiteral("text")).toString();
        }
        EXPECT_EQ(texts, evaluated) << "store and memory disagree on " << qPrintable(predicate.description());
        return texts;
    }
};

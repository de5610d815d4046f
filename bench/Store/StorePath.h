#pragma once

// The history store as the program writes it: the real model with its folded
// search columns, change stamping on every context, compressed item content,
// the checksum, the source application link and the statistics record.

#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "bench/EnglishText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <memory>

namespace storepath {

inline const QString kBundleID = QStringLiteral("org.example.Editor");

inline void increment(const platform::ObjectPtr& object, const QString& key)
{
    object->setValue(key, object->value(key).toLongLong() + 1);
}

// A new text item with its content, linked to `application`, as capture
// makes it.
inline platform::ObjectPtr addTextItem(platform::ManagedObjectContext& context, const platform::ObjectPtr& application,
                                       const QByteArray& text, const QString& checksum)
{
    platform::ObjectPtr item = context.insertNewObject(PasteItem::entityName);
    item->setValue(QStringLiteral("appBundleID"), application->value(QStringLiteral("bundleID")));
    item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
    item->setToOne(QStringLiteral("app"), application);
    item->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.text"));
    item->setValue(QStringLiteral("checksum"), checksum);
    item->setValue(QStringLiteral("text"), QString::fromUtf8(text));
    platform::ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
    pasteitemdata::saveStringData(*data, text);
    item->setToOne(QStringLiteral("itemData"), data);
    return item;
}

inline platform::ObjectPtr findOrCreateApplication(platform::ManagedObjectContext& context)
{
    if (auto app = application::findApplication(kBundleID, context))
        return app;
    auto app = context.insertNewObject(Application::entityName);
    app->setValue(QStringLiteral("bundleID"), kBundleID);
    app->setValue(QStringLiteral("name"), QStringLiteral("Editor"));
    app->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    return app;
}

// Inserts one item per text into `controller`'s store in saves of 500, as
// an import does.
inline void insertTexts(PersistenceController& controller, const QList<QByteArray>& texts)
{
    auto context = controller.newBackgroundContext();
    context->performAndWait([&] {
        for (qsizetype done = 0; done < texts.size();) {
            const platform::ObjectPtr app = findOrCreateApplication(*context);
            const qsizetype batch = std::min<qsizetype>(500, texts.size() - done);
            for (qsizetype i = done; i < done + batch; ++i)
                addTextItem(*context, app, texts[i], Checksum::getSHA1Hash(texts[i]));
            increment(app, QStringLiteral("copyCount"));
            context->save();
            context->reset();
            done += batch;
        }
    });
}

// A store in a temporary folder, opened as the program opens it.
class Store {
public:
    Store()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("app.velmo.*.debug=false\napp.velmo.*.info=false"));
        m_controller = std::make_unique<PersistenceController>(QStringLiteral("Velmo"),
                                                               m_dir.path() + QStringLiteral("/Velmo.sqlite"));
        m_controller->setupContainerAndWait();
        auto context = m_controller->newBackgroundContext();
        context->performAndWait([&] {
            findOrCreateApplication(*context);
            pastestats::getOrCreatePasteStats(*context);
            context->save();
        });
    }

    PersistenceController& controller() { return *m_controller; }
    qint64 items() const { return m_items; }

    // One capture of a text copied in the application: on a context of its
    // own, the application found and counted, the checksum looked up, the
    // item and its content inserted, the statistics counted, one save.
    void capture(const QByteArray& text)
    {
        auto context = m_controller->newBackgroundContext();
        context->performAndWait([&] {
            const platform::ObjectPtr app = findOrCreateApplication(*context);
            increment(app, QStringLiteral("copyCount"));
            const QString sum = Checksum::getSHA1Hash(text);
            for (const auto& candidate : pasteitem::fetchPasteItemsByChecksum(sum, *context))
                if (candidate->value(QStringLiteral("text")).toString().toUtf8() == text)
                    return;
            addTextItem(*context, app, text, sum);
            if (auto stats = pastestats::findPasteStats(*context))
                increment(stats, QStringLiteral("totalItemCount"));
            context->save();
        });
        ++m_items;
    }

    // Inserts one item per text in saves of 500, as an import does.
    void insert(const QList<QByteArray>& texts)
    {
        insertTexts(*m_controller, texts);
        m_items += texts.size();
    }

    // `count` texts of about `size` bytes for insert().
    QList<QByteArray> texts(qsizetype count, qsizetype size = 200)
    {
        QList<QByteArray> out;
        out.reserve(count);
        for (qsizetype i = 0; i < count; ++i)
            out << uniqueText(size);
        return out;
    }

    // Grows the store to `count` items, in steps of 5,000.
    void growTo(qint64 count)
    {
        while (m_items < count) {
            insert(texts(std::min<qint64>(5000, count - m_items)));
            QCoreApplication::processEvents();
        }
    }

    // English-like text of about `size` bytes that no earlier call gave.
    QByteArray uniqueText(qsizetype size)
    {
        const QByteArray prefix = QByteArray::number(++m_serial) + ' ';
        return prefix + benchsupport::englishLikeText(size - prefix.size(), quint32(m_serial));
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_controller;
    qint64 m_items = 0;
    qint64 m_serial = 0;
};

} // namespace storepath

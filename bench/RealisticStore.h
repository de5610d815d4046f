#pragma once

// A history as people build it, made through the capture's own insert path
// (createNewPasteItem: checksum, source application, content, web addresses,
// rich text, colours) and kept once per size in the build folder, so a full
// size is made once and reused by every later run. Items: mostly English-like
// text from a word to a few paragraphs, web addresses, HTML copies with their
// text and a few colours, from a handful of applications, a minute or so
// apart, newest last.
//
// Users copy the cached folder into a home of their own (copyStoreInto):
// Velmo writes to its store, the cache stays as made.

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Capture/NewItemContent.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/CommonPasteboardType.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"
#include "bench/EnglishText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace realisticstore {

// Bump when the items made change: older caches are then left alone.
inline constexpr int kVersion = 2;

inline UniversalPasteboard copiedText(const QByteArray& text)
{
    UniversalPasteboard pasteboard;
    pasteboard.types = {platform::PasteboardType::UTF8PlainText};
    pasteboard.items = {{{platform::PasteboardType::UTF8PlainText, text}}};
    pasteboard.urls = {std::nullopt};
    return pasteboard;
}

inline UniversalPasteboard copiedHTML(const QByteArray& text)
{
    const QByteArray html = "<meta charset=\"utf-8\"><p>" + text.left(text.size() / 3) + " <b>"
        + text.mid(text.size() / 3, text.size() / 3) + "</b> " + text.mid(2 * (text.size() / 3)) + "</p>";
    UniversalPasteboard pasteboard;
    pasteboard.types = {CommonPasteboardType::html, platform::PasteboardType::UTF8PlainText};
    pasteboard.items = {{{CommonPasteboardType::html, html}, {platform::PasteboardType::UTF8PlainText, text}}};
    pasteboard.urls = {std::nullopt};
    return pasteboard;
}

// Copy number `i`: what it is, and its text.
inline UniversalPasteboard copyNumber(qint64 i)
{
    QRandomGenerator random(quint32(i * 2654435761u + 17));
    const int kind = int(random.bounded(100));
    const QByteArray serial = QByteArray::number(i);
    if (kind < 12) {
        static const char* hosts[] = {"docs.example.org", "news.example.com", "shop.example.net", "wiki.example.org",
                                      "mail.example.com", "git.example.org"};
        return copiedText("https://" + QByteArray(hosts[random.bounded(6)]) + "/articles/" + serial + "/"
                          + benchsupport::englishLikeText(24, quint32(i)).simplified().replace(' ', '-').toLower()
                          + "?ref=" + QByteArray::number(random.bounded(1000)));
    }
    if (kind < 13) {
        // A colour: six hex digits, the serial's.
        return copiedText("#" + QByteArray::number(i % 0xffffff, 16).rightJustified(6, '0'));
    }
    if (kind < 18)
        return copiedHTML(serial + " " + benchsupport::englishLikeText(80 + random.bounded(600), quint32(i)).simplified());
    qsizetype size;
    if (kind < 45)
        size = 4 + random.bounded(36); // a word or a name
    else if (kind < 88)
        size = 40 + random.bounded(260); // a sentence or two
    else
        size = 300 + random.bounded(2700); // paragraphs, a page of code
    // The serial keeps every copy distinct, as the checksum wants.
    return copiedText(serial + " " + benchsupport::englishLikeText(size, quint32(i)));
}

inline platform::RunningApplication sourceApplication(qint64 i)
{
    static const char* names[][2] = {{"org.example.Editor", "Editor"},   {"org.example.Browser", "Browser"},
                                     {"org.example.Terminal", "Terminal"}, {"org.example.Mail", "Mail"},
                                     {"org.example.Chat", "Chat"},         {"org.example.Office", "Office"}};
    platform::RunningApplication app;
    app.bundleIdentifier = QString::fromLatin1(names[i % 6][0]);
    app.name = QString::fromLatin1(names[i % 6][1]);
    return app;
}

// Copy number `i`, made earlier, inserted as the capture inserts it (no
// save), dated `time`.
inline void insertCopy(platform::ManagedObjectContext& context, const UniversalPasteboard& copy, qint64 i,
                       const NewItemOptions& options, const QDateTime& time)
{
    const auto type = firstDataType(copy, 0);
    const QString sum = Checksum::getSHA1Hash(*copy.data(0, *type));
    const platform::ObjectPtr app = sourceapplications::findOrCreate(sourceApplication(i), context);
    const platform::ObjectPtr item = createNewPasteItem(app, 0, sum, context, copy, options);
    item->setValue(QStringLiteral("timestamp"), time);
}

// Copies number `first` to `first + count - 1`, each inserted as the capture
// inserts it (no save); copy `i` dated by `timeOf(i)`.
template<typename TimeOf>
inline void insertCopies(platform::ManagedObjectContext& context, qint64 first, qint64 count, const NewItemOptions& options,
                         TimeOf&& timeOf)
{
    for (qint64 i = first; i < first + count; ++i)
        insertCopy(context, copyNumber(i), i, options, timeOf(i));
}

// Inserts `count` copies into the store at `path` in saves of 500, each as
// the capture inserts it, then closes the store cleanly.
inline void makeStore(const QString& path, qint64 count)
{
    PersistenceController store(QStringLiteral("Velmo"), path);
    store.setupContainerAndWait();
    const platform::ContextPtr context = store.newBackgroundContext();
    const QDateTime newest = QDateTime::currentDateTimeUtc().addSecs(-600);
    NewItemOptions options;
    options.enableHexColorAutomaticRecognition = true;
    QElapsedTimer clock;
    clock.start();
    context->performAndWait([&] {
        pastestats::getOrCreatePasteStats(*context);
        context->save();
        for (qint64 done = 0; done < count;) {
            const qint64 batch = std::min<qint64>(500, count - done);
            insertCopies(*context, done, batch, options, [&](qint64 i) { return newest.addSecs(-(count - 1 - i) * 47); });
            if (auto stats = pastestats::findPasteStats(*context))
                stats->setValue(QStringLiteral("totalItemCount"), stats->value(QStringLiteral("totalItemCount")).toLongLong() + batch);
            context->save();
            context->reset();
            done += batch;
            if (count >= 100000 && done % 50000 == 0)
                std::fprintf(stderr, "realistic store: %lld of %lld items (%lld s)\n", qlonglong(done), qlonglong(count),
                             qlonglong(clock.elapsed() / 1000));
        }
    });
    store.container().persistentStoreCoordinator()->waitForSearchIndex(std::chrono::minutes(30));
}

// The folder holding "Velmo.sqlite" and its support folder for `count`
// items, made on first use.
inline QString cachedStoreFolder(qint64 count)
{
    const QString cache = QStringLiteral(VELMO_BENCH_STORE_CACHE);
    const QString folder = QStringLiteral("%1/store-%2-v%3").arg(cache).arg(count).arg(kVersion);
    if (QFileInfo::exists(folder + QStringLiteral("/Velmo.sqlite")))
        return folder;
    // Made aside and renamed into place: two benchmarks may make it at once.
    const QString making = QStringLiteral("%1.making-%2").arg(folder).arg(::getpid());
    QDir(making).removeRecursively();
    QDir().mkpath(making);
    makeStore(making + QStringLiteral("/Velmo.sqlite"), count);
    if (!QDir().rename(making, folder))
        QDir(making).removeRecursively();
    return folder;
}

// Copies the cached store of `count` items into `documents` (made if need be).
inline bool copyStoreInto(qint64 count, const QString& documents)
{
    const QString from = cachedStoreFolder(count);
    QDir().mkpath(documents);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = documents + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        if (!QFile::copy(source, target))
            return false;
    }
    return true;
}

} // namespace realisticstore

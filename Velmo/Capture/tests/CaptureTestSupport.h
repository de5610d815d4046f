/*
 * Shared helpers for the capture tests: they build pasteboard items and encoded images, hand out
 * separate settings suites and record diagnostic events. An EventLog installs itself as the
 * recorder on construction and clears the recorder on destruction, so tests keep it alive around
 * the code they watch and read the events afterwards.
 */
#pragma once

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/PasteboardDiagnostics.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QMutex>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <utility>

namespace capturetest {

using Entry = std::pair<QString, QByteArray>;

inline const QString kText = QStringLiteral("public.utf8-plain-text");

inline platform::PasteboardItem item(std::initializer_list<Entry> entries)
{
    platform::PasteboardItem result;
    // Entries are written type first, but setData takes the data first.
    for (const auto& [type, data] : entries)
        result.setData(data, type);
    return result;
}

inline platform::PasteboardItem textItem(const QString& text)
{
    return item({{kText, text.toUtf8()}});
}

// A fresh settings suite with the application's registered defaults.
inline std::shared_ptr<platform::UserDefaults> freshSettings()
{
    // The counter gives each call its own suite name within the process, so values set by one test
    // do not show up in another.
    static std::atomic<int> counter{0};
    auto defaults = platform::UserDefaults::suite(QStringLiteral("capture-tests-%1").arg(++counter));
    AppSettings::registerDefaults(*defaults);
    return defaults;
}

inline QByteArray encodedImage(QSize size, const char* format, QColor color = QColor(40, 120, 200))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

// Bytes that do not decode leave a null image, whose size is 0 x 0, so a failed decode cannot pass
// for a real size.
inline QSize imageSize(const QByteArray& bytes)
{
    QImage image;
    image.loadFromData(bytes);
    return image.size();
}

// One recorded diagnostic event.
struct RecordedEvent {
    QString name;
    DiagnosticLevel level;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<qint64> duration;
    DiagnosticMetadata metadata;

    // An absent key and a value of another kind both read as an empty string.
    QString string(const QString& key) const
    {
        const auto v = metadata.value(key);
        return v && v->string() ? *v->string() : QString();
    }
    // An absent key or another kind of value reads as -1, which a test cannot tell from a recorded
    // -1.
    qint64 integer(const QString& key) const
    {
        const auto v = metadata.value(key);
        return v && v->integer() ? *v->integer() : -1;
    }
};

// Collects what the pasteboard diagnostics record, from any thread, while it lives.
class EventLog {
public:
    EventLog()
    {
        // The recorder holds this object's address, which is why the class cannot be copied. Keep
        // one log alive at a time, since destroying any of them clears the recorder.
        PasteboardDiagnostics::setRecorder([this](const DiagnosticEventName& name, DiagnosticLevel level,
                                                  std::optional<DiagnosticOutcome> outcome, std::optional<qint64> ms,
                                                  const DiagnosticMetadata& metadata) {
            QMutexLocker locker(&m_lock);
            m_events.append({name.rawValue(), level, outcome, ms, metadata});
        });
    }
    ~EventLog() { PasteboardDiagnostics::setRecorder(nullptr); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    QList<RecordedEvent> events() const
    {
        QMutexLocker locker(&m_lock);
        return m_events;
    }
    QList<RecordedEvent> named(const QString& name) const
    {
        QList<RecordedEvent> out;
        // Works on the copy that events() returns. Taking the lock here as well would deadlock,
        // because QMutex is not recursive by default.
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

} // namespace capturetest

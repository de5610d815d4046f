#pragma once

// The capture path as the program runs it: the monitor over a memory
// pasteboard, the capture entry and the store, with the copies attributed
// to an application that has a desktop entry and a 256x256 icon in the
// user's icon theme (as most desktop applications do).

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "bench/BenchSupport.h"
#include "bench/EnglishText.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace monitorpipeline {

using namespace platform;

inline const QString kBundleID = QStringLiteral("org.example.Bench");

// Writes the application's icon into $XDG_DATA_HOME's hicolor theme: a
// 256x256 picture with smooth shading and an outline, about the weight of
// an application icon.
inline void installIcon()
{
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/icons/hicolor/256x256/apps");
    QDir().mkpath(folder);
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient shade(QPointF(96, 96), 180);
    shade.setColorAt(0, QColor(120, 200, 255));
    shade.setColorAt(1, QColor(20, 60, 160));
    painter.setBrush(shade);
    painter.setPen(QPen(QColor(10, 30, 90), 6));
    painter.drawRoundedRect(QRectF(16, 16, 224, 224), 48, 48);
    painter.setPen(QPen(Qt::white, 14));
    painter.drawLine(QPointF(80, 128), QPointF(176, 128));
    painter.drawLine(QPointF(128, 80), QPointF(128, 176));
    painter.end();
    icon.save(folder + QLatin1Char('/') + kBundleID + QStringLiteral(".png"));
}

struct Pipeline {
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<UserDefaults> settings;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<PasteboardCapture> capture;
    MemoryPasteboard pasteboard;
    std::unique_ptr<PasteboardMonitor> monitor;

    Pipeline()
    {
        installIcon();
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.path() + QStringLiteral("/Velmo.sqlite"));
        store->setupContainerAndWait();
        settings = UserDefaults::suite(QStringLiteral("monitor-bench-") + QUuid::createUuid().toString(QUuid::Id128));
        AppSettings::registerDefaults(*settings);
        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), 3600);
        rules = std::make_unique<ContentExcludeRuleStore>(settings, dir.path());
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        capture->setSoundPlayer([] {});
        monitor = std::make_unique<PasteboardMonitor>(pasteboard, *capture, settings,
                                                      std::make_shared<CaptureFilters>(settings, rules.get()));
        platform::RunningApplication app;
        app.bundleIdentifier = kBundleID;
        app.name = QStringLiteral("Bench");
        app.desktopEntryPath = QStringLiteral("/usr/share/applications/") + kBundleID + QStringLiteral(".desktop");
        app.iconName = kBundleID;
        monitor->setFrontmostApplicationProvider([app] { return std::optional<platform::RunningApplication>(app); });
        monitor->setCheckPasteboardTimerRunning(true);
    }

    // One change, seen and settled, until its item is saved and delivered.
    void settle()
    {
        monitor->checkPasteboard(std::nullopt);
        while (capture->pendingJobs() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }

    // A copy of `text` in the application, captured.
    void copy(const QByteArray& text)
    {
        pasteboard.simulateExternalChange(
            {benchsupport::pasteboardItem(QStringLiteral("public.utf8-plain-text"), text)});
        settle();
    }
};

} // namespace monitorpipeline

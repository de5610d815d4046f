/*
 * Creates the floating clipboard panel, sizes it from the primary screen and reads the settings
 * that govern where it appears and what state it keeps. makeFloatPanel is the full construction
 * path: the bare constructor sets neither the window state nor a container. Raw settings are
 * reduced to known values here, so callers do not meet unknown ones.
 */
#include "Velmo/Panel/PasteFloatPanel.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/MainContainerViewController.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <cmath>

PasteFloatPanel::PasteFloatPanel(QSize contentSize, QWidget* parent) : FloatPanel(contentSize, parent) {}

QSize PasteFloatPanel::initialSize(const std::optional<QRectF>& mainVisibleFrame)
{
    // An available height of 1032 gives 825.6, rounded to 826.
    const double height = mainVisibleFrame ? 0.8 * mainVisibleFrame->height() : 640;
    return QSize(kWidth, int(std::lround(height)));
}

PasteFloatPanel* PasteFloatPanel::makeFloatPanel(WindowViewModel& windowViewModel)
{
    std::optional<QRectF> visibleFrame;
    if (QScreen* main = QGuiApplication::primaryScreen())
        visibleFrame = QRectF(main->availableGeometry());
    auto* panel = new PasteFloatPanel(initialSize(visibleFrame));
    panel->setObjectName(QStringLiteral("floatPanel"));
    panel->setMinimumSize(kMinimumSize);
    panel->setResizable(true);
    // Only the address is kept, so the window state must outlive the panel.
    panel->windowViewModel = &windowViewModel;
    panel->setCornerRadius(kCornerRadius);
    panel->m_container = new MainContainerViewController(windowViewModel);
    panel->setSubContentView(panel->m_container, EffectType::glass);
    return panel;
}

// Unknown values come back as nullopt rather than a default, which leaves the fallback to the
// caller; appearPosition picks statusItem.
std::optional<PasteFloatPanel::AppearPosition> PasteFloatPanel::appearPositionFromRawValue(qint64 raw)
{
    switch (raw) {
    case 0:
        return AppearPosition::statusItem;
    case 1:
        return AppearPosition::cursor;
    case 2:
        return AppearPosition::lastPosition;
    default:
        return std::nullopt;
    }
}

QString PasteFloatPanel::localizedDescription(AppearPosition position)
{
    switch (position) {
    case AppearPosition::statusItem:
        return platform::localized(QStringLiteral("velmo.appear-option.status-item"), QStringLiteral("Appears at the Tray Icon"));
    case AppearPosition::cursor:
        return platform::localized(QStringLiteral("velmo.appear-option.cursor"), QStringLiteral("Appears Near Cursor"));
    case AppearPosition::lastPosition:
        return platform::localized(QStringLiteral("velmo.appear-option.last-position"),
                                   QStringLiteral("Appears at Last Position"));
    }
    // Reached only by a value outside the enum, as each case returns.
    return {};
}

PasteFloatPanel::AppearPosition PasteFloatPanel::appearPosition(const platform::UserDefaults& defaults)
{
    return appearPositionFromRawValue(defaults.integer(rawValue(AppSettingsKey::appearPosition)))
        .value_or(AppearPosition::statusItem);
}

PasteFloatPanel::AppearPosition PasteFloatPanel::appearPosition() { return appearPosition(AppSettings::sharedDefaults()); }

int PasteFloatPanel::keepState(const platform::UserDefaults& defaults)
{
    const qint64 value = defaults.integer(rawValue(AppSettingsKey::keepState));
    // The comparison is made on 64 bits before narrowing. A stored 4294967297 gives 0 here, while
    // a cast to a 32-bit int first would have turned it into 1.
    return value == 1 || value == 2 ? int(value) : 0;
}

int PasteFloatPanel::keepState() { return keepState(AppSettings::sharedDefaults()); }

void PasteFloatPanel::keyPressEvent(QKeyEvent* event)
{
    // Modifiers are compared for equality, so Ctrl+Shift+W goes on to the base class, as does any
    // key while no window state is set.
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier && windowViewModel) {
        event->accept();
        windowViewModel->showWindow.send(WindowViewModel::WindowType::close(this));
        return;
    }
    FloatPanel::keyPressEvent(event);
}

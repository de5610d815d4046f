/*
 * Builds the status menu and carries out its choices. fillMainMenu writes the items from the view
 * model's state, the stored settings and the callbacks held by MenuActions, and ties the choices
 * to slots and callbacks there. The slots change the monitoring settings or send a request through
 * the view model, leaving the opening of windows to whoever listens. Labels, check marks and
 * enabled states are a snapshot, so a callback has to be set before a fill to count in it.
 */
#include "Velmo/Windows/StatusMenu.h"
#include "Platform/Desktop/Keys.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/StoreOperations/DatabaseFolder.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>

VELMO_LOGGING_CATEGORY(lcMenu, "app.velmo.Velmo.AppDelegate")

namespace {

// The English texts are read as UTF-8 because one of them, "Settings…", holds a character outside
// ASCII, which fromLatin1 would garble.
QString text(const char* key, const char* english)
{
    return platform::localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

WindowViewModel::WindowType preferences(WindowViewModel::PreferenceTab::Kind kind)
{
    WindowViewModel::PreferenceTab tab;
    tab.kind = kind;
    return WindowViewModel::WindowType::preferences(tab);
}

} // namespace

MenuActions::MenuActions(WindowViewModel& windowViewModel, std::shared_ptr<platform::UserDefaults> settings,
                         QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
{
}

void MenuActions::togglePauseAndResumeMonitoring()
{
    // Worked out once and written to both places, so the view model and the stored setting agree:
    // while monitoring runs, the old value false gives true for both.
    const bool paused = !m_windowViewModel.stopMonitorPasteboard();
    m_windowViewModel.stopMonitorPasteboard = paused;
    m_settings->setBool(rawValue(AppSettingsKey::stopMonitorPasteboard), paused);
}

void MenuActions::setMonitorPasteboardInterval(int tag)
{
    // These values have to equal those in fillMainMenu's table, which finds the checked item with
    // ==. Tag 1 has no test of its own and reaches 0.5 as the fallback.
    const double interval = tag == 0 ? 0.1 : tag == 2 ? 1.0 : 0.5;
    m_settings->setDouble(rawValue(AppSettingsKey::monitorPasteboardInterval), interval);
    qCInfo(lcMenu, "Update monitor clipboard interval: %f", interval);
}

void MenuActions::openSettings()
{
    m_windowViewModel.showWindow.send(preferences(WindowViewModel::PreferenceTab::Kind::general));
}

void MenuActions::openAbout()
{
    m_windowViewModel.showWindow.send(preferences(WindowViewModel::PreferenceTab::Kind::about));
}

void MenuActions::openDatabase()
{
    // Has a publisher of its own instead of a showWindow request; menuWindowsShownBy likewise
    // answers for it from a flag without asking the router.
    m_windowViewModel.onOpenDatabaseView.send(std::nullopt);
}

void MenuActions::openPasteboardViewer()
{
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::pasteboardViewer());
}

void MenuActions::changeDatabaseFolder()
{
    databasefolder::chooseDatabaseFolder();
}

void fillMainMenu(QMenu& menu, MenuActions& actions, const WindowViewModel& windowViewModel,
                  const platform::UserDefaults& settings, bool alternate)
{
    // The same menu may be filled again and again; without this the items would pile up.
    menu.clear();
    const auto can = [&actions](const char* window) { return !actions.canShow || actions.canShow(QString::fromLatin1(window)); };

    const QString monitoring = windowViewModel.stopMonitorPasteboard()
        ? text("menu.resume-monitoring-clipboard", "Resume Monitoring Clipboard")
        : text("menu.stop-monitoring-clipboard", "Stop Monitoring Clipboard");
    QObject::connect(menu.addAction(monitoring), &QAction::triggered, &actions,
                     &MenuActions::togglePauseAndResumeMonitoring);

    QMenu* intervals = menu.addMenu(text("menu.clipboard-monitoring-interval", "Clipboard Monitoring Interval"));
    const double interval = AppSettings::monitorPasteboardInterval(settings);
    const struct {
        const char* key;
        const char* english;
        int tag;
        double value;
    } choices[] = {{"menu.very-frequent", "Very Frequent (0.1 Seconds)", 0, 0.1},
                   {"menu.frequent", "Frequent (0.5 Seconds)", 1, 0.5},
                   {"menu.normal", "Normal (1 Second)", 2, 1.0}};
    for (const auto& choice : choices) {
        QAction* action = intervals->addAction(text(choice.key, choice.english));
        action->setData(choice.tag);
        action->setCheckable(true);
        // The exact comparison works because the table and setMonitorPasteboardInterval use the
        // same literals; an interval such as 0.3 leaves all three unchecked.
        action->setChecked(interval == choice.value);
        // The tag is copied because `choices` is gone by the time the item is clicked. With
        // `actions` as the context object, Qt drops the connection when it is destroyed, so the
        // captured reference is not used after that.
        QObject::connect(action, &QAction::triggered, &actions,
                         [&actions, tag = choice.tag] { actions.setMonitorPasteboardInterval(tag); });
    }
    intervals->addSeparator();
    menu.addSeparator();

    if (alternate) {
        QAction* folder = menu.addAction(QStringLiteral("Change Database Folder"));
        folder->setEnabled(can("databaseFolder"));
        QObject::connect(folder, &QAction::triggered, &actions, &MenuActions::changeDatabaseFolder);
    } else {
        QAction* database = menu.addAction(text("menu.database-view", "Database View"));
        database->setEnabled(can("database"));
        QObject::connect(database, &QAction::triggered, &actions, &MenuActions::openDatabase);
    }
    QAction* viewer = menu.addAction(text("menu.clipboard-viewer", "Clipboard Viewer"));
    viewer->setEnabled(can("pasteboardViewer"));
    QObject::connect(viewer, &QAction::triggered, &actions, &MenuActions::openPasteboardViewer);
    menu.addSeparator();

    QAction* settingsItem = menu.addAction(text("menu.settings...", "Settings…"));
    settingsItem->setEnabled(can("settings"));
    QObject::connect(settingsItem, &QAction::triggered, &actions, &MenuActions::openSettings);
    QAction* startAtLogin = menu.addAction(text("menu.start-at-login", "Start at Login"));
    startAtLogin->setCheckable(true);
    startAtLogin->setEnabled(bool(actions.toggleStartAtLogin));
    // The && keeps an unset callback from being called; the item is then unchecked.
    startAtLogin->setChecked(actions.isStartAtLoginEnabled && actions.isStartAtLoginEnabled());
    // The callback is looked up at the click, not at the fill, so one replaced in between takes
    // effect and one removed is skipped. Send Feedback below does the same.
    QObject::connect(startAtLogin, &QAction::triggered, &actions, [&actions] {
        if (actions.toggleStartAtLogin)
            actions.toggleStartAtLogin();
    });
    menu.addSeparator();
    QAction* about = menu.addAction(text("settings.about", "About"));
    about->setEnabled(can("about"));
    QObject::connect(about, &QAction::triggered, &actions, &MenuActions::openAbout);
    QAction* feedback = menu.addAction(text("general.send-feedback", "Send Feedback"));
    feedback->setEnabled(bool(actions.sendFeedback));
    QObject::connect(feedback, &QAction::triggered, &actions, [&actions] {
        if (actions.sendFeedback)
            actions.sendFeedback();
    });
    menu.addSeparator();
    QObject::connect(menu.addAction(text("menu.quit", "Quit")), &QAction::triggered, &actions,
                     &MenuActions::quitRequested);
}

void installMainMenu(WindowViewModel& windowViewModel, MenuActions& actions,
                     std::shared_ptr<platform::UserDefaults> settings)
{
    // The closure holds plain references to the view model and the actions but a share in
    // `settings`, so it keeps only the settings alive. Null settings are resolved to the shared
    // defaults at each build.
    windowViewModel.mainMenuBuilder = [&windowViewModel, &actions, settings](QWidget* parent) {
        auto* menu = new QMenu(parent);
        menu->setObjectName(QStringLiteral("mainMenu"));
        const bool alternate = platform::keys::optionHeldNow();
        fillMainMenu(*menu, actions, windowViewModel, settings ? *settings : AppSettings::sharedDefaults(), alternate);
        return menu;
    };
}

std::function<bool(const QString& window)> menuWindowsShownBy(const WindowRouter& router, bool databaseWindow)
{
    // The router is held by reference and asked at each call, so a window registered later counts
    // at the next fill; `databaseWindow` is fixed when the function is made.
    return [&router, databaseWindow](const QString& window) {
        // About is a pane of the settings window.
        if (window == QLatin1String("settings") || window == QLatin1String("about"))
            return router.canShow(WindowViewModel::WindowType::Kind::preferences);
        if (window == QLatin1String("database"))
            return databaseWindow;
        if (window == QLatin1String("pasteboardViewer"))
            return router.canShow(WindowViewModel::WindowType::Kind::pasteboardViewer);
        // Any other name is refused, so a misspelt name in one of fillMainMenu's can() calls would
        // leave its item disabled.
        return window == QLatin1String("databaseFolder");
    };
}

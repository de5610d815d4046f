#pragma once

// When the release notes are shown: automatically, once, for the note that
// became due after an update, and on demand from the settings; and the one
// window that shows them. Main thread only.

#include "Velmo/InfoScreens/ReleaseNotesBrowser.h"

#include "Platform/Concurrency/Publisher.h"

#include <QCoroTask>
#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class ReleaseNotesController;
class WindowViewModel;
namespace platform { class UserDefaults; }

// What the presentation uses of the release notes controller.
class ReleaseNotesSource {
public:
    virtual ~ReleaseNotesSource() = default;
    virtual std::optional<ReleaseNoteContent> latestNote() const = 0;
    virtual QCoro::Task<void> refresh() = 0;
    // The note due for automatic presentation, handed out once.
    virtual std::optional<ReleaseNoteContent> consumeAutomaticPresentation() = 0;
};

// The application's controller as a source.
class ControllerReleaseNotesSource final : public ReleaseNotesSource {
public:
    explicit ControllerReleaseNotesSource(ReleaseNotesController& controller)
        : m_controller(controller)
    {
    }
    std::optional<ReleaseNoteContent> latestNote() const override;
    QCoro::Task<void> refresh() override;
    std::optional<ReleaseNoteContent> consumeAutomaticPresentation() override;

private:
    ReleaseNotesController& m_controller;
};

// The release-notes window (560 x 700, at least 460 x 480), "Velmo.ReleaseNotes".
// Closing it sends close(window) through the window state.
class ReleaseNoteWindowController : public QObject {
    Q_OBJECT
public:
    ReleaseNoteWindowController(ReleaseNotesVersion version, QIcon appIcon, ReleaseNotesBrowserEnvironment environment,
                                QObject* parent = nullptr);
    ~ReleaseNoteWindowController() override;

    // (Re)builds what the window shows; size and position stay.
    void configure(const std::optional<ReleaseNoteContent>& content, WindowViewModel* windowViewModel);
    QWidget* window() const { return m_window; }
    ReleaseNotesBrowser* browser() const { return m_browser; }
    void close();

private:
    void windowWillClose();

    ReleaseNotesVersion m_version;
    QIcon m_appIcon;
    ReleaseNotesBrowserEnvironment m_environment;
    QPointer<WindowViewModel> m_windowViewModel;
    QPointer<QWidget> m_window;
    QPointer<ReleaseNotesBrowser> m_browser;
    friend class ReleaseNotesWindow;
};

class ReleaseNotesPresenter : public QObject {
    Q_OBJECT
public:
    struct Services {
        WindowViewModel* windowViewModel = nullptr;
        std::shared_ptr<platform::UserDefaults> settings;     // the app-group suite ("firstLaunched")
        std::function<ReleaseNotesSource*()> source;          // null until the controller is made
        ReleaseNotesVersion version;
        QIcon appIcon;
        ReleaseNotesBrowserEnvironment environment;
    };

    explicit ReleaseNotesPresenter(Services services, QObject* parent = nullptr);
    // The source for `controller`, which may give null until the controller is made.
    static std::function<ReleaseNotesSource*()> sourceOf(std::function<ReleaseNotesController*()> controller);
    ~ReleaseNotesPresenter() override;

    // After launch and on each activation: shows the due note unless this is
    // the first launch, a release-notes window is open, or none is due.
    void presentAutomaticReleaseNotesIfNeeded();
    // The settings' button: raises an open window, else shows the latest
    // note (refreshing once when there is none yet), else the changelog page.
    void showReleaseNotes();
    // Makes or reuses the window, fills it and brings it to the front; a new
    // window is centred.
    void presentReleaseNotes(const std::optional<ReleaseNoteContent>& content);

    ReleaseNoteWindowController* windowController() const { return m_windowController.get(); }

signals:
    // A window was filled and shown.
    void presented();

private:
    QCoro::Task<void> loadAndPresent();

    Services m_services;
    std::unique_ptr<ReleaseNoteWindowController> m_windowController;
    std::vector<platform::Cancellable> m_subscriptions;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

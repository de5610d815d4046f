/*
 * Decides when the release notes window appears and runs its life from creation to deferred
 * deletion. The automatic and the on-demand route both end in presentReleaseNotes, which makes or
 * reuses one window controller, fills it and shows its window. Closing travels the other way: the
 * window's close event reaches the controller, which sends a close request through the window view
 * model, and the presenter's subscription there lets the controller go. Because a refresh can
 * outlast the presenter, the coroutine work shares a flag with it and tests that flag before
 * touching any member.
 */
#include "Velmo/InfoScreens/ReleaseNotesPresentation.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "VelmoKit/ReleaseNotes/ReleaseNotesController.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

VELMO_LOGGING_CATEGORY(lcReleaseNotesPresentation, "app.velmo.Velmo.ReleaseNotes")

std::optional<ReleaseNoteContent> ControllerReleaseNotesSource::latestNote() const
{
    return m_controller.latestNote();
}

QCoro::Task<void> ControllerReleaseNotesSource::refresh()
{
    return m_controller.refresh();
}

std::optional<ReleaseNoteContent> ControllerReleaseNotesSource::consumeAutomaticPresentation()
{
    return m_controller.consumeAutomaticPresentation();
}

// ---- window ---------------------------------------------------------------------

// An ordinary decorated window; a drag on its background moves it.
class ReleaseNotesWindow : public QWidget {
public:
    explicit ReleaseNotesWindow(ReleaseNoteWindowController* controller)
        : m_controller(controller)
    {
        setObjectName(QStringLiteral("Velmo.ReleaseNotes"));
        // Closing only hides the window. The controller owns it and deletes it in its destructor.
        setAttribute(Qt::WA_DeleteOnClose, false);
        setWindowTitle(platform::localized(QStringLiteral("release-notes.title"), QStringLiteral("Release Notes")));
        setMinimumSize(460, 480);
        resize(560, 700);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // windowHandle() is null until the native window exists, and startSystemMove() returns
        // false where the platform cannot do it. In both cases the press gets the default
        // handling.
        if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // The base handler runs first, so the controller hears only of a close that was accepted.
        QWidget::closeEvent(event);
        if (event->isAccepted() && m_controller)
            m_controller->windowWillClose();
    }

private:
    QPointer<ReleaseNoteWindowController> m_controller;
};

ReleaseNoteWindowController::ReleaseNoteWindowController(ReleaseNotesVersion version, QIcon appIcon,
                                                         ReleaseNotesBrowserEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_version(std::move(version))
    , m_appIcon(std::move(appIcon))
    , m_environment(std::move(environment))
    , m_window(new ReleaseNotesWindow(this))
{
}

ReleaseNoteWindowController::~ReleaseNoteWindowController()
{
    // The window has no parent, so it must be deleted here. The pointer reads null if the window
    // is already gone, and deleting null does nothing.
    delete m_window.get();
}

void ReleaseNoteWindowController::configure(const std::optional<ReleaseNoteContent>& content,
                                            WindowViewModel* windowViewModel)
{
    m_windowViewModel = windowViewModel;
    if (m_browser) {
        // The old page leaves the layout and is hidden at once, so it never shares the window with
        // the new one. Its deletion waits for the event loop, so a handler of its own still on the
        // stack can finish.
        m_window->layout()->removeWidget(m_browser);
        m_browser->hide();
        m_browser->deleteLater();
    }
    // The page's close callback holds the controller weakly and does nothing once it is gone.
    QPointer<ReleaseNoteWindowController> self(this);
    m_browser = new ReleaseNotesBrowser(content, m_version, m_appIcon, [self] {
        if (self)
            self->close();
    }, m_environment, m_window);
    m_window->layout()->addWidget(m_browser);
}

void ReleaseNoteWindowController::close()
{
    if (m_window)
        m_window->close();
}

void ReleaseNoteWindowController::windowWillClose()
{
    if (m_windowViewModel)
        m_windowViewModel->showWindow.send(WindowViewModel::WindowType::close(m_window));
}

// ---- presenter ---------------------------------------------------------------------

ReleaseNotesPresenter::ReleaseNotesPresenter(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (m_services.windowViewModel) {
        m_subscriptions.push_back(m_services.windowViewModel->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& request) {
                // Requests for every window pass through this publisher. Only a close whose window
                // is the one held here gets past.
                if (request.kind != WindowViewModel::WindowType::Kind::close || !m_windowController || !request.window
                    || request.window != m_windowController->window())
                    return;
                // The request comes from inside the window's close: the
                // controller and its window go once that is over.
                m_windowController.release()->deleteLater();
            }));
    }
}

std::function<ReleaseNotesSource*()> ReleaseNotesPresenter::sourceOf(std::function<ReleaseNotesController*()> controller)
{
    // Copies of a std::function copy its captures, so the adapter and the controller it was made
    // for sit in shared holders. All copies of the returned function then use one adapter.
    auto source = std::make_shared<std::unique_ptr<ControllerReleaseNotesSource>>();
    auto made = std::make_shared<ReleaseNotesController*>(nullptr);
    return [controller = std::move(controller), source, made]() -> ReleaseNotesSource* {
        ReleaseNotesController* current = controller ? controller() : nullptr;
        if (!current)
            return nullptr;
        // A different controller replaces the adapter and destroys the earlier one, so a source
        // pointer must not be kept across a wait.
        if (*made != current) {
            *source = std::make_unique<ControllerReleaseNotesSource>(*current);
            *made = current;
        }
        return source->get();
    };
}

// Coroutines hold their own reference to the flag, so they can still read it after the presenter
// is gone.
ReleaseNotesPresenter::~ReleaseNotesPresenter()
{
    *m_alive = false;
}

void ReleaseNotesPresenter::presentAutomaticReleaseNotesIfNeeded()
{
    // All the checks come before consumeAutomaticPresentation(), which hands a note out once.
    // Consuming first would use up the note while a window is open or during the first launch.
    if (!m_services.settings || !m_services.settings->boolValue(rawValue(AppSettingsKey::firstLaunched)))
        return;
    if (m_windowController)
        return;
    ReleaseNotesSource* source = m_services.source ? m_services.source() : nullptr;
    if (!source)
        return;
    const auto content = source->consumeAutomaticPresentation();
    if (!content) {
        qCDebug(lcReleaseNotesPresentation) << "No release notes due";
        return;
    }
    qCInfo(lcReleaseNotesPresentation).noquote() << "Presenting automatic release notes:" << content->id;
    presentReleaseNotes(content);
}

void ReleaseNotesPresenter::showReleaseNotes()
{
    if (m_windowController && m_windowController->window()->isVisible()) {
        QWidget* window = m_windowController->window();
        window->raise();
        window->activateWindow();
        return;
    }
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [this, alive = m_alive](platform::TaskContext) -> QCoro::Task<void> {
                        if (*alive)
                            co_await loadAndPresent();
                    });
}

QCoro::Task<void> ReleaseNotesPresenter::loadAndPresent()
{
    // A local copy keeps the flag readable if the presenter is destroyed during the wait.
    auto alive = m_alive;
    ReleaseNotesSource* source = m_services.source ? m_services.source() : nullptr;
    if (source && !source->latestNote()) {
        auto refreshing = source->refresh();
        co_await refreshing;
        if (!*alive)
            co_return;
        // Asked for again, because the controller behind the source may have changed during the
        // wait.
        source = m_services.source ? m_services.source() : nullptr;
    }
    // With no source or still no note this passes nothing, and the window opens on the changelog
    // page.
    presentReleaseNotes(source ? source->latestNote() : std::nullopt);
}

void ReleaseNotesPresenter::presentReleaseNotes(const std::optional<ReleaseNoteContent>& content)
{
    // Only a new window is centred; a reused one stays where the user left it.
    const bool isNew = !m_windowController;
    if (isNew)
        m_windowController = std::make_unique<ReleaseNoteWindowController>(m_services.version, m_services.appIcon,
                                                                           m_services.environment);
    m_windowController->configure(content, m_services.windowViewModel);
    QWidget* window = m_windowController->window();
    if (isNew) {
        // screenAt() gives null when the cursor lies on no screen, and there may be no primary
        // screen either. The window then keeps its default position.
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            QRect frame = window->frameGeometry();
            // On an available area of 1920 x 1080 at the origin, a 560 x 700 frame lands with its
            // top left corner at (680, 190).
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    window->show();
    window->raise();
    window->activateWindow();
    emit presented();
}

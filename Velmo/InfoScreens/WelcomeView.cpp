/*
 * Builds the welcome screen as a widget of fixed size and runs the window that holds it. The
 * router's handler calls showWelcome, which makes the window or brings the existing one forward.
 * Continue stores the telemetry answer and emits `finished`, which closes the window; the window
 * manager's close button joins the path there, without storing an answer. The event filter sees
 * the Close event and queues windowClosed, which reports the close, stores the first-launch flag
 * and drops the window. The flags in WelcomeTelemetry decide both which boxes exist and which
 * answers are read, so the two places must agree.
 */
#include "Velmo/InfoScreens/WelcomeView.h"

#include "DiagnosticsKit/TelemetryConsent.h"
#include "DiagnosticsKit/TelemetryCoordinator.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "ShortcutKit/ShortcutManager.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/StatusItem.h"
#include "Velmo/Windows/WindowRouter.h"

#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcWelcome, "app.velmo.Velmo.Welcome")

using platform::localized;

namespace {

// Starts from the widget's own font, so family and style follow the application and just size and
// weight differ.
QFont sizedFont(const QWidget* widget, qreal points, QFont::Weight weight = QFont::Normal)
{
    QFont f = widget->font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

// A button's text with '&' shown, not taken for a mnemonic.
QString shown(const QString& text)
{
    // "Crash & Error Reports" becomes "Crash && Error Reports", which Qt draws with a single '&'.
    // The copy is needed because replace() changes the string it is called on.
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Judges by the window colour's lightness, 0 to 255: 127 still counts as dark, 128 as light.
bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

} // namespace

QList<WelcomeFeature> welcomeFeatures()
{
    // Key "one" gives the lookup keys "velmo.welcome.feature-one.title" and
    // "velmo.welcome.feature-one.summary", each passed with its English text. The literals are
    // read as Latin-1, so other characters would come out wrong.
    const auto feature = [](const char* image, const char* key, const char* title, const char* summary) {
        const QString base = QStringLiteral("velmo.welcome.feature-%1.").arg(QLatin1String(key));
        return WelcomeFeature{QString::fromLatin1(image), localized(base + QStringLiteral("title"), QString::fromLatin1(title)),
                              localized(base + QStringLiteral("summary"), QString::fromLatin1(summary))};
    };
    // The order here is the order on screen. The image names must match the SVG files under
    // ":/welcome/".
    return {feature("FeatureHistory", "one", "Feature One Title", "Feature One Summary"),
            feature("FeatureSmartList", "two", "Feature Two Title", "Feature Two Summary"),
            feature("FeatureMultiView", "three", "Multi-style View", "Feature Three Summary"),
            feature("FeatureShortcuts", "four", "Feature Four Title", "Feature Four Summary")};
}

WelcomeTelemetry WelcomeTelemetry::of(const TelemetryCoordinator& coordinator)
{
    // Filled by position: crash first, analytics second. Both are bools, so swapping them would
    // compile and offer the wrong box.
    return {coordinator.hasCrashBackend(), coordinator.hasAnalyticsBackend(), coordinator.consentStore()};
}

// Uses the SVG as a mask: SourceIn keeps its alpha and replaces its colours with plain white or
// black, so the colours in the file do not matter.
QPixmap WelcomeView::featureImage(const QString& imageName, bool dark, qreal devicePixelRatio)
{
    const QSize size(48, 48);
    QPixmap image = QIcon(QStringLiteral(":/welcome/%1.svg").arg(imageName)).pixmap(size, devicePixelRatio);
    // A name without a picture ends here, since a painter cannot be opened on a null pixmap; the
    // caller's label then stays empty.
    if (image.isNull())
        return image;
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // rect() counts device pixels while the painter uses logical ones. At ratio 2 the rectangle is
    // 96 by 96 over a surface of 48 by 48; the excess is clipped.
    painter.fillRect(image.rect(), dark ? Qt::white : Qt::black);
    return image;
}

// Builds the column from top to bottom. Tinting and the final height come last, because they need
// the finished rows and the complete layout.
WelcomeView::WelcomeView(WelcomeTelemetry telemetry, QWidget* parent)
    : QWidget(parent)
    , m_telemetry(std::move(telemetry))
    , m_features(welcomeFeatures())
{
    setObjectName(QStringLiteral("WelcomeView"));
    setFixedWidth(kWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 50);
    outer->setSpacing(0);

    // As high as its rows need: the privacy block, when there is one, adds to them.
    auto* content = new QWidget;
    content->setMinimumHeight(500);
    auto* column = new QVBoxLayout(content);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(0);
    m_title = new QLabel(localized(QStringLiteral("welcome.title-%@"), QStringLiteral("Welcome to %1")).arg(QStringLiteral("Velmo")));
    m_title->setObjectName(QStringLiteral("titleLabel"));
    m_title->setFont(sizedFont(this, 32, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    m_shortcut = new QLabel;
    m_shortcut->setObjectName(QStringLiteral("shortcutLabel"));
    m_shortcut->setFont(sizedFont(this, 16));
    m_shortcut->setAlignment(Qt::AlignCenter);
    column->addWidget(m_shortcut, 0, Qt::AlignHCenter);
    column->addSpacing(22);
    // Fills the label once now; the observer below only reacts to later changes.
    showShortcut();
    // The notification's content is ignored, as showShortcut reads the current shortcut itself.
    // Delivery on the main thread is required because the callback changes a label.
    m_shortcutObservation = platform::NotificationCenter::defaultCenter().addObserver(
        ShortcutManager::shortcutConfigDidChange, nullptr, [this](const platform::Notification&) { showShortcut(); },
        platform::NotificationCenter::Delivery::MainThread);

    auto* list = new QWidget;
    list->setFixedWidth(500);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(20);
    // as_const keeps the loop from detaching the list. Each pass appends one image and one title,
    // so their indexes match those of m_features.
    for (const WelcomeFeature& feature : std::as_const(m_features)) {
        auto* row = new QHBoxLayout;
        row->setSpacing(15);
        auto* image = new QLabel;
        image->setObjectName(feature.imageName);
        image->setFixedSize(48, 48);
        row->addWidget(image, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* title = new QLabel(feature.title);
        title->setFont(sizedFont(this, 16, QFont::Bold));
        auto* description = new QLabel(feature.description);
        description->setFont(sizedFont(this, 14));
        description->setForegroundRole(QPalette::PlaceholderText);
        // Font and wrapping must be set before the height is measured below. The width used there
        // is 500 - 48 - 15 = 437: the row less the image and the gap.
        description->setWordWrap(true);
        // Wrapped text tells its height only for a width: the row's, known here.
        description->setMinimumHeight(description->heightForWidth(500 - 48 - 15));
        texts->addWidget(title);
        texts->addWidget(description);
        row->addLayout(texts, 1);
        rows->addLayout(row);
        m_images << image;
        m_titles << title;
    }
    column->addWidget(list, 0, Qt::AlignHCenter);

    // With neither back end the block is not built, and m_privacy, m_crash, m_analytics and
    // m_footer stay null.
    if (m_telemetry.hasCrashBackend || m_telemetry.hasAnalyticsBackend) {
        column->addSpacing(20);
        m_privacy = new QWidget;
        m_privacy->setObjectName(QStringLiteral("privacyBlock"));
        m_privacy->setFixedWidth(500);
        auto* block = new QVBoxLayout(m_privacy);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(6);
        auto* heading = new QLabel(localized(QStringLiteral("welcome.privacy-diagnostics.title"),
                                             QStringLiteral("Optional Privacy & Diagnostics (Off by Default)")));
        heading->setFont(sizedFont(this, 13, QFont::DemiBold));
        block->addWidget(heading);
        auto* boxes = new QHBoxLayout;
        boxes->setSpacing(20);
        const TelemetryConsentStore* store = m_telemetry.consentStore.get();
        if (m_telemetry.hasCrashBackend) {
            m_crash = new QCheckBox(shown(localized(QStringLiteral("welcome.privacy-diagnostics.crash"),
                                                    QStringLiteral("Crash & Error Reports"))));
            m_crash->setObjectName(QStringLiteral("crashReportingBox"));
            m_crash->setFont(sizedFont(this, 12));
            // Without a store the box starts unticked, in keeping with the heading's "Off by
            // Default".
            m_crash->setChecked(store && store->isCrashReportingEnabled());
            boxes->addWidget(m_crash);
        }
        if (m_telemetry.hasAnalyticsBackend) {
            m_analytics = new QCheckBox(shown(localized(QStringLiteral("welcome.privacy-diagnostics.analytics"),
                                                        QStringLiteral("Anonymous Usage Analytics"))));
            m_analytics->setObjectName(QStringLiteral("analyticsBox"));
            m_analytics->setFont(sizedFont(this, 12));
            m_analytics->setChecked(store && store->isAnalyticsEnabled());
            boxes->addWidget(m_analytics);
        }
        // Keeps one box or two at the left edge instead of spreading them over the row.
        boxes->addStretch();
        block->addLayout(boxes);
        m_footer = new QLabel(localized(QStringLiteral("welcome.privacy-diagnostics.footer"),
                                        QStringLiteral("Local diagnostic logs always stay on your computer for support "
                                                       "exports and never upload automatically.")));
        m_footer->setFont(sizedFont(this, 11));
        m_footer->setForegroundRole(QPalette::PlaceholderText);
        m_footer->setWordWrap(true);
        // Measured over the block's full 500, after font and wrapping are set.
        m_footer->setMinimumHeight(m_footer->heightForWidth(500));
        block->addWidget(m_footer);
        column->addWidget(m_privacy, 0, Qt::AlignHCenter);
    }
    outer->addWidget(content);
    // Takes up spare height, so the button sits at the bottom, above the margin of 50.
    outer->addStretch();

    m_continue = new QPushButton(shown(localized(QStringLiteral("welcome.continue"), QStringLiteral("Continue"))));
    m_continue->setObjectName(QStringLiteral("ContinueButton"));
    m_continue->setDefault(true);
    m_continue->setCursor(Qt::PointingHandCursor);
    // The selectors name the button by its object name; renaming it above would lose the styling.
    m_continue->setStyleSheet(QStringLiteral(
        "QPushButton#ContinueButton { background: #7B5CF0; color: white; border: none; border-radius: 10px;"
        " padding: 8px 30px; font-weight: 600; }"
        "QPushButton#ContinueButton:hover { background: #8C70F5; }"
        "QPushButton#ContinueButton:pressed { background: #6646DB; }"));
    connect(m_continue, &QPushButton::clicked, this, &WelcomeView::onContinue);
    outer->addWidget(m_continue, 0, Qt::AlignHCenter);
    // Gives the image labels their first pixmaps; until here they are empty.
    tintImages();
    // A size hint of 560 gives 600, one of 640 gives 640. The height is fixed from then on, so
    // rows added later would not enlarge the view.
    setFixedHeight(qMax(kMinimumHeight, sizeHint().height()));
}

// Redraws each image from its name for the present palette and pixel ratio. It pairs m_images[i]
// with m_features[i], so the two lists must keep the same order.
void WelcomeView::tintImages()
{
    const bool dark = isDark(palette());
    for (int i = 0; i < m_images.size(); ++i)
        m_images[i]->setPixmap(featureImage(m_features[i].imageName, dark, devicePixelRatioF()));
}

void WelcomeView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Switching between light and dark arrives as a palette change; without this the images could
    // end up dark on dark.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        tintImages();
}

// Collects what was offered in `available` and what was ticked in `consent`. With just a crash
// back end and its box ticked, `available` holds crashReporting alone and the analytics box, which
// is null, is not touched.
void WelcomeView::onContinue()
{
    TelemetryConsent available;
    if (m_telemetry.hasCrashBackend)
        available.insert(TelemetryConsent::crashReporting);
    if (m_telemetry.hasAnalyticsBackend)
        available.insert(TelemetryConsent::analytics);
    // Without a back end nothing is asked, so nothing is answered.
    if (!available.isEmpty() && m_telemetry.consentStore) {
        TelemetryConsent consent;
        if (m_telemetry.hasCrashBackend)
            consent.setCrashReportingEnabled(m_crash->isChecked());
        if (m_telemetry.hasAnalyticsBackend)
            consent.setAnalyticsEnabled(m_analytics->isChecked());
        // `available` goes along because an unticked box and a box that was not shown look the
        // same in `consent`.
        m_telemetry.consentStore->completePrompt(consent, available);
    }
    // Sent whether or not an answer was stored, and after storing, since it closes the window.
    emit finished();
}

// A null `settings` selects the shared defaults. The view model is held by reference and must
// outlive this object.
WelcomeWindowRequests::WelcomeWindowRequests(WindowViewModel& windowViewModel,
                                             std::shared_ptr<platform::UserDefaults> settings,
                                             WelcomeTelemetry telemetry, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
    , m_telemetry(std::move(telemetry))
{
}

WelcomeWindowRequests::~WelcomeWindowRequests()
{
    // The window has no parent to delete it. The QPointer is null once the window is gone, which
    // makes this a no-op. A windowClosed call still queued is dropped with this object.
    delete m_window;
}

void WelcomeView::showShortcut()
{
    m_shortcut->setText(StatusItem::startHintText(ShortcutManager::shared().shortcut(shortcutslots::showInterface())));
}

void WelcomeWindowRequests::install(WindowRouter& router)
{
    // The handler captures `this`, so the router must not call it after this object is destroyed.
    router.registerWindow(WindowViewModel::WindowType::Kind::welcome,
                          [this](const WindowViewModel::WindowType&) { showWelcome(); });
}

// Calling it again while the window exists builds nothing and just brings that window forward.
void WelcomeWindowRequests::showWelcome()
{
    if (!m_window) {
        m_window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        m_window->setObjectName(QStringLiteral("Welcome"));
        m_window->setWindowTitle(
            localized(QStringLiteral("welcome.title-%@"), QStringLiteral("Welcome to %1")).arg(QStringLiteral("Velmo")));
        auto* layout = new QVBoxLayout(m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new WelcomeView(m_telemetry);
        layout->addWidget(m_view);
        // The view fixed its own size in its constructor, so size() is final before anything is
        // shown.
        m_window->setFixedSize(m_view->size());
        m_window->installEventFilter(this);
        connect(m_view, &WelcomeView::finished, m_window, &QWidget::close);
        // Centred on the screen under the cursor.
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            // On an available area of 1920 by 1040 at the origin, a window of 900 by 600 lands at
            // (510, 220). The available area leaves out panels and docks.
            QRect frame(QPoint(), m_window->size());
            frame.moveCenter(screen->availableGeometry().center());
            m_window->move(frame.topLeft());
        }
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

// The Close event arrives while the window is still visible, and windowClosed gives up on a
// visible window, so the call is queued to run after the close. The event is passed on, not
// swallowed, so that the window does close.
bool WelcomeWindowRequests::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Close)
        QMetaObject::invokeMethod(this, &WelcomeWindowRequests::windowClosed, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void WelcomeWindowRequests::windowClosed()
{
    // Handles calls that come too late: a second queued one finds m_window null, and a window
    // shown again in the meantime stays open and is not reported as closed.
    if (!m_window || m_window->isVisible())
        return;
    QWidget* window = m_window;
    // Sent while the window still exists, as the message carries its pointer.
    m_windowViewModel.showWindow.send(WindowViewModel::WindowType::close(window));
    m_settings->setBool(rawValue(AppSettingsKey::firstLaunched), true);
    m_settings->synchronize();
    qCInfo(lcWelcome) << "Welcome closed; later starts skip it";
    window->deleteLater();
    // deleteLater leaves the object alive for now, so the pointer is cleared by hand; otherwise
    // showWelcome could reuse a window about to be deleted.
    m_window = nullptr;
}

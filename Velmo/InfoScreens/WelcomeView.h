#pragma once

#include "Platform/Core/NotificationCenter.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class TelemetryConsentStore;
class TelemetryCoordinator;
class WindowRouter;
class WindowViewModel;
namespace platform { class UserDefaults; }

// One row of the welcome screen.
struct WelcomeFeature {
    QString imageName;  // ":/welcome/<imageName>.svg"
    QString title;
    QString description;
};

// The four rows, localised.
QList<WelcomeFeature> welcomeFeatures();

// What the privacy block asks about: the back ends this build has and the
// store of the user's answer.
struct WelcomeTelemetry {
    bool hasCrashBackend = false;
    bool hasAnalyticsBackend = false;
    std::shared_ptr<TelemetryConsentStore> consentStore;

    static WelcomeTelemetry of(const TelemetryCoordinator& coordinator);
};

// The welcome screen (900 x 600): the heading, the four feature rows, the
// optional privacy block (one box per back end, ticked as stored) and
// Continue, which stores the answer once and then sends `finished`.
// Main thread only.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(WelcomeTelemetry telemetry, QWidget* parent = nullptr);
    // 900 wide, and at least 600 high: higher when its content needs it.
    static constexpr int kWidth = 900;
    static constexpr int kMinimumHeight = 600;

    QLabel* titleLabel() const { return m_title; }
    // How to open Velmo: the shortcut as set now.
    QLabel* shortcutLabel() const { return m_shortcut; }
    // The rows' image labels, in order.
    const QList<QLabel*>& featureImages() const { return m_images; }
    const QList<QLabel*>& featureTitles() const { return m_titles; }
    QWidget* privacyBlock() const { return m_privacy; }  // null without back ends
    QCheckBox* crashReportingBox() const { return m_crash; }
    QCheckBox* analyticsBox() const { return m_analytics; }
    QLabel* privacyFooter() const { return m_footer; }
    QPushButton* continueButton() const { return m_continue; }

    // A feature image tinted for `dark` or light surroundings.
    static QPixmap featureImage(const QString& imageName, bool dark, qreal devicePixelRatio = 1);

signals:
    void finished();

protected:
    void changeEvent(QEvent* event) override;

private:
    void onContinue();
    void tintImages();
    void showShortcut();

    WelcomeTelemetry m_telemetry;
    QList<WelcomeFeature> m_features;
    QLabel* m_title = nullptr;
    QLabel* m_shortcut = nullptr;
    platform::NotificationCenter::Observation m_shortcutObservation;
    QList<QLabel*> m_images;
    QList<QLabel*> m_titles;
    QWidget* m_privacy = nullptr;
    QCheckBox* m_crash = nullptr;
    QCheckBox* m_analytics = nullptr;
    QLabel* m_footer = nullptr;
    QPushButton* m_continue = nullptr;
};

// The welcome window: the welcome screen in a fixed window of its own,
// centred. Closing it (Continue, or the window manager) sends close(window)
// and stores "firstLaunched" true. Main thread only.
class WelcomeWindowRequests : public QObject {
    Q_OBJECT
public:
    WelcomeWindowRequests(WindowViewModel& windowViewModel, std::shared_ptr<platform::UserDefaults> settings,
                          WelcomeTelemetry telemetry, QObject* parent = nullptr);
    ~WelcomeWindowRequests() override;

    // Registers the welcome window in the router's table of windows.
    void install(WindowRouter& router);
    // Shows the window (made when there is none), raised and active.
    void showWelcome();

    QWidget* window() const { return m_window; }
    WelcomeView* view() const { return m_view; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowClosed();

    WindowViewModel& m_windowViewModel;
    std::shared_ptr<platform::UserDefaults> m_settings;
    WelcomeTelemetry m_telemetry;
    QPointer<QWidget> m_window;
    QPointer<WelcomeView> m_view;
};

#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class AutoStart;
class QCheckBox;
class QLabel;
class QPushButton;
class QUrl;
namespace platform { class UserDefaults; }

// What the General pane calls. An operation left empty is one this build
// does not have: its control is shown disabled.
struct GeneralPaneServices {
    std::shared_ptr<const AutoStart> autoStart;          // Start at Login
    std::function<void(bool)> setKeepBackgroundRunning;  // stores the key and (un)registers the helper
    // The user-initiated update check, which shows its own answer.
    std::function<void()> checkForUpdates;
    std::function<void()> showReleaseNotes;
    // The feedback mail: no topic, no prefix, no diagnostics.
    std::function<void()> sendFeedback;
    // The system-information text of the e-mail link's body.
    std::function<QString()> systemInformationText;
    // Asks the application to terminate the normal way.
    std::function<void()> quit;
    // Where the beta-channel flag lives; the standard defaults when null.
    std::shared_ptr<platform::UserDefaults> standardDefaults;
    // (version, build); AppInfo::appVersion() when empty.
    std::function<std::pair<QString, QString>()> appVersion;
    // Opens the e-mail link; platform::openURL when empty.
    std::function<void(const QUrl&)> openURL;
    // The keep-alive helper's path when it is not there to start (Keep
    // Running in Background then cannot work); empty when it is, or unknown.
    std::function<QString()> missingKeepRunningHelper;
};

// The General pane: start at login, keep running, the update check (Alt
// asks about beta updates first), release notes, feedback, quitting, the
// copy sound and its Do Not Disturb silence. Every control reads its state
// when the pane is made and acts at once. Main thread only.
class GeneralViewController : public QWidget {
    Q_OBJECT
public:
    GeneralViewController(std::shared_ptr<platform::UserDefaults> settings, GeneralPaneServices services,
                          QWidget* parent = nullptr);

    static QString supportEmailAddress();
    // "mailto:" the support address with the subject "Velmo Feedback" and
    // `body`, every part percent-encoded.
    static QUrl feedbackMailURL(const QString& body);

    QLabel* launchLabel() const { return m_launchLabel; }
    QCheckBox* autoStartButton() const { return m_autoStart; }
    QCheckBox* keepBackgroundRunningButton() const { return m_keepRunning; }
    QLabel* keepRunningHelperNoteLabel() const { return m_keepRunningNote; }
    QLabel* updatesLabel() const { return m_updatesLabel; }
    QPushButton* checkForUpdatesButton() const { return m_checkForUpdates; }
    QPushButton* viewReleaseNotesButton() const { return m_viewReleaseNotes; }
    QLabel* versionLabel() const { return m_version; }
    QLabel* updatesNoteLabel() const { return m_updatesNote; }
    QLabel* soundLabel() const { return m_soundLabel; }
    QCheckBox* enableSoundEffectButton() const { return m_sound; }
    QCheckBox* stopPlayingSoundInFocusModeButton() const { return m_focus; }
    QLabel* supportLabel() const { return m_supportLabel; }
    QPushButton* sendFeedbackButton() const { return m_sendFeedback; }
    QLabel* emailLabel() const { return m_email; }
    QLabel* quitLabel() const { return m_quitLabel; }
    QPushButton* quitInTranslatorButton() const { return m_quit; }

    // The e-mail link as it stands now.
    QUrl emailLink() const;

private:
    void onToggleAutoStart();
    void onToggleEnableSoundEffect();
    void onCheckForUpdates();

    std::shared_ptr<platform::UserDefaults> m_settings;
    GeneralPaneServices m_services;
    QLabel* m_launchLabel = nullptr;
    QCheckBox* m_autoStart = nullptr;
    QCheckBox* m_keepRunning = nullptr;
    QLabel* m_keepRunningNote = nullptr;
    QLabel* m_updatesLabel = nullptr;
    QPushButton* m_checkForUpdates = nullptr;
    QPushButton* m_viewReleaseNotes = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_updatesNote = nullptr;
    QLabel* m_soundLabel = nullptr;
    QCheckBox* m_sound = nullptr;
    QCheckBox* m_focus = nullptr;
    QLabel* m_supportLabel = nullptr;
    QPushButton* m_sendFeedback = nullptr;
    QLabel* m_email = nullptr;
    QLabel* m_quitLabel = nullptr;
    QPushButton* m_quit = nullptr;
};

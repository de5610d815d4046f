/*
 * Builds a fixed-size settings pane once, in the constructor, as a two-column grid with section
 * labels on the left and controls on the right. Initial states come from the settings store and
 * the service callbacks, and a control whose callback is absent starts disabled. Clicks then
 * either write the store directly or call a service. Because the handlers call their services
 * without testing them, that disabling is what keeps an empty callback or null pointer from being
 * used. The beta-updates flag goes through its own defaults object, which may differ from the
 * store the other settings use.
 */
#include "Velmo/Settings/GeneralViewController.h"
#include "Platform/Desktop/Keys.h"

#include "AutoStartKit/AutoStart.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Background/LaunchAtLogin.h"
#include "Velmo/Feedback/Feedback.h"
#include "Velmo/Shell/UpdateChecker.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>

VELMO_LOGGING_CATEGORY(lcGeneral, "app.velmo.Velmo.General")

using platform::localized;

namespace {

// The name stored when the sound is switched on from this pane. Reading treats any non-empty name
// as on, so other values are valid in the store too.
const QString kFrog = QStringLiteral("Frog");

// The label is made without a parent; adding it to the pane's grid gives it one, and with that an
// owner.
QLabel* rowLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

} // namespace

QString GeneralViewController::supportEmailAddress()
{
    return AppInfo::supportEmailAddress();
}

// The visible link and this URL both take the address from supportEmailAddress(), so the two
// cannot drift apart.
QUrl GeneralViewController::feedbackMailURL(const QString& body)
{
    return feedback::mailtoURL(supportEmailAddress(), feedback::subject(std::nullopt), body);
}

// A null `settings` falls back to the application's shared defaults, so m_settings can be used
// below without a test.
GeneralViewController::GeneralViewController(std::shared_ptr<platform::UserDefaults> settings,
                                             GeneralPaneServices services, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
    , m_services(std::move(services))
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(40, 24, 40, 28);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    int row = 0;
    // Starts a section without advancing `row`, so the label shares its row with the first control
    // added next. Every section but the first spends one empty row of at least 10 pixels as a gap.
    // Without the helper note, Launch fills rows 0 and 1, row 2 becomes the gap, and the Updates
    // label and its buttons both land on row 3.
    const auto section = [&](QLabel* label) {
        if (row > 0)
            grid->setRowMinimumHeight(row++, 10);
        grid->addWidget(label, row, 0);
    };

    // Launch.
    m_launchLabel = rowLabel(localized(QStringLiteral("general.launch"), QStringLiteral("Launch:")));
    section(m_launchLabel);
    m_autoStart = new QCheckBox(localized(QStringLiteral("menu.start-at-login"), QStringLiteral("Start at Login")));
    m_autoStart->setObjectName(QStringLiteral("autoStartButton"));
    // A disabled box emits no clicked(), so onToggleAutoStart() can dereference autoStart without
    // testing it.
    if (m_services.autoStart)
        m_autoStart->setChecked(m_services.autoStart->isEnabled());
    else
        m_autoStart->setEnabled(false);
    connect(m_autoStart, &QCheckBox::clicked, this, &GeneralViewController::onToggleAutoStart);
    grid->addWidget(m_autoStart, row++, 1);
    m_keepRunning = new QCheckBox(
        localized(QStringLiteral("general.keep-background-running"), QStringLiteral("Keep Running in Background")));
    m_keepRunning->setObjectName(QStringLiteral("keepBackgroundRunningButton"));
    m_keepRunning->setChecked(m_settings->boolValue(rawValue(AppSettingsKey::keepBackgroundRunning)));
    // Calling an empty std::function throws, so the box is usable only when there is a setter to
    // receive the new state.
    m_keepRunning->setEnabled(bool(m_services.setKeepBackgroundRunning));
    connect(m_keepRunning, &QCheckBox::clicked, this, [this](bool on) { m_services.setKeepBackgroundRunning(on); });
    grid->addWidget(m_keepRunning, row++, 1);
    // Without its helper the setting keeps nothing running: said, and only
    // turning it off is left.
    const QString missingHelper = m_services.missingKeepRunningHelper ? m_services.missingKeepRunningHelper() : QString();
    // Given a parent here because it joins the grid only when the helper is missing; otherwise
    // nothing else would own it.
    m_keepRunningNote = new QLabel(
        localized(QStringLiteral("general.keep-background-running.helper-missing"),
                  QStringLiteral("The keep-alive helper is not installed (%1 is missing), so nothing restarts Velmo."))
            .arg(missingHelper),
        this);
    m_keepRunningNote->setObjectName(QStringLiteral("keepRunningHelperNoteLabel"));
    m_keepRunningNote->setForegroundRole(QPalette::PlaceholderText);
    m_keepRunningNote->setWordWrap(true);
    m_keepRunningNote->setVisible(!missingHelper.isEmpty());
    if (!missingHelper.isEmpty()) {
        // Keeping isEnabled() in the condition matters: a box already disabled for want of a
        // setter must not be enabled again just because the stored value is on.
        m_keepRunning->setEnabled(m_keepRunning->isEnabled() && m_keepRunning->isChecked());
        grid->addWidget(m_keepRunningNote, row++, 1);
    }

    // Updates.
    m_updatesLabel = rowLabel(localized(QStringLiteral("general.updates"), QStringLiteral("Updates:")));
    section(m_updatesLabel);
    // The trailing stretch takes up the spare width, so the buttons keep their natural size at the
    // left of the column.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_checkForUpdates =
        new QPushButton(localized(QStringLiteral("general.check-for-updates"), QStringLiteral("Check for Updates")));
    m_checkForUpdates->setObjectName(QStringLiteral("CheckForUpdatesButton"));
    m_checkForUpdates->setEnabled(bool(m_services.checkForUpdates));
    connect(m_checkForUpdates, &QPushButton::clicked, this, &GeneralViewController::onCheckForUpdates);
    m_viewReleaseNotes =
        new QPushButton(localized(QStringLiteral("general.releae-notes.view"), QStringLiteral("View Release Notes")));
    m_viewReleaseNotes->setObjectName(QStringLiteral("ViewReleaseNotesButton"));
    m_viewReleaseNotes->setEnabled(bool(m_services.showReleaseNotes));
    connect(m_viewReleaseNotes, &QPushButton::clicked, this, [this] { m_services.showReleaseNotes(); });
    buttons->addWidget(m_checkForUpdates);
    buttons->addWidget(m_viewReleaseNotes);
    buttons->addStretch();
    grid->addLayout(buttons, row++, 1);
    // Both parts go to one arg() call, which substitutes in a single pass, so a percent sequence
    // inside the version text is not itself replaced.
    const auto [version, build] = m_services.appVersion ? m_services.appVersion() : AppInfo::appVersion();
    m_version = new QLabel(localized(QStringLiteral("general.current-version: %@ (%@)"),
                                     QStringLiteral("Current Version: %1 (%2)"))
                               .arg(version, build));
    m_version->setObjectName(QStringLiteral("versionLabel"));
    m_version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_version, row++, 1);
    m_updatesNote = new QLabel(localized(QStringLiteral("general.updates-from-package-manager"),
                                         QStringLiteral("Updates come from your system's package manager.")));
    m_updatesNote->setObjectName(QStringLiteral("updatesNoteLabel"));
    m_updatesNote->setForegroundRole(QPalette::PlaceholderText);
    m_updatesNote->setVisible(!m_services.checkForUpdates);
    if (!m_services.checkForUpdates)
        grid->addWidget(m_updatesNote, row++, 1);

    // Sound.
    m_soundLabel = rowLabel(localized(QStringLiteral("general.sound"), QStringLiteral("Sound:")));
    section(m_soundLabel);
    m_sound = new QCheckBox(localized(QStringLiteral("general.enable-sound-effect"), QStringLiteral("Enable Sound Effect")));
    m_sound->setObjectName(QStringLiteral("enableSoundEffectButton"));
    // On means that a non-empty sound name is stored; a missing key and an empty string both read
    // as off.
    m_sound->setChecked(!m_settings->string(rawValue(AppSettingsKey::soundEffectName)).value_or(QString()).isEmpty());
    connect(m_sound, &QCheckBox::clicked, this, &GeneralViewController::onToggleEnableSoundEffect);
    grid->addWidget(m_sound, row++, 1);
    m_focus = new QCheckBox(localized(QStringLiteral("general.stop-playing-sound-in-focus-mode"),
                                      QStringLiteral("No Sound in Do Not Disturb")));
    m_focus->setObjectName(QStringLiteral("stopPlayingSoundInFocusModeButton"));
    m_focus->setToolTip(localized(
        QStringLiteral("general.stop-playing-sound-in-focus-mode.tooltip"),
        QStringLiteral("No copy sound while the desktop's Do Not Disturb is on. Desktops whose notification "
                       "server does not report Do Not Disturb never silence it.")));
    m_focus->setChecked(m_settings->boolValue(rawValue(AppSettingsKey::stopPlayingSoundInFocusMode)));
    connect(m_focus, &QCheckBox::clicked, this,
            [this](bool on) { m_settings->setBool(rawValue(AppSettingsKey::stopPlayingSoundInFocusMode), on); });
    grid->addWidget(m_focus, row++, 1);

    // Support.
    m_supportLabel = rowLabel(localized(QStringLiteral("general.support"), QStringLiteral("Support:")));
    section(m_supportLabel);
    m_sendFeedback = new QPushButton(localized(QStringLiteral("general.send-feedback"), QStringLiteral("Send Feedback")));
    m_sendFeedback->setObjectName(QStringLiteral("sendFeedbackButton"));
    m_sendFeedback->setEnabled(bool(m_services.sendFeedback));
    connect(m_sendFeedback, &QPushButton::clicked, this, [this] { m_services.sendFeedback(); });
    auto* feedback = new QHBoxLayout;
    feedback->addWidget(m_sendFeedback);
    feedback->addStretch();
    grid->addLayout(feedback, row++, 1);
    m_email = new QLabel;
    m_email->setObjectName(QStringLiteral("emailLabel"));
    m_email->setTextFormat(Qt::RichText);
    m_email->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With external opening off, a click emits linkActivated instead of launching the bare address
    // in the href. The handler below ignores that href and builds the full URL itself.
    m_email->setOpenExternalLinks(false);
    const QString accent = palette().color(QPalette::Link).name();
    // The translated prefix and the address are escaped because they are placed into rich text. %3
    // appears twice, as link target and as visible text.
    m_email->setText(QStringLiteral("<span style=\"color:%1\">%2</span><a href=\"mailto:%3\" style=\"color:%4; "
                                    "text-decoration:none\">%3</a>")
                         .arg(palette().color(QPalette::PlaceholderText).name(),
                              localized(QStringLiteral("general.email"), QStringLiteral("Email: ")).toHtmlEscaped(),
                              supportEmailAddress().toHtmlEscaped(), accent));
    QFont small = m_email->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_email->setFont(small);
    // The link carries the system information of the moment it is clicked.
    connect(m_email, &QLabel::linkActivated, this, [this] {
        const QUrl url = emailLink();
        // Qt does not support exceptions escaping from a slot, so a failure to open the mail ends
        // here as a log warning.
        try {
            if (m_services.openURL)
                m_services.openURL(url);
            else
                platform::openURL(url);
        } catch (const std::exception& e) {
            qCWarning(lcGeneral) << "The feedback mail cannot be opened:" << e.what();
        }
    });
    grid->addWidget(m_email, row++, 1);

    // Quit.
    m_quitLabel = rowLabel(localized(QStringLiteral("general.quit:"), QStringLiteral("Quit:")));
    section(m_quitLabel);
    m_quit = new QPushButton(localized(QStringLiteral("general.quit-%@"), QStringLiteral("Quit %1")).arg(QStringLiteral("Velmo")));
    m_quit->setObjectName(QStringLiteral("quitInTranslatorButton"));
    m_quit->setEnabled(bool(m_services.quit));
    connect(m_quit, &QPushButton::clicked, this, [this] { m_services.quit(); });
    auto* quit = new QHBoxLayout;
    quit->addWidget(m_quit);
    quit->addStretch();
    grid->addLayout(quit, row++, 1);

    // `row` is now one past the last row used, so spare height collects below the controls instead
    // of spreading them apart.
    grid->setRowStretch(row, 1);
    // Must stay last: the size hint counts only what is already in the grid, including whichever
    // optional notes were added above.
    setFixedSize(600, sizeHint().height());
}

// Built anew on each call, so the body holds the system information of that moment; with no
// provider the body is empty.
QUrl GeneralViewController::emailLink() const
{
    return feedbackMailURL(m_services.systemInformationText ? m_services.systemInformationText() : QString());
}

// Needs a non-null autoStart, which the constructor ensures by disabling the box otherwise.
void GeneralViewController::onToggleAutoStart()
{
    launchatlogin::applyCheckBox(*m_services.autoStart, m_autoStart);
}

// Switching off stores an empty name, and switching on stores kFrog whatever name was there
// before. The click has already flipped the box, so it is set again from the result. If the box
// shows off while a name was stored elsewhere, the click ticks it, wasOn is true, the name is
// cleared and the box returns to off. setChecked() emits no clicked(), so this does not run again.
void GeneralViewController::onToggleEnableSoundEffect()
{
    // The stored name decides, not the box: a name set elsewhere is turned off.
    const QString key = rawValue(AppSettingsKey::soundEffectName);
    const bool wasOn = !m_settings->string(key).value_or(QString()).isEmpty();
    m_settings->setString(key, wasOn ? QString() : kFrog);
    m_sound->setChecked(!wasOn);
}

// With the option modifier held, a modal question about the beta flag comes first and the check
// follows. The check runs after either answer, and any change to the flag is stored before it
// starts.
void GeneralViewController::onCheckForUpdates()
{
    if (platform::keys::holdsOption(QGuiApplication::keyboardModifiers())) {
        // The local copy of the pointer keeps the defaults object alive while the dialog runs its
        // nested event loop, as `defaults` is only a reference.
        std::shared_ptr<platform::UserDefaults> standard = m_services.standardDefaults;
        platform::UserDefaults& defaults = standard ? *standard : platform::UserDefaults::standard();
        // The current flag picks the question, and OK stores its opposite: with false stored, the
        // dialog offers to turn beta updates on and OK writes true.
        const bool beta = defaults.boolValue(UpdateChecker::betaKey);
        QMessageBox ask(QMessageBox::Information, QStringLiteral("Velmo"),
                        beta ? localized(QStringLiteral("general.check-beta-updates.turn-off"),
                                         QStringLiteral("Would you like to turn off beta updates?"))
                             : localized(QStringLiteral("general.check-beta-updates.turn-on"),
                                         QStringLiteral("Would you like to check for beta updates?")),
                        QMessageBox::NoButton, window());
        QPushButton* ok = ask.addButton(localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::AcceptRole);
        ok->setObjectName(QStringLiteral("ok"));
        QPushButton* cancel =
            ask.addButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancel"));
        ask.setDefaultButton(ok);
        ask.exec();
        // The buttons are custom ones, so the answer is found by comparing pointers, not from the
        // value exec() returns. Cancelling leaves the flag untouched.
        if (ask.clickedButton() == ok)
            defaults.setBool(UpdateChecker::betaKey, !beta);
    }
    m_services.checkForUpdates();
}

/*
 * Builds the form for the sync location and hands what was typed to SyncLocation::store, which
 * either returns or throws the reason for a refusal. The constructor fills the location and user
 * name from the saved settings, and each change of the location text runs updateFields, which
 * switches the account fields on or off. Saving works from the location text again and does not
 * look at whether those fields are enabled. A refusal leaves the dialog open with the reason
 * shown; success closes it.
 */
#include "Velmo/Sync/SyncLocationDialog.h"

#include "Platform/CloudDatabase/FolderCloud.h"
#include "Platform/CloudDatabase/SyncLocation.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcSyncLocation, "app.velmo.Velmo.SyncLocation")

using platform::cloud::SyncLocation;
using platform::localized;

namespace {

bool isWebDav(const QUrl& url)
{
    return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

} // namespace

// Both stores are held by reference and must outlive the dialog.
SyncLocationDialog::SyncLocationDialog(platform::UserDefaults& defaults, platform::cloud::SecretStore& secrets,
                                       QWidget* parent)
    : QDialog(parent)
    , m_defaults(defaults)
    , m_secrets(secrets)
{
    setObjectName(QStringLiteral("syncLocationDialog"));
    setWindowTitle(localized(QStringLiteral("sync.location.title"), QStringLiteral("Sync Location")));
    auto* explanation = new QLabel(
        localized(QStringLiteral("sync.location.explanation"),
                  QStringLiteral("Velmo syncs your clipboard history between your computers through a WebDAV folder "
                                 "on your own server (https://…) or a folder on this computer (file:///…). Leave the "
                                 "location empty to stop syncing.")),
        this);
    explanation->setWordWrap(true);

    m_location = new QLineEdit(defaults.string(SyncLocation::LocationKey).value_or(QString()), this);
    m_location->setObjectName(QStringLiteral("location"));
    m_location->setPlaceholderText(QStringLiteral("https://cloud.example.org/remote.php/dav/files/ann/Velmo/"));
    m_user = new QLineEdit(defaults.string(SyncLocation::UserKey).value_or(QString()), this);
    m_user->setObjectName(QStringLiteral("user"));
    // Starts empty: the saved password is not read back into the form, and the placeholder says
    // where it is kept.
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(
        localized(QStringLiteral("sync.location.password-placeholder"), QStringLiteral("Kept in the desktop's keyring")));

    auto* form = new QFormLayout;
    form->addRow(localized(QStringLiteral("sync.location.location"), QStringLiteral("Location:")), m_location);
    form->addRow(localized(QStringLiteral("sync.location.user"), QStringLiteral("User name:")), m_user);
    form->addRow(localized(QStringLiteral("sync.location.password"), QStringLiteral("Password:")), m_password);

    // The environment's folder stands for any location saved here.
    QLabel* overridden = nullptr;
    if (!qEnvironmentVariableIsEmpty(platform::cloud::FolderCloud::RootEnvironmentVariable)) {
        overridden = new QLabel(localized(QStringLiteral("sync.location.environment"),
                                          QStringLiteral("VELMO_CLOUD_FOLDER is set: Velmo syncs through %1 "
                                                         "whatever is saved here."))
                                    .arg(qEnvironmentVariable(platform::cloud::FolderCloud::RootEnvironmentVariable)),
                                this);
        overridden->setObjectName(QStringLiteral("environment"));
        overridden->setWordWrap(true);
    }

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: #c62828;"));
    m_problem->hide();

    auto* buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(localized(QStringLiteral("common.save"), QStringLiteral("Save")),
                                QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("save"));
    m_save->setDefault(true);
    buttons->addButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QDialogButtonBox::RejectRole);
    // The Save button leads to save(), not straight to accept(), so the dialog closes only after
    // the store call has succeeded.
    connect(buttons, &QDialogButtonBox::accepted, this, &SyncLocationDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_location, &QLineEdit::textChanged, this, &SyncLocationDialog::updateFields);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(explanation);
    layout->addLayout(form);
    // Null unless the environment variable is set and not empty; the note then sits between the
    // fields and the problem text.
    if (overridden)
        layout->addWidget(overridden);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);
    setMinimumWidth(480);
    // The location was filled in before textChanged was connected, so the account fields get their
    // first state here.
    updateFields();
}

void SyncLocationDialog::updateFields()
{
    // A folder on this computer has no account.
    const QString text = m_location->text().trimmed();
    // fromUserInput completes what a person types: cloud.example.org becomes an http URL and
    // enables the account fields, while /home/ann/Velmo becomes a file URL and disables them.
    // Empty text passes this test, but the two lines below disable both fields for it all the
    // same.
    const bool webDav = text.isEmpty() || isWebDav(QUrl::fromUserInput(text));
    m_user->setEnabled(webDav && !text.isEmpty());
    m_password->setEnabled(webDav && !text.isEmpty());
}

void SyncLocationDialog::save()
{
    const QString text = m_location->text().trimmed();
    // Must read the text the same way as updateFields, or the fields offered would not fit the URL
    // stored. Empty text becomes an empty URL.
    const QUrl url = text.isEmpty() ? QUrl() : QUrl::fromUserInput(text);
    const bool webDav = isWebDav(url);
    try {
        // With a folder, the user name and password go in as empty strings even if the disabled
        // fields still hold text from an earlier WebDAV entry.
        SyncLocation::store(m_defaults, m_secrets, url, webDav ? m_user->text().trimmed() : QString(),
                            webDav ? m_password->text() : QString());
    } catch (const platform::Error& error) {
        qCInfo(lcSyncLocation).noquote() << "The sync location was not changed:" << error.localizedDescription();
        m_problem->setText(error.localizedDescription());
        m_problem->show();
        return;
    }
    m_password->clear();
    m_problem->hide();
    accept();
}

// The dialog has no parent and is deleted when it closes. The QPointer then becomes null, so the
// next call builds a new dialog that reads the settings afresh; while one is open, that one comes
// forward with whatever has been typed in it.
void SyncLocationDialog::showShared()
{
    static QPointer<SyncLocationDialog> shared;
    if (!shared) {
        shared = new SyncLocationDialog(platform::UserDefaults::standard(), platform::cloud::SecretStore::desktop());
        shared->setAttribute(Qt::WA_DeleteOnClose);
    }
    shared->show();
    shared->raise();
    shared->activateWindow();
}

#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {
class UserDefaults;
namespace cloud {
class SecretStore;
}
} // namespace platform

// Where Velmo syncs, set as a person would: the location (a WebDAV folder or
// a folder on this computer), the user name and the password. Save stores
// them through SyncLocation (the password only in `secrets`), which tells
// the running sync to open the new location; a refused location or a secret
// service that fails says why under the fields and changes nothing. An empty
// location stops syncing. Main thread.
class SyncLocationDialog : public QDialog {
    Q_OBJECT
public:
    SyncLocationDialog(platform::UserDefaults& defaults, platform::cloud::SecretStore& secrets,
                       QWidget* parent = nullptr);

    // Shows the one dialog of the process, made on first use with the
    // standard defaults and the desktop's secret service, and brings it forward.
    static void showShared();

private:
    void save();
    void updateFields();

    platform::UserDefaults& m_defaults;
    platform::cloud::SecretStore& m_secrets;
    QLineEdit* m_location = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLabel* m_problem = nullptr;
    QPushButton* m_save = nullptr;
};

#pragma once

#include "DiagnosticsKitUI/TelemetrySettingsViewModel.h"

#include <QDBusConnection>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QPushButton;
class TelemetryPrivacySection;

// What the privacy and diagnostics sheet works with.
struct TelemetrySettingsSheetServices {
    std::shared_ptr<TelemetryConsentStore> consentStore;
    std::shared_ptr<TelemetrySettingsCoordinator> coordinator;
    QString journalRoot;                       // the folder holding "events"
    std::function<void()> exportDiagnostics;   // empty: this build cannot export, no Export button
    QDBusConnection bus = QDBusConnection::sessionBus();  // where the file manager is asked

    // The app's shared store and coordinator, and the coordinator's journal root.
    static TelemetrySettingsSheetServices of(const std::shared_ptr<TelemetryCoordinator>& coordinator);
};

// The privacy and diagnostics sheet: the privacy section with Velmo's own
// wording, Reveal (the journal's "events" folder in the file manager),
// Export, Clear after a confirmation, a failed clear reported in an alert,
// and Done (the default button). 520 x 440, or 520 x 300 without a remote
// back end. Each sheet has its own view model. GUI thread only.
class VelmoTelemetrySettingsView : public QDialog {
    Q_OBJECT
public:
    explicit VelmoTelemetrySettingsView(TelemetrySettingsSheetServices services, QWidget* parent = nullptr);
    ~VelmoTelemetrySettingsView() override;

    // Opens a new sheet, window-modal over `parent`'s window; it deletes itself once closed.
    static VelmoTelemetrySettingsView* present(QWidget* parent, TelemetrySettingsSheetServices services);

    TelemetrySettingsViewModel* viewModel() const { return m_viewModel; }
    TelemetryPrivacySection* section() const { return m_section; }
    QPushButton* doneButton() const { return m_done; }
    // The open alerts; null while closed.
    QMessageBox* clearConfirmation() const { return m_confirmation; }
    QMessageBox* errorAlert() const { return m_errorAlert; }
    bool isConfirmingClear() const { return m_confirmation != nullptr; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }

    // Creates the events folder (a failure is logged) and shows it selected.
    void reveal();
    // Asks before clearing.
    void requestClear();

signals:
    // A clear the user confirmed has ended, failed or not.
    void clearFinished();

private:
    void startClear();
    void showError(const QString& message);

    TelemetrySettingsSheetServices m_services;
    TelemetrySettingsViewModel* m_viewModel = nullptr;
    TelemetryPrivacySection* m_section = nullptr;
    QPushButton* m_done = nullptr;
    QPointer<QMessageBox> m_confirmation;
    QPointer<QMessageBox> m_errorAlert;
    std::optional<QString> m_errorMessage;
};

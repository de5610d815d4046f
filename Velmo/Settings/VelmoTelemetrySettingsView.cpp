/*
 * Builds the privacy and diagnostics dialog around one section widget and carries out that
 * section's Reveal and Clear callbacks. The constructor makes the view model from the consent
 * store and coordinator in the services, then hands the section callbacks into this object. A
 * clear passes through two steps: requestClear asks, and startClear runs the view model's
 * operation as a coroutine on the main executor, reporting a failure through showError before it
 * emits clearFinished. Both alerts are held in guarded pointers that turn null when a closed alert
 * deletes itself, so the pointers also tell whether an alert is open.
 */
#include "Velmo/Settings/VelmoTelemetrySettingsView.h"

#include "DiagnosticsKit/JournalFileSystem.h"
#include "DiagnosticsKitUI/TelemetryPrivacyViews.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/FileManager.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcPrivacySheet, "app.velmo.Velmo.PrivacySettings")

using platform::localized;

// Needs a non-null coordinator, which is dereferenced at once. exportDiagnostics stays empty and
// bus keeps its session bus default, so a caller that wants the Export button or another bus sets
// them on the result.
TelemetrySettingsSheetServices TelemetrySettingsSheetServices::of(const std::shared_ptr<TelemetryCoordinator>& coordinator)
{
    TelemetrySettingsSheetServices services;
    services.consentStore = coordinator->consentStore();
    services.coordinator = TelemetrySettingsCoordinator::adapt(coordinator);
    services.journalRoot = coordinator->diagnostics()->configuration().rootDirectory;
    return services;
}

VelmoTelemetrySettingsView::VelmoTelemetrySettingsView(TelemetrySettingsSheetServices services, QWidget* parent)
    : QDialog(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("privacySettingsSheet"));
    setWindowTitle(localized(QStringLiteral("diagnostics.sheet.title"), QStringLiteral("Privacy & Diagnostics")));
    // Both back-end flags left to the coordinator.
    m_viewModel = new TelemetrySettingsViewModel(m_services.consentStore, m_services.coordinator, std::nullopt,
                                                 std::nullopt, this);

    TelemetryPrivacyCopy copy;
    // Nothing in Velmo tracks a usage event or names its user to analytics.
    copy.analyticsSubtitle = localized(QStringLiteral("diagnostics.analytics.subtitle"),
                                       QStringLiteral("This version of Velmo records no usage events, so nothing is sent. "
                                                      "Any a later version records will carry no clipboard content or files."));
    copy.relaunchHint = localized(QStringLiteral("diagnostics.crash.relaunch-hint"),
                                  QStringLiteral("Relaunch Velmo so native crash capture can re-register cleanly."));
    std::function<void()> onExport;
    // The section must get an empty function when there is nothing to export. Wrapping it
    // regardless would give a callback that looks usable but calls an empty std::function, which
    // throws.
    if (m_services.exportDiagnostics)
        onExport = [this] { m_services.exportDiagnostics(); };
    // The section starts without a parent. The layouts below make it a descendant of the dialog,
    // so it is deleted along with the dialog that its callbacks capture.
    m_section = new TelemetryPrivacySection(m_viewModel, copy, onExport, [this] { reveal(); },
                                            [this] { requestClear(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("privacyForm"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the form fill the viewport and follow its width; with the horizontal bar off, height is
    // the direction left to scroll.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget;
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(16, 12, 16, 12);
    formLayout->addWidget(m_section);
    scroll->setWidget(form);
    // The stretch gives the scroll area all spare height and keeps the divider and the button row
    // at the bottom.
    layout->addWidget(scroll, 1);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);
    row->addStretch();
    m_done = new QPushButton(localized(QStringLiteral("common.done"), QStringLiteral("Done")));
    m_done->setObjectName(QStringLiteral("doneButton"));
    m_done->setDefault(true);
    row->addWidget(m_done);
    layout->addLayout(row);
    // For a sheet opened by present(), accept() also deletes it, because QDialog honours
    // WA_DeleteOnClose when it finishes. A sheet built directly is only hidden.
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);

    // The height is chosen once, while the sheet is built, so a later change in the back ends does
    // not resize it.
    setFixedSize(520, m_viewModel->hasAnyBackend() ? 440 : 300);
}

VelmoTelemetrySettingsView::~VelmoTelemetrySettingsView() = default;

// Without a parent there is no window to block, so the sheet blocks the whole application.
// Modality is set before show() because Qt does not apply a change to a window already visible.
// Closing deletes the sheet, so a caller that keeps the result should hold it in a QPointer.
VelmoTelemetrySettingsView* VelmoTelemetrySettingsView::present(QWidget* parent, TelemetrySettingsSheetServices services)
{
    auto* sheet = new VelmoTelemetrySettingsView(std::move(services), parent ? parent->window() : nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
    return sheet;
}

void VelmoTelemetrySettingsView::reveal()
{
    const QString events = m_services.journalRoot + QStringLiteral("/events");
    try {
        diagnosticsfs::makeDirectories(events);
        // A symbolic link draws the warning even when it leads to a folder. The warning does not
        // stop the reveal: the file manager is asked for the path in every case, also after a
        // failure to make the folder.
        if (const auto info = diagnosticsfs::itemInfo(events); info && (info->isSymbolicLink || !info->isDirectory))
            qCWarning(lcPrivacySheet).noquote() << "The diagnostic events path is not a folder:" << events;
    } catch (const platform::Error& e) {
        qCWarning(lcPrivacySheet).noquote() << "The diagnostic events folder could not be made:" << e.localizedDescription();
    }
    platform::revealInFileManager({events}, m_services.bus);
}

void VelmoTelemetrySettingsView::requestClear()
{
    // One confirmation at a time: a repeated request is ignored until the open alert has closed
    // and been deleted.
    if (m_confirmation)
        return;
    auto* alert = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                  localized(QStringLiteral("diagnostics.clear-alert.title"),
                                            QStringLiteral("Clear Local Diagnostic Logs?")),
                                  QMessageBox::NoButton, this);
    alert->setObjectName(QStringLiteral("clearConfirmation"));
    alert->setInformativeText(localized(QStringLiteral("diagnostics.clear-alert.message"),
                                        QStringLiteral("Removes locally retained diagnostic journal files on this "
                                                       "device. New events will continue to be recorded locally.")));
    QPushButton* cancel =
        alert->addButton(localized(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* clear =
        alert->addButton(localized(QStringLiteral("common.clear"), QStringLiteral("Clear")), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("clearButton"));
    // Cancel is both the default and the escape button, so neither Enter on the newly opened alert
    // nor Escape clears anything.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // The button itself is compared because the result code of a message box with custom buttons
    // is an opaque value. open() below returns at once, so the answer arrives here.
    connect(alert, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* chosen) {
        if (chosen == clear)
            startClear();
    });
    m_confirmation = alert;
    alert->open();
}

// The coroutine holds guarded pointers instead of this, since the sheet can be closed and deleted
// while the clear runs. If the view model is already gone when the task starts, nothing is cleared
// and no signal is sent.
void VelmoTelemetrySettingsView::startClear()
{
    const QPointer<VelmoTelemetrySettingsView> self(this);
    const QPointer<TelemetrySettingsViewModel> model(m_viewModel);
    platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                    [self, model](const platform::TaskContext&) -> QCoro::Task<void> {
                        if (!model)
                            co_return;
                        std::optional<QString> failure;
                        try {
                            auto clearing = model->clearLocalDiagnostics();
                            co_await clearing;
                        } catch (const platform::Error& e) {
                            failure = e.localizedDescription();
                        } catch (const std::exception& e) {
                            failure = QString::fromUtf8(e.what());
                        }
                        // Checked again after the await. When the sheet is gone the clear has
                        // still run, but its outcome is neither logged nor shown.
                        if (!self)
                            co_return;
                        if (failure) {
                            qCWarning(lcPrivacySheet).noquote() << "Clearing the diagnostic journal failed:" << *failure;
                            self->showError(*failure);
                        }
                        // showError does not wait for the person, so on a failure listeners are
                        // told while the error alert is still open.
                        emit self->clearFinished();
                    });
}

void VelmoTelemetrySettingsView::showError(const QString& message)
{
    m_errorMessage = message;
    if (m_errorAlert)
        m_errorAlert->close();
    auto* alert = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                  localized(QStringLiteral("diagnostics.error-alert.title"),
                                            QStringLiteral("Diagnostics Operation Failed")),
                                  QMessageBox::NoButton, this);
    alert->setObjectName(QStringLiteral("errorAlert"));
    alert->setInformativeText(message);
    // The single button serves as default and escape button, so Enter, Escape and closing the
    // window all dismiss the alert.
    QPushButton* ok = alert->addButton(localized(QStringLiteral("common.ok"), QStringLiteral("OK")), QMessageBox::RejectRole);
    ok->setObjectName(QStringLiteral("okButton"));
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (m_errorAlert == alert)
            m_errorMessage.reset();
    });
    m_errorAlert = alert;
    alert->open();
}

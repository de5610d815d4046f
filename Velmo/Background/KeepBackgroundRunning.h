#pragma once

#include "Platform/Concurrency/Task.h"
#include "Velmo/Background/HelperLoginItem.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QMessageBox;
class QWidget;

// Keep Running in Background: the setting, the keep-alive helper's login
// item (registered while it is on, brought up to date after updates), the
// flags that tell the helper an exit was unexpected, and the suggestion at
// launch after a session that did not end normally. Main thread.
class KeepBackgroundRunning : public QObject {
    Q_OBJECT
public:
    struct Environment {
        std::shared_ptr<platform::UserDefaults> settings; // the app-group settings
        QString appGroupSuiteName;                         // for the helper records
        std::shared_ptr<LoginItemService> helperLoginItem;
        std::shared_ptr<HelperProcessControl> helperProcess;
        QString appBuild;
        std::optional<QString> embeddedHelperBuild;
    };
    // The program's environment: the helper beside this program, registered
    // as "<helper id>.desktop".
    static Environment systemEnvironment();

    explicit KeepBackgroundRunning(Environment environment, QObject* parent = nullptr);
    ~KeepBackgroundRunning() override;

    // The user's switch (settings pane, the suggestion's Enable).
    void setKeepBackgroundRunning(bool on);
    // At launch: while the setting is on, marks the app supervised and
    // brings the login item up to date.
    void syncKeepBackgroundRunningState();
    // Starts the registration task (cancelling a running one).
    void syncHelperLoginItem(std::shared_ptr<platform::UserDefaults> records);
    void unregisterHelperLoginItem();
    bool isRegistrationRunning() const { return m_task.has_value(); }

    // Early at launch: reads and resets the session flags; true to suggest
    // the setting. Also kept for presentSuggestionIfNeeded.
    bool shouldSuggestKeepBackgroundRunningAtLaunch();
    // Shows the suggestion at most once per launch, when it was decided, and
    // returns at once: the launch goes on while it waits for an answer.
    void presentKeepBackgroundRunningSuggestionIfNeeded();
    // The suggestion alert, not shown (tests and the above).
    static QMessageBox* makeSuggestionAlert(QWidget* parent = nullptr);

signals:
    // A registration task ended: its outcome text ("registered", …), or
    // "error" with the error's description.
    void registrationFinished(const QString& outcome, const QString& detail);

private:
    std::shared_ptr<platform::UserDefaults> openRecords() const;
    Environment m_env;
    std::optional<platform::TaskHandle<void>> m_task;
    quint64 m_taskGeneration = 0;
    bool m_shouldSuggest = false;
    QPointer<QMessageBox> m_suggestion;  // while shown
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

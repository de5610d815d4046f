#pragma once

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Stream.h"
#include "StratovaCore/CloudSyncStatus.h"
#include "StratovaCore/SyncLogBuffer.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QDateTime>
#include <QDialog>
#include <QHash>
#include <QUuid>

#include <functional>
#include <optional>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QToolButton;

// Where the live log reads from: the engine's log stream (its retained
// entries oldest first, then each new entry and each rewrite of a progress
// entry), its status stream (the current status first) and its clearing.
struct SyncLiveLogSource {
    std::function<platform::Subscription<SyncLogEntry>()> logUpdates;
    std::function<platform::Subscription<CloudSyncStatus>()> statusUpdates;
    std::function<QCoro::Task<void>()> clear;
    // The controller's status when following starts.
    std::function<CloudSyncStatus()> currentStatus;
    // Puts text on the clipboard as Velmo's own copy.
    std::function<void(const QString&)> copyText;
};

// The lines of the live sync log, following the engine while started: one
// line per entry id, a rewritten progress entry replacing its line in place.
// Also the list model the sheet shows. Main thread only.
class SyncLiveLogViewModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct DisplayLine {
        QUuid id;
        QDateTime date;
        QString message;
        bool isError = false;
        bool operator==(const DisplayLine&) const = default;
    };
    enum Role { IsErrorRole = Qt::UserRole + 1, DateRole };

    explicit SyncLiveLogViewModel(SyncLiveLogSource source, QObject* parent = nullptr);
    ~SyncLiveLogViewModel() override;

    const QList<DisplayLine>& lines() const { return m_lines; }
    bool isSyncing() const { return m_isSyncing; }
    // Whether the two streams are followed.
    bool isStarted() const { return m_following.has_value(); }
    // How many times following has started (a second start() while started counts nothing).
    int startCount() const { return m_startCount; }

    // Follows both streams; nothing when already following.
    void start();
    void stop();
    // Empties the engine's retained log, then the lines.
    QCoro::Task<void> clear();
    void apply(const SyncLogEntry& entry);
    // "HH:mm:ss", two spaces, the message; one line each, joined by a line feed.
    QString logText() const;
    // logText() to the clipboard; nothing for an empty log.
    void copyLog();
    // The lines of `rows` (in the log's order) as logText() writes them, and
    // that text to the clipboard; every line when `rows` is empty.
    QString linesText(QList<int> rows) const;
    void copyLines(const QList<int>& rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

signals:
    // Any change of the lines: added, replaced or cleared.
    void linesChanged();
    void isSyncingChanged(bool syncing);

private:
    void setSyncing(bool syncing);

    SyncLiveLogSource m_source;
    QList<DisplayLine> m_lines;
    bool m_isSyncing = false;
    std::optional<platform::CancellationToken> m_following;
    int m_startCount = 0;
    QHash<QUuid, int> m_lineIndexByID;
};

// The live sync log sheet: a window-modal dialog of 540 × 360 over the
// settings window. Header (title, copy button, busy indicator while
// syncing), the rows (locale time with seconds and the message in the
// fixed-width font, errors in red), Clear and Close (also Escape), which
// runs `onClose`. Starts following when shown, stops when hidden.
class SyncLiveLogDialog : public QDialog {
    Q_OBJECT
public:
    SyncLiveLogDialog(SyncLiveLogSource source, std::function<void()> onClose, QWidget* parent = nullptr);

    SyncLiveLogViewModel* viewModel() const { return m_viewModel; }
    QListView* logView() const { return m_view; }
    QToolButton* copyButton() const { return m_copy; }
    QPushButton* clearButton() const { return m_clear; }
    QPushButton* closeButton() const { return m_close; }
    QProgressBar* busyIndicator() const { return m_busy; }
    QLabel* emptyLabel() const { return m_empty; }
    bool didCopyLog() const { return m_didCopyLog; }
    // The last row is brought into view once the current burst of lines has arrived.
    bool isScrollPending() const { return m_scrollPending; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateLines();

    SyncLiveLogViewModel* m_viewModel = nullptr;
    std::function<void()> m_onClose;
    QListView* m_view = nullptr;
    QToolButton* m_copy = nullptr;
    QPushButton* m_clear = nullptr;
    QPushButton* m_close = nullptr;
    QProgressBar* m_busy = nullptr;
    QLabel* m_empty = nullptr;
    bool m_didCopyLog = false;
    bool m_scrollPending = false;
};

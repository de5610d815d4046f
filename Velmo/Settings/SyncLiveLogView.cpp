/*
 * Shows the sync log as it grows, in a dialog over a list model. While the dialog is visible, the
 * model runs two coroutines on the main executor, one taking log entries and one taking status
 * changes from the source; hiding the dialog cancels both but keeps the lines. Entries are stored
 * by id, so a repeated one rewrites its row. Each change of the lines signals the dialog, which
 * switches between list and placeholder and scrolls to the end. A delegate draws the rows and must
 * measure them by the same geometry.
 */
#include "Velmo/Settings/SyncLiveLogView.h"

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Core/Localization.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

using platform::localized;

SyncLiveLogViewModel::SyncLiveLogViewModel(SyncLiveLogSource source, QObject* parent)
    : QAbstractListModel(parent)
    , m_source(std::move(source))
{
}

// Cancels the loops spawned by start. A loop that resumes later finds its QPointer null or its
// context cancelled, and leaves without touching the model.
SyncLiveLogViewModel::~SyncLiveLogViewModel() { stop(); }

// Begins following the source; a second call while following does nothing. Each start makes a new
// token, so a loop left over from before a stop stays cancelled and cannot feed the model beside
// the new one. Source functions that are not set are skipped.
void SyncLiveLogViewModel::start()
{
    if (m_following)
        return;
    m_following = platform::CancellationToken();
    ++m_startCount;
    // Takes the present status at once, so the indicator need not wait for the first update.
    // Without a status function it counts as not syncing.
    setSyncing(m_source.currentStatus && m_source.currentStatus().isSyncing());
    const QPointer<SyncLiveLogViewModel> self(this);
    const platform::TaskContext context(*m_following);
    if (m_source.logUpdates) {
        auto entries = std::make_shared<platform::Subscription<SyncLogEntry>>(m_source.logUpdates());
        platform::spawn(platform::mainExecutor(), context,
                        [self, entries](const platform::TaskContext& context) -> QCoro::Task<void> {
                            while (auto entry = co_await entries->next(context.token())) {
                                // The model may have been destroyed or stopped while the loop was
                                // suspended, so both are checked after each wait and before self
                                // is used.
                                if (!self || context.isCancelled())
                                    co_return;
                                self->apply(*entry);
                            }
                        });
    }
    if (m_source.statusUpdates) {
        auto statuses = std::make_shared<platform::Subscription<CloudSyncStatus>>(m_source.statusUpdates());
        platform::spawn(platform::mainExecutor(), context,
                        [self, statuses](const platform::TaskContext& context) -> QCoro::Task<void> {
                            while (auto status = co_await statuses->next(context.token())) {
                                if (!self || context.isCancelled())
                                    co_return;
                                self->setSyncing(status->isSyncing());
                            }
                        });
    }
}

void SyncLiveLogViewModel::stop()
{
    // The token is moved out first, which makes a second stop harmless and lets start run again.
    // Lines and the syncing state stay as they were.
    if (auto token = std::exchange(m_following, std::nullopt))
        token->cancel();
}

// Empties the source's log first, then the model. Entries that arrive during the wait are removed
// as well, because the reset comes after it. The model may be gone by the time the wait ends,
// hence the check on self.
QCoro::Task<void> SyncLiveLogViewModel::clear()
{
    const QPointer<SyncLiveLogViewModel> self(this);
    if (m_source.clear)
        co_await m_source.clear();
    if (!self)
        co_return;
    beginResetModel();
    m_lines.clear();
    // Has to go together with the lines: an id left here could later point at a row that holds
    // another entry.
    m_lineIndexByID.clear();
    endResetModel();
    emit linesChanged();
}

// Adds an entry or rewrites the row that already has its id. In a log of three lines a new id is
// appended as row 3 and remembered as 3; the same id again replaces row 3 in place. The remembered
// rows stay right because lines are added at the end and removed all together by clear.
void SyncLiveLogViewModel::apply(const SyncLogEntry& entry)
{
    const DisplayLine line{entry.id, entry.date, entry.message, entry.level == SyncLogEntry::Level::error};
    const int i = m_lineIndexByID.value(entry.id, -1);
    if (i >= 0 && i < m_lines.size()) {
        m_lines[i] = line;
        emit dataChanged(index(i), index(i));
    } else {
        beginInsertRows({}, int(m_lines.size()), int(m_lines.size()));
        m_lines.append(line);
        m_lineIndexByID.insert(entry.id, int(m_lines.size()) - 1);
        endInsertRows();
    }
    emit linesChanged();
}

QString SyncLiveLogViewModel::logText() const
{
    QList<int> all(m_lines.size());
    std::iota(all.begin(), all.end(), 0);
    return linesText(all);
}

QString SyncLiveLogViewModel::linesText(QList<int> rows) const
{
    std::sort(rows.begin(), rows.end());
    QStringList out;
    out.reserve(rows.size());
    for (int row : std::as_const(rows)) {
        if (row < 0 || row >= m_lines.size())
            continue;
        const DisplayLine& line = m_lines[row];
        out << line.date.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + line.message;
    }
    return out.join(QLatin1Char('\n'));
}

// An empty list stands for the whole log in copyLines.
void SyncLiveLogViewModel::copyLog() { copyLines({}); }

void SyncLiveLogViewModel::copyLines(const QList<int>& rows)
{
    const QString text = rows.isEmpty() ? logText() : linesText(rows);
    // With nothing to copy, copyText is not called, so an empty log does not replace what was
    // copied before.
    if (text.isEmpty() || !m_source.copyText)
        return;
    m_source.copyText(text);
}

// The list is flat: rows have no children, so a valid parent has none to report.
int SyncLiveLogViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_lines.size()); }

QVariant SyncLiveLogViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size())
        return {};
    const DisplayLine& line = m_lines[index.row()];
    switch (role) {
    case Qt::DisplayRole: return line.message;
    case DateRole: return line.date;
    case IsErrorRole: return line.isError;
    default: return {};
    }
}

void SyncLiveLogViewModel::setSyncing(bool syncing)
{
    // Signals real changes only, which is why the dialog also reads the state itself when it is
    // shown.
    if (m_isSyncing == syncing)
        return;
    m_isSyncing = syncing;
    emit isSyncingChanged(syncing);
}

namespace {

// A row: the time in the locale's format with seconds, then the message,
// in red for an error.
class LogRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The locale's short time with seconds added where it has none.
    static QString timeText(const QDateTime& date)
    {
        const QLocale locale;
        QString format = locale.timeFormat(QLocale::ShortFormat);
        // "HH:mm" becomes "HH:mm:ss" and "h:mm AP" becomes "h:mm:ss AP"; a format that already has
        // seconds is left alone.
        if (!format.contains(QLatin1Char('s')))
            format.replace(QLatin1String("mm"), QLatin1String("mm:ss"));
        return locale.toString(date.toLocalTime().time(), format);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // With the text removed, the style draws just the background and selection; time and
        // message are painted over it below.
        opt.text.clear();
        const bool selected = opt.state & QStyle::State_Selected;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        const QString time = timeText(index.data(SyncLiveLogViewModel::DateRole).toDateTime());
        const QFontMetrics metrics(opt.font);
        QRect rect = opt.rect.adjusted(kInset, 0, -kInset, -kRowSpacing);
        painter->save();
        painter->setFont(opt.font);
        const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
        QColor tertiary = opt.palette.color(textRole);
        tertiary.setAlphaF(0.5);
        painter->setPen(tertiary);
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignTop, time);
        // The message starts 8 pixels after the time and keeps that left edge on wrapped lines, so
        // the time stands in a column of its own.
        rect.setLeft(rect.left() + metrics.horizontalAdvance(time) + 8);
        const bool isError = index.data(SyncLiveLogViewModel::IsErrorRole).toBool();
        // A selected error uses the highlight's text colour, because red may be hard to read on
        // the selection.
        painter->setPen(isError && !selected ? QColor(Qt::red) : opt.palette.color(textRole));
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

    // Has to follow paint's geometry, or wrapped text is cut off or leaves gaps. For a row 500
    // wide and a time 70 wide, the message gets 500 - 24 - 70 - 8 = 398 pixels, the same as in
    // paint; if it wraps to 32 pixels high, the row is 35.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QFontMetrics metrics(option.font);
        const QString time = timeText(index.data(SyncLiveLogViewModel::DateRole).toDateTime());
        // At least 80 pixels, so a very narrow row does not lead to a zero or negative width for
        // wrapping.
        const int width = qMax(80, option.rect.width() - 2 * kInset - metrics.horizontalAdvance(time) - 8);
        const QRect text = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWrapAnywhere,
                                                index.data(Qt::DisplayRole).toString());
        return QSize(option.rect.width(), qMax(metrics.height(), text.height()) + kRowSpacing);
    }

    static constexpr int kRowSpacing = 3;
    static constexpr int kInset = 12;
};

} // namespace

// Builds the widgets and connects them to the model, which is a child of the dialog. Nothing is
// followed yet: that begins in showEvent.
SyncLiveLogDialog::SyncLiveLogDialog(SyncLiveLogSource source, std::function<void()> onClose, QWidget* parent)
    : QDialog(parent)
    , m_viewModel(new SyncLiveLogViewModel(std::move(source), this))
    , m_onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("syncLiveLog"));
    setWindowTitle(localized(QStringLiteral("sync.live-log.title"), QStringLiteral("Live Sync Log")));
    setWindowModality(Qt::WindowModal);
    setFixedSize(540, 360);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(windowTitle());
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch();
    m_busy = new QProgressBar;
    m_busy->setObjectName(QStringLiteral("busy"));
    // An equal minimum and maximum of 0 makes the bar a busy indicator with no percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(48, 10);
    m_busy->hide();
    header->addWidget(m_busy);
    m_copy = new QToolButton;
    m_copy->setObjectName(QStringLiteral("copy"));
    m_copy->setAutoRaise(true);
    const QString copyText = localized(QStringLiteral("sync.live-log.copy"), QStringLiteral("Copy log"));
    m_copy->setToolTip(copyText);
    m_copy->setAccessibleName(copyText);
    m_copy->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy"), style()->standardIcon(QStyle::SP_FileIcon)));
    header->addWidget(m_copy);
    layout->addLayout(header);

    auto divider = [] {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    };
    layout->addWidget(divider());

    m_empty = new QLabel(localized(QStringLiteral("sync.live-log.empty"),
                                   QStringLiteral("Sync events will appear here as sync runs.")));
    m_empty->setObjectName(QStringLiteral("empty"));
    m_empty->setContentsMargins(12, 20, 12, 8);
    m_empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_empty->setEnabled(false);
    m_empty->setAutoFillBackground(true);
    m_empty->setBackgroundRole(QPalette::Base);
    // Placeholder and list have the same stretch and are shown in turn by updateLines, so either
    // one fills the middle of the dialog.
    layout->addWidget(m_empty, 1);

    m_view = new QListView;
    m_view->setObjectName(QStringLiteral("log"));
    m_view->setModel(m_viewModel);
    m_view->setItemDelegate(new LogRowDelegate(m_view));
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_view->setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the row width constant; one that appeared later would
    // narrow the rows and wrap them again.
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Wrapped messages give rows of different heights, so the view must ask for each size.
    m_view->setUniformItemSizes(false);
    m_view->setWordWrap(true);
    m_view->setResizeMode(QListView::Adjust);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The chosen rows, one by one or several: Ctrl+C or the context menu copies them.
    auto* copyRows = new QAction(localized(QStringLiteral("common.copy"), QStringLiteral("Copy")), m_view);
    copyRows->setObjectName(QStringLiteral("copyRows"));
    copyRows->setShortcut(QKeySequence::Copy);
    // The shortcut works while the list itself has the focus.
    copyRows->setShortcutContext(Qt::WidgetShortcut);
    m_view->addAction(copyRows);
    m_view->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(copyRows, &QAction::triggered, this, [this] {
        QList<int> rows;
        for (const QModelIndex& index : m_view->selectionModel()->selectedIndexes())
            rows << index.row();
        // An empty list would make copyLines copy the whole log, so the command does nothing
        // without a selection.
        if (!rows.isEmpty())
            m_viewModel->copyLines(rows);
    });
    layout->addWidget(m_view, 1);

    layout->addWidget(divider());
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    m_clear = new QPushButton(localized(QStringLiteral("sync.live-log.clear"), QStringLiteral("Clear")));
    m_clear->setObjectName(QStringLiteral("clear"));
    // Push buttons in a QDialog are auto-default otherwise, and Enter could then clear the log.
    m_clear->setAutoDefault(false);
    footer->addWidget(m_clear);
    footer->addStretch();
    m_close = new QPushButton(localized(QStringLiteral("common.close"), QStringLiteral("Close")));
    m_close->setObjectName(QStringLiteral("close"));
    m_close->setAutoDefault(false);
    footer->addWidget(m_close);
    layout->addLayout(footer);

    connect(m_copy, &QToolButton::clicked, this, [this] {
        m_viewModel->copyLog();
        // Remembers that the icon now shows a confirmation; updateLines puts the copy icon back at
        // the next change of the lines.
        m_didCopyLog = true;
        m_copy->setIcon(QIcon::fromTheme(QStringLiteral("object-select"), style()->standardIcon(QStyle::SP_DialogApplyButton)));
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        const QPointer<SyncLiveLogViewModel> model(m_viewModel);
        // Runs under a context of its own, not the one start uses, so hiding the dialog does not
        // cancel a clear in progress. The QPointer covers a model destroyed before the task
        // begins.
        platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                        [model](const platform::TaskContext&) -> QCoro::Task<void> {
                            if (model)
                                co_await model->clear();
                        });
    });
    connect(m_close, &QPushButton::clicked, this, &SyncLiveLogDialog::reject);
    connect(m_viewModel, &SyncLiveLogViewModel::linesChanged, this, &SyncLiveLogDialog::updateLines);
    connect(m_viewModel, &SyncLiveLogViewModel::isSyncingChanged, m_busy, &QWidget::setVisible);
    // Sets the first state by hand, as no line has been signalled yet.
    updateLines();
}

// Brings the dialog into line with the model after each change, then queues one scroll to the end.
// If 200 lines arrive before the event loop gets to the queued call, the first sets
// m_scrollPending and the other 199 return early.
void SyncLiveLogDialog::updateLines()
{
    const bool empty = m_viewModel->lines().isEmpty();
    m_empty->setVisible(empty);
    m_view->setVisible(!empty);
    m_copy->setEnabled(!empty);
    if (m_didCopyLog) {
        m_didCopyLog = false;
        m_copy->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy"), style()->standardIcon(QStyle::SP_FileIcon)));
    }
    // A burst of lines (the retained ones at opening) is laid out and
    // scrolled once, after the burst.
    if (empty || m_scrollPending)
        return;
    m_scrollPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_scrollPending = false;
            // Counted again, because the log may have been cleared since the call was queued.
            const int count = int(m_viewModel->lines().size());
            if (count == 0)
                return;
            // Lays the rows out now, so that scrollTo works with the positions of the new rows.
            m_view->doItemsLayout();
            m_view->scrollTo(m_viewModel->index(count - 1), QAbstractItemView::PositionAtBottom);
        },
        Qt::QueuedConnection);
}

// QDialog's close event comes through here too. With a callback set, the base class is not called,
// so hiding or deleting the dialog is up to the callback.
void SyncLiveLogDialog::reject()
{
    // Escape and Close end here; the pane decides what closing means.
    if (m_onClose)
        m_onClose();
    else
        QDialog::reject();
}

void SyncLiveLogDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_viewModel->start();
    // If the state has not changed since the last showing, start sends no signal, so the bar is
    // set from the model here.
    m_busy->setVisible(m_viewModel->isSyncing());
}

void SyncLiveLogDialog::hideEvent(QHideEvent* event)
{
    // Following ends with visibility, but the lines stay; on the next showing, entries sent again
    // rewrite their own rows by id.
    m_viewModel->stop();
    QDialog::hideEvent(event);
}

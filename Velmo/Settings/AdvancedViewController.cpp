/*
 * Builds the Advanced settings pane and keeps its controls and the stored settings in step. A
 * control writes its setting when the user changes it; changes made elsewhere arrive through
 * didChange, where the handler compares a few watched values with those last seen and refreshes
 * what depends on them. Explanatory notes are always worked out from the stored settings. The
 * database size is summed on a worker thread, and a request number decides whether its result is
 * still wanted.
 */
#include "Velmo/Settings/AdvancedViewController.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/PasteModifierKey.h"
#include "Velmo/Panel/PasteFloatPanel.h"
#include "Velmo/PasteBack/PasteBackDesktop.h"
#include "Velmo/Shell/HistoryCleanupScheduler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QShowEvent>
#include <QtConcurrent>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::localized;

namespace {

QString text(const char* key, const char* english)
{
    return localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

QString key(AppSettingsKey k)
{
    return rawValue(k);
}

// Sizes below the folder open as `dirFd`; closes it.
qint64 sizeBelow(int dirFd)
{
    // On success the stream takes over the descriptor and closedir() closes it; only on failure is
    // it left to be closed here.
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    qint64 total = 0;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Skips just "." and "..", which would make the walk go round in circles; hidden entries
        // such as ".cache" count.
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat st;
        // Looked up relative to the open folder and without following links, so a link counts with
        // its own size. An entry that vanished since it was listed is left out.
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the check
            // above. One descriptor stays open for each level of depth.
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                total += sizeBelow(child);
        } else {
            // Adds the length of the file, not the blocks it takes on disk; a file with two hard
            // links in the tree counts twice.
            total += st.st_size;
        }
    }
    closedir(dir);
    return total;
}

QLabel* sectionTitle(const QString& title)
{
    auto* label = new QLabel(title);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

} // namespace

// Gives 0 for a folder that cannot be opened, the same as for an empty one. The path itself may be
// a link to a folder, unlike the entries below it. This blocks while it walks the tree, so the
// pane calls it from a worker.
qint64 directorySize(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : sizeBelow(fd);
}

// Units step by 1000. Below one million bytes no decimals are shown, above that one: 532,400 gives
// 532 kB and 12,345,678 gives 12.3 MB, in the locale's own notation.
QString byteCountString(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, bytes < 1000 * 1000 ? 0 : 1, QLocale::DataSizeSIFormat);
}

// Without settings of its own the pane uses the application's shared ones. The order of the
// sections matters: notes and pop-ups are filled as they are made, and the observed values are
// read last.
AdvancedViewController::AdvancedViewController(std::shared_ptr<platform::UserDefaults> settings,
                                               std::function<QString()> storeFolder, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
    , m_storeFolder(std::move(storeFolder))
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(30, 24, 40, 24);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    grid->setColumnMinimumWidth(1, 330);
    int row = 0;
    // Each section but the first is preceded by an empty row 8 high. The counter moves past that
    // row too, so later controls land below it.
    const auto addSection = [&](const QString& title, QWidget* control) {
        if (row > 0)
            grid->setRowMinimumHeight(row++, 8);
        QLabel* label = sectionTitle(title);
        // Screen readers name a combo box by its row's label.
        label->setBuddy(control);
        grid->addWidget(label, row, 0);
        grid->addWidget(control, row++, 1);
    };
    const auto addRow = [&](QWidget* control) { grid->addWidget(control, row++, 1); };
    // A wrapping label in smaller, dimmer type; left empty where an update method fills it
    // afterwards.
    const auto note = [](const QString& s = {}) {
        auto* label = new QLabel(s);
        label->setWordWrap(true);
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
        label->setForegroundRole(QPalette::PlaceholderText);
        return label;
    };
    // A box bound to a Boolean key.
    const auto box = [this](AppSettingsKey k, const QString& title) {
        auto* check = new QCheckBox(title);
        const QString name = key(k);
        // Set before the signal is connected, so showing the stored value does not write it back.
        check->setChecked(m_settings->boolValue(name));
        connect(check, &QCheckBox::toggled, this, [this, name](bool on) { m_settings->setBool(name, on); });
        return check;
    };
    // A pop-up of tagged choices bound to an integer key; nothing selected
    // for a stored value that is no choice. `changed` runs after a write.
    const auto popUp = [this](AppSettingsKey k, const QList<std::pair<QString, int>>& choices,
                              std::function<void()> changed) {
        auto* box = new QComboBox;
        for (const auto& [title, tag] : choices)
            box->addItem(title, tag);
        const QString name = key(k);
        box->setCurrentIndex(box->findData(int(m_settings->integer(name))));
        // activated is emitted for the user's choices only, so selecting an entry from code never
        // writes a setting.
        connect(box, &QComboBox::activated, this, [this, box, name, changed](int index) {
            m_settings->setInteger(name, box->itemData(index).toInt());
            changed();
        });
        return box;
    };

    // Paste options.
    m_pasteToActiveApp = box(AppSettingsKey::pasteToActiveApp, text("velmo.advanced.paste-to-active-app", "Paste into the Active Window"));
    addSection(text("velmo.advanced.paste-options", "Paste Options:"), m_pasteToActiveApp);
    m_permissionNote = note(text("velmo.advanced.requires-permission", "Needs an X11 session with the %@ extension")
                                .replace(QStringLiteral("%@"), accessibilityPermissionPaneName()));
    addRow(m_permissionNote);
    m_moveItemsToTop = box(AppSettingsKey::moveItemsToTopAfterPasting,
                           text("velmo.advanced.move-items-to-top-after-pasting", "Move Items to the Top after Pasting"));
    m_moveItemsToTop->setObjectName(QStringLiteral("MoveItemsToTopButton"));
    addRow(m_moveItemsToTop);

    m_pasteTextOption = popUp(AppSettingsKey::pasteTextOption,
                              {{text("velmo.paste-text-option.paste-as-original-text", "Paste as Original Text"), 0},
                               {text("velmo.paste-text-option.paste-as-plain-text", "Paste as Plain Text"), 1}},
                              [this] { updatePasteTextOptionTip(); });
    addSection(text("velmo.advanced.when-pasting-text", "When Pasting Text:"), m_pasteTextOption);
    // Made after the pop-up whose callback uses it, which is fine because that callback runs only
    // once the user picks an entry.
    m_pasteTextOptionTip = note();
    addRow(m_pasteTextOptionTip);
    updatePasteTextOptionTip();

    // Tray.
    m_showStatusItem = box(AppSettingsKey::showStatusItem, text("velmo.advanced.show-status-icon", "Show Status Icon"));
    addSection(text("velmo.advanced.menu-bar", "Tray:"), m_showStatusItem);

    // Activation behaviour.
    m_appearPosition = new QComboBox;
    // Connected by hand, without popUp, because the choices change with the tray icon; the tag is
    // therefore looked up when an entry is picked.
    connect(m_appearPosition, &QComboBox::activated, this, [this](int index) {
        m_settings->setInteger(key(AppSettingsKey::appearPosition), m_appearPosition->itemData(index).toInt());
    });
    addSection(text("velmo.advanced.activation-behavior", "Activation Behavior:"), m_appearPosition);
    reloadAppearPositionPopUp();

    m_keepState = popUp(AppSettingsKey::keepState,
                        {{text("velmo.keep-state.reset-only-when-new", "Reset When a New Item Arrives"), 0},
                         {text("velmo.keep-state.always-reset-default-state", "Always Reset to Default State"), 1},
                         {text("velmo.keep-state.keep-last-state", "Keep Last State"), 2}},
                        [this] { updateKeepStateDescription(); });
    m_keepState->setObjectName(QStringLiteral("KeepStatePopUpButton"));
    addSection(text("velmo.advanced.when-appears", "When Shown:"), m_keepState);
    m_keepStateDescription = note();
    addRow(m_keepStateDescription);
    updateKeepStateDescription();

    // Keyboard.
    m_vimKeys = box(AppSettingsKey::navigationByVimKey,
                    text("velmo.advanced.navigation-by-vim-key", "Move Between Items and Lists with H, J, K and L"));
    addSection(text("velmo.advanced.vim-key-bindings", "Vim Key Bindings:"), m_vimKeys);

    // History retention.
    m_removeItemsChoices = new QComboBox;
    connect(m_removeItemsChoices, &QComboBox::activated, this, [this](int index) {
        const QVariant tag = m_removeItemsChoices->itemData(index);
        // An entry without a tag, as the separator is, stands for no option and must not be
        // stored.
        if (!tag.isValid())
            return;
        // The setting holds a number of days, while the tag holds the option; days() turns one
        // into the other.
        m_settings->setInteger(key(AppSettingsKey::removeHistoryItemsAfter),
                               days(HistoryRetentionOption(tag.toInt())));
        updateDatabaseSizeLabel();
    });
    addSection(text("velmo.advanced.remove-history-items", "Remove History Items:"), m_removeItemsChoices);
    m_databaseSize = note();
    m_databaseSize->setObjectName(QStringLiteral("databaseSizeLabel"));
    addRow(m_databaseSize);
    reloadRemoveItemsChoices();

    // The starting point for handleDefaultsChange, taken from the same settings the controls were
    // just filled from, so the first notification finds only real differences.
    m_observedRemoveHistoryItemsAfter = retentionDays();
    m_observedShowStatusItem = m_settings->boolValue(key(AppSettingsKey::showStatusItem));
    m_observedPlainTextMode = m_settings->integer(key(AppSettingsKey::plainTextMode));
    // Queued: a write made from inside another observer is read once that is over.
    connect(m_settings.get(), &platform::UserDefaults::didChange, this, [this] { handleDefaultsChange(); },
            Qt::QueuedConnection);

    grid->setRowStretch(row, 1);
    // Taken once all rows are in place; texts that change later do not alter the height of the
    // pane.
    setFixedSize(620, sizeHint().height());
}

AdvancedViewController::~AdvancedViewController()
{
    *m_alive = false;
}

qint64 AdvancedViewController::retentionDays() const
{
    return HistoryCleanupScheduler::retentionDays(*m_settings);
}

void AdvancedViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The size may have grown since the pane was last open, so each show by the program works it
    // out again; one caused by the window system does not.
    if (!event->spontaneous())
        updateDatabaseSizeLabel();
}

// The handler is not told which setting changed, so it compares each watched one with its last
// seen value.
void AdvancedViewController::handleDefaultsChange()
{
    if (const qint64 retention = retentionDays(); retention != m_observedRemoveHistoryItemsAfter) {
        // Remembered before anything is refreshed, so a further notification with the same value
        // does nothing.
        m_observedRemoveHistoryItemsAfter = retention;
        reloadRemoveItemsChoices();
        updateDatabaseSizeLabel();
    }
    if (const bool show = m_settings->boolValue(key(AppSettingsKey::showStatusItem)); show != m_observedShowStatusItem) {
        m_observedShowStatusItem = show;
        if (m_showStatusItem->isChecked() != show) {
            // Without the blocker, setChecked() would emit toggled and write the setting once
            // more.
            const QSignalBlocker blocker(m_showStatusItem);
            m_showStatusItem->setChecked(show);
        }
        // Selects the entry for the stored position, or the first if that one is gone; the
        // selection is then written below. That write notifies again, but the position is not
        // among the watched values, so it ends there.
        reloadAppearPositionPopUp();
        // Hiding the icon moves a position at the icon to the first one left.
        if (m_appearPosition->currentIndex() >= 0)
            m_settings->setInteger(key(AppSettingsKey::appearPosition), m_appearPosition->currentData().toInt());
    }
    if (const qint64 mode = m_settings->integer(key(AppSettingsKey::plainTextMode)); mode != m_observedPlainTextMode) {
        m_observedPlainTextMode = mode;
        updatePasteTextOptionTip();
    }
}

// Rebuilds the list from the settings and writes nothing itself, so it can be called at any time.
// With the tray icon hidden its entry is missing and the entries after it move up.
void AdvancedViewController::reloadAppearPositionPopUp()
{
    m_appearPosition->clear();
    const qint64 stored = m_settings->integer(key(AppSettingsKey::appearPosition));
    struct Choice {
        PasteFloatPanel::AppearPosition position;
        const char* key;
        const char* english;
    };
    const Choice choices[] = {
        {PasteFloatPanel::AppearPosition::statusItem, "velmo.appear-option.status-item", "Appears at the Tray Icon"},
        {PasteFloatPanel::AppearPosition::cursor, "velmo.appear-option.cursor", "Appears Near Cursor"},
        {PasteFloatPanel::AppearPosition::lastPosition, "velmo.appear-option.last-position", "Appears at Last Position"},
    };
    const bool showStatusItem = m_settings->boolValue(key(AppSettingsKey::showStatusItem));
    for (const Choice& choice : choices) {
        if (choice.position == PasteFloatPanel::AppearPosition::statusItem && !showStatusItem)
            continue;
        m_appearPosition->addItem(text(choice.key, choice.english), int(choice.position));
    }
    const int index = m_appearPosition->findData(int(stored));
    // A stored position that is not in the list falls back to the first entry: with the icon
    // hidden, a position at the icon shows as the one near the cursor.
    m_appearPosition->setCurrentIndex(index >= 0 ? index : 0);
}

void AdvancedViewController::updateKeepStateDescription()
{
    switch (PasteFloatPanel::keepState(*m_settings)) {
    case 1:
        m_keepStateDescription->setText(
            text("velmo.keep-state.description-for-always-reset", "Always scroll to the top and leave search"));
        return;
    case 2:
        m_keepStateDescription->setText(text("velmo.keep-state.description-for-keep", "Keep search status and scroll position"));
        return;
    // Covers 0 and also any stored value other than 1 and 2.
    default:
        m_keepStateDescription->setText(text("velmo.keep-state.description-for-reset-when-new",
                                             "Scroll to the top and leave search when a new item arrives"));
        return;
    }
}

void AdvancedViewController::updatePasteTextOptionTip()
{
    // Indexes 0 to 3 each name one modifier key; 4 and above do not and end up as Alt.
    const int index = modifierSymbolIndex(m_settings->integer(key(AppSettingsKey::plainTextMode)));
    // A value that names no single key counts as Alt.
    const PasteModifierKey modifier = index < 4 ? PasteModifierKey(index) : PasteModifierKey::option;
    // The tip names the opposite of the chosen option: when text is pasted plain (1), the key
    // gives the original, and otherwise the plain text.
    const QString tip = m_settings->integer(key(AppSettingsKey::pasteTextOption)) == 1
        ? text("velmo.advanced.%@-to-paste-original-text", "%@ to Paste Original Text")
        : text("velmo.advanced.%@-to-paste-plain-text", "%@ to Paste Plain Text");
    // replace() works in place, so it is given a copy of the constant text.
    m_pasteTextOptionTip->setText(QString(tip).replace(QStringLiteral("%@"), title(modifier)));
}

void AdvancedViewController::reloadRemoveItemsChoices()
{
    m_removeItemsChoices->clear();
    const qint64 retention = retentionDays();
    // Stays -1 when the stored number of days matches no option, which leaves the box without a
    // selection and not with a wrong one.
    int selected = -1;
    for (HistoryRetentionOption option : allHistoryRetentionOptions()) {
        if (option == HistoryRetentionOption::manually)
            m_removeItemsChoices->insertSeparator(m_removeItemsChoices->count());
        m_removeItemsChoices->addItem(title(option), int(option));
        // The index is taken from the count after adding, so it includes the separator: with four
        // options before it, the separator is 4 and the manual option 5.
        if (days(option) == retention)
            selected = m_removeItemsChoices->count() - 1;
    }
    m_removeItemsChoices->setCurrentIndex(selected);
}

void AdvancedViewController::updateDatabaseSizeLabel()
{
    // Raised before the early return too, so a walk still running from an earlier call is outdated
    // in either case.
    const quint64 request = ++m_sizeRequest;
    // Any number of days other than 0 means items expire, and the label then explains what is
    // kept; only with 0 is the size shown.
    if (retentionDays() != 0) {
        m_databaseSize->setText(
            text("velmo.advanced.remove-history-items-tips", "Items you add to a list are never removed"));
        return;
    }
    const QString format = text("velmo.advanced.current-database-size-%@", "Current database size: %@");
    m_databaseSize->setText(QString(format).replace(QStringLiteral("%@"), text("common.calculating", "Calculating...")));
    // The folder is asked for here, on the GUI thread, and the worker receives only the resulting
    // text.
    const QString folder = m_storeFolder ? m_storeFolder() : QString();
    // Walked off the GUI thread; the newest request alone is shown, and
    // nothing once the pane is gone (the watcher goes with it).
    auto* watcher = new QFutureWatcher<qint64>(this);
    // Connected before the future is set, so that a walk which ends at once is not missed.
    connect(watcher, &QFutureWatcher<qint64>::finished, this, [this, watcher, request, format] {
        // Deleted later and not here, because this runs inside the watcher's own signal.
        watcher->deleteLater();
        // The setting is checked again, as it may have changed during the walk before the queued
        // handler had a chance to raise the request number.
        if (request != m_sizeRequest || retentionDays() != 0)
            return;
        m_databaseSize->setText(QString(format).replace(QStringLiteral("%@"), byteCountString(watcher->result())));
        emit databaseSizeShown();
    });
    // The worker holds only its copy of the path and touches nothing of the pane. It cannot be
    // cancelled and may outlast the pane. Without a folder the size is 0.
    watcher->setFuture(QtConcurrent::run([folder] { return folder.isEmpty() ? qint64(0) : directorySize(folder); }));
}

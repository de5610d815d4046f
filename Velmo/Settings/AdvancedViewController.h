#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
namespace platform { class UserDefaults; }

// The bytes a folder holds: every file below it, hidden ones included, by
// its own size; symbolic links are counted as links, never followed or
// entered. Unreadable entries are skipped; an unreadable folder is 0.
qint64 directorySize(const QString& path);
// "0 bytes", "532 bytes", "12 kB", "4.2 MB".
QString byteCountString(qint64 bytes);

// The Advanced pane: paste, panel, status icon, keyboard and history
// retention settings, each written as soon as its control changes, and the
// store folder's size when history is kept until removed by hand. It
// follows changes of "removeHistoryItemsAfter", "showStatusItem" and
// "plainTextMode" made elsewhere while it lives. Main thread only.
class AdvancedViewController : public QWidget {
    Q_OBJECT
public:
    // `storeFolder`: the folder whose size is shown.
    AdvancedViewController(std::shared_ptr<platform::UserDefaults> settings, std::function<QString()> storeFolder,
                           QWidget* parent = nullptr);
    ~AdvancedViewController() override;

    QLabel* pasteOptionsRequiresAccessibilityLabel() const { return m_permissionNote; }
    QCheckBox* pasteToActiveAppButton() const { return m_pasteToActiveApp; }
    QCheckBox* moveItemsToTopButton() const { return m_moveItemsToTop; }
    QComboBox* pasteTextOptionPopButton() const { return m_pasteTextOption; }
    QLabel* pasteTextOptionTipLabel() const { return m_pasteTextOptionTip; }
    QCheckBox* showStatusItemButton() const { return m_showStatusItem; }
    QComboBox* appearPositionPopButton() const { return m_appearPosition; }
    QComboBox* keepStatePopUpButton() const { return m_keepState; }
    QLabel* whenAppearsDescriptionLabel() const { return m_keepStateDescription; }
    QCheckBox* navigationByVimKeysButton() const { return m_vimKeys; }
    QComboBox* removeItemsChoicesPopButton() const { return m_removeItemsChoices; }
    QLabel* databaseSizeLabel() const { return m_databaseSize; }

    // Recomputes the size label (done each time the pane is shown).
    void updateDatabaseSizeLabel();

signals:
    // The size label shows a computed size.
    void databaseSizeShown();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void handleDefaultsChange();
    void reloadAppearPositionPopUp();
    void updateKeepStateDescription();
    void updatePasteTextOptionTip();
    void reloadRemoveItemsChoices();
    qint64 retentionDays() const;

    std::shared_ptr<platform::UserDefaults> m_settings;
    std::function<QString()> m_storeFolder;
    QLabel* m_permissionNote = nullptr;
    QCheckBox* m_pasteToActiveApp = nullptr;
    QCheckBox* m_moveItemsToTop = nullptr;
    QComboBox* m_pasteTextOption = nullptr;
    QLabel* m_pasteTextOptionTip = nullptr;
    QCheckBox* m_showStatusItem = nullptr;
    QComboBox* m_appearPosition = nullptr;
    QComboBox* m_keepState = nullptr;
    QLabel* m_keepStateDescription = nullptr;
    QCheckBox* m_vimKeys = nullptr;
    QComboBox* m_removeItemsChoices = nullptr;
    QLabel* m_databaseSize = nullptr;

    qint64 m_observedRemoveHistoryItemsAfter = 0;
    bool m_observedShowStatusItem = false;
    qint64 m_observedPlainTextMode = 0;
    // The newest size request; an older result is dropped.
    quint64 m_sizeRequest = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

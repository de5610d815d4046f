#pragma once

#include "Velmo/AppCore/PasteModifierKey.h"

#include <QList>
#include <QWidget>

#include <memory>

class QComboBox;
class QGridLayout;
class QLabel;
class ShortcutRecorderView;
namespace platform { class UserDefaults; }

// The Shortcuts pane: a recorder for each of the nine shortcut slots (a new
// shortcut is stored and, for a global slot, grabbed at once) and the two
// modifiers held in the panel, "quickPaste" and "plainTextMode", written as
// soon as they are chosen. Main thread only.
class ShortcutsViewController : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutsViewController(std::shared_ptr<platform::UserDefaults> settings, QWidget* parent = nullptr);

    // The key a stored value shows: Ctrl for anything that names no key
    // (quick paste), Alt for that (plain text).
    static PasteModifierKey quickPasteKey(qint64 stored);
    static PasteModifierKey plainTextKey(qint64 stored);

    QLabel* shortcutsDescriptionLabel() const { return m_description; }
    // In the order of the slots.
    const QList<ShortcutRecorderView*>& recorders() const { return m_recorders; }
    QComboBox* quickPastePopUp() const { return m_quickPaste; }
    QComboBox* plainTextPopUp() const { return m_plainText; }

private:
    QComboBox* makeModifierPopUp(PasteModifierKey selected, const QString& key);

    std::shared_ptr<platform::UserDefaults> m_settings;
    QLabel* m_description = nullptr;
    QGridLayout* m_grid = nullptr;
    QList<ShortcutRecorderView*> m_recorders;
    QComboBox* m_quickPaste = nullptr;
    QComboBox* m_plainText = nullptr;
};

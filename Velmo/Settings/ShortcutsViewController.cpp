/*
 * Lays out the Shortcuts pane as a two-column grid: one recorder for each configured slot, then
 * two pop-ups for the modifier keys. The constructor reads both modifiers from the settings, turns
 * the stored numbers into keys with the two static functions, and hands key and settings name to
 * makeModifierPopUp. From then on the pop-up's handler writes the user's choice back under that
 * name.
 */
#include "Velmo/Settings/ShortcutsViewController.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "ShortcutKit/ShortcutRecorderView.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/Windows/GlobalShortcuts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

using platform::localized;

namespace {

QLabel* makeRowLabel(const QString& text)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSize(11);
    label->setFont(font);
    return label;
}

// This order serves three uses that have to agree: the index from modifierSymbolIndex, the
// pop-up's rows, and the numeric values of PasteModifierKey. The third row, for example, carries
// int(control) as its data, and the handler looks that number up here again, so it has to be 2 to
// give control back.
const PasteModifierKey kKeys[] = {PasteModifierKey::command, PasteModifierKey::option, PasteModifierKey::control,
                                  PasteModifierKey::shift};

} // namespace

PasteModifierKey ShortcutsViewController::quickPasteKey(qint64 stored)
{
    // An index below 4 names a key: 2 gives control. Anything from 4 up gives the default, which
    // is the one difference between this function and plainTextKey.
    const int index = modifierSymbolIndex(stored);
    return index < 4 ? kKeys[index] : PasteModifierKey::command;
}

PasteModifierKey ShortcutsViewController::plainTextKey(qint64 stored)
{
    const int index = modifierSymbolIndex(stored);
    return index < 4 ? kKeys[index] : PasteModifierKey::option;
}

ShortcutsViewController::ShortcutsViewController(std::shared_ptr<platform::UserDefaults> settings, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 20, 30, 24);
    m_description = new QLabel(localized(QStringLiteral("velmo.shortcuts.description"),
                                         QStringLiteral("Choose the keys that open Velmo and run its commands.")));
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    layout->addWidget(m_description);
    layout->addSpacing(20);

    m_grid = new QGridLayout;
    m_grid->setHorizontalSpacing(10);
    m_grid->setVerticalSpacing(10);
    // Counts on past the recorders, so the pop-ups follow whatever number of slots there is: nine
    // slots fill rows 0 to 8, and the pop-ups take 9 and 10.
    int row = 0;
    for (const ShortcutConfig& slot : shortcutslots::all()) {
        auto* recorder = new ShortcutRecorderView(slot);
        recorder->setObjectName(QStringLiteral("recorder-") + slot.defaultsKey);
        recorder->setFixedSize(180, 25);
        m_recorders << recorder;
        QLabel* label = makeRowLabel(slot.name);
        // Screen readers name the recorder by its row's label.
        label->setBuddy(recorder);
        m_grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        m_grid->addWidget(recorder, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    }
    const QString quickPasteKeyName = rawValue(AppSettingsKey::quickPaste);
    const QString plainTextKeyName = rawValue(AppSettingsKey::plainTextMode);
    m_quickPaste = makeModifierPopUp(quickPasteKey(m_settings->integer(quickPasteKeyName)), quickPasteKeyName);
    m_quickPaste->setObjectName(QStringLiteral("quickPastePopUp"));
    m_plainText = makeModifierPopUp(plainTextKey(m_settings->integer(plainTextKeyName)), plainTextKeyName);
    m_plainText->setObjectName(QStringLiteral("plainTextPopUp"));
    QLabel* quickPasteLabel = makeRowLabel(localized(QStringLiteral("shortcuts.quick-paste"), QStringLiteral("Quick Paste:")));
    quickPasteLabel->setBuddy(m_quickPaste);
    m_grid->addWidget(quickPasteLabel, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    m_grid->addWidget(m_quickPaste, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);
    QLabel* plainTextLabel =
        makeRowLabel(localized(QStringLiteral("shortcuts.plain-text-mode:"), QStringLiteral("Plain Text Mode:")));
    plainTextLabel->setBuddy(m_plainText);
    m_grid->addWidget(plainTextLabel, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    m_grid->addWidget(m_plainText, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);

    auto* centred = new QHBoxLayout;
    centred->addStretch();
    centred->addLayout(m_grid);
    centred->addStretch();
    // Until this call the grid belongs to no widget, and neither do the recorders, labels and
    // pop-ups in it. Attaching it to the pane's layout makes them children of the pane, so the
    // size hint below counts them.
    layout->addLayout(centred);
    layout->addStretch();
    setFixedSize(620, sizeHint().height());
}

QComboBox* ShortcutsViewController::makeModifierPopUp(PasteModifierKey selected, const QString& key)
{
    auto* popUp = new QComboBox;
    popUp->setMinimumWidth(180);
    for (PasteModifierKey modifier : kKeys)
        popUp->addItem(title(modifier), int(modifier));
    // Uses the enum value as a row number, which holds while the rows follow the numeric order.
    popUp->setCurrentIndex(int(selected));
    // Only the user's choice writes: a stored value that names no key stays.
    connect(popUp, &QComboBox::activated, this, [this, popUp, key](int index) {
        // The row's data is checked against the table's bounds before it is used as an index.
        const int tag = popUp->itemData(index).toInt();
        if (tag >= 0 && tag < 4)
            m_settings->setInteger(key, storedValue(kKeys[tag]));
    });
    return popUp;
}

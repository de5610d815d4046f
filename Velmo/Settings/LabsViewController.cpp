/*
 * Builds the Labs pane from a table: each row of kSwitches becomes one check box tied to one
 * Boolean key in the settings store. The constructor does the work, reading each key once and then
 * leaving a toggle handler that writes the new state. The boxes are collected in table order, and
 * the named accessors of the class find them by that position.
 */
#include "Velmo/Settings/LabsViewController.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

using platform::localized;

namespace {

struct LabsSwitch {
    const char* titleKey;
    const char* title;
    AppSettingsKey key;
    const char* objectName;
};

// Row order is part of the interface: the accessors of the class take boxes 0 to 4 by position, so
// a row moved or inserted in the middle makes them return another switch.
const LabsSwitch kSwitches[] = {
    {"labs.new-pin-window-feature", "Pin Items in Windows of Their Own", AppSettingsKey::enableNewPinWindowFeature,
     "enableNewPinWindowFeature"},
    {"labs.fetch-title-for-link-items-automatically", "Fetch the Titles of Copied Links",
     AppSettingsKey::enableLinkPreview, "fetchTitleForLinkItemsAutomatically"},
    {"labs.hex-color-automatic-recognition", "Recognize Copied Hex Colors",
     AppSettingsKey::enableHexColorAutomaticRecognition, "hexColorAutomaticRecognitionButton"},
    {"labs.aggregate-feature", "Save One Item When Copying Several Files", AppSettingsKey::enableAggregate,
     "aggregateFilesButton"},
    {"labs.adaptive-dark-mode-for-rich-text", "Adapt Rich Text Colors to the Dark Palette", AppSettingsKey::enableAdaptiveDarkMode,
     "AdaptiveDarkModeButton"},
};

} // namespace

LabsViewController::LabsViewController(std::shared_ptr<platform::UserDefaults> settings, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings ? std::move(settings) : AppSettings::sharedDefaultsPointer())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 24, 40, 28);
    layout->setSpacing(10);
    m_description = new QLabel(localized(
        QStringLiteral("labs.description"),
        QStringLiteral("Features in Labs are not finished yet and may change in a later release.")));
    m_description->setWordWrap(true);
    layout->addWidget(m_description);
    layout->addSpacing(8);
    for (const LabsSwitch& s : kSwitches) {
        auto* box = new QCheckBox(localized(QString::fromLatin1(s.titleKey), QString::fromUtf8(s.title)));
        box->setObjectName(QString::fromLatin1(s.objectName));
        const QString key = rawValue(s.key);
        // Set before the handler is connected, so showing the stored value does not write it back.
        box->setChecked(m_settings->boolValue(key));
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) { m_settings->setBool(key, on); });
        layout->addWidget(box);
        m_boxes << box;
    }
    layout->addStretch();
    setFixedSize(600, sizeHint().height());
}

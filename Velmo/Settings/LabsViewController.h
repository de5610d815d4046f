#pragma once

#include <QList>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
namespace platform { class UserDefaults; }

// The Labs pane: five switches for features still being tried out, each
// bound to one Boolean key, read when the pane is made and written (true or
// false, never removed) as soon as its box changes. It does not follow
// changes made elsewhere. Main thread only.
class LabsViewController : public QWidget {
    Q_OBJECT
public:
    explicit LabsViewController(std::shared_ptr<platform::UserDefaults> settings, QWidget* parent = nullptr);

    QLabel* lablsDescriptionLabel() const { return m_description; }
    QCheckBox* enableNewPinWindowFeature() const { return m_boxes.value(0); }
    QCheckBox* fetchTitleForLinkItemsAutomatically() const { return m_boxes.value(1); }
    QCheckBox* hexColorAutomaticRecognitionButton() const { return m_boxes.value(2); }
    QCheckBox* aggregateFilesButton() const { return m_boxes.value(3); }
    QCheckBox* adaptiveDarkModeButton() const { return m_boxes.value(4); }
    // In the order above.
    const QList<QCheckBox*>& boxes() const { return m_boxes; }

private:
    std::shared_ptr<platform::UserDefaults> m_settings;
    QLabel* m_description = nullptr;
    QList<QCheckBox*> m_boxes;
};

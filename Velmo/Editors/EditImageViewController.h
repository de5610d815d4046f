#pragma once

// The content of the window shown while an image is out in an image editor:
// what the edit runs in, a busy indicator and Done. Main thread only.

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class EditImageViewController : public QWidget {
    Q_OBJECT
public:
    // Made as a window of its own (`parent` null) or inside one.
    explicit EditImageViewController(const QString& editorName, QWidget* parent = nullptr);

    // Indeterminate from the first show on; it runs until the window closes
    // and the controller never stops it.
    QProgressBar* progressIndicator() const { return m_progressIndicator; }
    bool isAnimating() const;
    QLabel* editingLabel() const { return m_editingLabel; }
    QPushButton* doneButton() const { return m_doneButton; }

    // Shows the window centred on the primary screen, raised and active.
    void present();

signals:
    // The user ended the edit.
    void doneClicked();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QProgressBar* m_progressIndicator = nullptr;
    QLabel* m_editingLabel = nullptr;
    QPushButton* m_doneButton = nullptr;
};

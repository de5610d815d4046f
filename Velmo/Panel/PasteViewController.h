#pragma once

#include <QWidget>

class WindowViewModel;
class MovableVisualEffectContainerView;

// The panel content: a header the window is dragged by, over the item
// browser's area. Main thread only.
class PasteViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 90;

    explicit PasteViewController(WindowViewModel& windowViewModel, QWidget* parent = nullptr);

    WindowViewModel& windowViewModel() const { return m_windowViewModel; }
    MovableVisualEffectContainerView* headerView() const { return m_header; }
    // Where the item browser goes (empty until it is installed).
    QWidget* browserArea() const { return m_browserArea; }

private:
    WindowViewModel& m_windowViewModel;
    MovableVisualEffectContainerView* m_header = nullptr;
    QWidget* m_browserArea = nullptr;
};

#pragma once

#include <QWidget>

class PasteViewController;
class WindowViewModel;

// The root view of the clipboard panel and of the standalone window: one
// panel content filling it, sharing the window state. Main thread only.
class MainContainerViewController : public QWidget {
    Q_OBJECT
public:
    explicit MainContainerViewController(WindowViewModel& windowViewModel, QWidget* parent = nullptr);

    WindowViewModel& windowViewModel() const { return m_windowViewModel; }
    PasteViewController* pasteViewController() const { return m_pasteViewController; }

private:
    WindowViewModel& m_windowViewModel;
    PasteViewController* m_pasteViewController = nullptr;
};

#pragma once

#include "Velmo/PasteboardViewer/PasteboardViewerScreen.h"

#include <QObject>
#include <QPointer>

class WindowRouter;
class WindowViewModel;

// The one clipboard viewer window, asked for through the window requests
// (the status menu's "Clipboard Viewer"). Main thread only.
class PasteboardViewerWindowRequests : public QObject {
    Q_OBJECT
public:
    PasteboardViewerWindowRequests(WindowViewModel& windowViewModel, PasteboardViewerEnvironment environment = {},
                                   QObject* parent = nullptr);
    ~PasteboardViewerWindowRequests() override;

    // Registers the window in the router's table of windows.
    void install(WindowRouter& router);
    // Raises the open viewer, or makes and shows one.
    void showPasteboardViewerWindow();
    PasteboardViewerScreen* window() const { return m_window; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowViewModel& m_windowViewModel;
    PasteboardViewerEnvironment m_environment;
    QPointer<PasteboardViewerScreen> m_window;
};

#pragma once

#include "Velmo/InfoScreens/AboutView.h"

#include <QPointer>
#include <QWidget>

// The About pane: hosts an About view filling it. Shown with Alt held, it
// makes a fresh view in debug mode, which lists the usage statistics; shown
// again without Alt it keeps what it last made. Main thread only.
class AboutViewController : public QWidget {
    Q_OBJECT
public:
    explicit AboutViewController(AboutViewServices services, QWidget* parent = nullptr);

    AboutView* aboutView() const { return m_view; }
    QSize sizeHint() const override { return {770, 320}; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void installAboutView(bool debugMode);

    AboutViewServices m_services;
    QPointer<AboutView> m_view;
};

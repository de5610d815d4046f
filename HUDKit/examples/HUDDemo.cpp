// Shows each kind of HUD in turn and saves a screenshot of the whole screen
// after each: HUDKitDemo <folder>. Run it on an X server (scripts/with-x11.sh).

#include "HUDKit/HUD.h"
#include "HUDKit/HUDActionToastView.h"
#include "HUDKit/HUDConfirmCardView.h"
#include "HUDKit/HUDPresenter.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

void wait(int ms)
{
    // A nested event loop rather than a blocking sleep, so timers, animations and painting go on
    // during the wait.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The whole screen, and a close-up around the HUD panel.
void shoot(const QString& folder, const QString& name)
{
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    screen.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    // The panel is null until the first HUD. The margin adds 80 on the left and right and 40 above
    // and below, so a 300 by 100 panel gives a 460 by 180 close-up.
    if (QWidget* panel = HUDPresenter::shared().panel(); panel && panel->isVisible())
        screen.copy(panel->geometry().adjusted(-80, -40, 80, 40))
            .save(folder + QLatin1Char('/') + name + QStringLiteral("-detail.png"));
}

} // namespace

// Steps through the shared HUD first and then the two cards that live inside the backdrop window.
// There is no app.exec(): events are processed in wait(), so each screenshot needs a wait before
// it.
int main(int argc, char** argv)
{
    // Must exist before any widget. The backdrop is declared later and so is destroyed first,
    // along with its child cards.
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // Creates missing parent folders too, as saving an image does not create them.
    QDir().mkpath(folder);

    // Something for the HUD to float above.
    QWidget backdrop;
    backdrop.setWindowTitle(QStringLiteral("Editor"));
    auto* box = new QVBoxLayout(&backdrop);
    box->addWidget(new QLabel(QStringLiteral("An application window the HUD floats above.")));
    backdrop.resize(900, 600);
    backdrop.move(100, 100);
    backdrop.show();
    // Gives the backdrop time to appear and paint before the first HUD covers it.
    wait(500);

    // The 3000 ms duration outlasts the 900 ms wait, so the card is still up when the screenshot
    // is taken.
    HUD::showStatus(QStringLiteral("Copied 3 Items"), HUDStyle::Info, HUDPlacement::Card, HUDDuration(3000));
    wait(900);
    shoot(folder, QStringLiteral("status-card"));
    // Without this the next status would queue behind the current one, because a status does not
    // replace another status.
    HUD::dismiss();

    HUD::showStatus(QStringLiteral("Item Not Found"), HUDStyle::Error, HUDPlacement::Card, HUDDuration(3000));
    wait(900);
    shoot(folder, QStringLiteral("error-card"));
    HUD::dismiss();

    HUD::showStatus(QStringLiteral("Clipboard monitoring is paused"), HUDStyle::Warning, HUDPlacement::Capsule,
                    HUDDuration(3000));
    wait(1200);
    shoot(folder, QStringLiteral("warning-capsule"));
    HUD::dismiss();

    HUD::showProgress(QStringLiteral("Importing"), 0.3);
    wait(300);
    // The second call finds a progress HUD on screen and updates it in place, so the screenshot
    // shows the bar at 0.6.
    HUD::showProgress(QStringLiteral("Importing"), 0.6);
    wait(900);
    shoot(folder, QStringLiteral("progress-card"));

    // Needs no dismissal first, since a spinner replaces whatever is shown.
    HUD::showActivity(QStringLiteral("Preparing export"), HUDPlacement::Card, true);
    wait(900);
    shoot(folder, QStringLiteral("blocking-activity"));

    HUD::showActivity(QStringLiteral("Syncing"), HUDPlacement::Capsule);
    wait(1200);
    shoot(folder, QStringLiteral("activity-capsule"));
    HUD::dismiss();
    // Lets the panel leave the screen, so it does not appear in the card screenshots.
    wait(200);

    // The two in-window cards, placed as the item browser places them.
    auto place = [&backdrop](QWidget* card) {
        // The size has to be settled first, because the position depends on it. In the 900 by 600
        // backdrop, a 300 by 100 card lands at 300, 460.
        card->adjustSize();
        card->move((backdrop.width() - card->width()) / 2, backdrop.height() - card->height() - 40);
    };
    auto* toast = new HUDActionToastView(&backdrop);
    toast->show(QStringLiteral("Deleted 3 items"), QStringLiteral("Undo Ctrl+Z"), HUDDuration(5000), QStringLiteral("Close"));
    // Placed after show(), once the texts that decide its size are set.
    place(toast);
    wait(700);
    // The frame geometry is in screen coordinates and includes the title bar, which suits a grab
    // from the whole screen. The confirm card screenshot reuses it, as the backdrop does not move
    // in between.
    const QRect window = backdrop.frameGeometry();
    QGuiApplication::primaryScreen()->grabWindow(0, window.x(), window.y(), window.width(), window.height())
        .save(folder + QStringLiteral("/action-toast.png"));
    // Dismissed because the confirm card is placed at the same spot near the bottom edge.
    toast->dismiss(false);

    auto* card = new HUDConfirmCardView(&backdrop);
    card->show(QStringLiteral("Delete 12 Clipboard Items?"),
               QStringLiteral("Deleting these items will also remove them from the sync location if sync is enabled. "
                              "You can undo this action immediately afterward."),
               QStringLiteral("Delete 12 Items"), QStringLiteral("Cancel"), HUDStyle::Warning, true);
    place(card);
    wait(700);
    QGuiApplication::primaryScreen()->grabWindow(0, window.x(), window.y(), window.width(), window.height())
        .save(folder + QStringLiteral("/confirm-card.png"));
    return 0;
}

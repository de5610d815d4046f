// Saves what the X server shows as a PNG: the whole screen, or one window
// given by its id (decimal or 0x…). Used by scripts/screenshots.sh.
//   velmo_grab_screen out.png [window-id]

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmo_grab_screen out.png [window-id]\n");
        return 2;
    }
    bool ok = true;
    const WId window = argc > 2 ? QString::fromLocal8Bit(argv[2]).toULongLong(&ok, 0) : 0;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!ok || !screen)
        return 2;
    const QPixmap shot = screen->grabWindow(window);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}

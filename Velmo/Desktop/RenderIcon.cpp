// Renders Velmo's SVG icon to a square PNG for the hicolor icon theme:
//   VelmoRenderIcon <icon.svg> <size> <out.png>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: VelmoRenderIcon <icon.svg> <size> <out.png>\n");
        return 2;
    }
    // Set before the application object exists, because Qt picks its platform plugin during
    // construction; with "offscreen" no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString source = QString::fromLocal8Bit(argv[1]), target = QString::fromLocal8Bit(argv[3]);
    const int size = QString::fromLatin1(argv[2]).toInt();
    QSvgRenderer renderer(source);
    // toInt() gives 0 for text that is no number, so a size of "abc" is refused here just as "0"
    // or "-16" is.
    if (!renderer.isValid() || size <= 0) {
        std::fprintf(stderr, "VelmoRenderIcon: cannot render %s at %s\n", argv[1], argv[2]);
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever the icon draws nothing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // Painting has to end before the image is written out.
    painter.end();
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!image.save(target, "PNG")) {
        std::fprintf(stderr, "VelmoRenderIcon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}

// A program of its own for the X11 tests: puts content on the clipboard with
// QClipboard, prints "ready" once it owns the clipboard, and keeps it until
// its standard input closes.
//
//   --text T         plain text
//   --concealed      the password-manager hint beside the text
//   --image WxH      an image (Qt offers it as PNG and its other conversions)
//   --delay-ms N     each answer waits N ms, after printing "asked <type>"
//   --never-answer T a request for type T is never answered (until standard
//                    input closes)

#include <QCommandLineParser>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include <poll.h>
#include <unistd.h>

namespace {

class SlowMimeData : public QMimeData {
public:
    SlowMimeData(int delayMs, QString neverAnswered)
        : m_delayMs(delayMs)
        , m_neverAnswered(std::move(neverAnswered))
    {
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (!m_neverAnswered.isEmpty() && mimeType == m_neverAnswered) {
            std::printf("asked %s\n", qPrintable(mimeType));
            std::fflush(stdout);
            pollfd input{STDIN_FILENO, POLLIN, 0};
            while (::poll(&input, 1, -1) < 0) {
            }
            ::_exit(0);
        }
        if (m_delayMs > 0) {
            std::printf("asked %s\n", qPrintable(mimeType));
            std::fflush(stdout);
            QThread::msleep(m_delayMs);
        }
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    int m_delayMs = 0;
    QString m_neverAnswered;
};

QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (quint32(x * 255 / width) << 16) | (quint32(y * 255 / height) << 8) | quint32((x ^ y) & 0xff);
    }
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("text"), QStringLiteral("Plain text."), QStringLiteral("text")});
    parser.addOption({QStringLiteral("concealed"), QStringLiteral("Mark the copy concealed.")});
    parser.addOption({QStringLiteral("image"), QStringLiteral("An image of WxH pixels."), QStringLiteral("size")});
    parser.addOption({QStringLiteral("delay-ms"), QStringLiteral("Delay of each answer."), QStringLiteral("ms")});
    parser.addOption({QStringLiteral("never-answer"), QStringLiteral("A type whose request is never answered."),
                      QStringLiteral("type")});
    parser.process(app);

    auto* data = new SlowMimeData(parser.value(QStringLiteral("delay-ms")).toInt(),
                                  parser.value(QStringLiteral("never-answer")));
    if (parser.isSet(QStringLiteral("text")))
        data->setText(parser.value(QStringLiteral("text")));
    if (parser.isSet(QStringLiteral("concealed")))
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
    if (parser.isSet(QStringLiteral("image"))) {
        const QStringList size = parser.value(QStringLiteral("image")).split(QLatin1Char('x'));
        if (size.size() != 2)
            return 2;
        data->setImageData(pattern(size[0].toInt(), size[1].toInt()));
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data, QClipboard::Clipboard);
    if (!clipboard->ownsClipboard())
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}

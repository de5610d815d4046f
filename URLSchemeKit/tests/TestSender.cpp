// A second launch as the program makes it: hands its URL to the running
// instance. Exits 0 when handed over, 3 when it found no running instance.
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>
#include <QUrl>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    platform::SingleInstance instance(QString::fromLocal8Bit(argv[1]));
    try {
        return instance.claim({QUrl(QString::fromLocal8Bit(argv[2]))}) ? 3 : 0;
    } catch (...) {
        return 4;
    }
}

// Holds the helper's instance lock, as VelmoHelper does, until it is told to quit.
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    platform::SingleInstance instance(QStringLiteral(VELMO_FAKE_HELPER_ID));
    if (!instance.claim())
        return 0;
    return app.exec();
}

#pragma once

// A paste target in another process: this test program run again for one
// disabled helper test, showing a focused line edit that reports its text.

#include "TestSupport/TestSupport.h"

#include <QApplication>
#include <QByteArray>
#include <QLineEdit>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdio>

namespace testsupport {

class LineEditProcess {
public:
    // `helper`: the gtest name of the disabled test that calls runLineEdit().
    explicit LineEditProcess(const QString& helper)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + helper});
    }
    ~LineEditProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    LineEditProcess(const LineEditProcess&) = delete;
    LineEditProcess& operator=(const LineEditProcess&) = delete;

    QByteArray& read()
    {
        output += process.readAllStandardOutput();
        return output;
    }
    // The X window of the line edit's window once it shows; 0 when it does not.
    quint32 waitForWindow()
    {
        // A sanitised child on a busy machine can take well over ten seconds to show.
        if (!waitUntil([&] { return read().contains("ready "); }, 60000))
            return 0;
        const int at = int(output.indexOf("ready ")) + 6;
        return output.mid(at, output.indexOf('\n', at) - at).toUInt();
    }
    // The texts the line edit reported, in order.
    QList<QByteArray> texts()
    {
        QList<QByteArray> result;
        for (const QByteArray& line : read().split('\n'))
            if (line.startsWith("text:"))
                result << line.mid(5);
        return result;
    }

    // The helper test's body: shows the window at `geometry` and runs until killed.
    static void runLineEdit(const QRect& geometry)
    {
        QWidget window;
        window.setWindowTitle(QStringLiteral("Paste target"));
        auto* field = new QLineEdit(&window);
        window.setGeometry(geometry);
        QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
            std::printf("text:%s\n", text.toUtf8().constData());
            std::fflush(stdout);
        });
        window.show();
        window.activateWindow();
        field->setFocus();
        std::printf("ready %llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
        qApp->exec();
    }

    QProcess process;
    QByteArray output;
};

} // namespace testsupport

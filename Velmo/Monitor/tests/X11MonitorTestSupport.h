#pragma once

// The monitor against the real X11 clipboard: a window of another X client
// is active, and other programs (xclip, a Qt program of our own) copy.

#include "MonitorTestSupport.h"

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/ContentBlob.h"

#include "TestSupport/X11TestSupport.h"

#include <QFile>
#include <QProcess>

namespace monitortest {

using namespace platform;
using testsupport::ForeignWindow;
using testsupport::runProgram;

class X11Monitor : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_TRUE(testsupport::writeDesktopEntry(
            QStringLiteral("org.example.VelmoCopier.desktop"),
            "[Desktop Entry]\nType=Application\nName=Copier\nExec=/bin/true\nStartupWMClass=VelmoCopier\n"));

        observer = FrontmostApplicationObserver::shared();
        ASSERT_TRUE(observer->isAvailable());
        foreign = std::make_unique<ForeignWindow>("VelmoCopier", 4242);
        ASSERT_TRUE(foreign->activate());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                auto a = observer->frontmostApplication();
                return a && a->bundleIdentifier == QLatin1String("org.example.VelmoCopier");
            },
            10000));

        settings->setDouble(QStringLiteral("monitorPasteboardInterval"), interval);
        rules = std::make_unique<ContentExcludeRuleStore>(settings, testsupport::homePath());
        monitor = std::make_unique<PasteboardMonitor>(*Pasteboard::general(), *capture, settings,
                                                      std::make_shared<CaptureFilters>(settings, rules.get()));
        monitor->observeFrontmostApplication(observer);
        monitor->setCheckPasteboardTimerRunning(true);
    }
    void TearDown() override
    {
        monitor.reset();
        foreign.reset();
        StoreFixture::TearDown();
    }

    // Another X client copies `data` as `target`.
    void copy(const QByteArray& data, const QString& target = QStringLiteral("UTF8_STRING"))
    {
        const QString path = dir.path() + QStringLiteral("/clip-") + QString::number(++copies);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        const qint64 before = Pasteboard::general()->changeCount();
        ASSERT_TRUE(runProgram(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                                      QStringLiteral("-t"), target, QStringLiteral("-i"), path}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return Pasteboard::general()->changeCount() > before; }, 5000));
    }
    // Waits until the change now on the clipboard is settled.
    bool settled()
    {
        const qint64 count = Pasteboard::general()->changeCount();
        return testsupport::waitUntil(
                   [&] { return monitor->pasteboardMonitor().handledChangeCount >= count; }, 5000)
            && testsupport::waitUntil([&] { return monitor->pendingMatches() == 0; }, 20000) && drain();
    }
    QList<PasteItemDataStruct> representations(const ObjectPtr& item)
    {
        return pasteitemdata::getPasteItemDataArray(*item->toOne(QStringLiteral("itemData")));
    }

    double interval = 0.2;
    FrontmostApplicationObserver* observer = nullptr;
    std::unique_ptr<ForeignWindow> foreign;
    std::unique_ptr<ContentExcludeRuleStore> rules;
    std::unique_ptr<PasteboardMonitor> monitor;
    int copies = 0;
};

// The Qt program of tests/ClipboardOwner.cpp, copying in a process of its own.
class ClipboardOwnerProcess {
public:
    ClipboardOwnerProcess() = default;
    ~ClipboardOwnerProcess() { stop(); }
    ClipboardOwnerProcess(const ClipboardOwnerProcess&) = delete;
    ClipboardOwnerProcess& operator=(const ClipboardOwnerProcess&) = delete;

    // Starts it and waits until it owns the clipboard.
    bool start(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(VELMO_CLIPBOARD_OWNER), arguments);
        if (!m_process.waitForStarted(10000))
            return false;
        return waitForLine("ready", 20000);
    }
    // Waits until it printed a line that begins with `prefix`.
    bool waitForLine(const QByteArray& prefix, int timeoutMs = 20000)
    {
        return testsupport::waitUntil(
            [&] {
                m_output += m_process.readAllStandardOutput();
                for (const QByteArray& line : m_output.split('\n'))
                    if (line.startsWith(prefix))
                        return true;
                return m_process.state() == QProcess::NotRunning;
            },
            timeoutMs)
            && m_process.state() != QProcess::NotRunning;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        testsupport::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 10000);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace monitortest

// Copy and paste through Velmo itself, as a person does it: other programs
// copy (xclip, another X client), the shortcut opens the panel, keys choose
// and paste, and the text lands in a window of another process.

#include "Platform/Desktop/Workspace.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/LineEditProcess.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11SelectionOwner.h"
#include "TestSupport/X11TestSupport.h"
#include "TestSupport/VelmoProcess.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <unistd.h>

using namespace velmoprocess;
using testsupport::runProgram;
using testsupport::waitUntil;

namespace {

platform::x11::Connection* x11() { return platform::x11::Connection::shared(); }

bool xdotool(const QStringList& arguments) { return runProgram(QStringLiteral("xdotool"), arguments); }

// What another program reads from the clipboard.
QByteArray readClipboard(const QString& target = {}, const QString& selection = QStringLiteral("clipboard"))
{
    QProcess xclip;
    QStringList arguments{QStringLiteral("-o"), QStringLiteral("-selection"), selection};
    if (!target.isEmpty())
        arguments << QStringLiteral("-t") << target;
    xclip.start(QStringLiteral("xclip"), arguments);
    if (!xclip.waitForStarted(5000))
        return {};
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
    return xclip.readAllStandardOutput();
}

QStringList clipboardTargets()
{
    return QString::fromUtf8(readClipboard(QStringLiteral("TARGETS"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The process that owns the active window, 0 when no window is active.
qint64 activeProcess()
{
    const quint32 window = platform::activeWindow(x11());
    return window ? platform::applicationForWindow(x11(), window).pid : 0;
}

// The window that has the keyboard: the active window holds the X input
// focus too (on the way to a window the window manager can name it active
// before the focus has moved).
bool activeWindowHasKeyboard()
{
    const quint32 active = platform::activeWindow(x11());
    xcb_connection_t* c = x11()->xcb();
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool focused = reply && active != 0 && reply->focus == active;
    free(reply);
    return focused;
}


// A rich text field in another process. It prints "ready <window>", then
// after every change "text:<its plain text, line feeds as \n> rich:<0|1>",
// rich when any character is bold or italic; "clear" on its standard input
// empties it.
class TextFieldProcess : public testsupport::HelperProcess {
public:
    TextFieldProcess()
        : HelperProcess(QStringLiteral("PasteProcessHelper.DISABLED_TextField"))
    {
    }
    // The field's last state line ("text:... rich:...") since it was cleared.
    QByteArray last()
    {
        const QList<QByteArray> lines = sinceCleared().split('\n');
        for (auto it = lines.crbegin(); it != lines.crend(); ++it)
            if (it->startsWith("text:"))
                return *it;
        return {};
    }
    int changes() { return int(sinceCleared().count("text:")); }
    bool clear()
    {
        const int before = int(read().count("cleared"));
        process.write("clear\n");
        return waitUntil([&] { return read().count("cleared") > before; }, 10000);
    }

private:
    QByteArray sinceCleared()
    {
        const qsizetype at = read().lastIndexOf("cleared\n");
        return at < 0 ? output : output.mid(at);
    }
};

// A file with `data`, copied by xclip as `target`.
class Copier {
public:
    bool copy(const QByteArray& data, const QString& target)
    {
        const QString path = folder.filePath(QString::number(++m_count));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
        file.close();
        return runProgram(QStringLiteral("xclip"),
                          {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), target,
                           QStringLiteral("-i"), path});
    }
    QTemporaryDir folder;

private:
    int m_count = 0;
};

// The "interface.open" lines of Velmo's diagnostic journal.
QList<QJsonObject> interfaceOpenEvents(const QString& home)
{
    QList<QJsonObject> events;
    QDirIterator files(home + QStringLiteral("/.local/share/") + kAppGroup + QStringLiteral("/Diagnostics"),
                       {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value(QStringLiteral("name")).toString() == QStringLiteral("interface.open"))
                events << event;
        }
    }
    return events;
}

const QString kCreated = QStringLiteral("Create new PasteItem with checksum");
const QString kBecameKey = QStringLiteral("Window did become key");

class PasteProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(prepareHome(home.path()));
        startVelmo();
    }
    void startVelmo()
    {
        QProcessEnvironment env = velmoEnvironment(home.path());
        // What the steps below wait on: captures, the panel becoming key, the
        // browser's fetches and selections.
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   env.value(QStringLiteral("QT_LOGGING_RULES"))
                       + QStringLiteral(";app.velmo.Velmo.AppDelegate.debug=true;app.velmo.Velmo.AnyPasteboard.debug=true;"
                                        "app.velmo.Velmo.PasteItemView.debug=true;")
                       + extraLoggingRules);
        if (!extraSanitizerOptions.isEmpty() && env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + extraSanitizerOptions);
        velmo = std::make_unique<Velmo>(QStringList{}, env);
        ASSERT_TRUE(velmo->waitFor(kReady)) << velmo->output.constData();
        ASSERT_TRUE(velmo->waitFor(QStringLiteral("Start check clipboard timer"))) << velmo->output.constData();
    }
    void TearDown() override
    {
        if (HasFailure() && velmo)
            std::fprintf(stderr, "Velmo's output:\n%s\n", velmo->output.right(12000).constData());
        if (layoutChanged)
            runProgram(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
    }

    // Another program copies; Velmo stores it as a new item.
    void copy(const QByteArray& data, const QString& target)
    {
        const int before = velmo->count(kCreated);
        ASSERT_TRUE(copier.copy(data, target));
        ASSERT_TRUE(waitUntil([&] { return velmo->count(kCreated) > before; }, 20000)) << velmo->output.constData();
    }
    // The same from an X client that offers several types at once.
    void copyTypes(const QList<testsupport::TestSelectionOwner::Target>& targets)
    {
        const int before = velmo->count(kCreated);
        testsupport::TestSelectionOwner owner(targets);
        ASSERT_TRUE(waitUntil([&] { return velmo->count(kCreated) > before; }, 20000)) << velmo->output.constData();
    }

    // The shortcut opens the panel over the active window; it becomes key
    // once the browser shows the items copied meanwhile.
    void openPanel()
    {
        const int key = velmo->count(kBecameKey);
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+v")}));
        ASSERT_TRUE(waitUntil([&] {
            return velmo->count(kBecameKey) > key && activeProcess() == velmo->process.processId() && activeWindowHasKeyboard();
        }, 20000));
    }

    // Starts the text field and makes it the active window.
    void startField(TextFieldProcess& field)
    {
        ASSERT_NE(field.waitForWindow(), 0u);
        if (activeProcess() != field.process.processId())
            ASSERT_TRUE(platform::activateWindow(x11(), field.window, 10000));
        ASSERT_TRUE(waitUntil([&] { return activeProcess() == field.process.processId() && activeWindowHasKeyboard(); }, 10000));
    }

    QTemporaryDir home{testsupport::homePath() + QStringLiteral("/velmo-XXXXXX")};
    QString extraLoggingRules; // for what a test waits on besides
    QString extraSanitizerOptions; // added to ASAN_OPTIONS when sanitised
    std::unique_ptr<Velmo> velmo;
    Copier copier;
    bool layoutChanged = false;
};

} // namespace

// Run as another process by the tests below.
TEST(PasteProcessHelper, DISABLED_TextField)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Paste target"));
    window.resize(420, 160);
    auto* field = new QTextEdit(&window);
    field->resize(400, 140);
    auto report = [field] {
        bool rich = false;
        for (QTextBlock block = field->document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                rich = rich || format.fontWeight() > QFont::Normal || format.fontItalic();
            }
        QString text = field->toPlainText();
        text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        std::printf("text:%s rich:%d\n", text.toUtf8().constData(), rich ? 1 : 0);
        std::fflush(stdout);
    };
    QObject::connect(field, &QTextEdit::textChanged, report);
    // Keys it gets, for a failing test to show where a key went.
    struct KeyLog : QObject {
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::KeyPress && watched->isWindowType()) {
                std::printf("key:%d\n", static_cast<QKeyEvent*>(event)->key());
                std::fflush(stdout);
            }
            return false;
        }
    } keyLog;
    qApp->installEventFilter(&keyLog);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [field, &input] {
        char line[64] = {};
        if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) {
            input.setEnabled(false);
            return;
        }
        field->blockSignals(true);
        field->clear();
        field->setCurrentCharFormat({});
        field->blockSignals(false);
        std::printf("cleared\n");
        std::fflush(stdout);
    });
    // The window manager gives a new window the focus; the test activates
    // it otherwise. An activation asked for here could reach the window
    // manager late, after the panel took the focus, and take it back.
    window.show();
    field->setFocus();
    QTimer::singleShot(0, [&window] {
        std::printf("ready %llu\n", (unsigned long long)window.winId());
        std::fflush(stdout);
    });
    qApp->exec();
}

TEST_F(PasteProcess, AltReturnPastesARichCopyAsPlainText)
{
    TextFieldProcess field;
    startField(field);
    copyTypes({{"UTF8_STRING", "bold and plain"},
               {"text/html", "<meta charset=\"utf-8\"><b>bold</b> and plain"},
               {"text/rtf", "{\\rtf1\\ansi {\\b bold} and plain}"}});

    // Return alone pastes the copy as it was made: the field takes the HTML.
    openPanel();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return field.last() == "text:bold and plain rich:1"; }, 20000)) << field.output.constData();

    ASSERT_TRUE(field.clear());
    openPanel();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("0"), QStringLiteral("alt+Return")}));
    ASSERT_TRUE(waitUntil([&] { return field.last() == "text:bold and plain rich:0"; }, 20000)) << field.output.constData();
    const QStringList targets = clipboardTargets();
    EXPECT_FALSE(targets.contains(QStringLiteral("text/html"))) << targets.join(u' ').toStdString();
    EXPECT_FALSE(targets.contains(QStringLiteral("text/rtf"))) << targets.join(u' ').toStdString();
    EXPECT_EQ(readClipboard(), "bold and plain");
    testsupport::saveScreen(QStringLiteral("paste-plain-text.png"));
}

TEST_F(PasteProcess, HtmlAndRtfCopiesWithoutTextAreFoundAndPasteAsPlainText)
{
    TextFieldProcess field;
    startField(field);
    copy("<p>Quarterly <b>figures</b> attached</p>", QStringLiteral("text/html"));
    copy("{\\rtf1\\ansi Meeting {\\i moved} to Tuesday}", QStringLiteral("text/rtf"));
    copy("the newest copy", QStringLiteral("UTF8_STRING"));

    const struct {
        const char* search;
        QByteArray pasted;
    } rows[] = {
        {"quarterly figures", "text:Quarterly figures attached rich:0"},
        {"meeting tuesday", "text:Meeting moved to Tuesday rich:0"},
    };
    bool searched = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.search);
        ASSERT_TRUE(field.clear());
        openPanel();
        if (std::exchange(searched, true)) {
            // The panel shows the last search again: Escape clears it.
            const qsizetype before = velmo->output.size();
            ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
            ASSERT_TRUE(waitUntil([&] { return velmo->output.indexOf("Update fetched result for query: \"\"", before) >= 0; }));
        }
        // The first letter opens the search field, the rest is typed there.
        const QString search = QString::fromLatin1(row.search);
        ASSERT_TRUE(xdotool({QStringLiteral("type"), search.left(1)}));
        ASSERT_TRUE(velmo->waitFor(QStringLiteral("Update fetched result for query: \"%1\"").arg(search.left(1)), 20000));
        const qsizetype typed = velmo->output.size();
        ASSERT_TRUE(xdotool({QStringLiteral("type"), search.mid(1)}));
        // The search has run and its first match is selected.
        ASSERT_TRUE(waitUntil([&] {
            const qsizetype query
                = velmo->output.indexOf("Update fetched result for query: \"" + search.toLatin1() + "\"", typed);
            return query >= 0 && velmo->output.indexOf("selectItemManually at indexPath", query) >= 0;
        }, 20000));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("0"), QStringLiteral("alt+Return")}));
        ASSERT_TRUE(waitUntil([&] { return field.last() == row.pasted; }, 20000)) << field.output.constData();
    }
}

TEST(PasteProcessHelper, DISABLED_LineEdit)
{
    testsupport::LineEditProcess::runLineEdit(QRect(200, 200, 420, 60));
}

TEST_F(PasteProcess, ReturnPastesHtmlAndRtfCopiesWithoutTextIntoAPlainField)
{
    testsupport::LineEditProcess field(QStringLiteral("PasteProcessHelper.DISABLED_LineEdit"));
    ASSERT_NE(field.waitForWindow(), 0u);
    ASSERT_TRUE(waitUntil([&] { return activeProcess() == field.process.processId() && activeWindowHasKeyboard(); }, 10000));

    const struct {
        const char* copied;
        const char* target;
        QByteArray text; // the field's text after the paste
    } rows[] = {
        {"<p>Quarterly <b>figures</b> attached</p>", "text/html", "Quarterly figures attached"},
        {"{\\rtf1\\ansi Meeting {\\i moved} to Tuesday\\par}", "text/rtf",
         "Quarterly figures attached Meeting moved to Tuesday"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        if (!field.texts().isEmpty())
            ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral(" ")}));
        copy(row.copied, QString::fromLatin1(row.target));
        openPanel();
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        ASSERT_TRUE(waitUntil([&] { return field.texts().value(field.texts().size() - 1) == row.text; }, 20000))
            << field.read().constData();
        ASSERT_TRUE(waitUntil([&] { return activeProcess() == field.process.processId() && activeWindowHasKeyboard(); }, 10000));
    }
    testsupport::saveScreen(QStringLiteral("rich-copies-in-a-plain-field.png"));
}

TEST_F(PasteProcess, CtrlAndTheKeyLabelledTwoPastesTheSecondItemOnFrenchAndGermanLayouts)
{
    TextFieldProcess field;
    startField(field);
    copy("oldest", QStringLiteral("UTF8_STRING"));
    copy("second", QStringLiteral("UTF8_STRING"));
    copy("newest", QStringLiteral("UTF8_STRING"));

    const struct {
        const char* layout;
        const char* key; // the key labelled 2, as that layout types it
        const char* label; // its label on the second item
    } rows[] = {
        {"fr", "eacute", "Ctrl+É"},
        {"de", "2", "Ctrl+2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.layout);
        layoutChanged = true;
        ASSERT_TRUE(runProgram(QStringLiteral("setxkbmap"), {QString::fromLatin1(row.layout)}));
        ASSERT_TRUE(field.clear());
        openPanel();
        const int labels = velmo->count(QStringLiteral("Assign key code"));
        // Held as a person holds it: the labels show, then the key.
        ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl")}));
        ASSERT_TRUE(waitUntil([&] { return velmo->count(QStringLiteral("Assign key code")) > labels; }, 20000));
        // The label shows what the layout types on that key.
        EXPECT_TRUE(velmo->waitFor(QStringLiteral("Assign key code \"2\" \"%1\" to item: 1").arg(QString::fromUtf8(row.label))));
        testsupport::saveScreen(QStringLiteral("quick-paste-labels-%1.png").arg(QLatin1String(row.layout)));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QString::fromLatin1(row.key)}));
        ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl")}));
        ASSERT_TRUE(waitUntil([&] { return field.last() == "text:second rich:0"; }, 20000))
            << field.output.constData();
    }
}

TEST_F(PasteProcess, WithNoActiveWindowReturnCopiesAndPastesNothing)
{
    TextFieldProcess field;
    startField(field);
    copy("kept on the clipboard", QStringLiteral("UTF8_STRING"));
    // Another program empties the clipboard (a blank copy is no item).
    ASSERT_TRUE(runProgram(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("xclip -selection clipboard -i </dev/null")}));
    ASSERT_TRUE(waitUntil([&] { return readClipboard().isEmpty(); }, 10000));

    // A click on the empty desktop: no window is active any more.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("1550"), QStringLiteral("950"),
                         QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(x11()) == 0; }, 10000));
    openPanel();
    // The opening is timed once into the journal.
    QList<QJsonObject> opened;
    ASSERT_TRUE(waitUntil([&] { return !(opened = interfaceOpenEvents(home.path())).isEmpty(); }, 20000))
        << velmo->output.constData();
    ASSERT_EQ(opened.size(), 1);
    const QJsonObject metadata
        = opened[0].value(QStringLiteral("metadata")).toObject().value(QStringLiteral("values")).toObject();
    EXPECT_EQ(metadata.value(QStringLiteral("trigger")).toString(), QStringLiteral("global-shortcut"))
        << QJsonDocument(opened[0]).toJson().constData();
    EXPECT_EQ(metadata.value(QStringLiteral("presentation")).toString(), QStringLiteral("float-panel"));
    EXPECT_EQ(metadata.value(QStringLiteral("firstOpen")).toBool(), true);
    EXPECT_EQ(opened[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("success"));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(velmo->waitFor(QStringLiteral("No window to paste into, none was active: the items are copied"), 20000));
    ASSERT_TRUE(waitUntil([&] { return readClipboard() == "kept on the clipboard"; }, 10000));
    testsupport::saveScreen(QStringLiteral("no-active-window-copies.png"));
    EXPECT_EQ(field.changes(), 0) << field.output.constData();
}

TEST_F(PasteProcess, AnItemWhoseDataFileWentMissingPastesItsTextAndTheSameCopyRepairsIt)
{
    TextFieldProcess field;
    startField(field);
    // A text whose compressed content is large enough for a data file of its own.
    QByteArray random(60 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < random.size(); ++i)
        random[i] = char((i * 7919 + (i >> 3) * 104729 + (i * i) % 65521) & 0xff);
    const QByteArray big = random.toBase64();
    copy(big, QStringLiteral("UTF8_STRING"));
    velmo->signal(SIGTERM);
    ASSERT_TRUE(velmo->waitForExit());
    const QString external = storeFolder(home.path()) + QStringLiteral("/.Velmo_SUPPORT/_EXTERNAL_DATA");
    ASSERT_FALSE(QDir(external).entryList(QDir::Files).isEmpty()) << "the content went to a file of its own";
    ASSERT_TRUE(QDir().rename(external, external + QStringLiteral(".moved-away")));
    startVelmo();
    if (activeProcess() != field.process.processId())
        ASSERT_TRUE(platform::activateWindow(x11(), field.window, 10000));

    // Return pastes the text the item still holds.
    openPanel();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return field.last() == "text:" + big + " rich:0"; }, 20000))
        << field.last().left(200).constData() << "\n" << velmo->output.right(4000).constData();

    // The same text copied again fills the item in: still one item, pasted from its content.
    const QString updated = QStringLiteral("result: 1, created: no");
    const int updates = velmo->count(updated);
    ASSERT_TRUE(copier.copy(big, QStringLiteral("UTF8_STRING")));
    ASSERT_TRUE(waitUntil([&] { return velmo->count(updated) > updates; }, 20000)) << velmo->output.right(4000).constData();
    EXPECT_EQ(velmo->count(kCreated), 0) << "no second item";
    ASSERT_TRUE(field.clear());
    openPanel();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return field.last() == "text:" + big + " rich:0"; }, 20000));
    EXPECT_EQ(velmo->count(QStringLiteral("its stored text is written")), 1) << "the second paste read the content";
}

namespace {

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"), -1 when unread.
qint64 statusBytes(qint64 pid, const QByteArray& key)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// The clipboard's owner window, none when nobody holds it.
xcb_window_t clipboardOwner()
{
    xcb_connection_t* c = x11()->xcb();
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x11()->atom("CLIPBOARD")), nullptr);
    const xcb_window_t window = owner ? owner->owner : XCB_NONE;
    free(owner);
    return window;
}

} // namespace

// A large item copied back is served to another program from a file in
// pieces: Velmo's memory grows by a fraction of the item while it serves
// it, and is back where it was once another program takes the clipboard.
TEST_F(PasteProcess, ALargeItemCopiedBackIsServedFromABoundedBufferAndLetGoWhenTheClipboardIsTaken)
{
    // A sanitised Velmo holds freed memory back to catch its later use; this
    // one gives it back at once, as the normal build does.
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS")) {
        velmo->signal(SIGTERM);
        ASSERT_TRUE(velmo->waitForExit());
        extraSanitizerOptions = QStringLiteral(":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
        startVelmo();
    }
    TextFieldProcess field;
    startField(field);
    const qint64 pid = velmo->process.processId();
    const qint64 idle = statusBytes(pid, "VmRSS");
    ASSERT_GT(idle, 0);
    QByteArray random(48 * 1024 * 1024, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < random.size(); ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        random[i] = char(x);
    }
    const QByteArray big = random.toBase64();
    random = QByteArray();
    const qint64 size = big.size(); // 64 MiB
    // Listed once its save is done.
    const QString listed = QStringLiteral("Paste item controller did change content");
    const int created = velmo->count(listed);
    ASSERT_TRUE(copier.copy(big, QStringLiteral("UTF8_STRING")));
    ASSERT_TRUE(waitUntil([&] { return velmo->count(listed) > created; }, 120000)) << velmo->output.right(4000).constData();
    const auto mb = [](qint64 bytes) { return double(bytes) / (1024 * 1024); };

    // Ctrl+C in the panel copies the item back.
    openPanel();
    const xcb_window_t copied = clipboardOwner();
    const qint64 before = statusBytes(pid, "VmRSS");
    ASSERT_TRUE(QFile::exists(QStringLiteral("/proc/%1/clear_refs").arg(pid)));
    ASSERT_TRUE(runProgram(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("echo 5 > /proc/%1/clear_refs").arg(pid)}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")}));
    ASSERT_TRUE(waitUntil([&] { return clipboardOwner() != copied && clipboardOwner() != XCB_NONE; }, 60000))
        << velmo->output.right(4000).constData();
    // Another program reads it whole, byte for byte.
    const QByteArray pasted = readClipboard(QStringLiteral("UTF8_STRING"));
    EXPECT_EQ(pasted.size(), big.size());
    EXPECT_TRUE(pasted == big);
    const qint64 serving = statusBytes(pid, "VmRSS");
    const qint64 peak = statusBytes(pid, "VmHWM");
    std::fprintf(stderr, "MB resident: idle %.0f, after the capture %.0f, serving %.0f; peak of the copy back %.0f\n",
                 mb(idle), mb(before), mb(serving), mb(peak));
    // Decoding the item costs about twice its size for a moment; holding
    // every text form in memory cost six times.
    EXPECT_LT(peak - before, 3 * size) << mb(peak - before) << " MB";
    // While served, not one whole copy is held (that cost five).
    EXPECT_LT(serving - idle, size) << mb(serving - idle) << " MB";

    // Another program copies: what Velmo served is let go.
    copy("another program's copy", QStringLiteral("UTF8_STRING"));
    qint64 after = -1;
    EXPECT_TRUE(waitUntil([&] { return (after = statusBytes(pid, "VmRSS")) - idle < size; }, 20000))
        << mb(after - idle) << " MB more than before the large copy";
}

TEST_F(PasteProcess, ReturnPastesIntoTerminalsAndThePrimarySelectionIsGivenBack)
{
    // What PRIMARY holds before: a selection another program made.
    ASSERT_TRUE(runProgram(QStringLiteral("bash"),
                           {QStringLiteral("-c"), QStringLiteral("printf 'selected before' | xclip -selection primary -i")}));
    ASSERT_TRUE(waitUntil([&] { return readClipboard(QString(), QStringLiteral("primary")) == "selected before"; }, 10000));

    const struct {
        const char* name;
        QStringList options;
    } rows[] = {
        // xterm as installed: Shift+Insert pastes PRIMARY, nothing pastes the clipboard.
        {"xterm", {}},
        // A terminal whose Ctrl+Shift+V pastes the clipboard, as most have it.
        {"a terminal pasting the clipboard with Ctrl+Shift+V",
         {QStringLiteral("-class"), QStringLiteral("ClipboardTerm"), QStringLiteral("-xrm"),
          QStringLiteral("ClipboardTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)\\n"
                         "Shift <Key>Insert: string(\"wrong key\")")}},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The terminal's shell writes what it gets into a file.
        const QString received = home.filePath(QStringLiteral("terminal-input-%1").arg(++row));
        QProcess terminal;
        terminal.start(QStringLiteral("xterm"),
                       QStringList{QStringLiteral("-fa"), QStringLiteral("DejaVu Sans Mono")} + r.options
                           + QStringList{QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                                         QStringLiteral("stty -icanon; exec cat > '%1'").arg(received)});
        ASSERT_TRUE(terminal.waitForStarted(10000));
        quint32 window = 0;
        ASSERT_TRUE(waitUntil([&] {
            window = platform::activeWindow(x11());
            return window && platform::applicationForWindow(x11(), window).pid == terminal.processId();
        }, 30000));
        const QByteArray text = "echo pasted into terminal " + QByteArray::number(row);
        copy(text, QStringLiteral("UTF8_STRING"));
        ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(x11()) == window && activeWindowHasKeyboard(); }));

        openPanel();
        const int key = velmo->count(kBecameKey);
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        QFile file(received);
        QByteArray got;
        ASSERT_TRUE(waitUntil([&] {
            file.open(QIODevice::ReadOnly);
            got = file.readAll();
            file.close();
            return got == text;
        }, 20000)) << "the terminal got: " << got.toPercentEncoding().constData();
        // The paste went to the terminal, not to Velmo's own shortcut.
        EXPECT_EQ(activeProcess(), terminal.processId());
        EXPECT_EQ(velmo->count(kBecameKey), key) << "the panel did not open again";
        // PRIMARY holds what it held before the paste.
        EXPECT_TRUE(waitUntil([&] { return readClipboard(QString(), QStringLiteral("primary")) == "selected before"; }, 10000))
            << readClipboard(QString(), QStringLiteral("primary")).constData();
        EXPECT_EQ(readClipboard(), text);
        testsupport::saveScreen(QStringLiteral("terminal-paste-%1.png").arg(row));
        terminal.kill();
        terminal.waitForFinished(5000);
    }
}

namespace {

const QString kQuitAsks = QStringLiteral("Quit asks about the editor's unsaved text");

// The same with Velmo's status item in a tray, for the tray menu.
class TrayPasteProcess : public PasteProcess {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tray.start()) << "no tray from trayer: run scripts/install-deps.sh";
        // The editor tells when Quit asks and when it kept unsaved text.
        extraLoggingRules = QStringLiteral("app.velmo.Velmo.EditTextWindow.info=true");
        PasteProcess::SetUp();
    }

    // Opens the status menu by a right click on Velmo's icon in the tray.
    void openStatusMenu()
    {
        QString icon;
        ASSERT_TRUE(waitUntil([&] {
            for (const QString& window : velmoWindows()) {
                const QRect area = geometryOf(window);
                if (!area.isEmpty() && area.width() <= 64 && area.height() <= 64)
                    icon = window;
            }
            return !icon.isEmpty();
        }, 20000)) << "Velmo's icon is in the tray";
        const QPoint centre = geometryOf(icon).center();
        ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                             QStringLiteral("click"), QStringLiteral("3")}));
        // The menu opens at the pointer: a window of Velmo with a corner there.
        ASSERT_TRUE(waitUntil([&] {
            const QStringList windows = velmoWindows();
            return std::any_of(windows.begin(), windows.end(), [&](const QString& window) {
                return window != icon && geometryOf(window).adjusted(-30, -30, 30, 30).contains(centre);
            });
        }, 20000)) << "the status menu is on screen";
    }

    QStringList velmoWindows()
    {
        return runOutput(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                  QString::number(velmo->process.processId())})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static QString runOutput(const QString& program, const QStringList& arguments)
    {
        QProcess p;
        p.start(program, arguments);
        p.waitForStarted(5000);
        waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    static QRect geometryOf(const QString& window)
    {
        const QString shape = runOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
        const QRegularExpressionMatch at = QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+)")).match(shape);
        const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(shape);
        if (!at.hasMatch() || !size.hasMatch())
            return {};
        return QRect(at.captured(1).toInt(), at.captured(2).toInt(), size.captured(1).toInt(), size.captured(2).toInt());
    }

    // Ctrl+E in the panel edits the newest item; the editor becomes the active window.
    quint32 editNewestItem()
    {
        openPanel();
        const quint32 panel = platform::activeWindow(x11());
        if (!xdotool({QStringLiteral("key"), QStringLiteral("ctrl+e")}))
            return 0;
        quint32 editor = 0;
        waitUntil([&] {
            editor = platform::activeWindow(x11());
            return editor && editor != panel && activeProcess() == velmo->process.processId() && activeWindowHasKeyboard();
        }, 20000);
        return editor;
    }

    // The texts of the items in Velmo's store, read once Velmo has ended.
    QStringList storedTexts()
    {
        PersistenceController reader(QStringLiteral("Velmo"), storeFolder(home.path()) + QStringLiteral("/Velmo.sqlite"));
        QCoro::waitFor(reader.setupContainer(false));
        QStringList texts;
        for (const auto& item : reader.viewContext()->fetch(PasteItem::fetchRequest()))
            texts << item->value(QStringLiteral("text")).toString();
        texts.sort();
        return texts;
    }

    // Another program copies a text, the editor takes it (Ctrl+E) and `typed`
    // at its end, and Quit is chosen in the tray menu: the question Quit asks
    // is in front of the editor with the keyboard then. The editor's window,
    // 0 when a step failed.
    quint32 quitWhileEditing(const char* typed, const QString& menuScreenshot = {})
    {
        copy("the original text", QStringLiteral("UTF8_STRING"));
        if (HasFatalFailure())
            return 0;
        const quint32 editor = editNewestItem();
        if (!editor || !xdotool({QStringLiteral("key"), QStringLiteral("ctrl+End")})
            || !xdotool({QStringLiteral("type"), QString::fromLatin1(typed)}))
            return 0;
        openStatusMenu();
        // The last entry of the menu is Quit.
        if (HasFatalFailure() || !xdotool({QStringLiteral("key"), QStringLiteral("Up")}))
            return 0;
        if (!menuScreenshot.isEmpty())
            testsupport::saveScreen(menuScreenshot);
        if (!xdotool({QStringLiteral("key"), QStringLiteral("Return")}) || !velmo->waitFor(kQuitAsks, 20000))
            return 0;
        const bool asked = waitUntil([&] {
            const quint32 active = platform::activeWindow(x11());
            return active && active != editor && activeProcess() == velmo->process.processId() && activeWindowHasKeyboard();
        }, 20000);
        return asked ? editor : 0;
    }

    testsupport::TrayHost tray;
};

} // namespace

// Quit from the tray with unsaved text in the editor asks first; Cancel keeps
// Velmo and the text, and a later SIGTERM, which asks nothing, keeps the text
// as a new item beside the untouched original.
TEST_F(TrayPasteProcess, QuitAsksAboutUnsavedEditorTextAndASignalKeepsItAsANewItem)
{
    TextFieldProcess field;
    startField(field);
    const quint32 editor = quitWhileEditing(" kept", QStringLiteral("status-menu-quit.png"));
    ASSERT_NE(editor, 0u) << velmo->output.constData();
    testsupport::saveScreen(QStringLiteral("quit-asks-about-unsaved-text.png"));
    // Escape is its Cancel: Velmo goes on and the editor takes more text.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(x11()) == editor && activeWindowHasKeyboard(); }, 20000));
    ASSERT_TRUE(velmo->running());
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral(" after all")}));

    const int kept = velmo->count(QStringLiteral("Unsaved text of the editor kept"));
    velmo->signal(SIGTERM);
    ASSERT_TRUE(velmo->waitForExit());
    EXPECT_EQ(velmo->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmo->process.exitCode(), 0);
    EXPECT_EQ(velmo->count(QStringLiteral("Unsaved text of the editor kept as a new item")), kept + 1)
        << velmo->output.constData();
    EXPECT_EQ(velmo->count(kQuitAsks), 1);
    EXPECT_EQ(storedTexts(), (QStringList{QStringLiteral("the original text"), QStringLiteral("the original text kept after all")}));
}

// Save in Quit's question saves the edit into the item, then Velmo ends.
TEST_F(TrayPasteProcess, SaveInQuitsQuestionSavesTheEditAndQuits)
{
    TextFieldProcess field;
    startField(field);
    ASSERT_NE(quitWhileEditing(" edited"), 0u) << velmo->output.constData();
    // Return is its default button, Save.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(velmo->waitForExit());
    EXPECT_EQ(velmo->process.exitCode(), 0);
    EXPECT_EQ(storedTexts(), QStringList{QStringLiteral("the original text edited")});
}

// An HTML list edited in the editor, made bold there with Ctrl+B and saved,
// still pastes: its formatting into a rich field, its text with the list's
// markers to a program that reads plain text.
TEST_F(PasteProcess, AnEditedHtmlItemPastesItsTextAndFormattingWithItsList)
{
    TextFieldProcess field;
    startField(field);
    copyTypes({{"text/html", "<meta charset=\"utf-8\"><ul><li>milk</li><li>eggs</li></ul>"}});

    openPanel();
    const quint32 panel = platform::activeWindow(x11());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+e")}));
    quint32 editor = 0;
    ASSERT_TRUE(waitUntil([&] {
        editor = platform::activeWindow(x11());
        return editor && editor != panel && activeProcess() == velmo->process.processId() && activeWindowHasKeyboard();
    }, 20000)) << velmo->output.constData();
    for (const char* keys : {"ctrl+End", "space", "t", "o", "d", "a", "y", "ctrl+a", "ctrl+b"})
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QString::fromLatin1(keys)}));
    testsupport::saveScreen(QStringLiteral("edited-html-list.png"));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")}));
    // Closed without a question: the edit was saved.
    ASSERT_TRUE(waitUntil([&] { return platform::activeWindow(x11()) != editor; }, 20000));
    if (activeProcess() != field.process.processId())
        ASSERT_TRUE(platform::activateWindow(x11(), field.window, 10000));

    openPanel();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    const QByteArray text = "\xe2\x80\xa2 milk\\n\xe2\x80\xa2 eggs today";
    ASSERT_TRUE(waitUntil([&] { return field.last() == "text:" + text + " rich:1"; }, 20000)) << field.output.constData();
    EXPECT_EQ(readClipboard(), QByteArray("\xe2\x80\xa2 milk\n\xe2\x80\xa2 eggs today"));
    const QStringList targets = clipboardTargets();
    EXPECT_TRUE(targets.contains(QStringLiteral("text/html"))) << targets.join(u' ').toStdString();
    EXPECT_TRUE(targets.contains(QStringLiteral("text/rtf"))) << targets.join(u' ').toStdString();
}

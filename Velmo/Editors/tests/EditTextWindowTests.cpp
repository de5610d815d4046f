// The text-clip editor over a store on disk, offscreen: writing a new clip
// and editing items as a person does, the two text modes, font sizes, the
// unsaved-changes sheet, and a store that cannot be written.

#include "Platform/Core/BundleInfo.h"
#include "Platform/RichText/TextDocument.h"
#include "TestSupport/ImmutableFile.h"
#include "Velmo/Browser/tests/BrowserFixture.h"
#include "Velmo/Editors/EditImageViewController.h"
#include "Velmo/Editors/EditTextWindowController.h"
#include "Velmo/Editors/TextFormatBar.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QAction>
#include <QMessageBox>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QSignalSpy>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <unistd.h>

using WindowType = WindowViewModel::WindowType;
using platform::richtext::AttributedString;
namespace richtext = platform::richtext;

namespace {

// Two runs with different fonts: "nine " covers positions 0 to 4 in 9 pt, "eight" positions 5 to 9
// in bold 8 pt. The tests probe index 0 for the first run and index 6 for the second.
AttributedString richSample()
{
    AttributedString text;
    richtext::Attributes nine;
    nine.font = richtext::Font{QStringLiteral("DejaVu Sans"), 9};
    richtext::Attributes eight;
    eight.font = richtext::Font{QStringLiteral("DejaVu Sans"), 8, true};
    text.append(QStringLiteral("nine "), nine);
    text.append(QStringLiteral("eight"), eight);
    return text;
}

class EditTextWindowTest : public browsertest::BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        // The tests expect plain text to start at 10 points, so the application font is fixed to
        // that size whatever the machine's default is.
        QFont font = QApplication::font();
        font.setPointSizeF(10);
        QApplication::setFont(font);
        requests = std::make_unique<EditTextWindowRequests>(*windowViewModel, store->viewContext());
        // Records the requests that pass through the view model. For a close request the window's
        // address is taken while the window still exists; later it serves for comparison only and
        // must not be dereferenced.
        recording = windowViewModel->showWindow.publisher().sink([this](const WindowType& request) {
            sent << request;
            if (request.kind == WindowType::Kind::close)
                closed << request.window.data();
        });
    }
    void TearDown() override
    {
        // The recording ends first, then the requests object goes while the view model it refers
        // to is still there; the base fixture is torn down last.
        recording = {};
        requests.reset();
        browsertest::drain();
        BrowserFixture::TearDown();
    }

    // A saved item of the view context.
    platform::ObjectPtr makeItem(const TextContent& content, const QString& baseType = QStringLiteral("public.text"),
                                 const QString& title = QString())
    {
        // Inserts into the view context and saves at once, so the item is in the store before an
        // editor opens it. An empty title is left unset. A base type of "public.url" gives an item
        // that the editor keeps in plain mode.
        auto& context = *store->viewContext();
        auto item = context.insertNewObject(PasteItem::entityName);
        item->setValue(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc());
        item->setValue(QStringLiteral("baseUniformType"), baseType);
        if (!title.isEmpty())
            item->setValue(QStringLiteral("title"), title);
        item->setToOne(QStringLiteral("itemData"), context.insertNewObject(PasteItemData::entityName));
        pasteitem::saveTextContent(*item, content);
        context.save();
        return item;
    }

    EditTextWindowController* openNew(const std::optional<PasteListRef>& list = std::nullopt)
    {
        // The returned controller belongs to `requests` and goes away after its window closes, so
        // a caller must not use it beyond that point. The wait is needed because typed keys and
        // shortcuts go to an active window.
        requests->showCreateTextClip(list);
        EditTextWindowController* editor = requests->editTextWindowController();
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; callers assert the pointer themselves.
        EXPECT_TRUE(editor && QTest::qWaitForWindowActive(editor->window()));
        return editor;
    }
    EditTextWindowController* openEdit(const platform::ObjectPtr& item)
    {
        // Names the item by its URI data, as a real request does. While an editor is open its
        // controller is reused, so the pointer may equal an earlier one.
        requests->showEditText(uriData(item->objectID()));
        EditTextWindowController* editor = requests->editTextWindowController();
        EXPECT_TRUE(editor && QTest::qWaitForWindowActive(editor->window()));
        return editor;
    }

    // Texts of all stored items, read back from the file.
    QStringList storedTexts()
    {
        QStringList texts;
        // A separate context reads what was stored, not the objects the view context holds in
        // memory, so an edit that was never saved does not show up here.
        const platform::ContextPtr reader = store->newBackgroundContext();
        reader->performAndWait([&] {
            platform::FetchRequest request(PasteItem::entityName);
            for (const auto& item : reader->fetch(request))
                texts << item->value(QStringLiteral("text")).toString();
        });
        // Sorted so that the expected lists do not depend on fetch order; equal texts stay as
        // separate entries, which makes a clip saved twice visible.
        texts.sort();
        return texts;
    }

    platform::ObjectPtr itemWithText(const QString& text)
    {
        // Searches the view context and returns the first match, or null when no item has the
        // text, so the tests use a different text for each item they look up.
        platform::FetchRequest request(PasteItem::entityName);
        for (const auto& item : store->viewContext()->fetch(request))
            if (item->value(QStringLiteral("text")).toString() == text)
                return item;
        return nullptr;
    }

    int closeRequestsFor(QWidget* window) const
    {
        return int(closed.count(window));
    }

    static QWidget* saveButton(EditTextWindowController* editor)
    {
        // Returns the real tool button, so that a click also tests whether the button is enabled
        // and wired to the action. The toolbar is found by its object name, which must stay
        // "editTextToolbar".
        return editor->window()->findChild<QToolBar*>(QStringLiteral("editTextToolbar"))->widgetForAction(editor->saveAction());
    }

    static void clickSheetButton(EditTextWindowController* editor, const QString& label)
    {
        QMessageBox* box = editor->unsavedChangesBox();
        // ASSERT and FAIL leave only this helper; the calling test runs on and fails at its own
        // checks.
        ASSERT_TRUE(box);
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == label) {
                QTest::mouseClick(button, Qt::LeftButton);
                browsertest::drain();
                // Returns at once after the click, because the click may close the box whose
                // buttons are being walked.
                return;
            }
        }
        FAIL() << "no button " << qPrintable(label);
    }

    std::unique_ptr<EditTextWindowRequests> requests;
    platform::Cancellable recording;
    QList<WindowType> sent;
    QList<QWidget*> closed; // close requests' windows, kept after they are gone
};

TEST_F(EditTextWindowTest, ANewClipIsSavedIntoTheNormalListOnlyAndCloses)
{
    const auto manual = makeList(PasteListType::normal, QStringLiteral("Manual"));
    const auto smart = makeList(PasteListType::smart, QStringLiteral("Smart"));
    manual->setValue(QStringLiteral("sortType"), 1); // manual order
    // An item already on top of the manual list gives the new clip something to be placed above; a
    // lower sortOrder means a higher place.
    const auto older = makeItem(QStringLiteral("older"));
    older->setToOne(QStringLiteral("list"), manual);
    pastelist::placeItemsOnTopForManualSort(*manual, {older});
    store->viewContext()->save();

    // A smart list cannot take the clip: it is still saved, but belongs to no list, just as when
    // no list is given.
    const struct {
        const char* name;
        std::optional<PasteListRef> list;
        bool rich;
        platform::ObjectPtr expectedList;
    } rows[] = {
        {"manual list, plain", refOf(manual), false, manual},
        {"all items, rich", std::nullopt, true, nullptr},
        {"smart list, plain", refOf(smart), false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each pass gets a new controller, since the previous window has closed and its controller
        // is gone by the end of the loop body.
        EditTextWindowController* editor = openNew(row.list);
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->window()->windowTitle(), QStringLiteral("Create Text Clip"));
        EXPECT_FALSE(editor->isRichText());
        EXPECT_TRUE(editor->textView()->toPlainText().isEmpty());
        EXPECT_FALSE(editor->saveAction()->isEnabled());
        EXPECT_TRUE(editor->textModeAction()->isEnabled());
        if (row.rich) {
            editor->textModeAction()->trigger();
            EXPECT_TRUE(editor->isRichText());
            EXPECT_FALSE(editor->saveAction()->isEnabled()) << "an empty clip is nothing to save";
        }
        // The row's name doubles as the clip's text, which makes the stored item easy to find and
        // unique.
        QTest::keyClicks(editor->textView(), QString::fromUtf8(row.name));
        EXPECT_TRUE(editor->saveAction()->isEnabled());
        // The QPointer turns null when the window is deleted, while the raw address is kept to
        // recognise that window's close request.
        QPointer<EditTextWindow> window(editor->window());
        QWidget* const closing = editor->window();
        const qsizetype closesBefore = closed.size();
        QTest::keyClick(editor->textView(), Qt::Key_S, Qt::ControlModifier);

        // Looked up without waiting: the shortcut saves before keyClick() returns, and only the
        // window's deletion comes later.
        const auto item = itemWithText(QString::fromUtf8(row.name));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->value(QStringLiteral("baseUniformType")).toString(), QStringLiteral("public.text"));
        // The base type is the same for both modes; the secondary type is what tells a rich clip
        // from a plain one.
        EXPECT_EQ(item->value(QStringLiteral("secondaryUniformType")).toString(),
                  row.rich ? QStringLiteral("public.rtf") : QStringLiteral("public.utf8-plain-text"));
        EXPECT_EQ(item->value(QStringLiteral("appBundleID")).toString(), platform::bundle::identifier());
        EXPECT_EQ(item->toOne(QStringLiteral("list")), row.expectedList);
        if (row.expectedList) {
            EXPECT_LT(item->value(QStringLiteral("sortOrder")).toLongLong(),
                      older->value(QStringLiteral("sortOrder")).toLongLong())
                << "on top of the manual list";
        }
        EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }));
        // Windows come and go at one address: only this one's close is new.
        EXPECT_EQ(closed.mid(closesBefore), QList<QWidget*>{closing});
        EXPECT_FALSE(requests->editTextWindowController());
    }
    // The older item and one clip from each of the three rows.
    EXPECT_EQ(storedTexts().size(), 4);
}

TEST_F(EditTextWindowTest, EditingOpensInTheItemsModeAndSaveKeepsTheWindow)
{
    const auto rich = makeItem(richSample(), QStringLiteral("public.text"), QStringLiteral("Rich one"));
    const auto plain = makeItem(QStringLiteral("plain text"));
    const auto link = makeItem(QStringLiteral("https://example.org/"), QStringLiteral("public.url"));

    EditTextWindowController* editor = openEdit(rich);
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isRichText());
    EXPECT_TRUE(editor->formatBar()->isVisible());
    EXPECT_EQ(editor->window()->windowTitle(), QStringLiteral("Rich one"));
    EXPECT_EQ(editor->textModeAction()->text(), QStringLiteral("Use Plain Text"));
    EXPECT_FALSE(editor->saveAction()->isEnabled()) << "the loaded text is no change";

    // Typing at the end and Save: stored, window stays, Save off again.
    editor->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->textView(), QStringLiteral("!"));
    EXPECT_TRUE(editor->saveAction()->isEnabled());
    QTest::mouseClick(saveButton(editor), Qt::LeftButton);
    browsertest::drain();
    EXPECT_TRUE(editor->window()->isVisible());
    EXPECT_FALSE(editor->saveAction()->isEnabled());
    EXPECT_EQ(rich->value(QStringLiteral("text")).toString(), QStringLiteral("nine eight!"));
    // The stored runs must survive the edit: index 0 is still 9 pt and index 6 still bold after
    // "!" was added at the end.
    const auto stored = pasteitem::getAttributedString(*rich);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->attributesAt(0).font && stored->attributesAt(0).font->pointSize == 9);
    EXPECT_TRUE(stored->attributesAt(6).font && stored->attributesAt(6).font->bold);

    // Nothing is unsaved after the save above, so the request fills the same window at once and
    // `editor` stays valid.
    requests->showEditText(uriData(plain->objectID()));
    EXPECT_FALSE(editor->isRichText());
    EXPECT_FALSE(editor->formatBar()->isVisible());
    EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("plain text"));
    EXPECT_TRUE(editor->textModeAction()->isEnabled());

    requests->showEditText(uriData(link->objectID()));
    EXPECT_FALSE(editor->isRichText());
    EXPECT_FALSE(editor->textModeAction()->isEnabled()) << "a link stays plain";
    // Called directly, past the disabled action, to show that the controller itself refuses to
    // make a link rich.
    editor->toggleTextMode();
    EXPECT_FALSE(editor->isRichText());
}

// An end that cannot ask (a signal, the session's end, each checkpoint of
// it) keeps the unsaved text as one new item beside the original, and takes
// later text into that same item; nothing unsaved means nothing is written.
TEST_F(EditTextWindowTest, UnsavedTextIsKeptAsOneDraftBesideTheOriginal)
{
    const auto original = makeItem(QStringLiteral("original"));
    EditTextWindowController* editor = openEdit(original);
    ASSERT_TRUE(editor);
    // True means that nothing is left unsaved, so an unchanged editor reports success without
    // writing an item.
    EXPECT_TRUE(editor->keepUnsavedTextAsDraft());
    EXPECT_EQ(storedTexts(), QStringList({"original"})) << "nothing unsaved";

    editor->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->textView(), QStringLiteral(" typed"));
    EXPECT_TRUE(editor->keepUnsavedTextAsDraft());
    EXPECT_EQ(storedTexts(), QStringList({"original", "original typed"}));
    EXPECT_FALSE(editor->hasUnsavedChanges());
    EXPECT_TRUE(editor->window()->isVisible());

    // No caret move is needed before this: making the draft left the caret at the end. The count
    // of stored items staying at two shows that the first draft was updated, not copied.
    QTest::keyClicks(editor->textView(), QStringLiteral(" more"));
    EXPECT_TRUE(editor->keepUnsavedTextAsDraft());
    EXPECT_EQ(storedTexts(), QStringList({"original", "original typed more"}));
    EXPECT_EQ(original->value(QStringLiteral("text")).toString(), QStringLiteral("original"));

    // A new clip is kept as that clip.
    EditTextWindowController* clip = openNew();
    ASSERT_TRUE(clip);
    QTest::keyClicks(clip->textView(), QStringLiteral("a new clip"));
    EXPECT_TRUE(clip->keepUnsavedTextAsDraft());
    EXPECT_EQ(storedTexts(), QStringList({"a new clip", "original", "original typed more"}));
}

TEST_F(EditTextWindowTest, TogglingKeepsCharactersAndSelectionAndEmptiesUndo)
{
    const auto rich = makeItem(richSample());
    EditTextWindowController* editor = openEdit(rich);
    ASSERT_TRUE(editor);
    // In "nine eight" the positions 2 to 7 span "ne ei"; typing X over them gives "niXght".
    QTextCursor cursor = editor->textView()->textCursor();
    cursor.setPosition(2);
    cursor.setPosition(7, QTextCursor::KeepAnchor);
    editor->textView()->setTextCursor(cursor);
    QTest::keyClicks(editor->textView(), QStringLiteral("X")); // replaces "ne ei"
    EXPECT_TRUE(editor->textView()->document()->isUndoAvailable());
    cursor = editor->textView()->textCursor();
    // Selects "iXg", which has to be still selected after the text is rebuilt in plain mode.
    cursor.setPosition(1);
    cursor.setPosition(4, QTextCursor::KeepAnchor);
    editor->textView()->setTextCursor(cursor);

    editor->textModeAction()->trigger();
    EXPECT_FALSE(editor->isRichText());
    EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("niXght"));
    EXPECT_EQ(editor->textView()->textCursor().selectionStart(), 1);
    EXPECT_EQ(editor->textView()->textCursor().selectionEnd(), 4);
    // Undo steps made in one mode must not be available in the other, so each switch starts with
    // an empty stack.
    EXPECT_FALSE(editor->textView()->document()->isUndoAvailable());
    EXPECT_TRUE(editor->saveAction()->isEnabled());

    // Back to rich: one uniform run in the plain font, no colour of its own.
    editor->textModeAction()->trigger();
    ASSERT_TRUE(editor->isRichText());
    const auto content = std::get<AttributedString>(editor->currentTextContent());
    // The 9 pt and bold 8 pt runs were dropped on the way through plain text and do not come back,
    // so a single run is left.
    ASSERT_EQ(content.runs().size(), 1u);
    const auto& attributes = content.runs()[0].attributes();
    ASSERT_TRUE(attributes.font);
    EXPECT_EQ(attributes.font->pointSize, 10);
    EXPECT_FALSE(attributes.font->bold);
    EXPECT_TRUE(attributes.foreground.isAbsent());
    EXPECT_FALSE(editor->textView()->document()->isUndoAvailable());
    EXPECT_TRUE(editor->saveAction()->isEnabled());
}

TEST_F(EditTextWindowTest, FontSizeCommandsStopAtTheMinimum)
{
    // Plain: the whole text, 10 → 8 in three steps, not 7.
    EditTextWindowController* editor = openEdit(makeItem(QStringLiteral("plain")));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->textView()->font().pointSizeF(), 10);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(editor->textView(), Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(editor->plainTextFontSize(), 8);
    EXPECT_EQ(editor->textView()->font().pointSizeF(), 8);
    // The size of plain text is a matter of display and no part of the content, which is also why
    // the next request below replaces the text without asking.
    EXPECT_FALSE(editor->saveAction()->isEnabled()) << "a plain size is no change";
    QTest::keyClick(editor->textView(), Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_EQ(editor->plainTextFontSize(), 9);

    // Rich: only the selection; 9 → 8, 8 stays.
    requests->showEditText(uriData(makeItem(richSample())->objectID()));
    ASSERT_TRUE(editor->isRichText());
    editor->textView()->moveCursor(QTextCursor::End);
    editor->makeTextSmaller();
    // With only a caret and no selection, the command must leave the content equal to the sample.
    EXPECT_EQ(std::get<AttributedString>(editor->currentTextContent()), richSample()) << "nothing selected";
    editor->textView()->selectAll();
    // The first run goes from 9 to 8, while the second is already at the minimum of 8 and stays
    // there; its bold must survive the size change.
    editor->makeTextSmaller();
    const auto content = std::get<AttributedString>(editor->currentTextContent());
    EXPECT_EQ(content.attributesAt(0).font->pointSize, 8);
    EXPECT_EQ(content.attributesAt(6).font->pointSize, 8);
    EXPECT_TRUE(content.attributesAt(6).font->bold);
    EXPECT_TRUE(editor->saveAction()->isEnabled());
    editor->makeTextLarger();
    EXPECT_EQ(std::get<AttributedString>(editor->currentTextContent()).attributesAt(0).font->pointSize, 9);
}

TEST_F(EditTextWindowTest, ClosingWithChangesAsksFirst)
{
    const auto item = makeItem(QStringLiteral("first version"));

    // Without changes it closes at once.
    {
        EditTextWindowController* editor = openEdit(item);
        ASSERT_TRUE(editor);
        QPointer<EditTextWindow> window(editor->window());
        QTest::keyClick(editor->textView(), Qt::Key_W, Qt::ControlModifier);
        EXPECT_FALSE(editor->unsavedChangesBox());
        // Counted before the wait below, because the QPointer becomes null once the window is
        // deleted and would no longer match the recorded address.
        EXPECT_EQ(closeRequestsFor(window), 1);
        EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }));
    }

    // The first window took its controller with it, so this opens a fresh one.
    EditTextWindowController* editor = openEdit(item);
    ASSERT_TRUE(editor);
    QPointer<EditTextWindow> window(editor->window());
    editor->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->textView(), QStringLiteral(" edited"));

    // Cancel keeps everything.
    editor->window()->close();
    ASSERT_TRUE(editor->unsavedChangesBox());
    EXPECT_EQ(editor->unsavedChangesBox()->text(), QStringLiteral("Do you want to save the changes?"));
    EXPECT_EQ(editor->unsavedChangesBox()->windowModality(), Qt::WindowModal);
    clickSheetButton(editor, QStringLiteral("Cancel"));
    EXPECT_TRUE(window && window->isVisible());
    EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("first version edited"));

    // Don't Save closes with the store unchanged.
    editor->window()->close();
    clickSheetButton(editor, QStringLiteral("Don't Save"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }));
    EXPECT_EQ(storedTexts(), QStringList({"first version"}));

    // Save writes once and closes once.
    editor = openEdit(item);
    ASSERT_TRUE(editor);
    window = editor->window();
    QWidget* const closing = editor->window();
    editor->textView()->selectAll();
    QTest::keyClicks(editor->textView(), QStringLiteral("second"));
    editor->window()->close();
    clickSheetButton(editor, QStringLiteral("Save"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }));
    // One for the unchanged window, one for Don't Save and one for Save. The cancelled close sends
    // none, and a window that closed twice would make it four.
    EXPECT_EQ(closed.size(), 3) << "one close per window";
    EXPECT_EQ(closed.last(), closing);
    EXPECT_EQ(storedTexts(), QStringList({"second"}));
}

TEST_F(EditTextWindowTest, ReloadingAShorterTextKeepsTheCaretInside)
{
    EditTextWindowController* editor = openEdit(makeItem(QStringLiteral("a rather long text")));
    ASSERT_TRUE(editor);
    // Leaves the selection's end at position 18, far beyond the five characters of the text that
    // replaces it.
    editor->textView()->selectAll();
    requests->showEditText(uriData(makeItem(QStringLiteral("short"))->objectID()));
    EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("short"));
    // Both ends of the selection are checked, because an anchor left beyond the end would be as
    // invalid as the caret.
    EXPECT_LE(editor->textView()->textCursor().position(), 5);
    EXPECT_LE(editor->textView()->textCursor().anchor(), 5);
}

TEST_F(EditTextWindowTest, ARichClipWrittenInTheDarkHoldsNoWhite)
{
    EditTextWindowController* editor = openNew();
    ASSERT_TRUE(editor);
    // White text on a black base stands in for a dark theme. If the palette's white were stored as
    // the text's own colour, the clip would be unreadable on a light background.
    QPalette dark;
    dark.setColor(QPalette::Base, Qt::black);
    dark.setColor(QPalette::Text, Qt::white);
    editor->window()->setPalette(dark);
    // Typed plain, then made rich, then more typed.
    QTest::keyClicks(editor->textView(), QStringLiteral("ni"));
    editor->textModeAction()->trigger();
    ASSERT_TRUE(editor->isRichText());
    editor->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->textView(), QStringLiteral("ght"));
    // Shown white on black.
    const QImage shown = editor->textView()->viewport()->grab().toImage();
    // Counts bright pixels. The background is black, so they come from the glyphs; the low
    // threshold of 5 allows for thin, smoothed strokes.
    int white = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            white += qGray(shown.pixel(x, y)) > 200;
    EXPECT_GT(white, 5);
    // Saving a new clip closes its window, so `editor` is not used after this.
    editor->save();

    const auto item = itemWithText(QStringLiteral("night"));
    ASSERT_TRUE(item);
    const QByteArray rtf = item->value(QStringLiteral("rtfData")).toByteArray();
    ASSERT_FALSE(rtf.isEmpty());
    // The spelling of pure white in an RTF colour table.
    EXPECT_FALSE(rtf.contains("\\red255\\green255\\blue255")) << rtf.constData();
    const auto read = pasteitem::getAttributedString(*item);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->attributesAt(0).foreground.isAbsent()) << "reads in the palette's colour, black when light";
}

TEST_F(EditTextWindowTest, AFailedSaveIsShownAndKeepsTheText)
{
    // Fails instead of skipping, so a run without the needed rights cannot pass unnoticed.
    ASSERT_EQ(::geteuid(), 0u) << "making the store immutable needs root (as in CI)";
    const auto existing = makeItem(QStringLiteral("kept"));
    const QString path = store->container().storePath();
    // SQLite in write-ahead mode commits to the -wal file first, so blocking the main file alone
    // would not make the save fail.
    const QStringList files{path, path + QStringLiteral("-wal")};

    // The order matters: each pass starts from a store holding just "kept", and the editing pass
    // ends by turning that into "typed".
    for (const bool editing : {false, true}) {
        SCOPED_TRACE(editing ? "editing" : "a new clip");
        EditTextWindowController* editor = editing ? openEdit(existing) : openNew();
        ASSERT_TRUE(editor);
        const qsizetype closesBefore = closed.size();
        editor->textView()->selectAll();
        QTest::keyClicks(editor->textView(), QStringLiteral("typed"));

        for (const QString& file : files)
            ASSERT_TRUE(testsupport::setImmutable(file, true)) << qPrintable(file);
        QTest::keyClick(editor->textView(), Qt::Key_S, Qt::ControlModifier);
        // Lifted straight after the key press, since the save has already been tried by then and
        // the checks below read the store.
        for (const QString& file : files)
            ASSERT_TRUE(testsupport::setImmutable(file, false)) << qPrintable(file);
        browsertest::drain();

        ASSERT_TRUE(editor->errorBox());
        EXPECT_TRUE(editor->errorBox()->isVisible());
        EXPECT_EQ(editor->errorBox()->text(), QStringLiteral("The text could not be saved."));
        EXPECT_TRUE(editor->window()->isVisible());
        EXPECT_EQ(closed.size(), closesBefore);
        EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("typed"));
        EXPECT_EQ(storedTexts(), QStringList({"kept"}));
        // The failed save must leave no pending change in the shared context; otherwise the next
        // save from anywhere would store it after all.
        EXPECT_FALSE(store->viewContext()->hasChanges());
        EXPECT_EQ(existing->value(QStringLiteral("text")).toString(), QStringLiteral("kept"));

        // Writable again: the same Save stores once.
        editor->errorBox()->close();
        QPointer<EditTextWindow> window(editor->window());
        QTest::mouseClick(saveButton(editor), Qt::LeftButton);
        // Editing replaces the text of "kept", whereas a new clip is added beside it. A second
        // "typed" would mean that the failed attempt was stored as well.
        EXPECT_EQ(storedTexts(), editing ? QStringList({"typed"}) : QStringList({"kept", "typed"}));
        if (!editing) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return window.isNull(); }));
            // Removes the clip again so that the editing pass also starts with "kept" alone.
            store->viewContext()->deleteObject(itemWithText(QStringLiteral("typed")));
            store->viewContext()->save();
        } else {
            EXPECT_TRUE(window->isVisible());
        }
    }
}

TEST_F(EditTextWindowTest, ANewRequestOverUnsavedEditsAsksFirst)
{
    const auto a = makeItem(QStringLiteral("item A"));
    const auto b = makeItem(QStringLiteral("item B"));
    EditTextWindowController* editor = openEdit(a);
    ASSERT_TRUE(editor);
    editor->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->textView(), QStringLiteral(" changed"));

    // The request is held behind the question: item B is not loaded until the user has decided
    // about the changes to item A.
    requests->showEditText(uriData(b->objectID()));
    ASSERT_TRUE(editor->unsavedChangesBox());
    clickSheetButton(editor, QStringLiteral("Cancel"));
    EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("item A changed"));

    // Cancel dropped the first request, so it has to be sent again.
    requests->showEditText(uriData(b->objectID()));
    clickSheetButton(editor, QStringLiteral("Save"));
    // Save does both steps in order: it stores the changes to item A, then runs the held request,
    // which loads item B into the same window.
    EXPECT_EQ(editor->textView()->toPlainText(), QStringLiteral("item B"));
    EXPECT_EQ(storedTexts(), QStringList({"item A changed", "item B"}));
    EXPECT_TRUE(editor->window()->isVisible());
}

TEST_F(EditTextWindowTest, TheRouterOpensTheEditorOnceItIsRegistered)
{
    WindowRouter router(*windowViewModel, settings);
    // The subscription lasts as long as this object. Declared after the router, it is destroyed
    // first, so no request can reach a router that is gone.
    const platform::Cancellable routing =
        windowViewModel->showWindow.publisher().sink([&](const WindowType& request) { router.handleWindowRequest(request); });
    EXPECT_FALSE(router.canShow(WindowType::Kind::editText));
    EXPECT_FALSE(router.canShow(WindowType::Kind::createTextClip));
    requests->install(router);
    EXPECT_TRUE(router.canShow(WindowType::Kind::editText));
    EXPECT_TRUE(router.canShow(WindowType::Kind::createTextClip));
    const auto item = makeItem(QStringLiteral("routed"));
    // Goes the whole way from the view model's publisher through the router to the registered
    // handler, and the controller exists when send() returns.
    windowViewModel->showWindow.send(WindowType::editText(uriData(item->objectID())));
    ASSERT_TRUE(requests->editTextWindowController());
    EXPECT_TRUE(QTest::qWaitForWindowActive(requests->editTextWindowController()->window()));
    EXPECT_EQ(requests->editTextWindowController()->textView()->toPlainText(), QStringLiteral("routed"));
}

} // namespace

// The image edit progress window: still until shown, busy from then on, and
// Done reported; the busy bar is painted as moving (grabs differ).
TEST(EditImageViewControllerTest, TheIndicatorRunsFromTheFirstShowAndDoneIsReported)
{
    EditImageViewController window(QStringLiteral("Test Paint"));
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Edit Image"));
    EXPECT_EQ(window.editingLabel()->text(), QStringLiteral("Editing in Test Paint"));
    EXPECT_FALSE(window.isAnimating());
    // A QProgressBar whose minimum and maximum are both 0 shows the busy animation; any other
    // maximum keeps it still.
    EXPECT_NE(window.progressIndicator()->maximum(), 0) << "busy before the window is shown";

    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isAnimating());
    const QImage first = window.progressIndicator()->grab().toImage();
    // Polls until a later grab differs from the first, which shows that the bar is really
    // repainted as moving and not just flagged as running.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.progressIndicator()->grab().toImage() != first; }));
    // Hidden and shown again, it still runs: nothing in the controller stops it.
    window.hide();
    window.show();
    EXPECT_TRUE(window.isAnimating());

    // The spy has to be attached before the click, as it counts only what is emitted after that.
    QSignalSpy done(&window, &EditImageViewController::doneClicked);
    QTest::mouseClick(window.doneButton(), Qt::LeftButton);
    EXPECT_EQ(done.count(), 1);
}

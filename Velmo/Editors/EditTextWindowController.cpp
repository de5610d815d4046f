/*
 * Runs the text editor window: loads a clip or an empty new one, tracks unsaved text, saves it,
 * and asks before that text would be lost. EditTextWindowRequests turns routed requests into calls
 * on one lazily made controller, which holds a view model per editing session and the window it
 * fills. A close travels from the window's close event through windowShouldClose(); once accepted,
 * it comes back as a close request on the shared window view model, and the controller is let go.
 * Questions are asynchronous sheets, so whatever should follow an answer is passed along as a
 * callback. Loading must set the view model before the text view is filled.
 */
#include "Velmo/Editors/EditTextWindowController.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/RichText/TextDocument.h"
#include "Velmo/Editors/TextFormatBar.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Media/AttributedStringHelpers.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>

VELMO_LOGGING_CATEGORY(lcEditText, "app.velmo.Velmo.EditTextWindow")

using namespace platform;
using platform::richtext::AttributedString;

namespace {

// Looks up a localized string, with the English text as the fallback; the key is read as Latin-1
// and the English as UTF-8, so the latter may hold any character.
QString words(const char* key, const char* english)
{
    return localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

// An item with no title of its own is edited in a window named for the
// command (a window manager or screen reader has a name to show).
QString editorTitle(const TextClipEditorViewModel& viewModel)
{
    return viewModel.windowTitle().value_or(words("menu.edit-text", "Edit Text"));
}

// A sheet on `window` asking about unsaved text: `save` (the default), Don't
// Save, Cancel (Escape); it deletes itself once answered.
struct Question {
    QMessageBox* box;
    QPushButton* save;
    QPushButton* dontSave;
};
// Builds the sheet without opening it, so the caller can connect to finished() first and then call
// open(). The answer is read by comparing clickedButton() with the returned buttons; Cancel is not
// returned because callers treat anything but the other two as "do nothing". As a child of the
// window, the box also goes when the window is deleted.
Question makeQuestion(QWidget* window, const QString& title, const QString& message, const QString& saveLabel)
{
    auto* box = new QMessageBox(QMessageBox::Warning, window->windowTitle(), title, QMessageBox::NoButton, window);
    box->setInformativeText(message);
    QPushButton* save = box->addButton(saveLabel, QMessageBox::AcceptRole);
    QPushButton* dontSave = box->addButton(words("common.dont-save", "Don't Save"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(words("common.cancel", "Cancel"), QMessageBox::RejectRole);
    save->setObjectName(QStringLiteral("save"));
    dontSave->setObjectName(QStringLiteral("dontSave"));
    cancel->setObjectName(QStringLiteral("cancel"));
    box->setDefaultButton(save);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    return {box, save, dontSave};
}

// Size of the content in either form, used for log lines so that they report how much text was
// involved and not the text itself.
qsizetype contentLength(const TextClipEditorViewModel::TextContent& content)
{
    if (const auto* rich = std::get_if<AttributedString>(&content))
        return rich->length();
    return std::get<QString>(content).size();
}

} // namespace

// The predicate is asked on each close event; an empty one lets the window close without a
// question.
EditTextWindow::EditTextWindow(std::function<bool()> shouldClose, QWidget* parent)
    : QMainWindow(parent)
    , m_shouldClose(std::move(shouldClose))
{
}

// Ctrl+W, the window manager's close button and close() called in code all arrive here. closing()
// is emitted only after the predicate agreed, so a refused close leaves the controller in place.
void EditTextWindow::closeEvent(QCloseEvent* event)
{
    if (m_shouldClose && !m_shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    emit closing();
}

EditTextWindowController::EditTextWindowController(WindowViewModel& windowViewModel, ContextPtr context, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
{
    const double systemSize = QApplication::font().pointSizeF();
    // pointSizeF() is -1 for a font set in pixels; 10 points then stand in, since the size is
    // later stepped up and down and handed to setPointSizeF().
    m_plainTextFontSize = systemSize > 0 ? systemSize : 10;

    m_window = new EditTextWindow([this] { return windowShouldClose(); });
    // The controller's destructor deletes the window, so closing must not delete it as well.
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->setObjectName(QStringLiteral("editTextWindow"));

    m_textView = new EditTextTextView(m_window);
    m_textView->setObjectName(QStringLiteral("editTextTextView"));
    m_textView->setFrameShape(QFrame::NoFrame);
    m_textView->document()->setDocumentMargin(10);
    m_window->setCentralWidget(m_textView);

    QToolBar* toolbar = m_window->addToolBar(words("edit-text.toolbar", "Editor"));
    toolbar->setObjectName(QStringLiteral("editTextToolbar"));
    toolbar->setMovable(false);
    // Qt's menu to hide a toolbar would take Save away with no way back.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_textModeAction = toolbar->addAction(QString());
    connect(m_textModeAction, &QAction::triggered, this, &EditTextWindowController::toggleTextMode);
    m_saveAction = toolbar->addAction(QIcon(QStringLiteral(":/icons/editors/save.svg")), words("common.save", "Save"));
    // The shortcut belongs to the action, so while validateToolbar() has Save disabled the key
    // does nothing either.
    m_saveAction->setShortcut(QKeySequence::Save);
    connect(m_saveAction, &QAction::triggered, this, &EditTextWindowController::save);

    m_window->addToolBarBreak();
    m_formatBar = new TextFormatBar(m_textView, m_window);
    m_window->addToolBar(m_formatBar);
    m_formatBar->hide();

    // Keys of the window, whichever child has the focus.
    const auto windowKey = [this](const QList<QKeySequence>& keys, auto slot) {
        auto* action = new QAction(m_window);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        m_window->addAction(action);
    };
    // Ctrl+= is accepted too, because on many keyboards plus is Shift and the = key.
    windowKey({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)},
              &EditTextWindowController::makeTextLarger);
    windowKey({QKeySequence(Qt::CTRL | Qt::Key_Minus)}, &EditTextWindowController::makeTextSmaller);
    // Goes through close() and so through the same unsaved-text check as the window's close
    // button.
    windowKey({QKeySequence(Qt::CTRL | Qt::Key_W)}, [this] { m_window->close(); });

    // Each edit re-evaluates the buttons; during a load m_loading turns these calls into no-ops.
    connect(m_textView, &QTextEdit::textChanged, this, &EditTextWindowController::validateToolbar);
    // Announces the accepted close on the shared view model, where EditTextWindowRequests listens
    // and releases this controller.
    connect(m_window, &EditTextWindow::closing, this,
            [this] { m_windowViewModel.showWindow.send(WindowViewModel::WindowType::close(m_window)); });

    m_window->resize(contentSize);
}

EditTextWindowController::~EditTextWindowController()
{
    // The window was made without a parent, so nothing else frees it; the text view, toolbars and
    // any open sheet go with it as its children.
    delete m_window;
}

QFont EditTextWindowController::plainFont() const
{
    QFont font = QApplication::font();
    font.setPointSizeF(m_plainTextFontSize);
    return font;
}

// Starts a session for a new clip, replacing the previous view model without asking; callers that
// may hold unsaved text go through replaceAfterAsking(). A successful save closes the window in
// this mode, while editItem() leaves it open.
void EditTextWindowController::prepareNewTextClip(std::optional<ObjectID> targetList)
{
    m_shouldCloseAfterSave = true;
    m_editingDraft = false;
    m_viewModel.emplace(TextClipEditorViewModel::creatingTextClipIn(std::move(targetList)));
    reloadFromViewModel();
}

void EditTextWindowController::editItem(const ManagedObject& item)
{
    m_shouldCloseAfterSave = false;
    // The draft flag belongs to one session. Left set, keepUnsavedTextAsDraft() would call save()
    // for this item instead of making a separate new one.
    m_editingDraft = false;
    m_viewModel.emplace(item);
    reloadFromViewModel();
}

// Runs `replace` at once when nothing would be lost or the window is hidden, otherwise after Save
// succeeds or Don't Save is chosen. On Cancel, or while another unsaved-changes sheet is open, the
// request is dropped and the current text stays.
void EditTextWindowController::replaceAfterAsking(std::function<void()> replace)
{
    if (m_unsavedChangesBox)
        return; // the open sheet decides first
    if (!hasUnsavedChanges() || !m_window->isVisible())
        return replace();
    presentUnsavedChangesAlert(std::move(replace));
}

// Fills the window from the view model: title, typing format, then the text in the mode its stored
// content has. The variant's type decides that mode, so rich content opens rich and a plain string
// opens plain.
void EditTextWindowController::reloadFromViewModel()
{
    if (!m_viewModel)
        return;
    if (m_viewModel->mode().kind == TextClipEditorViewModel::Mode::Kind::createTextClip)
        m_window->setWindowTitle(words("menu.create-text-clip", "Create Text Clip"));
    else
        m_window->setWindowTitle(editorTitle(*m_viewModel));
    applyTypingAttributes();
    const auto& initial = m_viewModel->initialTextContent();
    // Filling the view emits textChanged; the flag keeps validateToolbar() from comparing
    // half-loaded text with the stored one.
    m_loading = true;
    if (const auto* rich = std::get_if<AttributedString>(&initial))
        switchToRichText(*rich);
    else
        switchToPlainText(std::get<QString>(initial));
    m_loading = false;
    // Without this, Undo could step back through the load into text from before it.
    m_textView->document()->clearUndoRedoStacks();
    // Also makes the button update that was suppressed while loading, so it must come after
    // m_loading is cleared.
    updateTextModeToolbarItem();
}

// The text in the form matching the current mode. Rich mode converts the whole document on each
// call, and validateToolbar() gets here on every edit.
TextClipEditorViewModel::TextContent EditTextWindowController::currentTextContent() const
{
    if (m_richText)
        return richtext::fromTextDocument(*m_textView->document());
    return m_textView->toPlainText();
}

bool EditTextWindowController::hasUnsavedChanges() const
{
    if (!m_viewModel)
        return false;
    return m_viewModel->hasUnsavedChanges(currentTextContent(), m_richText);
}

// No colour is set: text without one of its own follows the palette, and
// nothing the editor shows it in ends up in the stored text.
void EditTextWindowController::applyTypingAttributes()
{
    // Outside rich mode the font is forced to the editor's own; in rich mode the font at the
    // cursor is kept, so typing continues in the surrounding style.
    QTextCharFormat format = m_textView->currentCharFormat();
    format.clearForeground();
    if (!m_richText)
        format.setFont(plainFont());
    m_textView->setCurrentCharFormat(format);
}

// Shows plain text, either `newText` or what the view holds now, which drops any formatting. Font
// size changes use the second form to redraw the same text in the new size.
void EditTextWindowController::switchToPlainText(const std::optional<QString>& newText)
{
    const QString plain = newText.value_or(m_textView->toPlainText());
    // Taken before setPlainText(), which resets the cursor.
    const QTextCursor before = m_textView->textCursor();
    const int anchor = before.anchor();
    const int position = before.position();
    m_richText = false;
    m_textView->setAcceptRichText(false);
    m_formatBar->hide();
    m_textView->setFont(plainFont());
    m_textView->document()->setDefaultFont(plainFont());
    // setPlainText() inserts with the cursor's current format, so formatting left over from rich
    // mode is cleared first.
    m_textView->setCurrentCharFormat(QTextCharFormat());
    m_textView->setPlainText(plain);
    m_textView->document()->setDocumentMargin(10);
    QTextCursor cursor(m_textView->document());
    const int length = int(plain.size());
    // Both ends are limited to the new length: a selection from 3 to 12 in a text that is now 5
    // long becomes 3 to 5. Setting the anchor first and then moving with KeepAnchor preserves the
    // selection's direction.
    cursor.setPosition(std::min(anchor, length));
    cursor.setPosition(std::min(position, length), QTextCursor::KeepAnchor);
    m_textView->setTextCursor(cursor);
    // Relies on m_richText already being false, which is what makes it apply the plain font.
    applyTypingAttributes();
}

// Shows rich text, either `newText` or the view's present plain text given one uniform font, the
// starting point when the user switches modes.
void EditTextWindowController::switchToRichText(const std::optional<AttributedString>& newText)
{
    m_richText = true;
    m_textView->setAcceptRichText(true);
    m_formatBar->show();
    m_textView->setFont(plainFont());
    m_textView->document()->setDefaultFont(plainFont());
    AttributedString rich;
    if (newText) {
        rich = *newText;
    } else {
        richtext::Attributes attributes;
        attributes.font = richtext::Font{QApplication::font().family(), m_plainTextFontSize};
        rich = AttributedString(m_textView->toPlainText(), attributes);
    }
    const QTextCursor before = m_textView->textCursor();
    const int anchor = before.anchor();
    const int position = before.position();
    richtext::toTextDocument(rich, m_textView->document());
    m_textView->document()->setDocumentMargin(10);
    QTextCursor cursor(m_textView->document());
    // characterCount() includes the final paragraph separator: "abc" counts 4, so the last valid
    // cursor position is 3. An empty document counts 1 and gives 0.
    const int end = m_textView->document()->characterCount() - 1;
    cursor.setPosition(std::clamp(anchor, 0, end));
    cursor.setPosition(std::clamp(position, 0, end), QTextCursor::KeepAnchor);
    m_textView->setTextCursor(cursor);
    applyTypingAttributes();
    m_formatBar->updateFromEditor();
}

void EditTextWindowController::toggleTextMode()
{
    applyTypingAttributes();
    // Checked here as well as in validateToolbar(), so the mode cannot change without a view model
    // or for a clip that does not allow rich text.
    if (!m_viewModel || !m_viewModel->allowsRichText())
        return;
    m_loading = true;
    if (m_richText)
        switchToPlainText(m_textView->toPlainText());
    else
        switchToRichText(std::nullopt);
    m_loading = false;
    // The switch rebuilds the document, so undo steps from the other mode are discarded.
    m_textView->document()->clearUndoRedoStacks();
    updateTextModeToolbarItem();
}

// The button names the mode a click would switch to, not the current one.
void EditTextWindowController::updateTextModeToolbarItem()
{
    if (m_richText) {
        m_textModeAction->setIcon(QIcon(QStringLiteral(":/icons/editors/plain-text.svg")));
        m_textModeAction->setText(words("toolbar.use-plain-text", "Use Plain Text"));
    } else {
        m_textModeAction->setIcon(QIcon(QStringLiteral(":/icons/editors/rich-text.svg")));
        m_textModeAction->setText(words("toolbar.use-rich-text", "Use Rich Text"));
    }
    validateToolbar();
}

void EditTextWindowController::validateToolbar()
{
    // Whoever sets m_loading must trigger a validation after clearing it, or the buttons keep
    // their earlier state.
    if (m_loading)
        return;
    m_saveAction->setEnabled(hasUnsavedChanges());
    m_textModeAction->setEnabled(m_viewModel && m_viewModel->allowsRichText());
}

// In rich mode only the selection changes, and without one nothing happens; in plain mode the
// whole text is shown at a new size, which is a setting of this window and not part of the string
// that is saved.
void EditTextWindowController::adjustFontSize(double delta)
{
    if (!m_textView)
        return;
    if (m_richText) {
        const QTextCursor selection = m_textView->textCursor();
        if (!selection.hasSelection())
            return;
        // A range is a start and a length: a selection from 3 to 8 becomes {3, 5}.
        const richtext::Range range{selection.selectionStart(), selection.selectionEnd() - selection.selectionStart()};
        // New sizes are worked out on a copy and then merged run by run into the live document.
        // That leaves other formatting and the selection alone, and the edit block makes the
        // change a single undo step.
        AttributedString adjusted = richtext::fromTextDocument(*m_textView->document());
        TextHelpers::adjustFontSize(adjusted, range, delta, richtext::Font{QApplication::font().family(), m_plainTextFontSize},
                         minimumFontSize);
        QTextCursor cursor(m_textView->document());
        cursor.beginEditBlock();
        adjusted.enumerateRuns(range, [&](richtext::Range run, const richtext::Attributes& attributes) {
            if (!attributes.font)
                return;
            cursor.setPosition(int(run.location));
            cursor.setPosition(int(run.end()), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setFontPointSize(attributes.font->pointSize);
            // Text with no family of its own gets the one the copy carries, so that it no longer
            // depends on the document's default font; an explicit family is left as it is.
            if (!cursor.charFormat().hasProperty(QTextFormat::FontFamilies) && !attributes.font->family.isEmpty())
                format.setFontFamilies({attributes.font->family});
            cursor.mergeCharFormat(format);
        });
        cursor.endEditBlock();
        m_formatBar->updateFromEditor();
    } else {
        // The lower limit also holds for repeated steps: once at minimumFontSize, further
        // shrinking has no effect.
        m_plainTextFontSize = std::max(m_plainTextFontSize + delta, minimumFontSize);
        m_loading = true;
        switchToPlainText(std::nullopt);
        m_loading = false;
    }
    validateToolbar();
}

// Saves and then runs `then`, which may be empty. The result is true only if the text was stored
// during this call. For a deleted item it is false, yet `then` is handed to the next sheet and may
// still run later; on other errors it is dropped, so a failed save never lets a pending close or
// quit go on.
bool EditTextWindowController::saveThen(std::function<void()> then)
{
    if (!m_viewModel)
        return false;
    const auto content = currentTextContent();
    try {
        m_viewModel->save(content, m_richText, *m_context);
    } catch (const Error& error) {
        if (error.domain() == TextClipEditorViewModel::TextClipEditorErrorDomain
            && error.code() == qint64(TextClipEditorViewModel::TextClipEditorError::pasteItemNotFound)) {
            presentDeletedItemAlert(std::move(then));
            return false;
        }
        qCWarning(lcEditText, "Could not save the text (%lld characters, %s): %s", qlonglong(contentLength(content)),
                  m_richText ? "rich" : "plain", qUtf8Printable(error.debugDescription()));
        showSaveError(error.localizedDescription());
        return false;
    }
    // Comes before `then`, so the title and buttons are settled, or the close queued, while this
    // session's view model is still current.
    didSave();
    if (then)
        then();
    return true;
}

void EditTextWindowController::didSave()
{
    if (m_shouldCloseAfterSave) {
        closeAfterDecision();
    } else {
        // The window already shows what was saved: only the title, the undo
        // stack and the buttons follow (a full reload costs as much again).
        m_window->setWindowTitle(editorTitle(*m_viewModel));
        m_textView->document()->clearUndoRedoStacks();
        updateTextModeToolbarItem();
    }
}

// Asked when a save finds its item gone. Save as New Item stores the text and goes on with
// `afterDecision`; Don't Save goes on without storing, or closes the window if nothing was
// waiting; Cancel keeps the text in the editor and drops `afterDecision`.
void EditTextWindowController::presentDeletedItemAlert(std::function<void()> afterDecision)
{
    // Closing an earlier sheet this way counts as neither button, so its callback does not run.
    if (m_deletedItemBox)
        m_deletedItemBox->close();
    const Question question = makeQuestion(
        m_window, words("edit-text.item-deleted-title", "This item was deleted"),
        words("edit-text.item-deleted-message",
              "The item was deleted while you edited it. Save the text as a new item to keep it."),
        words("edit-text.save-as-new-item", "Save as New Item"));
    QMessageBox* box = question.box;
    QPushButton* saveNew = question.save;
    QPushButton* dontSave = question.dontSave;
    m_deletedItemBox = box;
    QPointer<EditTextWindowController> self(this);
    connect(box, &QMessageBox::finished, this, [self, box, saveNew, dontSave, afterDecision] {
        if (!self)
            return;
        QAbstractButton* clicked = box->clickedButton();
        if (clicked == saveNew) {
            // Read when the button is clicked, not when the sheet was opened.
            const auto content = self->currentTextContent();
            try {
                self->m_viewModel->saveAsNewItem(content, self->m_richText, *self->m_context);
            } catch (const Error& error) {
                qCWarning(lcEditText, "Could not save the text as a new item: %s", qUtf8Printable(error.debugDescription()));
                self->showSaveError(error.localizedDescription());
                // The window stays open with its text, and the waiting action is not run.
                return;
            }
            self->didSave();
            if (afterDecision)
                afterDecision();
        } else if (clicked == dontSave) {
            if (afterDecision)
                afterDecision();
            else
                self->closeAfterDecision();
        }
    });
    box->open();
}

// Calls `quit` at once if nothing is unsaved, otherwise after a successful save or Don't Save.
// After Cancel or a failed save it is not called, so the program keeps running.
void EditTextWindowController::askBeforeQuit(std::function<void()> quit)
{
    if (!hasUnsavedChanges())
        return quit();
    // The sheet is modal to this window, so a hidden editor is shown first to give the question a
    // visible place.
    if (!m_window->isVisible())
        showWindow();
    m_window->raise();
    m_window->activateWindow();
    // A question already open is answered first; this Quit is not kept.
    for (QMessageBox* open : {m_unsavedChangesBox.data(), m_deletedItemBox.data()}) {
        if (open) {
            open->raise();
            open->activateWindow();
            qCInfo(lcEditText) << "Quit waits for the editor's open question";
            return;
        }
    }
    qCInfo(lcEditText) << "Quit asks about the editor's unsaved text";
    presentUnsavedChangesAlert(std::move(quit));
}

// Stores unsaved text without asking. Returns true if it was stored or there was nothing to store,
// false if storing failed.
bool EditTextWindowController::keepUnsavedTextAsDraft()
{
    if (!hasUnsavedChanges())
        return true;
    const auto content = currentTextContent();
    try {
        const bool creating = m_viewModel->mode().kind == TextClipEditorViewModel::Mode::Kind::createTextClip;
        // A draft kept before (a session's checkpoint) takes the later text itself.
        if (m_editingDraft)
            m_viewModel->save(content, m_richText, *m_context);
        else
            m_viewModel->saveAsNewItem(content, m_richText, *m_context);
        // Set only after the store succeeded; a failure leaves the next attempt to make the new
        // item again.
        m_editingDraft = true;
        qCInfo(lcEditText, "Unsaved text of the editor kept as %s (%lld characters)",
               creating ? "the new clip" : "a new item", qlonglong(contentLength(content)));
    } catch (const Error& error) {
        qCWarning(lcEditText, "Could not keep the editor's unsaved text: %s", qUtf8Printable(error.debugDescription()));
        return false;
    }
    // From here a new clip behaves like an item being edited: a later Save leaves the window open.
    m_shouldCloseAfterSave = false;
    m_window->setWindowTitle(editorTitle(*m_viewModel));
    updateTextModeToolbarItem();
    return true;
}

// Replaces an error still on screen, so repeated failures do not stack sheets.
void EditTextWindowController::showSaveError(const QString& description)
{
    if (m_errorBox)
        m_errorBox->close();
    m_errorBox = new QMessageBox(QMessageBox::Warning, m_window->windowTitle(),
                                 words("edit-text.save-failed", "The text could not be saved."), QMessageBox::Ok,
                                 m_window);
    m_errorBox->setInformativeText(description);
    m_errorBox->setAttribute(Qt::WA_DeleteOnClose);
    m_errorBox->setWindowModality(Qt::WindowModal);
    m_errorBox->open();
}

// `afterDecision` must not be empty, because Don't Save calls it unchecked. It runs after a
// successful Save or Don't Save and is dropped on Cancel.
void EditTextWindowController::presentUnsavedChangesAlert(std::function<void()> afterDecision)
{
    const Question question = makeQuestion(
        m_window, words("edit-text.unsaved-changes-title", "Do you want to save the changes?"),
        words("edit-text.unsaved-changes-message", "Your changes will be lost if you don't save them."),
        words("common.save", "Save"));
    QMessageBox* box = question.box;
    QPushButton* saveButton = question.save;
    QPushButton* dontSave = question.dontSave;
    m_unsavedChangesBox = box;
    QPointer<EditTextWindowController> self(this);
    connect(box, &QMessageBox::finished, this, [self, box, saveButton, dontSave, afterDecision] {
        if (!self)
            return;
        QAbstractButton* clicked = box->clickedButton();
        if (clicked == saveButton) {
            self->saveThen(afterDecision);
        } else if (clicked == dontSave) {
            afterDecision();
        }
    });
    box->open();
}

// Closes the window without asking again, from the event loop, because callers are still inside a
// sheet's finished() handler. Calls made before the timer fires merge into one: saving a new clip
// from the close question gets here from didSave() and again from the callback, and the second
// call returns.
void EditTextWindowController::closeAfterDecision()
{
    if (m_closeQueued)
        return;
    m_closeQueued = true;
    m_shouldForceCloseAfterDecision = true;
    // With the window as context, the timer is dropped if the window is destroyed first.
    QTimer::singleShot(0, m_window, [this] {
        m_closeQueued = false;
        m_window->close();
    });
}

// Answers the window's close event. It cannot wait for the user, so with unsaved text it opens the
// sheet and refuses; the decision later issues a second close through closeAfterDecision().
bool EditTextWindowController::windowShouldClose()
{
    // Tested before everything else, so neither the sheet just answered nor text the user chose to
    // discard blocks the decided close. It is cleared on use and covers one close.
    if (m_shouldForceCloseAfterDecision) {
        m_shouldForceCloseAfterDecision = false;
        return true;
    }
    if (m_unsavedChangesBox)
        return false;
    if (hasUnsavedChanges()) {
        presentUnsavedChangesAlert([this] { closeAfterDecision(); });
        return false;
    }
    return true;
}

void EditTextWindowController::showWindow()
{
    // Centres on the screen under the pointer; screenAt() is null when the pointer lies on no
    // screen, hence the primary one. A 600x400 frame on a 1920x1040 area at the origin lands at
    // (660, 320).
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), m_window->frameGeometry().size());
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    m_textView->setFocus();
}

EditTextWindowRequests::EditTextWindowRequests(WindowViewModel& windowViewModel, ContextPtr context, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
{
    // The stream also carries requests for other windows, so just a close naming this controller's
    // window is acted on. After the release m_controller is null, and the next request builds a
    // new editor.
    m_closeRequests = m_windowViewModel.showWindow.publisher().sink([this](const WindowViewModel::WindowType& request) {
        if (request.kind != WindowViewModel::WindowType::Kind::close || !m_controller || !request.window
            || request.window != m_controller->window())
            return;
        // The request comes from inside the window's close: the controller
        // and its window go once that is over.
        m_controller.release()->deleteLater();
    });
}

EditTextWindowRequests::~EditTextWindowRequests() = default;

void EditTextWindowRequests::install(WindowRouter& router)
{
    using Kind = WindowViewModel::WindowType::Kind;
    router.registerWindow(Kind::editText, [this](const WindowViewModel::WindowType& request) { showEditText(request.item); });
    router.registerWindow(Kind::createTextClip,
                          [this](const WindowViewModel::WindowType& request) { showCreateTextClip(request.list); });
}

// With no editor there is no text to lose, so quitting goes ahead immediately.
void EditTextWindowRequests::askBeforeQuit(std::function<void()> quit)
{
    if (!m_controller)
        return quit();
    m_controller->askBeforeQuit(std::move(quit));
}

void EditTextWindowRequests::keepUnsavedTextAsDraft()
{
    if (m_controller)
        m_controller->keepUnsavedTextAsDraft();
}

// Made on first use and kept until its window closes, so edit and create requests share one
// window.
EditTextWindowController& EditTextWindowRequests::controller()
{
    if (!m_controller)
        m_controller = std::make_unique<EditTextWindowController>(m_windowViewModel, m_context);
    return *m_controller;
}

// Resolves the item's URI to a stored object before touching the editor, so a malformed, foreign
// or deleted one is logged and leaves the current session alone.
void EditTextWindowRequests::showEditText(const QByteArray& item)
{
    ObjectPtr object;
    if (auto* coordinator = m_context->persistentStoreCoordinator()) {
        // An ID of another entity, such as a list, is refused here; an object that cannot be
        // fetched throws below and ends in the same warning.
        if (const auto id = managedObjectID(*coordinator, item); id && id->entityName() == PasteItem::entityName) {
            try {
                object = m_context->existingObject(*id);
            } catch (const Error&) {
            }
        }
    }
    if (!object) {
        qCWarning(lcEditText) << "No item to edit:" << item;
        return;
    }
    EditTextWindowController& editor = controller();
    // The object is captured by value because the lambda may run much later, once the
    // unsaved-changes sheet is answered.
    editor.replaceAfterAsking([&editor, object] { editor.editItem(*object); });
    // Called even if the replacement is still waiting, which brings the window and its question to
    // the front.
    editor.showWindow();
}

// A list becomes the target only if it is a normal one and still exists; otherwise the clip is
// created with no target list.
void EditTextWindowRequests::showCreateTextClip(const std::optional<PasteListRef>& list)
{
    std::optional<ObjectID> target;
    if (list && list->listType == PasteListType::normal) {
        if (const auto found = pastelist::existingList(QString::fromUtf8(list->objectIDURI), *m_context))
            target = found->objectID();
    }
    EditTextWindowController& editor = controller();
    editor.replaceAfterAsking([&editor, target] { editor.prepareNewTextClip(target); });
    editor.showWindow();
}

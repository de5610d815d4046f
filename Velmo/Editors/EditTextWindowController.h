#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "VelmoKit/Content/TextClipEditorViewModel.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTextEdit>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class TextFormatBar;
class WindowRouter;

// The editing text view: a text edit with no behaviour of its own.
class EditTextTextView : public QTextEdit {
    Q_OBJECT
public:
    using QTextEdit::QTextEdit;
};

// The editor's window; every close passes the controller's check first.
class EditTextWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit EditTextWindow(std::function<bool()> shouldClose, QWidget* parent = nullptr);

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<bool()> m_shouldClose;
};

// The window in which a new text clip is written or the text of an item is
// edited, plain or rich. Saving goes through TextClipEditorViewModel; a
// failed save is shown and keeps the window and its text. Closing with
// unsaved changes asks first (Save / Don't Save / Cancel), and so does a new
// request that would replace them. Main thread only.
class EditTextWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr double fontSizeStep = 1;
    static constexpr double minimumFontSize = 8;
    static constexpr QSize contentSize{560, 420};

    EditTextWindowController(WindowViewModel& windowViewModel, platform::ContextPtr context, QObject* parent = nullptr);
    ~EditTextWindowController() override;

    EditTextWindow* window() const { return m_window; }
    EditTextTextView* textView() const { return m_textView; }
    QAction* saveAction() const { return m_saveAction; }
    QAction* textModeAction() const { return m_textModeAction; }
    TextFormatBar* formatBar() const { return m_formatBar; }
    // The unsaved-changes sheet, the deleted-item question and the save
    // error while they are open.
    QMessageBox* unsavedChangesBox() const { return m_unsavedChangesBox; }
    QMessageBox* deletedItemBox() const { return m_deletedItemBox; }
    QMessageBox* errorBox() const { return m_errorBox; }
    const std::optional<TextClipEditorViewModel>& viewModel() const { return m_viewModel; }

    // Starts a new, empty plain clip for the list (none: no list).
    void prepareNewTextClip(std::optional<platform::ObjectID> targetList);
    // Edits the item's text.
    void editItem(const platform::ManagedObject& item);
    // Runs `replace` (a prepare or edit) at once, or after the sheet when the
    // editor holds unsaved changes: Save (when it succeeds) or Don't Save
    // run it, Cancel drops it.
    void replaceAfterAsking(std::function<void()> replace);
    // Shows the model's content: title, mode, text; the undo stack is emptied.
    void reloadFromViewModel();

    bool isRichText() const { return m_richText; }
    TextClipEditorViewModel::TextContent currentTextContent() const;
    bool hasUnsavedChanges() const;
    double plainTextFontSize() const { return m_plainTextFontSize; }

    // Saves; true when stored. A new clip's window then closes; an edited
    // item's reloads. A failure is shown and changes nothing in the window;
    // an edited item deleted meanwhile asks whether to save the text as a
    // new item instead (Save as New Item / Don't Save / Cancel).
    bool save() { return saveThen({}); }
    // The same; `then` runs after a save that stored the text, or after the
    // deleted item's Save as New Item or Don't Save.
    bool saveThen(std::function<void()> then);
    // The user's Quit: runs `quit` at once without unsaved changes, else
    // after the unsaved-changes question in front of the window (Save when
    // it succeeds, Don't Save); Cancel keeps everything running.
    void askBeforeQuit(std::function<void()> quit);
    // An end that cannot wait (a signal, the session's end): unsaved text is
    // saved without asking, a new clip as that clip, an edit as a new text
    // item beside the untouched original. True when nothing is left unsaved.
    bool keepUnsavedTextAsDraft();
    void toggleTextMode();
    // Rich text: the selection's fonts; plain text: the whole text's size.
    void adjustFontSize(double delta);
    void makeTextLarger() { adjustFontSize(fontSizeStep); }
    void makeTextSmaller() { adjustFontSize(-fontSizeStep); }

    // Shows the window centred on the screen, in front and active.
    void showWindow();

    bool windowShouldClose();

private:
    void switchToPlainText(const std::optional<QString>& text);
    void switchToRichText(const std::optional<platform::richtext::AttributedString>& text);
    void applyTypingAttributes();
    void updateTextModeToolbarItem();
    void validateToolbar();
    void presentUnsavedChangesAlert(std::function<void()> afterDecision);
    void presentDeletedItemAlert(std::function<void()> afterDecision);
    void didSave();
    void closeAfterDecision();
    void showSaveError(const QString& description);
    QFont plainFont() const;

    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    std::optional<TextClipEditorViewModel> m_viewModel;
    EditTextWindow* m_window = nullptr;
    EditTextTextView* m_textView = nullptr;
    TextFormatBar* m_formatBar = nullptr;
    QAction* m_saveAction = nullptr;
    QAction* m_textModeAction = nullptr;
    QPointer<QMessageBox> m_unsavedChangesBox;
    QPointer<QMessageBox> m_deletedItemBox;
    QPointer<QMessageBox> m_errorBox;
    bool m_richText = false;
    bool m_shouldCloseAfterSave = false;
    bool m_shouldForceCloseAfterDecision = false;
    bool m_closeQueued = false;
    // The model edits the draft that keepUnsavedTextAsDraft made.
    bool m_editingDraft = false;
    // The text is replaced as a whole: the buttons follow once, afterwards.
    bool m_loading = false;
    double m_plainTextFontSize = 10;
};

// Answers the editText and createTextClip requests as the router's handler:
// the first makes the controller, each one fills it and brings the window
// forward; the close request of its window lets the controller go.
class EditTextWindowRequests : public QObject {
    Q_OBJECT
public:
    EditTextWindowRequests(WindowViewModel& windowViewModel, platform::ContextPtr context, QObject* parent = nullptr);
    ~EditTextWindowRequests() override;

    // Registers the editor in the router's table of windows.
    void install(WindowRouter& router);
    // An item named by its object-ID URI data; a missing item opens nothing.
    void showEditText(const QByteArray& item);
    // A new clip, in the list when it is a normal list.
    void showCreateTextClip(const std::optional<PasteListRef>& list);

    EditTextWindowController* editTextWindowController() const { return m_controller.get(); }
    // Quit and the ends that cannot wait, for the editor open now (see the
    // controller); without one, `quit` runs at once.
    void askBeforeQuit(std::function<void()> quit);
    void keepUnsavedTextAsDraft();

private:
    EditTextWindowController& controller();

    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    std::unique_ptr<EditTextWindowController> m_controller;
    platform::Cancellable m_closeRequests;
};

#pragma once

#include "Platform/Concurrency/Publisher.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/SmartLists/EditSmartListView.h"
#include "VelmoKit/Model/FilterRule.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <memory>
#include <optional>

class WindowRouter;

// The smart-list editor's window: not modal; Return saves (when Save is
// allowed), Escape is the editor's Cancel, and every way of closing it ends
// in `closing`.
class EditSmartListWindow : public QDialog {
    Q_OBJECT
public:
    explicit EditSmartListWindow(QWidget* parent = nullptr);

    EditSmartListView* content() const { return m_content; }
    // Replaces the content (the earlier one and its unsaved edits go).
    void setContent(EditSmartListView* content);

    void reject() override;

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<EditSmartListView> m_content;
};

// Owns the window in which a smart list is created or its rule edited: fills
// the editor for a list (or a new one), stores the rule on Save and makes the
// item browser take up a changed selected list. A save that fails takes
// back what it changed, says so and keeps the window open with the edits.
// Main thread only.
class EditSmartListWindowController : public QObject {
    Q_OBJECT
public:
    // Content size, and the smallest one.
    static constexpr QSize contentSize{640, 340};
    static constexpr QSize minimumContentSize{600, 290};

    EditSmartListWindowController(WindowViewModel& windowViewModel, platform::ContextPtr context,
                                  QObject* parent = nullptr);
    ~EditSmartListWindowController() override;

    EditSmartListWindow* window() const { return m_window; }
    EditSmartListView* view() const;
    // The smart list being edited; none for a new one.
    const platform::ObjectPtr& pasteList() const { return m_pasteList; }

    // Fills the window for `pasteList`, or for a new smart list when null;
    // unsaved edits of an earlier filling are dropped.
    void setUp(const platform::ObjectPtr& pasteList);
    // Stores the rule in the list (or a new smart list) and saves; then
    // selects an edited selected list anew and closes the window. False when
    // it could not be stored: nothing it changed is left, and the window
    // stays open with the edits and the error.
    bool save(const FilterRule& rule);
    // Shows the window centred on the screen, in front and active.
    void showWindow();

    // The error shown after a failed save, or the question after a save of a
    // list deleted meanwhile, while it is open.
    QMessageBox* errorBox() const { return m_errorBox; }

private:
    void windowWillClose();
    // The edited list is gone: the user saves the rule as a new smart list,
    // discards it, or goes back to the editor.
    void askAboutDeletedList(const FilterRule& rule);
    // The save-failed alert over the editor, with `reason` as its detail.
    void showSaveError(const QString& reason);

    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    platform::ObjectPtr m_pasteList;
    EditSmartListWindow* m_window = nullptr;
    QPointer<QMessageBox> m_errorBox;
};

// Answers the window requests for the smart-list editor as the router's
// handler: the first makes the controller, every one fills it for its list
// and brings the window forward; the close request of its window lets the
// controller go. Main thread only.
class EditSmartListWindowRequests : public QObject {
    Q_OBJECT
public:
    EditSmartListWindowRequests(WindowViewModel& windowViewModel, platform::ContextPtr context,
                                QObject* parent = nullptr);
    ~EditSmartListWindowRequests() override;

    // Registers the editor in the router's table of windows.
    void install(WindowRouter& router);
    // A request for a smart list (none: a new one). A list that is gone or
    // no smart list opens nothing.
    void showEditSmartList(const std::optional<PasteListRef>& list);

    EditSmartListWindowController* editSmartListWindowController() const { return m_controller.get(); }

private:
    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    std::unique_ptr<EditSmartListWindowController> m_controller;
    platform::Cancellable m_closeRequests;
};

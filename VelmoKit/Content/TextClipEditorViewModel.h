#pragma once

#include "Platform/Core/Error.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QString>

#include <optional>

// The store-facing model of the text editor window: edits the text of an
// existing item or creates a new text item (a text clip), tells whether the
// editor's content differs from what it started with, and saves it.
// Main thread only.
class TextClipEditorViewModel {
public:
    using TextContent = ::TextContent;

    struct Mode {
        enum class Kind { edit, createTextClip };
        Kind kind = Kind::createTextClip;
        // edit
        platform::ObjectID pasteItemObjectID;
        bool disallowRichText = false;
        std::optional<QString> windowTitle;
        // createTextClip
        std::optional<platform::ObjectID> targetListObjectID;

        static Mode edit(platform::ObjectID pasteItemObjectID, bool disallowRichText, std::optional<QString> windowTitle);
        static Mode createTextClip(std::optional<platform::ObjectID> targetListObjectID);
        bool operator==(const Mode&) const = default;
    };

    // Errors are thrown as platform::Error in this domain.
    static inline const QString TextClipEditorErrorDomain = QStringLiteral("TextClipEditorViewModel.TextClipEditorError");
    enum class TextClipEditorError : qint64 { pasteItemNotFound = 0 };
    static platform::Error makeError(TextClipEditorError code);

    TextClipEditorViewModel(Mode mode, TextContent initial, bool initialIsRichText);
    // Edits `item` (a PasteItem), starting from its current text.
    explicit TextClipEditorViewModel(const platform::ManagedObject& editing);
    // Creates a new clip, in the list when one is given.
    static TextClipEditorViewModel creatingTextClipIn(std::optional<platform::ObjectID> targetListObjectID);

    const Mode& mode() const { return m_mode; }
    const TextContent& initialTextContent() const { return m_initialTextContent; }
    bool initialIsRichText() const { return m_initialIsRichText; }
    bool allowsRichText() const;
    std::optional<QString> windowTitle() const;

    bool hasUnsavedChanges(const TextContent& currentTextContent, bool currentIsRichText) const;

    // Saves the content into the store's view context and returns the saved
    // item's ID; afterwards the model describes the saved item. A failed save
    // throws; what it inserted or changed is taken back out of the context
    // (other pending changes stay) and the model keeps its state, so that a
    // retry never adds a second clip. `context` must be a main-queue context.
    // An edited item that is no longer in the store throws pasteItemNotFound.
    platform::ObjectID save(const TextContent& currentTextContent, bool currentIsRichText,
                            platform::ManagedObjectContext& context);
    // Saves the content as a new text item in no list, whatever the mode
    // (a new clip keeps its list); afterwards the model edits that item. A
    // failure throws and keeps the model as it was.
    platform::ObjectID saveAsNewItem(const TextContent& currentTextContent, bool currentIsRichText,
                                     platform::ManagedObjectContext& context);

private:
    Mode m_mode;
    TextContent m_initialTextContent;
    bool m_initialIsRichText = false;
};

#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>

#include <QPersistentModelIndex>

#include <functional>

#include <optional>

class PasteItemViewController;
class QMimeData;
class WindowViewModel;

// Dragging items out of the item browser, and reordering a hand-sorted list
// by dropping its own items into the gap before another. Each dragged item
// travels as one pasteboard item carrying its stored representations and its
// object-ID URI under "app.velmo.item". Main thread only.
class ItemDragAndDrop : public QObject {
    Q_OBJECT
public:
    static inline const QString itemType = QStringLiteral("app.velmo.item");

    ItemDragAndDrop(PasteItemViewController& browser, WindowViewModel& windowViewModel, platform::ContextPtr context);

    // Only a normal list sorted by hand can be reordered, and only without a search.
    bool canReorderManually() const;
    // The drag data for these rows (ascending); non-image items as plain
    // text when `modifiers` hold the plain-text modifiers. Records the
    // dragged items for a reorder drop until endDrag().
    QMimeData* beginDrag(QList<int> rows, Qt::KeyboardModifiers modifiers);
    void endDrag();
    // What the pointer carries: the icon of each dragged item's content
    // type (nothing for an item without one), the first on top and up to
    // three stacked, with the number of items on a badge when more than
    // one. The hot spot is the first icon's centre.
    struct DragImage {
        QPixmap pixmap;
        QPoint hotSpot;
    };
    DragImage dragImage(QList<int> rows) const;
    // The icon of a content type from the desktop's icon theme: the type's
    // own MIME icon, else the generic one of its kind, else a plain document.
    static QIcon iconForType(const QString& typeIdentifier);
    static constexpr int dragIconSize = 32;
    const std::optional<QList<platform::ObjectID>>& draggingReorderObjectIDs() const { return m_draggingIDs; }

    // What a drop of `data` would do: a move (reorder), a copy (content of
    // other programs, when a drop capture is set) or nothing. Item data
    // counts only from this browser's own drag.
    Qt::DropAction validateItemDrop(const QMimeData* data) const;
    // Handles a drop before row `row` (the row count: at the end).
    bool acceptItemDrop(const QMimeData* data, int row);
    // Moves the dragged items into the gap before row `row`, loading the
    // whole list first; false when nothing moved or the save failed.
    bool moveDraggedItems(int row);

    // Where dragged images are written as files (the app's private
    // temporary folder unless set).
    void setImageFolder(const QString& folder) { m_imageFolder = folder; }
    QString imageFolder() const;
    // Writes an image item's image into the image folder as
    // "yyyy-MM-dd HH.mm.ss.png" (".jpeg" for JPEG items); the path, or
    // nothing when the item has no image that can be read.
    std::optional<QString> writeImageFile(const platform::ManagedObject& item) const;

    // Stores content dropped by other programs; answers whether it was
    // taken. Without it such drops are refused.
    using DropCapture = std::function<bool(const QMimeData& data)>;
    void setDropCapture(DropCapture capture) { m_dropCapture = std::move(capture); }
    // The drop capture every browser made from now on starts with (the
    // application sets it once the capture path runs).
    static void setDefaultDropCapture(DropCapture capture);

    // Replaces the context's save (tests inject failures).
    void setSaveFunction(std::function<void(platform::ManagedObjectContext&)> save) { m_save = std::move(save); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    platform::ObjectPtr selectedList() const;
    int dropRow(const QPoint& position) const;
    void startDrag();

    PasteItemViewController& m_browser;
    WindowViewModel& m_windowViewModel;
    platform::ContextPtr m_context;
    std::function<void(platform::ManagedObjectContext&)> m_save;
    std::optional<QList<platform::ObjectID>> m_draggingIDs;
    QPointer<QMimeData> m_dragData;
    std::optional<QPoint> m_pressPosition;
    // A plain press on one of several selected cards: the selection waits
    // for the release, so that a drag takes all of them.
    QPersistentModelIndex m_deferredClick;
    QString m_imageFolder;
    DropCapture m_dropCapture;
};

#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/Panel/SmallPanelViews.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <QMenu>
class WindowViewModel;

// The background of a list tab, with the frame a tab shows while its menu is
// open or while it is a drop target.
class PasteListContentView : public ListContentView {
    Q_OBJECT
public:
    explicit PasteListContentView(QWidget* parent = nullptr);

    // 2 px in the highlight colour, or none.
    void setBorderWidth(qreal width);
    qreal borderWidth() const { return m_borderWidth; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_borderWidth = 0;
};

// One tab of the list bar: a list's name over its background, the selected
// look, and the tab's context menu. Never takes focus: a click leaves it in
// the search field or the items. Main thread only.
class PasteListCell : public QWidget {
    Q_OBJECT
public:
    explicit PasteListCell(QWidget* parent = nullptr);
    ~PasteListCell() override;

    platform::ObjectPtr pasteList;
    WindowViewModel* windowViewModel = nullptr;

    // Handed back to the list bar; an entry whose closure is unset is disabled.
    std::function<void()> onEditListSelected;
    std::function<void()> onImportContentSelected;
    std::function<void()> onDatabaseViewSelected;
    std::function<void()> onDeleteListSelected;
    // "Empty Items" of the All list.
    std::function<void()> onEmptyItemsSelected;

    ListTitleLabel* nameLabel() const { return m_nameLabel; }
    PasteListContentView* contentView() const { return m_contentView; }

    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    void setName(const QString& name);
    QString name() const;
    // The name as the tab shows it: without an emoji font on the system, the
    // default list's "📌" as the symbol "⚑", which common fonts have.
    static QString shownName(const QString& name, bool hasEmojiFont);

    // The drop-target and open-menu frame.
    void setDropHighlighted(bool highlighted);
    bool isDropHighlighted() const;

    // The tab's menu, built anew; Alt or Shift in `modifiers` counts as
    // Option held. Null without a list. Owned by the caller (deleted on close).
    QMenu* makeContextMenu(Qt::KeyboardModifiers modifiers);
    // The menu the tab popped up last, while it is open.
    QMenu* openMenu() const { return m_openMenu; }

    // The All list's menu entry for `listURI`: the list at its position now.
    void onSelectList(const QByteArray& listURI);
    // "Sort by Time": by time again, saved; a failed save takes it back and says so.
    void onRestoreTimeSort();

    QSize sizeHint() const override;

signals:
    // A left click on the tab.
    void clicked(PasteListCell* cell);
    // The pointer moved far enough with the button held to drag the tab.
    void dragStarted(PasteListCell* cell);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ListTitleLabel* m_nameLabel = nullptr;
    QString m_name;
    PasteListContentView* m_contentView = nullptr;
    QPointer<QMenu> m_openMenu;
    std::optional<QPoint> m_pressPosition;
    bool m_isSelected = false;
};

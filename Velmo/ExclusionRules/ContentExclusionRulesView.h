#pragma once

#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesViewModel.h"

#include <QAbstractListModel>
#include <QFrame>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
class QLabel;
class QListView;
class QMenu;
class QPushButton;
class QToolButton;

namespace contentrules {

// A bundled symbol ("plus", "minus", "xmark", "nosign", "clipboard",
// "checkmark-circle") drawn in `tint` at `size` pixels.
QPixmap symbol(const QString& name, const QColor& tint, int size, qreal devicePixelRatio = 1.0);

// The list's rows over the view model's rules; the rule id under IdRole.
class RuleListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1 };
    explicit RuleListModel(ContentExclusionRulesViewModel& viewModel, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    int row(const QUuid& ruleID) const;

private:
    void rulesChanged();
    ContentExclusionRulesViewModel& m_viewModel;
    QList<QUuid> m_ids;
};

// Draws a rule's row: checkbox, "name · kind" and the "Aa" badge, the
// pattern elided in the middle, hits and the last hit's date; a rule that is
// off at 0.55 opacity. A click on the checkbox switches the rule.
class RuleRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit RuleRowDelegate(ContentExclusionRulesViewModel& viewModel, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // Where the row's checkbox is drawn.
    static QRect checkBoxRect(const QRect& row);
    // The title line as read aloud: "Name · Kind", or the kind alone, with
    // " Aa" for a case-sensitive rule.
    static QString titleText(const ContentExcludeRule& rule);
    // The hits column's text: "3 hits · 2 days ago", empty without hits.
    static QString hitsText(const ContentExcludeRuleStats& stats, const QDateTime& now);

private:
    ContentExclusionRulesViewModel& m_viewModel;
};

// The tinted result of "Test Clipboard", with a close button.
class ClipboardTestResultBanner : public QFrame {
    Q_OBJECT
public:
    explicit ClipboardTestResultBanner(QWidget* parent = nullptr);
    void setReport(const PasteboardContentExclusionTestReport& report);
    QString title() const;
    QString detail() const { return m_detail; }
    QColor tint() const { return m_tint; }
    QToolButton* closeButton() const { return m_close; }

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideDetail();
    QLabel* m_symbol = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_detailLabel = nullptr;
    QToolButton* m_close = nullptr;
    QString m_detail;
    QColor m_tint;
};

} // namespace contentrules

// The By Content tab: the user's content rules with their hits, adding a
// custom rule or a preset, switching, editing and deleting rules, and a
// test of the current clipboard against them. Self-contained: it makes its
// model over the given store (the shared one when null). Main thread only.
class ContentExclusionRulesView : public QWidget {
    Q_OBJECT
public:
    explicit ContentExclusionRulesView(ContentExcludeRuleStore* store = nullptr,
                                       platform::Pasteboard* pasteboard = nullptr, QWidget* parent = nullptr);
    ~ContentExclusionRulesView() override;

    ContentExclusionRulesViewModel& viewModel() const { return *m_viewModel; }
    QLabel* descriptionLabel() const { return m_description; }
    QListView* listView() const { return m_list; }
    QWidget* emptyState() const { return m_emptyState; }
    QLabel* emptyTitle() const { return m_emptyTitle; }
    QLabel* emptySubtitle() const { return m_emptySubtitle; }
    contentrules::ClipboardTestResultBanner* banner() const { return m_banner; }
    QToolButton* addButton() const { return m_add; }
    QMenu* addMenu() const { return m_addMenu; }
    QToolButton* removeButton() const { return m_remove; }
    QPushButton* testClipboardButton() const { return m_test; }
    // The editor while it is open.
    ContentExcludeRuleEditorSheet* editorSheet() const { return m_sheet; }

    // The context menu for the row at `pos` of the list's viewport; null
    // where there is no row.
    std::unique_ptr<QMenu> contextMenu(const QPoint& pos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildAddMenu();
    void syncSelectionToList();
    void selectionChangedInList();
    void editorDraftChanged();
    void editRow(const QModelIndex& index);
    void refreshEmptyState();

    std::unique_ptr<ContentExclusionRulesViewModel> m_viewModel;
    contentrules::RuleListModel* m_model = nullptr;
    QLabel* m_description = nullptr;
    QListView* m_list = nullptr;
    QWidget* m_emptyState = nullptr;
    QLabel* m_emptyTitle = nullptr;
    QLabel* m_emptySubtitle = nullptr;
    contentrules::ClipboardTestResultBanner* m_banner = nullptr;
    QToolButton* m_add = nullptr;
    QMenu* m_addMenu = nullptr;
    QToolButton* m_remove = nullptr;
    QPushButton* m_test = nullptr;
    QPointer<ContentExcludeRuleEditorSheet> m_sheet;
    bool m_syncingSelection = false;
};

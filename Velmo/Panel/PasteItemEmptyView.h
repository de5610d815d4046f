#pragma once

#include <QString>
#include <QWidget>

#include <variant>

class QLabel;

// The message the item browser lays over an empty history, list or search.
// Every mouse event passes through it to what lies below. Main thread only.
class PasteItemEmptyView : public QWidget {
    Q_OBJECT
public:
    // Which emptiness: a search that found nothing (with its text), the whole
    // history, a user list or a smart list; a history that could not be
    // opened (with its folder); a smart list's rule, or another query, the
    // store could not run (with the store's reason).
    struct Kind {
        enum class Case { search, all, normalList, smartList, storeFailed, ruleFailed, queryFailed };
        Case kind = Case::all;
        QString searchText;  // search: the text; storeFailed: the history's folder; ruleFailed, queryFailed: the reason

        static Kind search(QString text) { return {Case::search, std::move(text)}; }
        static Kind storeFailed(QString folder) { return {Case::storeFailed, std::move(folder)}; }
        static Kind ruleFailed(QString reason) { return {Case::ruleFailed, std::move(reason)}; }
        static Kind queryFailed(QString reason) { return {Case::queryFailed, std::move(reason)}; }
        static Kind all() { return {Case::all, {}}; }
        static Kind normalList() { return {Case::normalList, {}}; }
        static Kind smartList() { return {Case::smartList, {}}; }
        bool operator==(const Kind& other) const
        {
            return kind == other.kind && searchText == other.searchText;
        }
    };

    explicit PasteItemEmptyView(Kind kind = Kind::all(), QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }
    // Shows another kind; an equal kind changes nothing.
    void setKind(const Kind& kind);

    // The texts of a kind, looked up at each call.
    static QString title(const Kind& kind);
    static QString description(const Kind& kind);

    QString titleText() const;
    QString descriptionText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showIcon();

    Kind m_kind;
    // The icon is drawn when the view is shown: a style's icon can load
    // every image plug-in, and a panel made at start may never show it.
    bool m_iconShown = false;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
};

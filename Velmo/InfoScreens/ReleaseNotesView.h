#pragma once

// The what's-new page of one release and its small parts: a highlighted
// feature and one section (New, Improved, Fixed) of the change list.
// Main thread only.

#include "VelmoKit/ReleaseNotes/ReleaseNotesSelection.h"

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;

enum class ReleaseNotesLayoutStyle { window, sheet };

// Sizes and fonts of a layout style (pixels, points).
struct ReleaseNotesMetrics {
    int horizontalMargin, topMargin, bottomMargin;
    int iconFrame;
    qreal titlePoints;
    int titleTopMargin;
    int spaceBelowHeader;
    int highlightSpacing;
    int detailsLeading, detailsTop;
    int symbolToText;

    static ReleaseNotesMetrics of(ReleaseNotesLayoutStyle style);
};

namespace releasenotes {
// The bundled symbol for a manifest symbol name; "sparkles" for a name we do not ship.
QString symbolName(const QString& requested);
// The symbol drawn in `color` at `size`.
QPixmap symbolPixmap(const QString& requested, int size, const QColor& color, qreal devicePixelRatio = 1);
QColor tintColor(ReleaseNoteTint tint);
QString sectionTitle(ReleaseNoteSectionKind kind);
// "View 3 more improvements and fixes ›", or "View Full Release Notes ›" without any.
QString detailsLinkText(int additionalChangeCount);
} // namespace releasenotes

// One section of a release's change list: heading and bulleted items.
class ChangeSection : public QWidget {
    Q_OBJECT
public:
    ChangeSection(ReleaseNoteContent::Section section, ReleaseNotesLayoutStyle style, QWidget* parent = nullptr);

    QLabel* heading() const { return m_heading; }
    const QList<QLabel*>& items() const { return m_items; }

private:
    QLabel* m_heading = nullptr;
    QList<QLabel*> m_items;
};

// The what's-new page: icon, title, subtitle and version, up to four
// highlights, the link to the full release notes and Continue.
class ReleaseNotesView : public QWidget {
    Q_OBJECT
public:
    ReleaseNotesView(ReleaseNoteContent content, ReleaseNotesVersion version, ReleaseNotesLayoutStyle style,
                     QIcon appIcon, std::function<void()> onContinue, std::function<void()> onShowDetails,
                     QWidget* parent = nullptr);

    QLabel* iconLabel() const { return m_icon; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }  // null without subtitle
    QLabel* versionLabel() const { return m_version; }    // null when the subtitle names the version
    // The highlight rows, in order; each row's symbol label carries the
    // bundled symbol it draws in the property "symbolName".
    const QList<QWidget*>& highlightRows() const { return m_rows; }
    QPushButton* detailsButton() const { return m_details; }
    QPushButton* continueButton() const { return m_continue; }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    QLabel* m_version = nullptr;
    QList<QWidget*> m_rows;
    QPushButton* m_details = nullptr;
    QPushButton* m_continue = nullptr;
    QScrollArea* m_scroll = nullptr;
};

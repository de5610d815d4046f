#pragma once

#include "Velmo/PasteboardViewer/PasteboardViewerViewModel.h"

#include <QBuffer>
#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QRawFont>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QStandardItemModel;
class QTreeView;
class QPdfDocument;
class QPainter;
class QPdfView;
class QToolButton;
class QAction;
namespace platform {
class Pasteboard;
class UserDefaults;
}

namespace pasteboardviewer {

// The entry to select after the items changed: the current one while it
// still exists, else the first entry of the first item (none when that item
// has none, or there are no items).
std::optional<QString> upkeepSelection(const QList<PasteboardViewerItem>& items, const std::optional<QString>& current);

// Bytes per dump row for a width of `width` pixels with characters
// `characterWidth` wide: 8 before anything is measured, else the most of
// 4, 8, ..., 32 whose rows (4n + 7 characters) fit.
int rawBytesPerRow(double width, double characterWidth);

// Whether "Open" may open this URL, and why not.
enum class URLOpening { browser, fileManager, refused };
URLOpening urlOpening(const QUrl& url);

} // namespace pasteboardviewer

// What the clipboard viewer reaches outside itself; tests put fakes here.
struct PasteboardViewerEnvironment {
    platform::Pasteboard* pasteboard = nullptr;  // the clipboard (X11 when null)
    std::shared_ptr<platform::UserDefaults> settings;  // the window frame (app-group suite when null)
    std::function<void(const QUrl&)> openURL;          // platform::openURL when empty; throws when refused
    std::function<void(const QString& path)> revealFile;  // the file manager when empty
    platform::Clock* clock = nullptr;                      // times the poll (the system clock when null)
};

class PasteboardViewerDetailView;
class PasteboardViewerInspector;

// An image fitted to the widget, aspect kept (small ones enlarged), centred.
class PasteboardViewerImageView : public QWidget {
public:
    using QWidget::QWidget;
    void setImage(std::shared_ptr<const QImage> image);
    QRect imageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<const QImage> m_image;
};
class PasteboardViewerDropOverlay;

// The clipboard viewer's window: the items and their types in a sidebar, the
// selected type's preview, an inspector with its metadata and first bytes, a
// source switch, and a drop target. Polls the clipboard while it is shown.
class PasteboardViewerScreen : public QMainWindow {
    Q_OBJECT
public:
    static inline const QString frameKey = QStringLiteral("pasteboard-viewer-window");

    explicit PasteboardViewerScreen(PasteboardViewerEnvironment environment = {}, QWidget* parent = nullptr);
    ~PasteboardViewerScreen() override;

    PasteboardViewerViewModel& model() { return m_model; }
    const std::optional<QString>& selectedEntryID() const { return m_selectedEntryID; }
    void setSelectedEntryID(const std::optional<QString>& id);
    bool showsInspector() const { return m_showsInspector; }
    void setShowsInspector(bool shows);
    bool isDropTargeted() const { return m_isDropTargeted; }

    // The parts, for tests.
    QTreeView* sidebar() const { return m_sidebar; }
    QStandardItemModel* sidebarModel() const { return m_sidebarModel; }
    QWidget* emptyState() const { return m_emptyState; }
    QLabel* emptyTitle() const { return m_emptyTitle; }
    QLabel* emptyDescription() const { return m_emptyDescription; }
    PasteboardViewerDetailView* detail() const { return m_detail; }
    PasteboardViewerInspector* inspector() const { return m_inspector; }
    QAbstractButton* sourceButton(PasteboardViewerSource source) const;
    QAction* inspectorAction() const { return m_inspectorAction; }
    QWidget* dropOverlay() const;
    QString statusText() const;
    // Copies an entry's type identifier to the clipboard as plain text (the
    // rows' context menu).
    void copyType(const QString& type);

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void itemsDidChange();
    void rebuildSidebar();
    void showSelection();
    void updateStatus();
    void setDropTargeted(bool targeted);
    void restoreFrame();
    void saveFrame();

    PasteboardViewerEnvironment m_environment;
    PasteboardViewerViewModel m_model;
    std::optional<QString> m_selectedEntryID;
    bool m_showsInspector = true;
    bool m_isDropTargeted = false;
    bool m_rebuilding = false;

    QSplitter* m_splitter = nullptr;
    QStackedWidget* m_sidebarStack = nullptr;
    QTreeView* m_sidebar = nullptr;
    QStandardItemModel* m_sidebarModel = nullptr;
    QWidget* m_emptyState = nullptr;
    QLabel* m_emptyIcon = nullptr;
    QLabel* m_emptyTitle = nullptr;
    QLabel* m_emptyDescription = nullptr;
    PasteboardViewerDetailView* m_detail = nullptr;
    PasteboardViewerInspector* m_inspector = nullptr;
    PasteboardViewerDropOverlay* m_overlay = nullptr;
    QAbstractButton* m_generalButton = nullptr;
    QAbstractButton* m_dragButton = nullptr;
    QAction* m_inspectorAction = nullptr;
};

// The detail column: the selected type's preview, or a placeholder.
class PasteboardViewerDetailView : public QWidget {
    Q_OBJECT
public:
    enum class Page { placeholder, text, url, image, pdf };

    PasteboardViewerDetailView(std::function<void(const QUrl&)> openURL, std::function<void(const QString&)> revealFile,
                               QWidget* parent = nullptr);
    void setEntry(const std::optional<PasteboardViewerEntry>& entry);
    Page page() const { return m_page; }

    QLabel* textTitle() const { return m_textTitle; }
    QPlainTextEdit* textView() const { return m_textView; }
    QLabel* urlLabel() const { return m_urlLabel; }
    QPushButton* openButton() const { return m_openButton; }
    QLabel* openMessage() const { return m_openMessage; }
    PasteboardViewerImageView* imageView() const { return m_imageView; }
    QPdfView* pdfView() const { return m_pdfView; }

private:
    void open();

    std::function<void(const QUrl&)> m_openURL;
    std::function<void(const QString&)> m_revealFile;
    Page m_page = Page::placeholder;
    QStackedWidget* m_stack = nullptr;
    QLabel* m_textTitle = nullptr;
    QPlainTextEdit* m_textView = nullptr;
    QLabel* m_urlLabel = nullptr;
    QPushButton* m_openButton = nullptr;
    QLabel* m_openMessage = nullptr;
    QUrl m_url;
    PasteboardViewerImageView* m_imageView = nullptr;
    QPdfView* m_pdfView = nullptr;
    QPdfDocument* m_pdfDocument = nullptr;
    std::unique_ptr<QBuffer> m_pdfBuffer;
};

// A hex dump of bytes in a fixed-width font, as many bytes a row as the
// width holds (re-flowed on resize). Rows are painted directly, only those
// exposed; the text is selectable by mouse and keyboard and copied as text.
class PasteboardViewerHexDumpView : public QWidget {
    Q_OBJECT
public:
    explicit PasteboardViewerHexDumpView(QWidget* parent = nullptr);
    // Shows the first `limit` of `bytes`; clears the selection.
    void setBytes(const QByteArray& bytes, qsizetype limit);
    int bytesPerRow() const { return m_bytesPerRow; }
    // The advance of "0" in the dump's font.
    double characterWidth() const { return m_characterWidth; }
    QString text() const { return m_rows.join(QLatin1Char('\n')); }
    QString selectedText() const;
    void selectAll();
    void copy() const;
    // The bytes per row when the dump was last painted: what is on screen.
    int paintedBytesPerRow() const { return m_paintedBytesPerRow; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // A place between characters: before `column` of `row`.
    struct Position {
        int row = 0;
        int column = 0;
        auto operator<=>(const Position&) const = default;
    };
    void measureFont();
    void reflow(int bytesPerRow);
    void drawRow(QPainter& painter, int row) const;
    int rowCount(int bytesPerRow) const;
    Position positionAt(QPointF point) const;
    void moveCursor(Position position, bool extend);
    bool hasSelection() const { return m_anchor != m_cursor; }

    QByteArray m_bytes;
    qsizetype m_limit = 0;
    QStringList m_rows;
    int m_bytesPerRow = 8;
    double m_characterWidth = 1;
    int m_lineHeight = 1;
    int m_ascent = 0;
    // The glyphs of " " to "~" when each is one character cell wide: rows
    // of them are drawn without shaping.
    QRawFont m_rawFont;
    std::array<quint32, 95> m_glyphs{};
    bool m_drawsGlyphs = false;
    Position m_anchor;
    Position m_cursor;
    QPoint m_pressPoint;
    bool m_afterDoubleClick = false;
    ulong m_doubleClickTimestamp = 0;
    QPoint m_doubleClickPoint;
    bool m_selecting = false;
    bool m_mayDrag = false;
    int m_paintedBytesPerRow = 0;
};

// The inspector column: the type's metadata and its first bytes, as many a
// row as the column's width holds.
class PasteboardViewerInspector : public QWidget {
    Q_OBJECT
public:
    explicit PasteboardViewerInspector(QWidget* parent = nullptr);
    void setEntry(const std::optional<QString>& itemTitle, const std::optional<PasteboardViewerEntry>& entry);

    bool showsPlaceholder() const;
    QLabel* descriptionLabel() const { return m_description; }
    PasteboardViewerHexDumpView* rawBytes() const { return m_rawBytes; }
    QLabel* footer() const { return m_footer; }
    int bytesPerRow() const { return m_rawBytes->bytesPerRow(); }
    // The width of one character of the dump's font.
    double characterWidth() const { return m_rawBytes->characterWidth(); }

private:
    QStackedWidget* m_stack = nullptr;
    QLabel* m_type = nullptr;
    QLabel* m_item = nullptr;
    QLabel* m_descriptionTitle = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_size = nullptr;
    PasteboardViewerHexDumpView* m_rawBytes = nullptr;
    QLabel* m_footer = nullptr;
};

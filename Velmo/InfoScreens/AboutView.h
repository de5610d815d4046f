#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QListView;
class QMenu;
class QPushButton;
class QUrl;
namespace platform {
class FetchedResultsFeed;
class Pasteboard;
} // namespace platform

// What the About view calls. An operation left empty is one this build does
// not have: its button is shown disabled.
struct AboutViewServices {
    platform::ContextPtr context;                     // the store's view context, for the statistics
    std::function<void(const QUrl&)> openURL;         // platform::openURL when empty
    // Puts a link on the clipboard as Velmo's own write, never a clip;
    // false when the clipboard refused it.
    std::function<bool(const QString&)> copyLink;
    std::function<void(QWidget* parent)> showPrivacySettings;
    // The short version; the bundle's when empty.
    std::function<std::optional<QString>()> shortVersion;
};

// A copyLink that writes the link as plain text and hands the change count
// to `markHandled` (the monitor's "our own write"); a refused write is logged.
std::function<bool(const QString&)> ownClipboardWriter(platform::Pasteboard& pasteboard,
                                                       std::function<void(qint64 changeCount)> markHandled);

// The store's usage-statistics records, oldest first, one line each,
// following the context. Main thread only.
class PasteStatsListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit PasteStatsListModel(platform::ContextPtr context, QObject* parent = nullptr);
    ~PasteStatsListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    platform::ObjectPtr record(int row) const;
    // The record's first-launch date as the rows write it.
    static QString formatDate(const QDateTime& date);
    static QString rowText(const platform::ManagedObject& record);
    // Deletes the record and saves at once; a failed save is rolled back,
    // logged, and the row comes back. Answers whether it was saved.
    bool deleteRecord(int row);

private:
    platform::ContextPtr m_context;
    std::unique_ptr<platform::FetchedResultsFeed> m_feed;
    QList<platform::ObjectID> m_ids;
};

// The About screen (770 x 320): Velmo's icon, its name and version or, in
// debug mode, the statistics records; a footer; Share to Friends, Privacy &
// Diagnostics, Homepage and Privacy Policy. Main thread only.
class AboutView : public QWidget {
    Q_OBJECT
public:
    AboutView(AboutViewServices services, bool debugMode, QWidget* parent = nullptr);

    bool debugMode() const { return m_debugMode; }
    QLabel* logo() const { return m_logo; }
    QLabel* nameLabel() const { return m_name; }          // null in debug mode
    QListView* statisticsList() const { return m_list; }  // null unless in debug mode
    PasteStatsListModel* statistics() const { return m_model; }
    QLabel* footerLabel() const { return m_footer; }
    QPushButton* shareButton() const { return m_share; }
    QPushButton* privacyButton() const { return m_privacy; }
    QPushButton* homepageButton() const { return m_homepage; }
    QPushButton* privacyPolicyButton() const { return m_privacyPolicy; }

    // The context menu of a statistics row, shown at `globalPos`.
    QMenu* showContextMenu(int row, const QPoint& globalPos);

private:
    void open(const QString& url);

    AboutViewServices m_services;
    bool m_debugMode = false;
    QLabel* m_logo = nullptr;
    QLabel* m_name = nullptr;
    QListView* m_list = nullptr;
    PasteStatsListModel* m_model = nullptr;
    QLabel* m_footer = nullptr;
    QPushButton* m_share = nullptr;
    QPushButton* m_privacy = nullptr;
    QPushButton* m_homepage = nullptr;
    QPushButton* m_privacyPolicy = nullptr;
};

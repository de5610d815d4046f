/*
 * Builds the About screen and, for debug mode, the list model behind its statistics records. The
 * view gets what it needs from outside through an AboutViewServices value, and the constructor
 * wires each button to one of those operations or to open(). In debug mode a model takes the place
 * of the name label: its feed delivers object IDs, each ID is resolved to a record when a row is
 * drawn, and the context menu leads back to deleteRecord(). Errors thrown by the platform calls
 * end as log lines here.
 */
#include "Velmo/InfoScreens/AboutView.h"

#include "HUDKit/HUD.h"
#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/FetchedResultsFeed.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/Windows/StatusItem.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

VELMO_LOGGING_CATEGORY(lcAboutView, "app.velmo.Velmo.AboutView")

using platform::localized;

namespace {

const QString kPasteStats = QStringLiteral("PasteStats");
const QString kFirstLaunchDate = QStringLiteral("firstLaunchDate");

} // namespace

// The returned function keeps a reference to `pasteboard`, which must therefore outlive it, and
// owns `markHandled`, which may be empty. The change count is handed on only after a write that
// did not throw.
std::function<bool(const QString&)> ownClipboardWriter(platform::Pasteboard& pasteboard,
                                                       std::function<void(qint64)> markHandled)
{
    return [&pasteboard, markHandled = std::move(markHandled)](const QString& text) {
        try {
            const qint64 count = pasteboard.setString(text);
            if (markHandled)
                markHandled(count);
            return true;
        } catch (const platform::Error& e) {
            qCWarning(lcAboutView).noquote() << "The link cannot be copied:" << e.localizedDescription();
            return false;
        }
    };
}

PasteStatsListModel::PasteStatsListModel(platform::ContextPtr context, QObject* parent)
    : QAbstractListModel(parent)
    , m_context(std::move(context))
{
    // Without a context there is no feed and m_ids stays empty, so the model simply has no rows.
    if (!m_context)
        return;
    platform::FetchRequest request(kPasteStats);
    request.sortDescriptors = {{kFirstLaunchDate, true}};
    m_feed = std::make_unique<platform::FetchedResultsFeed>(m_context, request);
    // m_ids is filled nowhere else, so the handler has to be in place before performFetch(). Each
    // snapshot resets the whole model, which invalidates rows and indexes held by others.
    // Capturing `this` works because the model owns the feed.
    m_feed->setHandler([this](const platform::FetchedResultsFeed::Snapshot& snapshot) {
        beginResetModel();
        m_ids = snapshot.itemIdentifiers;
        endResetModel();
    });
    try {
        m_feed->performFetch();
    } catch (const platform::Error& e) {
        qCWarning(lcAboutView).noquote() << "The statistics cannot be read:" << e.localizedDescription();
    }
}

// Defined here because the header only forward-declares FetchedResultsFeed, and the unique_ptr
// needs the complete type to destroy it.
PasteStatsListModel::~PasteStatsListModel() = default;

int PasteStatsListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

// Looks the object up anew on each call, since the model stores only IDs. Null means a row out of
// range, no context, or an ID for which the context returned no object; callers have to check.
platform::ObjectPtr PasteStatsListModel::record(int row) const
{
    if (row < 0 || row >= m_ids.size() || !m_context)
        return nullptr;
    return m_context->existingObject(m_ids[row]);
}

QVariant PasteStatsListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    const platform::ObjectPtr stats = record(index.row());
    return stats ? rowText(*stats) : QVariant();
}

// Formats in local time with the default locale. A missing or invalid date gives "-", so the
// record still gets a readable line.
QString PasteStatsListModel::formatDate(const QDateTime& date)
{
    if (!date.isValid())
        return QStringLiteral("-");
    // The short date and the time with its seconds.
    const QLocale locale;
    QString time = locale.timeFormat(QLocale::LongFormat);
    // The long pattern carries the time zone, which the rows leave out: "h:mm:ss AP t" becomes
    // "h:mm:ss AP". The spaces around the zone go with it.
    time.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    const QDateTime local = date.toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ")
        + locale.toString(local.time(), time.trimmed());
}

// Each arg() fills the lowest marker still left, so the calls must stay in the order %1 to %4. A
// count the record lacks reads as 0.
QString PasteStatsListModel::rowText(const platform::ManagedObject& record)
{
    return localized(QStringLiteral("%@: Total Copy Count: %lld, Total Paste Count: %lld,  Total Item Count: %lld"),
                     QStringLiteral("%1: Total Copy Count: %2, Total Paste Count: %3,  Total Item Count: %4"))
        .arg(formatDate(record.value(kFirstLaunchDate).toDateTime()))
        .arg(record.value(QStringLiteral("totalCopyCount")).toLongLong())
        .arg(record.value(QStringLiteral("totalPasteCount")).toLongLong())
        .arg(record.value(QStringLiteral("totalItemCount")).toLongLong());
}

// Does not touch m_ids: a change to the rows arrives through the feed's handler. A row without a
// record answers false and changes nothing.
bool PasteStatsListModel::deleteRecord(int row)
{
    const platform::ObjectPtr stats = record(row);
    if (!stats)
        return false;
    m_context->deleteObject(stats);
    try {
        m_context->save();
        return true;
    } catch (const platform::Error& e) {
        // Left pending, a later save of the context would apply it.
        m_context->rollback();
        qCWarning(lcAboutView).noquote() << "The statistics record could not be deleted:" << e.localizedDescription();
        // The feed does not take back an object a rollback restores.
        try {
            m_feed->performFetch();
        } catch (const platform::Error& again) {
            qCWarning(lcAboutView).noquote() << "The statistics cannot be read:" << again.localizedDescription();
        }
        return false;
    }
}

AboutView::AboutView(AboutViewServices services, bool debugMode, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_debugMode(debugMode)
{
    setObjectName(QStringLiteral("AboutView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* upper = new QVBoxLayout;
    upper->setContentsMargins(0, 25, 0, 0);
    upper->setSpacing(10);
    // The logo, name and footer sit centred in the space above the buttons.
    upper->addStretch();
    m_logo = new QLabel;
    m_logo->setObjectName(QStringLiteral("logo"));
    m_logo->setFixedSize(80, 80);
    m_logo->setPixmap(StatusItem::velmoIcon(false).pixmap(QSize(80, 80)));
    m_logo->setScaledContents(true);
    upper->addWidget(m_logo, 0, Qt::AlignHCenter);
    if (m_debugMode) {
        // Created only in debug mode, so m_model and m_list stay null otherwise, just as m_name
        // stays null in debug mode.
        m_model = new PasteStatsListModel(m_services.context, this);
        m_list = new QListView;
        m_list->setObjectName(QStringLiteral("statisticsList"));
        m_list->setModel(m_model);
        m_list->setContextMenuPolicy(Qt::CustomContextMenu);
        m_list->setUniformItemSizes(true);
        // The position is in viewport coordinates, which is what indexAt() expects and why the
        // viewport, not the list, maps it to the screen. A click below the last row finds no index
        // and opens no menu.
        connect(m_list, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
            const QModelIndex index = m_list->indexAt(pos);
            if (index.isValid())
                showContextMenu(index.row(), m_list->viewport()->mapToGlobal(pos));
        });
        // Stretch factor 1 against the spacers' 0 gives the list the spare height.
        upper->addWidget(m_list, 1);
    } else {
        // A version that is missing or empty shows as "Velmo -.-".
        const std::optional<QString> version =
            m_services.shortVersion ? m_services.shortVersion() : platform::bundle::string(platform::bundle::ShortVersionKey);
        m_name = new QLabel(localized(QStringLiteral("Velmo %@"), QStringLiteral("Velmo %1"))
                                .arg(version && !version->isEmpty() ? *version : QStringLiteral("-.-")));
        m_name->setObjectName(QStringLiteral("nameLabel"));
        QFont title = m_name->font();
        // A 10 pt font becomes 16 pt.
        title.setPointSizeF(title.pointSizeF() * 1.6);
        title.setBold(true);
        m_name->setFont(title);
        m_name->setAlignment(Qt::AlignCenter);
        upper->addWidget(m_name, 0, Qt::AlignHCenter);
    }
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedSize(200, 5);
    upper->addWidget(divider, 0, Qt::AlignHCenter);
    m_footer = new QLabel(localized(QStringLiteral("about.footer"),
                                    QStringLiteral("Copyright © 2026 Velmo. All rights reserved.")));
    m_footer->setObjectName(QStringLiteral("footerLabel"));
    m_footer->setForegroundRole(QPalette::PlaceholderText);
    m_footer->setAlignment(Qt::AlignCenter);
    m_footer->setContentsMargins(0, 0, 0, 8);
    upper->addWidget(m_footer, 0, Qt::AlignHCenter);
    upper->addStretch();
    outer->addLayout(upper, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(16, 12, 16, 16);
    // Buttons apart, as in a dialog's button row.
    bottom->setSpacing(8);
    // Appends to the row as it creates, so the order of the calls is the order on screen, and the
    // stretch added between them pushes the last two buttons to the right. "Privacy &
    // Diagnostics…" is passed on as "Privacy && Diagnostics…".
    const auto button = [&](const char* name, const QString& key, const QString& english) {
        // '&' is shown, not taken for a mnemonic.
        auto* b = new QPushButton(localized(key, english).replace(QLatin1Char('&'), QStringLiteral("&&")));
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        bottom->addWidget(b);
        return b;
    };
    m_share = button("shareButton", QStringLiteral("about.share-to-friends"), QStringLiteral("Share to Friends"));
    // The click handler calls copyLink without checking it; disabling the button when it is empty
    // is what keeps an empty function from being called. The privacy button relies on the same
    // rule.
    m_share->setEnabled(bool(m_services.copyLink));
    connect(m_share, &QPushButton::clicked, this, [this] {
        if (m_services.copyLink(AppInfo::storePageURL()))
            HUD::showStatus(localized(QStringLiteral("about.link-copied"), QStringLiteral("Link Copied")), HUDStyle::Info);
    });
    m_privacy = button("privacyButton", QStringLiteral("about.privacy-diagnostics"),
                       QStringLiteral("Privacy & Diagnostics…"));
    m_privacy->setEnabled(bool(m_services.showPrivacySettings));
    // window() is asked at the click, so the settings get the window the view is in by then.
    connect(m_privacy, &QPushButton::clicked, this, [this] { m_services.showPrivacySettings(window()); });
    bottom->addStretch();
    m_homepage = button("homepageButton", QStringLiteral("about.homepage"), QStringLiteral("Homepage"));
    connect(m_homepage, &QPushButton::clicked, this, [this] { open(AppInfo::homepageURL()); });
    m_privacyPolicy = button("privacyPolicyButton", QStringLiteral("common.privacy-policy"), QStringLiteral("Privacy Policy"));
    connect(m_privacyPolicy, &QPushButton::clicked, this, [this] { open(AppInfo::privacyPolicyURL()); });
    outer->addLayout(bottom);

    resize(770, 320);
    setMinimumSize(770, 320);
}

// Returns null, showing nothing, outside debug mode or when the row has no record. popup() does
// not wait for a choice, and the menu deletes itself on closing, so a caller must not keep the
// pointer beyond that.
QMenu* AboutView::showContextMenu(int row, const QPoint& globalPos)
{
    const platform::ObjectPtr stats = m_model ? m_model->record(row) : nullptr;
    if (!stats)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString date = PasteStatsListModel::formatDate(stats->value(kFirstLaunchDate).toDateTime());
    QAction* remove = menu->addAction(localized(QStringLiteral("Delete %@"), QStringLiteral("Delete %1")).arg(date));
    remove->setObjectName(QStringLiteral("deleteStats"));
    // Remembers the object's ID rather than the row, because a reset can move rows while the menu
    // is open: if an earlier record goes, row 2 becomes row 1. An ID no longer listed deletes
    // nothing.
    connect(remove, &QAction::triggered, this, [this, id = stats->objectID()] {
        if (!m_model)
            return;
        for (int r = 0; r < m_model->rowCount(); ++r) {
            if (const platform::ObjectPtr o = m_model->record(r); o && o->objectID() == id) {
                m_model->deleteRecord(r);
                // Leaves the loop at once, as the deletion may have changed the rows it walks.
                return;
            }
        }
    });
    menu->popup(globalPos);
    return menu;
}

// Uses the injected opener when there is one, else the platform's. A platform::Error from either
// is logged and goes no further.
void AboutView::open(const QString& url)
{
    try {
        if (m_services.openURL)
            m_services.openURL(QUrl(url));
        else
            platform::openURL(QUrl(url));
    } catch (const platform::Error& e) {
        qCWarning(lcAboutView).noquote() << "The page cannot be opened:" << e.localizedDescription();
    }
}

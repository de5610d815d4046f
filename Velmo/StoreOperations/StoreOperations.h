#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class PersistenceController;

namespace platform {
class UserDefaults;
}

// Whole-store maintenance. Each call works in a new background context of
// `store` and saves it once at the end; the view context sees the result
// through its automatic merge. A failed fetch or save reaches the awaiting
// caller, and the store keeps its previous content.
namespace storeoperations {

// Deletes every item; lists, applications, rules and statistics stay.
QCoro::Task<void> deleteAllItems(PersistenceController& store);
// Items in a list leave the All list; items in no list are deleted. Items
// already removed from All are not touched.
QCoro::Task<void> deleteItemsNotInLists(PersistenceController& store);
// Deletes everything and leaves one fresh All list.
QCoro::Task<void> deleteAllData(PersistenceController& store);
// Marks every synced object for upload again as a new record (no record
// identity, pending, whole record dirty) and keeps one All list; nothing
// local is deleted. Throws the save error (the marks are then not stored),
// so that the caller can tell the user nothing will go up again.
QCoro::Task<void> prepareAllForResync(PersistenceController& store);

} // namespace storeoperations

// Item and presentation helpers of the app.
namespace itempresentation {

// The source application's cached icon; the remote-device image for copies
// from another device without one; nothing otherwise. The item's context.
std::optional<QIcon> sourceAppIcon(const platform::ManagedObject& item);
// The plain text of an item that has rich text too, when it is not empty.
std::optional<QString> plainTextIfRichText(const platform::ManagedObject& item);
// "defaultListStyle": 0 plain list, 2 grid, anything else rich list.
PasteListStyle defaultListStyle(const platform::UserDefaults& settings);
PasteListStyle defaultListStyle();

// Background, text and secondary text drawn over a colour swatch.
struct SwatchColors {
    QColor background;
    QColor text;
    QColor secondaryText;
    bool operator==(const SwatchColors&) const = default;
};
SwatchColors colorSwatchTextColors(const QColor& color);

} // namespace itempresentation

// A stable, anonymous identifier of this install on this machine: 40
// lower-case hex digits, HMAC-SHA-1 of the primary hardware address under a
// random per-install key kept in the app-group suite (made on first use).
// It cannot be turned back into the address. Computed once per process.
namespace deviceidentity {

const QString& deviceIdentifier();
// The same computation over given parts (tests).
QString deviceIdentifier(const QByteArray& hardwareAddress, platform::UserDefaults& suite);
// Settings key of the per-install key.
inline const QString installKeyKey = QStringLiteral("deviceIdentifier.key");

// The first physical network interface's address under `sysClassNet`: wired
// (en*/eth*) before others, then by name; empty bytes when there is none.
QByteArray primaryMACAddress(const QString& sysClassNet = QStringLiteral("/sys/class/net"));

} // namespace deviceidentity

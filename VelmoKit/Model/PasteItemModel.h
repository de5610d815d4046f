#pragma once

#include "Platform/Core/Url.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/RichText/AttributedString.h"
#include "Platform/UniformTypes/UniformType.h"
#include "VelmoKit/Store/PasteItemDataStruct.h"
#include "VelmoKit/Store/PasteItemDeepLink.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

// The editable text of an item: rich text or a plain string.
using TextContent = std::variant<platform::richtext::AttributedString, QString>;

// Model logic of source applications. Nothing here saves.
namespace application {

// Pasteboard type of content from another device's clipboard; also the
// bundle ID of the pseudo application that stands for such copies.
inline const QString RemoteClipboardType = QStringLiteral("com.apple.is-remote-clipboard");
inline const QString RemoteDeviceName = QStringLiteral("Remote Device");

QList<platform::ObjectPtr> getAllApplications(platform::ManagedObjectContext& context);
platform::ObjectPtr findApplication(const QString& bundleID, platform::ManagedObjectContext& context);
platform::ObjectPtr getOrCreateRemoteDeviceApp(platform::ManagedObjectContext& context);
// The exclusion rule of the application with this bundle ID.
platform::ObjectPtr fetchExcludeRule(const QString& bundleID, platform::ManagedObjectContext& context);

} // namespace application

// Object-ID URI data: the UTF-8 bytes of the ID's URI string.
QByteArray uriData(const platform::ObjectID& id);
// Nothing for bytes that are not UTF-8, not a URI, or no URI of this store.
std::optional<platform::ObjectID> managedObjectID(const platform::PersistentStoreCoordinator& coordinator,
                                                  const QByteArray& uriData);

// Model logic of history items (PasteItem objects). Nothing here saves;
// fetch failures give nothing, an empty list or 0.
namespace pasteitem {

inline constexpr double secondsPerDay = 86400;

// All items, newest first, in batches of 100, without values.
platform::FetchRequest createAllItemsFetchRequest();
platform::ObjectPtr fetchPasteItemByChecksum(const QString& checksum, platform::ManagedObjectContext& context);
// Every item with this checksum (checksums can collide).
QList<platform::ObjectPtr> fetchPasteItemsByChecksum(const QString& checksum, platform::ManagedObjectContext& context);
// Every item with any of these checksums, in one fetch.
QList<platform::ObjectPtr> fetchPasteItemsByChecksums(const QStringList& checksums, platform::ManagedObjectContext& context);
platform::ObjectPtr fetchPasteItemByRecordID(const QString& recordID, platform::ManagedObjectContext& context);
// By record ID first, then by checksum.
platform::ObjectPtr fetchPasteItemMatching(const PasteItemDeepLink& link, platform::ManagedObjectContext& context);
platform::ObjectPtr fetchLatestPasteItem(platform::ManagedObjectContext& context);
// History clean-up: items stamped (updateDate) more than `days` days before
// `now` and still in the All list: those in a list leave the All list, the
// others are deleted. Answers how many were matched.
int deleteItemsOlderThanDays(int days, platform::ManagedObjectContext& context,
                             const QDateTime& now = QDateTime::currentDateTimeUtc());

std::optional<QUrl> deepLinkURL(const platform::ManagedObject& item, const QString& scheme);
std::optional<QString> getPlainText(const platform::ManagedObject& item);
// Nothing for a missing or empty title.
std::optional<QString> getTitle(const platform::ManagedObject& item);
std::optional<platform::UniformType> getBaseUTType(const platform::ManagedObject& item);
std::optional<platform::UniformType> getSecondaryUTType(const platform::ManagedObject& item);
bool isBaseTypeConformURL(const platform::ManagedObject& item);
bool isBaseTypeConformToFileURL(const platform::ManagedObject& item);
bool isBaseTypeConformToText(const platform::ManagedObject& item);
bool isBaseTypeConformToImage(const platform::ManagedObject& item);
// The first image representation of the content; a null image when it does
// not decode; nothing without an image representation.
std::optional<QImage> getImage(const platform::ManagedObject& item);
// The encoded bytes of that representation, undecoded.
std::optional<QByteArray> getImageData(const platform::ManagedObject& item);
// The same among an item's decoded content, and whether a representation's
// type is an image type.
std::optional<QByteArray> firstImageData(const QList<PasteItemDataStruct>& representations);
bool isImageRepresentation(const QString& type);
// The item's thumbnail from the shared image cache.
std::optional<QImage> getThumbnailImage(const platform::ManagedObject& item);
std::optional<platform::richtext::AttributedString> getAttributedString(const platform::ManagedObject& item);
std::optional<platform::Url> getURL(const platform::ManagedObject& item);
void saveURL(platform::ManagedObject& item, const platform::Url& url);
TextContent getTextContent(const platform::ManagedObject& item);
// Replaces the text, the content blob (one representation) and the checksum.
// A URL item keeps being a URL only for text that is an absolute URL.
void saveTextContent(platform::ManagedObject& item, const TextContent& content);
void updateRtfFromAttributedString(platform::ManagedObject& item, const platform::richtext::AttributedString& text);

// True when the item has no text, file bookmark, URL, RTF or thumbnail data.
bool isContentEmpty(const platform::ManagedObject& item);
// The opaque colour 0xRRGGBB of "colorHex" when the base or secondary type
// is the colour type; nothing otherwise.
std::optional<QColor> swatchColor(const platform::ManagedObject& item);
// The item's text upper-cased with "#" in front (unless it starts with one),
// 15 pt system font, in the preferred foreground over `color`; nothing
// without text.
std::optional<platform::richtext::AttributedString> colorHexAttributedString(const platform::ManagedObject& item,
                                                                             const QColor& color);

} // namespace pasteitem

/*
 * Turns a request for chosen items into a clipboard write and, for a paste, into keystrokes for a
 * target window. handleCopyPasteAction resolves the items, freezes the text options and chooses
 * between copying and pasting; both routes go through write, which fills the pasteboard, reports
 * the change count and may move the items up. A paste either writes everything and pastes once, or
 * activates the target and runs one timed step per item. Each step carries the generation of its
 * request and does nothing once m_generation has moved on. Windows, keystrokes and timers are
 * reached through the callbacks in m_environment.
 */
#include "Velmo/PasteBack/PasteBack.h"

#include "Platform/Core/Localization.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/RichText/Rtf.h"
#include "Velmo/AppCore/AppSettings.h"
#include "VelmoKit/Store/CommonPasteboardType.h"

#include <QDateTime>
#include <QLoggingCategory>

using platform::ObjectPtr;
using TextType = CopyPasteAction::PreferTextType;

Q_LOGGING_CATEGORY(lcCopyPasteAction, "app.velmo.Velmo.CopyPasteAction")
Q_LOGGING_CATEGORY(lcPasteBack, "app.velmo.Velmo.AppDelegate")

namespace {

const QString kWordBundleID = QStringLiteral("com.microsoft.Word");

// An empty type, as from an item without a base type, matches nothing, not even an empty base.
bool conformsTo(const QString& type, const QString& base)
{
    return !type.isEmpty() && (type == base || CommonPasteboardType::isTypeConformsTo(type, base));
}

// Exact, case-sensitive match; an empty or unknown identifier is no return target, so such a paste
// never gets mode 2.
bool isReturnTarget(const QString& bundleID)
{
    static const QStringList editors{QStringLiteral("com.apple.iWork.Pages"), QStringLiteral("com.apple.Pages"),
                                     kWordBundleID, QStringLiteral("abnerworks.Typora"),
                                     QStringLiteral("com.iconfactory.Tot")};
    return editors.contains(bundleID);
}

// Several items: the first carries the RTF and HTML of all of them, joined by
// line feeds (plain text stands in for an item without them); the others none.
void joinRichText(QList<platform::PasteboardItem>& items)
{
    if (items.size() < 2)
        return;
    const QString rtf = CommonPasteboardType::rtf;
    const QString html = CommonPasteboardType::html;
    // Tracked apart so that the first item gains only a form that some item had: two items with
    // HTML alone yield no RTF.
    bool anyRtf = false;
    bool anyHtml = false;
    for (const platform::PasteboardItem& item : items) {
        anyRtf = anyRtf || item.hasType(rtf);
        anyHtml = anyHtml || item.hasType(html);
    }
    if (!anyRtf && !anyHtml)
        return;
    platform::richtext::AttributedString joinedRtf;
    QStringList joinedHtml;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const platform::PasteboardItem& item = items[i];
        // Stands in for a missing form. An item without plain text adds an empty piece, and its
        // separator still goes in.
        const QString text = item.string(CommonPasteboardType::string).value_or(QString());
        if (i > 0)
            joinedRtf.append(QStringLiteral("\n"), {});
        if (const std::optional<QByteArray> data = item.data(rtf))
            joinedRtf.append(platform::richtext::readRtf(*data));
        else
            joinedRtf.append(text, {});
        // Plain text has to be escaped before it joins markup, or a less-than sign in it would be
        // read as the start of a tag.
        joinedHtml << item.string(html).value_or(text.toHtmlEscaped());
    }
    // Built anew from the entries: the rich forms must go from each item, while the other types
    // stay with the item they came from.
    QList<platform::PasteboardItem> result;
    for (qsizetype i = 0; i < items.size(); ++i) {
        QList<platform::PasteboardEntry> entries;
        for (const platform::PasteboardEntry& entry : items[i].entries()) {
            if (entry.type != rtf && entry.type != html)
                entries << entry;
        }
        platform::PasteboardItem item(entries);
        if (i == 0) {
            if (anyRtf)
                item.setData(platform::richtext::writeRtf(joinedRtf), rtf);
            if (anyHtml)
                item.setString(joinedHtml.join(QStringLiteral("<br>\n")), html);
        }
        result << item;
    }
    items = result;
}

} // namespace

// The tests run in order and the first match wins. Three images into Word give 1, because the
// image test comes before the editor test; two texts, or an image and a text, into Word give 2;
// two texts into an application not listed give 0.
int pasteSequentiallyMode(const TextType& textType, const QList<ObjectPtr>& items, const QString& targetBundleID,
                          const QString& fileManagerID)
{
    // An empty fileManagerID must not count as a match: a target without an identifier would
    // compare equal to it, and two images would then get 0 instead of 1.
    if (textType.kind == TextType::Kind::fullFilePath || items.size() < 2
        || (!fileManagerID.isEmpty() && targetBundleID == fileManagerID))
        return 0;
    bool anyFile = false;
    bool allImages = true;
    for (const ObjectPtr& item : items) {
        const QString base = item->value(QStringLiteral("baseUniformType")).toString();
        anyFile = anyFile || conformsTo(base, CommonPasteboardType::fileURL);
        allImages = allImages && conformsTo(base, CommonPasteboardType::image);
    }
    if (!anyFile && allImages)
        return 1;
    if (isReturnTarget(targetBundleID))
        return 2;
    return 0;
}

// Both list-building branches finish the list and check it before clearContents, so an error up to
// that point leaves the old clipboard in place. Keep that order when adding a step that can throw.
qint64 writeRequestToPasteboard(platform::Pasteboard& pasteboard, const QList<ObjectPtr>& items,
                                const TextType& textType, const QString& frontmostBundleID,
                                const QString& fileManagerID, const pasteitem::WriteOptions& options)
{
    if (textType.kind == TextType::Kind::fullFilePath) {
        // Without paths for these items the request is no failure: it falls through to the
        // ordinary write below.
        if (const std::optional<QString> paths = pasteitem::filePaths(items)) {
            pasteboard.clearContents();
            platform::PasteboardItem item;
            item.setString(*paths, CommonPasteboardType::string);
            return pasteboard.writeItems({item});
        }
    }
    QList<platform::PasteboardItem> written;
    // Nothing readable to write: the clipboard keeps what it holds.
    const auto checkReadable = [&written] {
        // One item with content is enough: if one of two has no entries, the write goes ahead. An
        // empty list throws too, since the loop never returns.
        for (const platform::PasteboardItem& item : std::as_const(written)) {
            if (!item.entries().isEmpty())
                return;
        }
        throw platform::Error(QStringLiteral("app.velmo.Velmo.PasteBack"), 1,
                              platform::localized(QStringLiteral("hud.item-content-missing"),
                                                  QStringLiteral("The content of this item is missing from the store "
                                                                 "folder, so it cannot be copied.")));
    };
    // This branch uses neither the text type nor the options, and the rich text of several items
    // is not joined.
    if (!fileManagerID.isEmpty() && frontmostBundleID == fileManagerID) {
        for (qsizetype i = 0; i < items.size(); ++i) {
            qCInfo(lcCopyPasteAction) << "Write to clipboard item for file manager" << i + 1;
            written << pasteitem::pasteboardItem(*items[i]);
        }
        checkReadable();
        pasteboard.clearContents();
        return pasteboard.writeItems(written);
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        qCInfo(lcCopyPasteAction).nospace() << "Write to clipboard item " << i + 1 << " for "
                                            << (frontmostBundleID.isEmpty() ? QStringLiteral("Unknown") : frontmostBundleID);
        written << pasteitem::itemsForTextType(*items[i], textType, frontmostBundleID, options);
    }
    checkReadable();
    // One write: X11 holds a single selection, which the pasteboard layer
    // merges from all written items, taking rich text from the first item
    // alone; so rich text is joined here like the texts are.
    joinRichText(written);
    pasteboard.clearContents();
    return pasteboard.writeItems(written);
}

// The environment is taken over by value, but settings stays a reference and has to outlive this
// object.
PasteBack::PasteBack(PasteBackEnvironment environment, platform::UserDefaults& settings)
    : m_environment(std::move(environment))
    , m_settings(settings)
{
}

pasteitem::WriteOptions PasteBack::writeOptions() const
{
    // The time is taken once per request, so an item written seconds later in a sequence still
    // gets the same now as the first.
    return {.resolvedPlainText = CopyPasteAction::resolvedPlainTextType(m_settings, m_environment.currentModifierFlags()),
            .enableDynamicText = m_settings.boolValue(rawValue(AppSettingsKey::enableDynamicText)),
            .now = QDateTime::currentDateTime()};
}

// Settles the route step by step, from the cheapest reason to copy to the actual paste. Each route
// that goes on counts the use once, before anything is written; cancelling the permission alert
// counts and writes nothing.
void PasteBack::handleCopyPasteAction(const CopyPasteAction& action)
{
    ++m_generation; // a new request stops the rest of an earlier sequence
    const QList<ObjectPtr> items = m_environment.resolveItems ? m_environment.resolveItems(action.pasteItems)
                                                              : QList<ObjectPtr>{};
    // The generation has already moved, so even a request that resolves to no items ends a running
    // sequence.
    if (items.isEmpty())
        return;
    // Read now: a later step of a sequence must not see other modifiers.
    const WriteRequest request{action.preferTextType, writeOptions()};
    const bool paste = action.action == CopyPasteAction::Action::paste && !m_environment.isStandaloneWindowOpen()
        && m_settings.boolValue(rawValue(AppSettingsKey::pasteToActiveApp));
    if (!paste) {
        incrementUsageCounters(items, false);
        copyToPasteboard(request, items);
        return;
    }
    // Fixed once for the whole request: each step of a sequence aims at this window, even if
    // another becomes active in between.
    const std::optional<PasteTarget> target = m_environment.pasteTarget ? m_environment.pasteTarget() : std::nullopt;
    if (!target) {
        qCInfo(lcPasteBack) << "No window to paste into, none was active: the items are copied";
        incrementUsageCounters(items, false);
        copyToPasteboard(request, items);
        return;
    }
    // Asked only after a target was found, so the alert never appears when there is nothing to
    // paste into.
    if (!m_environment.isTrusted()) {
        qCDebug(lcPasteBack) << "Paste item to frontmost app: accessibility permission denied";
        if (m_environment.presentPermissionAlert()) {
            incrementUsageCounters(items, false);
            copyToPasteboard(request, items);
        }
        return;
    }
    incrementUsageCounters(items, true);
    pasteToFrontmostApp(request, items, *target);
}

// Shared by copy and paste. If writeRequestToPasteboard throws, neither the change count is
// reported nor the items moved; the two callers catch the error.
qint64 PasteBack::write(const WriteRequest& request, const QList<ObjectPtr>& items, const QString& frontmostBundleID)
{
    const qint64 changeCount = writeRequestToPasteboard(*m_environment.pasteboard, items, request.textType,
                                                        frontmostBundleID, m_environment.fileManagerID(), request.options);
    if (m_environment.markPasteboardHandled)
        m_environment.markPasteboardHandled(changeCount);
    moveItemsToTop(items);
    return changeCount;
}

// The write comes before hiding, so on a failed plain copy the panel is still there when the
// message shows. As the fallback of pasteToFrontmostApp this can call hidePanelBeforePaste a
// second time, which the callback must tolerate.
void PasteBack::copyToPasteboard(const WriteRequest& request, const QList<ObjectPtr>& items)
{
    try {
        // A copy has no target application: with an empty identifier the file manager branch is
        // never taken.
        write(request, items, {});
    } catch (const platform::Error& error) {
        qCWarning(lcPasteBack) << "Copy failed:" << error.localizedDescription();
        m_environment.showFailure(error.localizedDescription());
        return;
    }
    if (!m_environment.isPinned())
        m_environment.hidePanelBeforePaste();
    showCopiedHUD(items.size());
}

void PasteBack::showCopiedHUD(qsizetype count)
{
    if (m_environment.showStatus)
        m_environment.showStatus(platform::localizedCount(QStringLiteral("hud.%d-items-copied"), QStringLiteral("%lld Item Copied"),
                                                          QStringLiteral("%lld Items Copied"), count));
}

// Mode 0 writes first and activates after, which makes use of the wait. Modes 1 and 2 activate
// first, because each step writes its own item right before its keystroke.
void PasteBack::pasteToFrontmostApp(const WriteRequest& request, const QList<ObjectPtr>& items, const PasteTarget& target)
{
    if (!m_environment.isPinned())
        m_environment.hidePanelBeforePaste();
    const int mode = pasteSequentiallyMode(request.textType, items, target.application.bundleIdentifier,
                                           m_environment.fileManagerID());
    if (mode == 0) {
        // Written while the window manager brings the target back (the
        // panel's hide asked it to), then pasted once it is there.
        if (!writeForPaste(request, items, target))
            return;
        // The clipboard now holds the form built for the target, so on failure the items are
        // written again with no target.
        if (!m_environment.activate(target)) {
            // Nowhere to paste: the items reach the clipboard as copied.
            copyToPasteboard(request, items);
            return;
        }
        postPasteKeystroke(items, target, false);
        return;
    }
    // Nothing is written yet at this point, so the fallback copies all items together, not just
    // the first.
    if (!m_environment.activate(target)) {
        copyToPasteboard(request, items);
        return;
    }
    // If this is 5 and a new request raises m_generation to 6, the steps still waiting compare 5
    // with 6 and return before touching the clipboard.
    const quint64 generation = m_generation;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QList<ObjectPtr> one{items[i]};
        // Request, item and target are captured by value because the step runs after this call has
        // returned; the object itself is captured by pointer and has to live until the last step.
        auto step = [this, generation, request, one, target, mode] {
            if (generation != m_generation)
                return;
            if (!writeAndPostPasteKeystroke(request, one, target, mode == 2))
                ++m_generation; // focus moved: nothing more is posted
        };
        // The timers are all set now, not chained: four items run at 0, 1000, 2000 and 3000 ms.
        if (i == 0)
            step();
        else
            m_environment.schedule(int(i) * 1000, step);
    }
}

bool PasteBack::writeAndPostPasteKeystroke(const WriteRequest& request, const QList<ObjectPtr>& items,
                                           const PasteTarget& target, bool pressReturn)
{
    // The short circuit matters: after a failed write the keystroke would paste whatever the
    // clipboard held before.
    return writeForPaste(request, items, target) && postPasteKeystroke(items, target, pressReturn);
}

// Turns the error into false after showing it, since a step started by a timer has no caller to
// catch it.
bool PasteBack::writeForPaste(const WriteRequest& request, const QList<ObjectPtr>& items, const PasteTarget& target)
{
    try {
        write(request, items, target.application.bundleIdentifier);
    } catch (const platform::Error& error) {
        qCWarning(lcPasteBack) << "Paste failed:" << error.localizedDescription();
        m_environment.showFailure(error.localizedDescription());
        return false;
    }
    return true;
}

bool PasteBack::postPasteKeystroke(const QList<ObjectPtr>& items, const PasteTarget& target, bool pressReturn)
{
    // Checked right before the keystroke because focus may have moved since the write. In a
    // sequence, the false returned here also cancels the remaining steps.
    if (!m_environment.isActive(target)) {
        qCInfo(lcPasteBack) << "Paste target is no longer active; items left on the clipboard";
        showCopiedHUD(items.size());
        return false;
    }
    qCDebug(lcPasteBack) << "Paste" << items.size() << "item to frontmost app";
    m_environment.postPaste(target);
    if (pressReturn)
        m_environment.postReturn();
    return true;
}

// Without a stats object only the items' own counters go up. A counter never set reads as 0, so
// the first use stores 1.
void PasteBack::incrementUsageCounters(const QList<ObjectPtr>& items, bool isPaste)
{
    if (const ObjectPtr stats = m_environment.pasteStats()) {
        const QString key = isPaste ? QStringLiteral("totalPasteCount") : QStringLiteral("totalCopyCount");
        stats->setValue(key, stats->value(key).toLongLong() + 1);
    }
    for (const ObjectPtr& item : items)
        item->setValue(QStringLiteral("copyCount"), item->value(QStringLiteral("copyCount")).toLongLong() + 1);
    m_environment.saveStore();
}

void PasteBack::moveItemsToTop(const QList<ObjectPtr>& items)
{
    if (!m_settings.boolValue(rawValue(AppSettingsKey::moveItemsToTopAfterPasting)))
        return;
    qCDebug(lcPasteBack) << "Update PasteItems timestamps";
    // Items of one call share this time and so tie; in a sequence each step calls this for its own
    // item, and later items get later times.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const ObjectPtr& item : items)
        item->setValue(QStringLiteral("timestamp"), now);
    // Saved before the callback, so that code reacting to the move can find the new timestamps in
    // the store.
    m_environment.saveStore();
    m_environment.itemsMovedToTop();
}

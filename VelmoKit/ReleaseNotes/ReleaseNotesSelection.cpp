/*
 * Turns a parsed manifest into what can be shown for one platform, build and language. A private
 * pass picks the notes whose target accepts the build, sorts them newest first and resolves each
 * into display content; the history returns that list, and the automatic presentation narrows it
 * by baseline and seen ids. The rest finds the bundle's languages and version text and decides
 * whether a subtitle already names the version. No results are kept between calls, so recording
 * seen ids is left to the caller.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesSelection.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/Localization.h"

#include <QFile>

#include <algorithm>

namespace {

bool appliesTo(const std::optional<std::set<ReleaseNotePlatform>>& platforms, ReleaseNotePlatform platform)
{
    // No set means every platform; a set that is present but empty matches none.
    return !platforms || platforms->count(platform) > 0;
}

// The pointer leads into the manifest's own notes, so an Eligible must not outlive the manifest it
// came from.
struct Eligible {
    const ReleaseNote* note;
    ReleaseNoteContent content;
};

std::vector<Eligible> eligibleNotes(const ReleaseNotesManifest& manifest, const ReleaseNotesContext& context)
{
    std::vector<const ReleaseNote*> notes;
    for (const ReleaseNote& note : manifest.notes) {
        const auto target = note.targets.find(context.platform);
        if (target != note.targets.end() && target->second.minBuild <= context.currentBuild)
            notes.push_back(&note);
    }
    // Equal dates fall back to the id, since std::sort keeps no order among equals; notes with
    // distinct ids then come out the same whatever their order in the manifest.
    std::sort(notes.begin(), notes.end(), [](const ReleaseNote* a, const ReleaseNote* b) {
        if (a->publishedAt != b->publishedAt)
            return a->publishedAt > b->publishedAt;
        return a->id < b->id;
    });
    std::vector<Eligible> out;
    // A note without a usable title drops out here, so it is neither listed nor marked as seen.
    for (const ReleaseNote* note : notes)
        if (auto content = note->content(context.platform, context.preferredLanguages))
            out.push_back({note, std::move(*content)});
    return out;
}

} // namespace

std::optional<ReleaseNoteContent> ReleaseNote::content(ReleaseNotePlatform platform,
                                                       const QStringList& preferredLanguages) const
{
    if (!targets.count(platform))
        return std::nullopt;
    const auto titleText = title.resolved(preferredLanguages);
    if (!titleText)
        return std::nullopt;

    ReleaseNoteContent c;
    c.id = id;
    c.publishedAt = publishedAt;
    c.title = *titleText;
    if (subtitle)
        c.subtitle = subtitle->resolved(preferredLanguages);

    // The limit counts accepted highlights, so a skipped one takes no slot: of six with the second
    // skipped, the first, third, fourth and fifth are kept.
    for (const ReleaseNoteHighlight& h : highlights) {
        if (int(c.highlights.size()) >= ReleaseNoteContent::maximumHighlightCount)
            break;
        if (!appliesTo(h.platforms, platform))
            continue;
        const auto t = h.title.resolved(preferredLanguages);
        const auto d = h.detail.resolved(preferredLanguages);
        if (!t || !d)
            continue;
        c.highlights.push_back({h.symbol, h.tint, *t, *d});
    }

    // Going by kind first gives the sections one fixed order and merges those of the same kind,
    // wherever they stand in the note.
    for (ReleaseNoteSectionKind kind : allCases<ReleaseNoteSectionKind>()) {
        QStringList texts;
        for (const ReleaseNoteSection& s : sections) {
            if (s.kind != kind)
                continue;
            for (const ReleaseNoteItem& item : s.items) {
                if (!appliesTo(item.platforms, platform))
                    continue;
                if (auto t = item.text.resolved(preferredLanguages))
                    texts.append(*t);
            }
        }
        if (!texts.isEmpty())
            c.sections.push_back({kind, texts});
    }

    c.language = title.resolvedLanguage(preferredLanguages).value_or(ReleaseNoteText::fallbackLanguage);
    return c;
}

int ReleaseNoteContent::additionalChangeCount() const
{
    int count = 0;
    for (const Section& s : sections)
        count += int(s.items.size());
    return count;
}

std::vector<ReleaseNoteContent> ReleaseNotesSelection::history(const ReleaseNotesManifest& manifest,
                                                               const ReleaseNotesContext& context)
{
    std::vector<ReleaseNoteContent> out;
    for (Eligible& e : eligibleNotes(manifest, context))
        out.push_back(std::move(e.content));
    return out;
}

std::optional<ReleaseNotesAutomaticPresentation>
ReleaseNotesSelection::automaticPresentation(const ReleaseNotesManifest& manifest, const ReleaseNotesContext& context)
{
    std::optional<ReleaseNotesAutomaticPresentation> result;
    // The baseline is exclusive, unlike the current build: with baseline 10 and build 20, a
    // minBuild of 10 is skipped while 11 to 20 qualify.
    for (Eligible& e : eligibleNotes(manifest, context)) {
        if (e.note->presentation != ReleaseNotePresentation::automatic || context.seenNoteIDs.contains(e.note->id)
            || e.note->targets.at(context.platform).minBuild <= context.baselineBuild)
            continue;
        // The list is newest first, so the first match supplies the content and older matches add
        // only their ids. Without those ids the older notes would come up later, one by one.
        if (!result)
            result = ReleaseNotesAutomaticPresentation{std::move(e.content), {}};
        result->noteIDsToMarkSeen.append(e.note->id);
    }
    return result;
}

// A baseline of 0 lets every note with a positive minBuild count as new. The current build lets
// none through until the program is updated, since an eligible note's minBuild never exceeds it.
qint64 ReleaseNotesBaseline::resolve(std::optional<qint64> recorded, qint64 currentBuild, bool hasEarlierInstallData)
{
    if (recorded)
        return *recorded;
    return hasEarlierInstallData ? 0 : currentBuild;
}

// ---- bundle and version -------------------------------------------------------

ReleaseNotesBundle ReleaseNotesBundle::main()
{
    ReleaseNotesBundle bundle;
    bundle.info = platform::bundle::infoDictionary();
    auto shipped = [](const QString& language) {
        return language == QLatin1String("en") || QFile::exists(QStringLiteral(":/l10n/%1.json").arg(language));
    };
    for (const QString& preferred : platform::localization::preferredLanguages()) {
        // The full tag is tried first, then its language alone: "de_AT" becomes "de-AT" and,
        // without a table of its own, "de". A later "de-CH" that also ends at "de" adds no second
        // entry.
        const QString tag = QString(preferred).replace(u'_', u'-');
        QString match;
        if (shipped(tag))
            match = tag;
        else if (const QString base = tag.section(u'-', 0, 0); shipped(base))
            match = base;
        if (!match.isEmpty() && !bundle.preferredLocalizations.contains(match))
            bundle.preferredLocalizations.append(match);
    }
    if (bundle.preferredLocalizations.isEmpty())
        bundle.preferredLocalizations.append(QStringLiteral("en"));
    return bundle;
}

std::optional<QString> ReleaseNotesBundle::string(const QString& key) const
{
    const QVariant value = info.value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

ReleaseNotesVersion::ReleaseNotesVersion(const ReleaseNotesBundle& bundle)
{
    static const QString dash = QStringLiteral("\u2014");
    shortVersion = bundle.string(platform::bundle::ShortVersionKey).value_or(dash);
    build = bundle.string(platform::bundle::VersionKey).value_or(dash);
}

namespace {

// The code point ending just before `index`, or nothing at the start.
std::optional<char32_t> codePointBefore(const QString& s, qsizetype index)
{
    if (index <= 0)
        return std::nullopt;
    const QChar c = s.at(index - 1);
    if (c.isLowSurrogate() && index >= 2 && s.at(index - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(s.at(index - 2), c);
    return c.unicode();
}

std::optional<char32_t> codePointAt(const QString& s, qsizetype index)
{
    if (index >= s.size())
        return std::nullopt;
    const QChar c = s.at(index);
    if (c.isHighSurrogate() && index + 1 < s.size() && s.at(index + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, s.at(index + 1));
    return c.unicode();
}

bool blocksVersion(std::optional<char32_t> c)
{
    // Digits of any script count, as do other Unicode number characters. The edge of the text
    // blocks nothing, but a full stop right after the version does.
    return c && (*c == U'.' || QChar::isNumber(*c));
}

} // namespace

bool ReleaseNotesVersion::isRedundant(const std::optional<QString>& subtitle) const
{
    // An empty version would match with length zero, and the search below could then stay at one
    // place forever. The dash stands for a missing version.
    if (!subtitle || shortVersion.isEmpty() || shortVersion == QStringLiteral("\u2014"))
        return false;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = subtitle->indexOf(shortVersion, from, Qt::CaseSensitive);
        if (at < 0)
            return false;
        const qsizetype end = at + shortVersion.size();
        if (!blocksVersion(codePointBefore(*subtitle, at)) && !blocksVersion(codePointAt(*subtitle, end)))
            return true;
        // A blocked match is not final: for version 1.2 in "1.2.3 and 1.2", the match at 0 is
        // followed by a dot, the search resumes at 3 and the match at 10 succeeds.
        from = end;
    }
}

/*
 * Keeps in a user-defaults domain the note ids already shown and the build from which notes count
 * as news. Values are checked for type when read, so a missing or malformed one acts as unset and
 * the next write replaces it. The baseline is computed once and then kept. hasEarlierInstallData()
 * answers the question that resolveBaseline() takes as a flag; ask it first, because
 * resolveBaseline() may write a key of its own.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesDeviceState.h"

#include "VelmoKit/ReleaseNotes/ReleaseNotesSelection.h"

#include "Platform/Core/Paths.h"
#include "Platform/Defaults/UserDefaults.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

QSet<QString> ReleaseNotesDeviceState::seenNoteIDs() const
{
    const QVariant value = m_defaults->object(seenNoteIDsKey);
    QSet<QString> out;
    if (value.typeId() == QMetaType::QStringList) {
        for (const QString& id : value.toStringList())
            out.insert(id);
        return out;
    }
    // The list may also come back as a generic one; a single element that is not a string then
    // voids the whole list.
    if (value.typeId() != QMetaType::QVariantList)
        return {};
    for (const QVariant& element : value.toList()) {
        if (element.typeId() != QMetaType::QString)
            return {};
        out.insert(element.toString());
    }
    return out;
}

void ReleaseNotesDeviceState::markSeen(const QStringList& noteIDs)
{
    QSet<QString> all = seenNoteIDs();
    for (const QString& id : noteIDs)
        all.insert(id);
    QStringList sorted(all.begin(), all.end());
    // The order of a QSet can differ between runs; sorting gives equal sets the same stored form.
    std::sort(sorted.begin(), sorted.end());
    m_defaults->set(seenNoteIDsKey, sorted);
}

namespace {

std::optional<qint64> storedInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        if (value.toULongLong() <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(value.toULongLong());
        return std::nullopt;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // 42.0 gives 42 and 42.5 gives nothing. The upper bound is exclusive because 2^63 itself
        // does not fit in qint64.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

qint64 ReleaseNotesDeviceState::resolveBaseline(qint64 currentBuild, bool hasEarlierInstallData)
{
    if (auto recorded = storedInteger(m_defaults->object(baselineBuildKey)))
        return *recorded;
    // Reached when no integer is stored: a first install at build 120 stores 120 and, once updated
    // to 130, still gets 120.
    const qint64 baseline = ReleaseNotesBaseline::resolve(std::nullopt, currentBuild, hasEarlierInstallData);
    m_defaults->setInteger(baselineBuildKey, baseline);
    return baseline;
}

void ReleaseNotesDeviceState::reset()
{
    m_defaults->remove(seenNoteIDsKey);
    m_defaults->remove(baselineBuildKey);
}

bool ReleaseNotesDeviceState::hasEarlierInstallData(platform::UserDefaults& defaults, const QString& domainName)
{
    if (domainName == defaults.domainName())
        return !defaults.persistentDomain().isEmpty();
    // Another domain: look only when its file exists, so the probe creates nothing.
    if (domainName.isEmpty() || domainName.contains(u'/') || domainName == QLatin1String(".")
        || domainName == QLatin1String(".."))
        return false;
    if (!QFileInfo::exists(platform::paths::configHome() + u'/' + domainName + u'/' + QFileInfo(defaults.filePath()).fileName()))
        return false;
    const auto other = platform::UserDefaults::suite(domainName);
    return other && !other->persistentDomain().isEmpty();
}

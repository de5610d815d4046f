/*
 * Converts the plain-text choices of a paste request between enum, byte and text, and settles
 * whether a request that defers to the settings is written as plain text. The names follow the
 * order of the enum, so one index serves as both the byte and the position of the name. The
 * settings decision reads a stored modifier mask, and fromQt expresses the held keys in the same
 * bits so that the two can be compared.
 */
#include "Velmo/AppCore/CopyPasteAction.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"

#include <QGuiApplication>

#include <array>

namespace {
using PlainTextType = CopyPasteAction::PreferTextType::PlainTextType;

const std::array<QString, 6>& plainTextNames()
{
    // Same order as PlainTextType: moving a name pairs it with another style. The styles fill
    // bytes 0 to 5, so a seventh would collide with userDefaults at 6.
    static const std::array<QString, 6> names{
        QStringLiteral("raw"),           QStringLiteral("withDashBullet"), QStringLiteral("withStarBullet"),
        QStringLiteral("withNumberedBullet"), QStringLiteral("withoutBullet"),  QStringLiteral("markdownForURL"),
    };
    return names;
}
} // namespace

qint64 ModifierFlag::fromQt(Qt::KeyboardModifiers modifiers)
{
    qint64 mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= shift;
    if (modifiers & Qt::MetaModifier)
        mask |= control;
    if (modifiers & Qt::AltModifier)
        mask |= option;
    if (modifiers & Qt::ControlModifier)
        mask |= command;
    return mask;
}

QString rawValue(PlainTextType type) { return plainTextNames().at(size_t(type)); }

std::optional<PlainTextType> plainTextType(const QString& raw)
{
    const auto& names = plainTextNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw)
            return PlainTextType(i);
    }
    return std::nullopt;
}

quint8 CopyPasteAction::PreferTextType::byteValue() const
{
    return kind == Kind::plainText ? quint8(plainTextType) : quint8(kind);
}

std::optional<CopyPasteAction::PreferTextType> CopyPasteAction::PreferTextType::fromByteValue(quint8 byte)
{
    // Byte 3 gives withNumberedBullet; 6 to 8 are the Kind values themselves.
    if (byte <= 5)
        return plainText(PlainTextType(byte));
    switch (byte) {
    case 6:
        return userDefaults();
    case 7:
        return originText();
    case 8:
        return fullFilePath();
    default:
        return std::nullopt;
    }
}

QString CopyPasteAction::PreferTextType::description() const
{
    switch (kind) {
    case Kind::plainText:
        return rawValue(plainTextType);
    case Kind::userDefaults:
        return QStringLiteral("userDefaults");
    case Kind::originText:
        return QStringLiteral("originText");
    case Kind::fullFilePath:
        return QStringLiteral("fullFilePath");
    }
    return {};
}

bool CopyPasteAction::resolvedPlainTextType(const platform::UserDefaults& defaults,
                                            std::optional<qint64> currentModifierFlags)
{
    const qint64 mask = defaults.integer(rawValue(AppSettingsKey::plainTextMode));
    // Every bit of the mask must be held, and extra keys do no harm: for 0x120000, Ctrl+Shift+Alt
    // counts but Ctrl alone (0x100000) does not.
    const bool chordHeld = currentModifierFlags && mask > 0 && (*currentModifierFlags & mask) == mask;
    const bool plainByDefault = defaults.integer(rawValue(AppSettingsKey::pasteTextOption)) == 1;
    // The chord reverses the setting: with pasteTextOption 1 holding it gives false, with another
    // value true.
    return plainByDefault != chordHeld;
}

bool CopyPasteAction::resolvedPlainTextType()
{
    std::optional<qint64> flags;
    // queryKeyboardModifiers needs a QGuiApplication; without one flags stays empty and the
    // setting alone decides.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        flags = ModifierFlag::fromQt(QGuiApplication::queryKeyboardModifiers());
    return resolvedPlainTextType(AppSettings::sharedDefaults(), flags);
}

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <Qt>

#include <optional>

namespace platform { class UserDefaults; }

// Modifier-flag bits as stored in the settings.
namespace ModifierFlag {
inline constexpr qint64 shift = 0x20000;
inline constexpr qint64 control = 0x40000;
inline constexpr qint64 option = 0x80000;
inline constexpr qint64 command = 0x100000;
// The stored mask of Qt modifiers: Ctrl = Command, Alt = Option, Meta = Control.
qint64 fromQt(Qt::KeyboardModifiers modifiers);
} // namespace ModifierFlag

// A request to copy history items to the clipboard or paste them into the
// frontmost application. Items are named by their object-ID URI data.
struct CopyPasteAction {
    enum class Action { copy = 0, paste = 1 };

    struct PreferTextType {
        enum class PlainTextType { raw, withDashBullet, withStarBullet, withNumberedBullet, withoutBullet, markdownForURL };
        enum class Kind : quint8 { plainText, userDefaults = 6, originText = 7, fullFilePath = 8 };

        Kind kind = Kind::userDefaults;
        PlainTextType plainTextType = PlainTextType::raw;  // only for plainText

        static PreferTextType plainText(PlainTextType type) { return {Kind::plainText, type}; }
        static PreferTextType userDefaults() { return {Kind::userDefaults, PlainTextType::raw}; }
        static PreferTextType originText() { return {Kind::originText, PlainTextType::raw}; }
        static PreferTextType fullFilePath() { return {Kind::fullFilePath, PlainTextType::raw}; }

        // 0-5 for plainText (the style's index), 6, 7, 8 for the others.
        quint8 byteValue() const;
        static std::optional<PreferTextType> fromByteValue(quint8 byte);
        // "userDefaults", "originText", "fullFilePath", or the style's raw value.
        QString description() const;

        bool operator==(const PreferTextType& other) const
        {
            return kind == other.kind && (kind != Kind::plainText || plainTextType == other.plainTextType);
        }
    };

    Action action = Action::copy;
    PreferTextType preferTextType;
    QList<QByteArray> pasteItems;  // object-ID URI data, in the sender's order

    // Whether a userDefaults request is written as plain text: ("pasteTextOption"
    // is 1) xor (every bit of "plainTextMode" is held). `currentModifierFlags`
    // is the stored-form mask of the current event; without an event the
    // chord is not held. An empty or negative "plainTextMode" is never held.
    static bool resolvedPlainTextType(const platform::UserDefaults& defaults, std::optional<qint64> currentModifierFlags);
    // The same with the settings suite and the modifiers held now (no event
    // outside a running GUI application).
    static bool resolvedPlainTextType();

    bool operator==(const CopyPasteAction&) const = default;
};

QString rawValue(CopyPasteAction::PreferTextType::PlainTextType type);
std::optional<CopyPasteAction::PreferTextType::PlainTextType> plainTextType(const QString& raw);

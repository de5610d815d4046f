/*
 * Converts one key combination, held as a virtual key code and a Carbon modifier mask, between its
 * forms: stored dictionary, readable text, JSON, key event, label and QKeySequence. The
 * constructors that take modifiers normalise them while raw() keeps the mask, and equality
 * compares both fields bit by bit, so the way a value is built decides what it equals. Labels and
 * key equivalents ask the current keyboard layout about character keys; the stored text names keys
 * as on a US layout. Constructing a ShortcutConfig with a default calls into ShortcutManager,
 * which may write that default to storage.
 */
#include "ShortcutKit/Shortcut.h"

#include "Platform/Core/Json.h"
#include "Platform/Desktop/Keys.h"
#include "ShortcutKit/ShortcutManager.h"

#include <QAction>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QRegularExpression>

#include <cmath>

namespace keys = platform::keys;

// The members are defined out here because KeyboardKey is still incomplete inside its own body. A
// literal passed to a constexpr constructor gives constant initialisation, so static objects in
// other source files can use these keys whatever the start-up order.
#define VELMO_KEY(name, code) const KeyboardKey KeyboardKey::name{code};
VELMO_KEY(a, 0) VELMO_KEY(b, 11) VELMO_KEY(c, 8) VELMO_KEY(d, 2) VELMO_KEY(e, 14) VELMO_KEY(f, 3) VELMO_KEY(g, 5)
VELMO_KEY(h, 4) VELMO_KEY(i, 34) VELMO_KEY(j, 38) VELMO_KEY(k, 40) VELMO_KEY(l, 37) VELMO_KEY(m, 46)
VELMO_KEY(n, 45) VELMO_KEY(o, 31) VELMO_KEY(p, 35) VELMO_KEY(q, 12) VELMO_KEY(r, 15) VELMO_KEY(s, 1)
VELMO_KEY(t, 17) VELMO_KEY(u, 32) VELMO_KEY(v, 9) VELMO_KEY(w, 13) VELMO_KEY(x, 7) VELMO_KEY(y, 16)
VELMO_KEY(z, 6)
VELMO_KEY(zero, 29) VELMO_KEY(one, 18) VELMO_KEY(two, 19) VELMO_KEY(three, 20) VELMO_KEY(four, 21)
VELMO_KEY(five, 23) VELMO_KEY(six, 22) VELMO_KEY(seven, 26) VELMO_KEY(eight, 28) VELMO_KEY(nine, 25)
VELMO_KEY(capsLock, 57) VELMO_KEY(shift, 56) VELMO_KEY(function, 63) VELMO_KEY(control, 59) VELMO_KEY(option, 58)
VELMO_KEY(command, 55) VELMO_KEY(rightCommand, 54) VELMO_KEY(rightOption, 61) VELMO_KEY(rightControl, 62)
VELMO_KEY(rightShift, 60)
VELMO_KEY(returnKey, 36) VELMO_KEY(backslash, 42) VELMO_KEY(backtick, 50) VELMO_KEY(comma, 43)
VELMO_KEY(equal, 24) VELMO_KEY(minus, 27) VELMO_KEY(period, 47) VELMO_KEY(quote, 39) VELMO_KEY(semicolon, 41)
VELMO_KEY(slash, 44) VELMO_KEY(space, 49) VELMO_KEY(tab, 48) VELMO_KEY(leftBracket, 33)
VELMO_KEY(rightBracket, 30)
VELMO_KEY(pageUp, 116) VELMO_KEY(pageDown, 121) VELMO_KEY(home, 115) VELMO_KEY(end, 119) VELMO_KEY(upArrow, 126)
VELMO_KEY(rightArrow, 124) VELMO_KEY(downArrow, 125) VELMO_KEY(leftArrow, 123)
VELMO_KEY(escape, 53) VELMO_KEY(deleteKey, 51) VELMO_KEY(deleteForward, 117) VELMO_KEY(help, 114)
VELMO_KEY(mute, 74) VELMO_KEY(volumeUp, 72) VELMO_KEY(volumeDown, 73)
VELMO_KEY(f1, 122) VELMO_KEY(f2, 120) VELMO_KEY(f3, 99) VELMO_KEY(f4, 118) VELMO_KEY(f5, 96) VELMO_KEY(f6, 97)
VELMO_KEY(f7, 98) VELMO_KEY(f8, 100) VELMO_KEY(f9, 101) VELMO_KEY(f10, 109) VELMO_KEY(f11, 103)
VELMO_KEY(f12, 111) VELMO_KEY(f13, 105) VELMO_KEY(f14, 107) VELMO_KEY(f15, 113) VELMO_KEY(f16, 106)
VELMO_KEY(f17, 64) VELMO_KEY(f18, 79) VELMO_KEY(f19, 80) VELMO_KEY(f20, 90)
VELMO_KEY(keypad0, 82) VELMO_KEY(keypad1, 83) VELMO_KEY(keypad2, 84) VELMO_KEY(keypad3, 85)
VELMO_KEY(keypad4, 86) VELMO_KEY(keypad5, 87) VELMO_KEY(keypad6, 88) VELMO_KEY(keypad7, 89)
VELMO_KEY(keypad8, 91) VELMO_KEY(keypad9, 92) VELMO_KEY(keypadClear, 71) VELMO_KEY(keypadDecimal, 65)
VELMO_KEY(keypadDivide, 75) VELMO_KEY(keypadEnter, 76) VELMO_KEY(keypadEquals, 81) VELMO_KEY(keypadMinus, 78)
VELMO_KEY(keypadMultiply, 67) VELMO_KEY(keypadPlus, 69)
#undef VELMO_KEY

namespace {

// Keys without a printable character: their text and the Qt key of their
// key equivalent (0: none, as for the keypad).
struct SpecialKey {
    // The same numbers as the KeyboardKey constants above; the two lists have to agree.
    qint64 code;
    const char* text;
    int qtKey;
};

// layoutCharacter() refuses the codes listed here, so a key such as Space is shown by its name and
// not as a blank. A new row changes label and key equivalent together: with Qt key 0 the key keeps
// its label but keyEquivalent() comes back empty.
const SpecialKey kSpecialKeys[] = {
    {36, "Return", Qt::Key_Return},
    {51, "Backspace", Qt::Key_Backspace},
    {117, "Del", Qt::Key_Delete},
    {119, "End", Qt::Key_End},
    {53, "Esc", Qt::Key_Escape},
    {114, "Ins", Qt::Key_Insert}, // the Help key sits where PC keyboards have Insert
    {115, "Home", Qt::Key_Home},
    {49, "Space", Qt::Key_Space},
    {48, "Tab", Qt::Key_Tab},
    {116, "PgUp", Qt::Key_PageUp},
    {121, "PgDown", Qt::Key_PageDown},
    {126, "Up", Qt::Key_Up},
    {124, "Right", Qt::Key_Right},
    {125, "Down", Qt::Key_Down},
    {123, "Left", Qt::Key_Left},
    {122, "F1", Qt::Key_F1},
    {120, "F2", Qt::Key_F2},
    {99, "F3", Qt::Key_F3},
    {118, "F4", Qt::Key_F4},
    {96, "F5", Qt::Key_F5},
    {97, "F6", Qt::Key_F6},
    {98, "F7", Qt::Key_F7},
    {100, "F8", Qt::Key_F8},
    {101, "F9", Qt::Key_F9},
    {109, "F10", Qt::Key_F10},
    {103, "F11", Qt::Key_F11},
    {111, "F12", Qt::Key_F12},
    {105, "F13", Qt::Key_F13},
    {107, "F14", Qt::Key_F14},
    {113, "F15", Qt::Key_F15},
    {106, "F16", Qt::Key_F16},
    {64, "F17", Qt::Key_F17},
    {79, "F18", Qt::Key_F18},
    {80, "F19", Qt::Key_F19},
    {90, "F20", Qt::Key_F20},
    {82, "Num+0", 0},
    {83, "Num+1", 0},
    {84, "Num+2", 0},
    {85, "Num+3", 0},
    {86, "Num+4", 0},
    {87, "Num+5", 0},
    {88, "Num+6", 0},
    {89, "Num+7", 0},
    {91, "Num+8", 0},
    {92, "Num+9", 0},
    {71, "Num+Clear", 0},
    {65, "Num+.", 0},
    {75, "Num+/", 0},
    {76, "Num+Enter", 0},
    {81, "Num+=", 0},
    {78, "Num+-", 0},
    {67, "Num+*", 0},
    {69, "Num++", 0},
};

// The index is built on the first call and then reused. It holds pointers into kSpecialKeys, which
// lives as long as the program, so callers may keep the result; a code outside the table gives
// null.
const SpecialKey* specialKey(qint64 code)
{
    static const QHash<qint64, const SpecialKey*> byCode = [] {
        QHash<qint64, const SpecialKey*> map;
        for (const auto& key : kSpecialKeys)
            map.insert(key.code, &key);
        return map;
    }();
    return byCode.value(code, nullptr);
}

// A key code has to fit 16 unsigned bits and a mask 32: code 65535 passes, 65536 and -1 do not.
bool inStoredRange(qint64 keyCode, qint64 modifiers)
{
    return keyCode >= 0 && keyCode <= 0xFFFF && modifiers >= 0 && modifiers <= 0xFFFFFFFFll;
}

// Reads a stored number whatever numeric type the settings gave it. A string, even "9", and the
// invalid QVariant of an absent entry reach the default case and give nothing.
std::optional<qint64> numberValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return value.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        // A value above the qint64 maximum would turn negative in the cast, so it is refused
        // first.
        const qulonglong u = value.toULongLong();
        return u > qulonglong(std::numeric_limits<qint64>::max()) ? std::nullopt : std::optional<qint64>(qint64(u));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Casting NaN, infinity or a value beyond the range of qint64 is undefined, so the limits
        // sit just inside 2^63, about 9.22e18. What passes is cut toward zero: 9.7 becomes 9.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            return std::nullopt;
        return qint64(d);
    }
    default:
        return std::nullopt;
    }
}

} // namespace

qint64 carbonModifierMask(ModifierFlags flags) { return keys::carbonModifiersForCocoa(flags); }

ModifierFlags cocoaModifierFlags(qint64 carbonModifiers) { return keys::cocoaFlagsForCarbon(carbonModifiers); }

// Command is written as Ctrl and Control as Super, so Command with Shift gives "Ctrl+Shift+". The
// trailing plus lets description() append the key name directly.
QString modifierGlyphs(ModifierFlags flags)
{
    QString text;
    if (flags & keys::CocoaModifier::Control)
        text += QStringLiteral("Super+");
    if (flags & keys::CocoaModifier::Command)
        text += QStringLiteral("Ctrl+");
    if (flags & keys::CocoaModifier::Option)
        text += QStringLiteral("Alt+");
    if (flags & keys::CocoaModifier::Shift)
        text += QStringLiteral("Shift+");
    if (flags & keys::CocoaModifier::Function)
        text += QStringLiteral("Fn+");
    return text;
}

std::optional<QString> layoutCharacter(qint64 keyCode)
{
    // Table keys are turned away before the layout is asked, because it may well have a character
    // for some of them, such as Space or the keypad digits.
    if (specialKey(keyCode) || keyCode < 0 || keyCode > 0xFFFF)
        return std::nullopt;
    auto text = keys::layoutCharacter(keyCode);
    if (!text || text->isEmpty())
        return std::nullopt;
    // Exactly one character (a surrogate pair counts as one).
    const auto ucs4 = text->toUcs4();
    if (ucs4.size() != 1)
        return std::nullopt;
    return text;
}

// ModifierFlags is itself a qint64, so the type of the first argument alone separates this
// constructor from the next: a KeyboardKey comes with Cocoa flags, a plain integer with a Carbon
// mask.
Shortcut::Shortcut(KeyboardKey key, ModifierFlags modifiers)
    : carbonKeyCode(key.rawValue)
    , carbonModifiers(carbonModifierMask(modifiers))
{
}

// The trip from Carbon to Cocoa flags and back drops the bits that neither conversion knows, so
// two masks that differ just in such bits compare equal afterwards.
Shortcut::Shortcut(qint64 keyCode, qint64 modifiers)
    : carbonKeyCode(keyCode)
    , carbonModifiers(carbonModifierMask(cocoaModifierFlags(modifiers)))
{
}

Shortcut::Shortcut(qint64 keyCode)
    : carbonKeyCode(keyCode)
{
}

// Assigns the fields after default construction to get past the normalising constructors. A raw
// value with extra mask bits does not equal its normalised twin and hashes differently.
Shortcut Shortcut::raw(qint64 keyCode, qint64 modifiers)
{
    Shortcut s;
    s.carbonKeyCode = keyCode;
    s.carbonModifiers = modifiers;
    return s;
}

std::optional<Shortcut> Shortcut::fromDictionary(const QVariantMap& dictionary)
{
    const QVariant keys = dictionary.value(QStringLiteral("keys"));
    // Text that names no key falls through to the numeric codes instead of failing, so a damaged
    // "keys" entry alone does not lose the shortcut.
    if (keys.typeId() == QMetaType::QString) {
        if (const auto readable = fromKeySequenceText(keys.toString()))
            return readable;
    }
    const auto code = numberValue(dictionary.value(QStringLiteral("carbonKeyCode")));
    if (!code)
        return std::nullopt;
    // The mask is as necessary as the code: a dictionary with a key code but no "carbonModifiers"
    // gives nothing, not a shortcut without modifiers.
    const auto modifiers = numberValue(dictionary.value(QStringLiteral("carbonModifiers")));
    if (!modifiers || !inStoredRange(*code, *modifiers))
        return std::nullopt;
    return Shortcut(*code, *modifiers);
}

// The numeric pair is written in every case and "keys" is added when the shortcut has a readable
// form, so fromDictionary() has the codes to fall back on.
QVariantMap Shortcut::dictionaryRepresentation() const
{
    QVariantMap stored{{QStringLiteral("carbonKeyCode"), carbonKeyCode}, {QStringLiteral("carbonModifiers"), carbonModifiers}};
    if (const QString keys = keySequenceText(); !keys.isEmpty())
        stored.insert(QStringLiteral("keys"), keys);
    return stored;
}

// The result is parsed back before it is handed out. Parsing yields a normalised mask, so a raw
// shortcut with extra bits, like a keypad key that reads back as a main-block key, gets an empty
// text and is stored by its codes alone.
QString Shortcut::keySequenceText() const
{
    // Qt has no keyboard modifier for Fn; text without it would name a different shortcut.
    if (carbonModifiers & keys::CarbonModifier::Function)
        return {};
    const auto qtKey = keys::qtKeyForKeyCode(carbonKeyCode);
    if (!qtKey)
        return {};
    // Qt's "Meta" is the key a Linux desktop calls Super.
    const QString text =
        QKeySequence(QKeyCombination(keys::qtModifiersForCarbon(carbonModifiers), Qt::Key(*qtKey)))
            .toString(QKeySequence::PortableText)
            .replace(QStringLiteral("Meta+"), QStringLiteral("Super+"));
    // Only a form that reads back as this very key (keypad keys share their
    // Qt key with the main block's).
    return fromKeySequenceText(text) == *this ? text : QString();
}

std::optional<Shortcut> Shortcut::fromKeySequenceText(const QString& text)
{
    // Qt's portable text knows this modifier as Meta, so "Super+F5" is parsed as "Meta+F5". The
    // word boundary keeps the replacement from starting in the middle of a longer word.
    const QString portable = text.trimmed().replace(
        QRegularExpression(QStringLiteral("\\bsuper\\+"), QRegularExpression::CaseInsensitiveOption), QStringLiteral("Meta+"));
    const QKeySequence sequence = QKeySequence::fromString(portable, QKeySequence::PortableText);
    // Empty text has a count of 0 and a chord such as "Ctrl+K, Ctrl+C" a count of 2; both are
    // refused because a Shortcut holds a single combination. The count is tested first, before
    // element 0 is read.
    if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown)
        return std::nullopt;
    const auto code = keys::keyCodeForQtKey(int(sequence[0].key()));
    if (!code)
        return std::nullopt;
    return Shortcut(*code, keys::carbonModifiersForQt(sequence[0].keyboardModifiers()));
}

QByteArray Shortcut::toJson() const
{
    platform::json::Ordered j;
    j["carbonKeyCode"] = carbonKeyCode;
    j["carbonModifiers"] = carbonModifiers;
    return platform::json::write(j);
}

// Unlike fromDictionary(), this reports bad input by throwing, so callers that read stored bytes
// need a catch; ShortcutManager catches platform::Error and carries on.
Shortcut Shortcut::fromJson(const QByteArray& json)
{
    namespace pj = platform::json;
    const auto j = pj::parse<pj::Sorted>(json);
    if (!j.is_object())
        throw pj::typeMismatchError(QStringLiteral("Shortcut"), QStringLiteral("object"));
    const qint64 code = pj::asInt(pj::member(j, "carbonKeyCode"), "carbonKeyCode");
    const qint64 modifiers = pj::asInt(pj::member(j, "carbonModifiers"), "carbonModifiers");
    if (!inStoredRange(code, modifiers))
        throw pj::corruptError(QStringLiteral("Key code %1 or modifier mask %2 is out of range").arg(code).arg(modifiers));
    // The encoded mask is kept bit for bit, where fromDictionary() would normalise it.
    return raw(code, modifiers);
}

std::optional<Shortcut> Shortcut::fromEvent(const QKeyEvent& event)
{
    const auto stored = keys::storedKeyForEvent(event);
    if (!stored)
        return std::nullopt;
    // Fn is one of the modifiers the constructor keeps, so it has to be cleared here. Widening to
    // qint64 before the complement leaves the upper bits of the mask untouched.
    return Shortcut(stored->keyCode, stored->carbonModifiers & ~qint64(keys::CarbonModifier::Function));
}

ModifierFlags Shortcut::modifierFlags() const { return cocoaModifierFlags(carbonModifiers); }

// Joins modifier text and key name: key code 9 with Command and Shift reads "Ctrl+Shift+V" on a
// layout where that key types "v". The result follows the current layout, so it suits display and
// logs, not storage.
QString Shortcut::description() const
{
    QString key;
    if (const SpecialKey* special = specialKey(carbonKeyCode)) {
        key = QString::fromUtf8(special->text);
    } else {
        key = layoutCharacter(carbonKeyCode).value_or(QStringLiteral("\uFFFD"));
        // A character outside the basic plane takes two QChars and is left as the layout gave it.
        if (key.size() == 1)
            key = QString(key.at(0).toTitleCase());
    }
    return modifierGlyphs(modifierFlags()) + key;
}

QKeySequence Shortcut::keyEquivalent() const
{
    if (carbonModifiers & keys::CarbonModifier::Function)
        return {};
    int qtKey = 0;
    if (const SpecialKey* special = specialKey(carbonKeyCode)) {
        qtKey = special->qtKey;
    } else if (const auto character = layoutCharacter(carbonKeyCode)) {
        // Qt names a character key by its upper-case code point.
        const auto ucs4 = character->toUpper().toUcs4();
        // Upper-casing can lengthen the text: "ß" becomes "SS", two code points, which no single
        // Qt key stands for, so such a key ends with 0 and an empty sequence.
        qtKey = ucs4.size() == 1 ? int(ucs4.front()) : 0;
    }
    if (qtKey == 0)
        return {};
    return QKeySequence(QKeyCombination(keys::qtModifiersForCarbon(carbonModifiers), Qt::Key(qtKey)));
}

namespace {

// Depth-first search that returns at the first hit. Actions without a shortcut have a count of 0
// and chords a count above 1, so neither can match; comparing the whole QKeyCombination makes the
// modifiers count too.
QAction* findItem(const QMenu* menu, const QKeyCombination& wanted)
{
    for (QAction* action : menu->actions()) {
        const QKeySequence sequence = action->shortcut();
        if (sequence.count() == 1 && sequence[0] == wanted)
            return action;
        if (QMenu* submenu = action->menu())
            if (QAction* hit = findItem(submenu, wanted))
                return hit;
    }
    return nullptr;
}

} // namespace

QAction* Shortcut::menuItem(const QMenu* menu) const
{
    // A shortcut without a key equivalent, such as a keypad key, matches no item; the empty check
    // also has to come before own[0] is read.
    const QKeySequence own = keyEquivalent();
    if (!menu || own.isEmpty())
        return nullptr;
    return findItem(menu, own[0]);
}

// Fills a default-constructed config field by field, since the four-argument constructor would
// store the default.
ShortcutConfig ShortcutConfig::value(QString name, QString defaultsKey, std::optional<Shortcut> defaultShortcut,
                                     bool isGlobal)
{
    ShortcutConfig config;
    config.name = std::move(name);
    config.defaultsKey = std::move(defaultsKey);
    config.defaultShortcut = defaultShortcut;
    config.isGlobal = isGlobal;
    return config;
}

ShortcutConfig::ShortcutConfig(QString name_, QString defaultsKey_, std::optional<Shortcut> defaultShortcut_,
                               bool isGlobal_)
    : name(std::move(name_))
    , defaultsKey(std::move(defaultsKey_))
    , defaultShortcut(defaultShortcut_)
    , isGlobal(isGlobal_)
{
    // Runs in the body, when the members are already set, because the manager reads them through
    // *this. The first config with a default also creates the shared manager, and with it the
    // storage migration; a config without one touches neither.
    if (defaultShortcut)
        ShortcutManager::shared().storeDefaultIfNeeded(*this);
}

// Covers the same fields as operator==, so equal configs hash alike. The leading 1 or 0 separates
// a default with key code 0 and mask 0 (the A key) from no default.
size_t qHash(const ShortcutConfig& config, size_t seed)
{
    seed = qHashMulti(seed, config.name, config.defaultsKey);
    seed = config.defaultShortcut
               ? qHashMulti(seed, 1, config.defaultShortcut->carbonKeyCode, config.defaultShortcut->carbonModifiers)
               : qHashMulti(seed, 0);
    return qHashMulti(seed, config.isGlobal);
}

#include "Velmo/Windows/GlobalShortcuts.h"

#include "Platform/Core/Localization.h"
#include "ShortcutKit/ShortcutManager.h"
#include "Velmo/Windows/WindowRouter.h"

const ShortcutConfig& showInterfaceShortcut()
{
    static const ShortcutConfig config(
        platform::localized(QStringLiteral("shortcuts.activate-velmo"), QStringLiteral("Activate Velmo:")),
        QStringLiteral("show-interface"), Shortcut(KeyboardKey::v, 0x120000), true);
    return config;
}

void registerShowInterfaceShortcut(WindowRouter& router)
{
    ShortcutManager::shared().onKeyDown(showInterfaceShortcut(), [&router] { router.toggleFromShortcut(); });
}

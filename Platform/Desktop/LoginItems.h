#pragma once

#include "Platform/Core/Error.h"

#include <QStringList>

namespace platform {

// Error domain and codes of login-item registration, as callers test them.
inline const QString LoginItemErrorDomain = QStringLiteral("SMAppServiceErrorDomain");
namespace LoginItemError {
enum : qint64 { JobNotFound = 6, AlreadyRegistered = 12, WriteFailed = 1 };
}

// A program started at login, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop).
class LoginItem {
public:
    enum class Status { NotRegistered, Enabled, Disabled };

    LoginItem(QString identifier, QString name, QString executable, QStringList arguments = {});

    QString entryPath() const;
    Status status() const;
    bool isEnabled() const { return status() == Status::Enabled; }
    // Writes the entry. Throws AlreadyRegistered when it is registered and
    // enabled already, WriteFailed when it cannot be written.
    void registerItem() const;
    // Removes the entry. Throws JobNotFound when there is none.
    void unregisterItem() const;

    // The autostart folder.
    static QString autostartFolder();

private:
    QString m_identifier;
    QString m_name;
    QString m_executable;
    QStringList m_arguments;
};

// Declares the application as the handler of `scheme` links: writes its
// desktop entry ($XDG_DATA_HOME/applications/<desktopId>.desktop) with
// MimeType=x-scheme-handler/<scheme> and `executable` (an absolute path) in
// Exec with %u, and makes it the default in the user's mimeapps.list unless
// another installed application is the links' handler. True when it is the
// default. `categories` ("Utility;") puts the entry in the desktop's
// application menu. Files whose content would not change are not written.
// Throws Error.
bool registerURLSchemeHandler(const QString& scheme, const QString& desktopId, const QString& name,
                              const QString& executable, const QString& iconName = {}, const QString& categories = {});
// True when registerURLSchemeHandler() with these arguments has nothing to
// write: the entry is as it writes it and the user's mimeapps.list names it
// the default. Reads two files, not every application's entry. Throws Error
// as it does.
bool isURLSchemeHandlerRegistered(const QString& scheme, const QString& desktopId, const QString& name,
                                  const QString& executable, const QString& iconName = {},
                                  const QString& categories = {});

} // namespace platform

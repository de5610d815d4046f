#pragma once

// The desktop the smart-list tests see: application folders, autostart
// folders and the file manager's association, all inside the test's home;
// recorded applications in a store (StoreFixture).

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "TestSupport/TestSupport.h"
#include "VelmoKit/Model/tests/ModelTestSupport.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <optional>

namespace smartliststest {

// The file manager of the test desktop (inode/directory's default).
inline const QString kFileManager = QStringLiteral("org.velmo.test.Files");

inline QString dataHome() { return testsupport::homePath() + QStringLiteral("/.local/share"); }
inline QString dataDir() { return testsupport::homePath() + QStringLiteral("/system/share"); }
inline QString configHome() { return testsupport::homePath() + QStringLiteral("/.config"); }
inline QString configDir() { return testsupport::homePath() + QStringLiteral("/system/xdg"); }

inline void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(content);
}

// "[Desktop Entry]" with Type=Application, Exec and the given lines.
inline QByteArray entry(const QByteArray& lines)
{
    QByteArray text = "[Desktop Entry]\n";
    if (!lines.startsWith("Type=") && !lines.contains("\nType="))
        text += "Type=Application\n";
    return text + "Exec=velmo-test-app %F\n" + lines;
}

// An application entry in the user's applications folder.
inline void installEntry(const QString& bundleID, const QByteArray& lines, const QString& folder = dataHome())
{
    writeFile(folder + QStringLiteral("/applications/") + bundleID + QStringLiteral(".desktop"), entry(lines));
}

inline QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

inline QByteArray png(QSize size, QColor color)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    return png(image);
}

// Points the XDG folders of this process at the test's home only, with
// kFileManager opening folders. Call before the first desktop lookup.
inline void useTestDesktop()
{
    qputenv("XDG_DATA_DIRS", dataDir().toUtf8());
    qputenv("XDG_CONFIG_DIRS", configDir().toUtf8());
    QDir().mkpath(dataDir() + QStringLiteral("/applications"));
    QDir().mkpath(configDir());
    installEntry(kFileManager, "Name=Files\nMimeType=inode/directory;\n", dataDir());
    writeFile(configHome() + QStringLiteral("/mimeapps.list"),
              "[Default Applications]\ninode/directory=" + kFileManager.toUtf8() + ".desktop\n");
}

class TestDesktop : public ::testing::Environment {
public:
    void SetUp() override { useTestDesktop(); }
};
// Every test program that includes this sees the test desktop.
inline ::testing::Environment* const g_testDesktop = ::testing::AddGlobalTestEnvironment(new TestDesktop);

// A recorded application; a null name or icon is left unset.
inline platform::ObjectPtr record(platform::ManagedObjectContext& context, const QString& bundleID,
                                  const QString& name, const std::optional<QByteArray>& icon = std::nullopt)
{
    auto app = context.insertNewObject(Application::entityName);
    if (!bundleID.isNull())
        app->setValue(QStringLiteral("bundleID"), bundleID);
    if (!name.isNull())
        app->setValue(QStringLiteral("name"), name);
    if (icon)
        app->setValue(QStringLiteral("icon"), *icon);
    return app;
}

} // namespace smartliststest

#pragma once

// A small file system of its own (a tmpfs), for tests of a full disk.
// Mounting needs root, as in CI; unmounted when it goes.

#include <QDir>
#include <QFile>
#include <QString>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

class SmallDisk {
public:
    SmallDisk(const QString& mountPoint, const char* size = "4m")
        : m_path(mountPoint)
    {
        if (::geteuid() != 0) {
            m_error = QStringLiteral("mounting a small file system needs root (as in CI)");
            return;
        }
        QDir().mkpath(m_path);
        if (::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, (QByteArray("size=") + size).constData()) != 0)
            m_error = QStringLiteral("could not mount a tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
        else
            m_mounted = true;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const { return m_mounted; }
    // Why it is not mounted.
    const QString& error() const { return m_error; }
    const QString& path() const { return m_path; }

    // Writes a filler file until the disk is full.
    bool fill(const QString& name = QStringLiteral("filler")) const
    {
        QFile filler(m_path + u'/' + name);
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(16 * 1024, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        return true;
    }

private:
    QString m_path;
    QString m_error;
    bool m_mounted = false;
};

} // namespace testsupport

#include "VelmoKit/Store/PathString.h"

namespace {

// The path without trailing slashes ("/" stays "/").
QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Index of the extension's dot in `path`, or -1.
qsizetype extensionDot(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A leading dot names a hidden file, not an extension.
    if (dot <= slash + 1 || dot == path.size() - 1)
        return -1;
    return dot;
}

} // namespace

QString lastPathComponent(const QString& path)
{
    const QString p = withoutTrailingSlashes(path);
    if (p == QLatin1String("/"))
        return p;
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString pathExtension(const QString& path)
{
    const QString p = withoutTrailingSlashes(path);
    const qsizetype dot = extensionDot(p);
    return dot < 0 ? QString("") : p.mid(dot + 1);
}

QString stringByDeletingPathExtension(const QString& path)
{
    const QString p = withoutTrailingSlashes(path);
    const qsizetype dot = extensionDot(p);
    return dot < 0 ? p : p.left(dot);
}

#pragma once

#include <QString>

namespace pastebacktest {

// The plain-text type items are stored and written with.
inline const QString kText = QStringLiteral("public.utf8-plain-text");

} // namespace pastebacktest

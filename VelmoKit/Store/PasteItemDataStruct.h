#pragma once

#include <QByteArray>
#include <QString>

// One pasteboard representation: its type identifier and its bytes.
struct PasteItemDataStruct {
    QString type;
    QByteArray data;

    bool operator==(const PasteItemDataStruct&) const = default;
};

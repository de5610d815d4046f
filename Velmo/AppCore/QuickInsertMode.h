#pragma once

// Whether the panel labels items with quick-select keys.
enum class QuickInsertMode {
    insertOnly,
    turnOff,
};

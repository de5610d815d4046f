#pragma once

#include "Platform/Core/Error.h"

#include <functional>
#include <optional>

class PersistenceController;
class QMessageBox;
class QWidget;
class WindowViewModel;

// The two destructive menu commands: each asks first in a warning alert, and
// only OK erases. The erasing runs after the alert has closed; when it fails
// the user is told in an alert as well as in the log. Main thread.
namespace storeconfirmations {

enum class Kind { resetDatabase, removeAllItems };

// Called when the erasing has finished, with its error if it failed.
using Finished = std::function<void(const std::optional<platform::Error>&)>;

// Reset the database: asks; on OK opens the settings on the Sync pane, then
// deletes every item. False when cancelled.
bool confirmResetDatabase(PersistenceController& store, WindowViewModel& windowViewModel, QWidget* parent = nullptr,
                          Finished finished = {});
// Remove all items: asks; on OK deletes the items in no list and takes the
// others out of the All list. False when cancelled.
bool confirmRemoveAllItems(PersistenceController& store, QWidget* parent = nullptr, Finished finished = {});

// The question, not shown; its "okButton" confirms.
QMessageBox* makeConfirmation(Kind kind, QWidget* parent = nullptr);
// The failure alert, not shown.
QMessageBox* makeFailureAlert(Kind kind, const platform::Error& error, QWidget* parent = nullptr);

} // namespace storeconfirmations

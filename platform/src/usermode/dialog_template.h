// A dialog template read from a module's resource script (.rc text): the DIALOGEX block
// with its caption, font and controls, identifiers resolved through the script's #defines.
#pragma once
#include <platform/dialogs.h>

#include <optional>
#include <string>

namespace platform::ui {

std::optional<DialogView> parseDialogTemplate(const std::string& script, int resource);

} // namespace platform::ui

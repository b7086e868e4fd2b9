// The dialog engine's face towards tests and tools: what an open dialog shows, and what a
// user does with it. There is no screen; a dialog is its template's controls with their
// texts, list entries, selections and enabled state, and the messages its procedure gets.
#pragma once
#include <um/windows.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class ControlKind { Button, DefaultButton, Text, Picture, ComboBox };

struct ControlView {
    ControlKind kind = ControlKind::Text;
    int id = -1;
    std::string text;    // a picture's text is its resource number
    int x = 0, y = 0, width = 0, height = 0;  // dialog units
    std::vector<std::string> styles;
    bool enabled = true;
    std::vector<std::string> items;  // combo box entries
    int selection = -1;              // combo box selection, -1 for none
};

struct DialogView {
    HWND window = nullptr;
    int resource = 0;
    std::string title;
    std::string font;
    int fontSize = 0;
    int width = 0, height = 0;  // dialog units
    std::vector<std::string> styles;
    std::vector<ControlView> controls;
};

// The dialog most recently opened and still open; waits for one up to timeoutMs of
// machine time. nullptr when none opened.
HWND waitForDialog(DWORD timeoutMs);
std::optional<DialogView> describe(HWND dialog);

// What a user does: pick a combo box entry (the dialog gets CBN_SELCHANGE) and press a
// button (the dialog gets BN_CLICKED). Both return when the dialog has handled them;
// false when the dialog or control does not exist or cannot take the action.
bool chooseComboItem(HWND dialog, int controlId, int index);
bool pressButton(HWND dialog, int controlId);

} // namespace platform::ui

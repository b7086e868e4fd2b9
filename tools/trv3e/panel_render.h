// The open control panel as a picture: the dialog's frame and caption, its controls at
// their dialog-unit places (MS Sans Serif 8: a unit is 1.5 pixels across and 1.625 down),
// their texts and the combo boxes' selections, with the first entries of each list below.
#pragma once
#include <platform/dialogs.h>

#include "png_writer.h"

RgbImage renderDialog(const platform::ui::DialogView& dialog);

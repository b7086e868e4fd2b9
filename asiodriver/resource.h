// Resource identifiers of TRV-3EASIO: the control panel dialog, its picture and controls.
#pragma once

#define IDD_CONTROL_PANEL 101
#define IDB_PANEL_PICTURE 102
#define IDC_BIT_DEPTH 1001
#define IDC_LATENCY 1002

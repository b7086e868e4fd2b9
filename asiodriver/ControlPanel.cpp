// The control panel: a modal dialog in which the user picks the bit depth (sample type)
// and the latency the kernel driver keeps. A refresh thread moves the dialog's selections
// when another client changes a setting while the panel is open.
#include "AsioDriver.h"
#include "resource.h"

#include <stdio.h>
#include <string.h>

#define PANEL_REFRESH_MESSAGE (WM_USER + 1)
// Room for a latency label such as "10 ms" and its terminator.
#define PANEL_LABEL_LENGTH 20

namespace {

// One panel per process.
struct PanelState {
    HINSTANCE hModule;
    AsioDevice* pDevice;
    HWND hDialog;
    // An index into the device's sample type list, not into the combo box; ComboIndexOf and
    // ListIndexOf convert between the two.
    LONG lBitDepthIndex;
    // Every latency gets a combo entry, so this index is both the combo position and the index
    // into the latency list.
    LONG lLatencyIndex;
    // Manual-reset; set by the refresh thread as its last act, so RunControlPanel knows the thread
    // no longer waits on the events.
    HANDLE hDone;
    HANDLE hQuit;
    // Auto-reset event handed to the device through SetPanelEvent; each signal wakes the refresh
    // thread once.
    HANDLE hRefresh;
    HANDLE hThread;
};

PanelState g_Panel = {NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, NULL};

// Codes outside the five listed give NULL, and such codes get no combo entry.
const char* BitDepthLabel(ULONG ulCode)
{
    switch (ulCode) {
    case ASIO_SAMPLE_TYPE_INT16:
        return "16/16 Bits";
    case ASIO_SAMPLE_TYPE_INT24:
        return "24/24 Bits";
    case ASIO_SAMPLE_TYPE_INT32:
        return "32/32 Bits";
    case ASIO_SAMPLE_TYPE_INT32_24:
        return "32/24 Bits";
    // 32-bit containers with 16 significant bits have no label of their own; they still
    // get an entry so that every combo index is the index of the same list entry.
    case ASIO_SAMPLE_TYPE_INT32_16:
        return "32/16 Bits";
    default:
        return NULL;
    }
}

// The combo entry of a list index: codes without a label have no entry, so later entries
// sit lower in the combo box than in the list.
LONG ComboIndexOf(const AsioSampleTypes* pTypes, ULONG ulListIndex)
{
    // Example: with codes [INT16, an unlabelled code, INT32], list index 2 has one labelled entry
    // before it and gives combo index 1.
    LONG lCombo = 0;
    for (ULONG i = 0; i < ulListIndex && i < pTypes->count; ++i) {
        if (BitDepthLabel(pTypes->codes[i]) != NULL) {
            ++lCombo;
        }
    }
    return lCombo;
}

// The list entry a combo selection stands for; -1 when there is none.
LONG ListIndexOf(const AsioSampleTypes* pTypes, LONG lCombo)
{
    // The inverse: combo 1 on that same list skips the unlabelled code and returns list index 2; a
    // combo index past the last labelled entry gives -1.
    LONG lSeen = 0;
    for (ULONG i = 0; i < pTypes->count; ++i) {
        if (BitDepthLabel(pTypes->codes[i]) == NULL) {
            continue;
        }
        if (lSeen++ == lCombo) {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

LONG CurrentTypeIndex(const AsioSampleTypes* pTypes)
{
    for (ULONG i = 0; i < pTypes->count; ++i) {
        if (pTypes->codes[i] == pTypes->current) {
            return static_cast<LONG>(i);
        }
    }
    // When the current code is not in the list, the first entry is taken.
    return 0;
}

void FillDialog(HWND hDialog)
{
    AsioSampleTypes types;
    // If the device cannot be read, the combo stays empty and the stored index keeps its previous
    // value.
    if (g_Panel.pDevice != NULL && g_Panel.pDevice->ReadSampleTypes(&types)) {
        for (ULONG i = 0; i < types.count; ++i) {
            const char* pszLabel = BitDepthLabel(types.codes[i]);
            if (pszLabel != NULL) {
                SendDlgItemMessageA(hDialog, IDC_BIT_DEPTH, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(pszLabel));
            }
        }
        g_Panel.lBitDepthIndex = CurrentTypeIndex(&types);
        // CB_SETCURSEL takes the combo position, so the list index is converted first.
        SendDlgItemMessageA(hDialog, IDC_BIT_DEPTH, CB_SETCURSEL, ComboIndexOf(&types, g_Panel.lBitDepthIndex), 0);
    }
    AsioLatencyList latencies;
    if (g_Panel.pDevice != NULL && g_Panel.pDevice->ReadLatencyList(&latencies)) {
        for (ULONG i = 0; i < latencies.count; ++i) {
            char szLabel[PANEL_LABEL_LENGTH];
            // %2d pads single-digit values to two characters, so 5 becomes " 5 ms".
            snprintf(szLabel, sizeof(szLabel), "%2d ms", static_cast<int>(latencies.milliseconds[i]));
            SendDlgItemMessageA(hDialog, IDC_LATENCY, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(szLabel));
        }
        g_Panel.lLatencyIndex = static_cast<LONG>(latencies.current);
        SendDlgItemMessageA(hDialog, IDC_LATENCY, CB_SETCURSEL, g_Panel.lLatencyIndex, 0);
    }
}

// Another client changed a setting: select the new values; the lists stay as they are.
void RefreshSelections(HWND hDialog)
{
    AsioSampleTypes types;
    if (g_Panel.pDevice != NULL && g_Panel.pDevice->ReadSampleTypes(&types)) {
        g_Panel.lBitDepthIndex = CurrentTypeIndex(&types);
        SendDlgItemMessageA(hDialog, IDC_BIT_DEPTH, CB_SETCURSEL, ComboIndexOf(&types, g_Panel.lBitDepthIndex), 0);
    }
    AsioLatencyList latencies;
    if (g_Panel.pDevice != NULL && g_Panel.pDevice->ReadLatencyList(&latencies)) {
        g_Panel.lLatencyIndex = static_cast<LONG>(latencies.current);
        SendDlgItemMessageA(hDialog, IDC_LATENCY, CB_SETCURSEL, g_Panel.lLatencyIndex, 0);
    }
}

void TakeSelections(HWND hDialog)
{
    LRESULT lBitDepth = SendDlgItemMessageA(hDialog, IDC_BIT_DEPTH, CB_GETCURSEL, 0, 0);
    AsioSampleTypes types;
    if (lBitDepth != CB_ERR && g_Panel.pDevice != NULL && g_Panel.pDevice->ReadSampleTypes(&types)) {
        // A -1 from ListIndexOf leaves the previously stored list index in place.
        LONG lList = ListIndexOf(&types, static_cast<LONG>(lBitDepth));
        if (lList >= 0) {
            g_Panel.lBitDepthIndex = lList;
        }
    }
    LRESULT lLatency = SendDlgItemMessageA(hDialog, IDC_LATENCY, CB_GETCURSEL, 0, 0);
    if (lLatency != CB_ERR) {
        g_Panel.lLatencyIndex = static_cast<LONG>(lLatency);
    }
}

INT_PTR CALLBACK PanelDialogProc(HWND hDialog, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    switch (uMessage) {
    case WM_INITDIALOG:
        // FillDialog runs before hDialog is published, so the refresh thread sends nothing until
        // both lists are filled.
        FillDialog(hDialog);
        g_Panel.hDialog = hDialog;
        EnableWindow(GetDlgItem(hDialog, IDC_BIT_DEPTH), TRUE);
        EnableWindow(GetDlgItem(hDialog, IDC_LATENCY), TRUE);
        return TRUE;
    case WM_SHOWWINDOW:
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            if (g_Panel.pDevice != NULL) {
                // The device stops signalling the refresh event before the dialog goes away.
                g_Panel.pDevice->SetPanelEvent(NULL);
            }
            // The selections are read while the controls still exist; only this IDOK path stores
            // them, and RunControlPanel applies them only when the dialog returns IDOK.
            TakeSelections(hDialog);
            // With hDialog cleared, the refresh thread sends no more messages to the closing
            // dialog.
            g_Panel.hDialog = NULL;
            EndDialog(hDialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            if (g_Panel.pDevice != NULL) {
                g_Panel.pDevice->SetPanelEvent(NULL);
            }
            g_Panel.hDialog = NULL;
            EndDialog(hDialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case PANEL_REFRESH_MESSAGE:
        RefreshSelections(hDialog);
        return TRUE;
    default:
        return FALSE;
    }
}

DWORD WINAPI PanelThread(LPVOID pContext)
{
    (void)pContext;
    HANDLE hWaits[2] = {g_Panel.hRefresh, g_Panel.hQuit};
    for (;;) {
        // hRefresh is first in the array, so WAIT_OBJECT_0 means a refresh; the quit event or a
        // failed wait ends the loop.
        DWORD dwWhich = WaitForMultipleObjects(2, hWaits, FALSE, INFINITE);
        if (dwWhich != WAIT_OBJECT_0) {
            break;
        }
        HWND hDialog = g_Panel.hDialog;
        if (hDialog != NULL) {
            // SendMessageA blocks until the dialog procedure, run by the modal loop on the panel's
            // thread, has handled the refresh.
            SendMessageA(hDialog, PANEL_REFRESH_MESSAGE, 0, 0);
        }
    }
    SetEvent(g_Panel.hDone);
    return 0;
}

void ApplySelections(AsioDevice* pDevice)
{
    AsioSampleTypes types;
    if (!pDevice->ReadSampleTypes(&types) || types.count == 0) {
        return;
    }
    ULONG ulIndex = static_cast<ULONG>(g_Panel.lBitDepthIndex);
    // An index outside the freshly read list falls back to the current code, which then sends no
    // request.
    ULONG ulChosen = ulIndex < types.count ? types.codes[ulIndex] : types.current;
    if (ulChosen != types.current &&
        !pDevice->Request(IOCTL_ASIO_SET_SAMPLE_TYPE, &ulChosen, sizeof(ulChosen), NULL, 0)) {
        return;
    }
    AsioLatencyList latencies;
    if (!pDevice->ReadLatencyList(&latencies)) {
        return;
    }
    ULONG ulLatency = static_cast<ULONG>(g_Panel.lLatencyIndex);
    // The latency is sent as an index into the kernel's list, and only when it differs from the
    // current one.
    if (ulLatency != latencies.current) {
        pDevice->Request(IOCTL_ASIO_SET_LATENCY, &ulLatency, sizeof(ulLatency), NULL, 0);
    }
}

void CloseEvents()
{
    // Each handle is set to NULL after closing, so the next panel creates its events anew.
    HANDLE* phEvents[] = {&g_Panel.hDone, &g_Panel.hQuit, &g_Panel.hRefresh};
    for (ULONG i = 0; i < sizeof(phEvents) / sizeof(phEvents[0]); ++i) {
        if (*phEvents[i] != NULL) {
            CloseHandle(*phEvents[i]);
            *phEvents[i] = NULL;
        }
    }
}

} // namespace

void RunControlPanel(AsioDevice* pDevice)
{
    if (pDevice == NULL) {
        // Without a device the dialog still opens, with empty lists: the user sees that the
        // driver is installed and has nothing to offer. There is nothing to refresh or apply.
        if (g_Panel.pDevice == NULL && g_Panel.hDialog == NULL) {
            // Reached only when no panel is open in this process; no thread or events are created
            // on this path.
            g_Panel.hModule = ServerModuleInstance();
            DialogBoxParamA(g_Panel.hModule, MAKEINTRESOURCEA(IDD_CONTROL_PANEL), GetActiveWindow(), PanelDialogProc, 0);
            g_Panel.hDialog = NULL;
            g_Panel.hModule = NULL;
        }
        return;
    }
    BOOL bShown = FALSE;
    if (g_Panel.pDevice == NULL && pDevice != NULL) {
        // hDone and hQuit are manual-reset so they stay signalled once set; hRefresh below is
        // auto-reset.
        g_Panel.hDone = CreateEventA(NULL, TRUE, FALSE, NULL);
        g_Panel.hQuit = CreateEventA(NULL, TRUE, FALSE, NULL);
        g_Panel.hRefresh = CreateEventA(NULL, FALSE, FALSE, NULL);
        if (g_Panel.hDone != NULL && g_Panel.hQuit != NULL && g_Panel.hRefresh != NULL) {
            g_Panel.hThread = CreateThread(NULL, 0, PanelThread, NULL, 0, NULL);
        }
        // If any event or the thread could not be made, no dialog is shown and the cleanup below
        // closes whatever was created.
        if (g_Panel.hThread != NULL) {
            g_Panel.hModule = ServerModuleInstance();
            g_Panel.pDevice = pDevice;
            if (pDevice->PanelEvent() == NULL) {
                pDevice->SetPanelEvent(g_Panel.hRefresh);
            }
            INT_PTR iResult = DialogBoxParamA(g_Panel.hModule, MAKEINTRESOURCEA(IDD_CONTROL_PANEL), GetActiveWindow(),
                                              PanelDialogProc, 0);
            if (iResult == IDOK) {
                // Applied after the dialog has closed, from the index fields TakeSelections
                // stored.
                ApplySelections(pDevice);
            }
            bShown = TRUE;
        }
    }
    if (!bShown && g_Panel.pDevice != NULL) {
        return;  // another panel is open in this process: leave its state alone
    }
    g_Panel.hDialog = NULL;
    g_Panel.hModule = NULL;
    g_Panel.pDevice = NULL;
    if (pDevice != NULL) {
        // Cleared before the thread stops, so the device no longer signals an event that is about
        // to be closed.
        pDevice->SetPanelEvent(NULL);
    }
    if (g_Panel.hThread != NULL) {
        SetEvent(g_Panel.hQuit);
        // Waiting for hDone ensures the thread has left its wait before CloseEvents closes the
        // handles it waits on.
        WaitForSingleObject(g_Panel.hDone, INFINITE);
        CloseHandle(g_Panel.hThread);
        g_Panel.hThread = NULL;
    }
    CloseEvents();
}

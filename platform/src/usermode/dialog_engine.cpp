// Modal dialogs: DialogBoxParamA builds the dialog from the module's template and runs its
// message loop in the calling thread. Messages sent from other threads wait in the
// dialog's queue until the loop hands them to the dialog procedure, as Windows delivers
// cross-thread SendMessage; a message to a window that no longer exists answers 0.
// Combo boxes, buttons and texts behave as the standard controls for the messages the
// dialog procedures here use.
#include <um/windows.h>

#include <platform/dialogs.h>
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/modules.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "dialog_template.h"

namespace {

// A message waiting for the dialog's thread. For a sent message, done and result point into
// sendToDialog's frame, which stays alive while the sender waits on done.
struct PendingMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    KEVENT* done;  // null for a posted message
    LRESULT* result;
};

// One running modal dialog. g_dialogs owns it until DialogBoxParamA removes it on the way out.
struct Dialog {
    uintptr_t handle = 0;
    platform::ui::DialogView view;
    DLGPROC procedure = nullptr;
    // Only this thread runs the procedure; sends from other threads are queued.
    platform::EmuThread* thread = nullptr;
    std::map<int, uintptr_t> controlHandles;  // control id -> window handle
    std::deque<PendingMessage> queue;
    // A synchronization event set whenever a message is queued and by EndDialog, to wake the
    // message loop.
    KEVENT wake;
    // Set by EndDialog together with result; the loop leaves at its next check and returns result.
    bool ended = false;
    INT_PTR result = 0;
};

// Finds a control by its index in the dialog's view.controls.
struct ControlRef {
    Dialog* dialog;
    std::size_t index;
};

// Guards both maps, both counters and each dialog's queue, flags and views. Dialog procedures
// always run without it, so they can call back into these functions.
std::mutex g_mutex;
std::map<uintptr_t, std::unique_ptr<Dialog>> g_dialogs;
std::map<uintptr_t, ControlRef> g_controls;
// Dialogs and controls draw handles from this one counter, so no dialog and control share a
// handle.
uintptr_t g_nextHandle = 0x10000;
// The most recently opened dialog, set only after its WM_INITDIALOG and WM_SHOWWINDOW have run;
// waitForDialog polls it.
uintptr_t g_lastOpened = 0;

HWND toHwnd(uintptr_t handle) { return reinterpret_cast<HWND>(handle); }
uintptr_t fromHwnd(HWND window) { return reinterpret_cast<uintptr_t>(window); }

// Callers must hold g_mutex, as for controlLocked.
Dialog* dialogLocked(HWND window)
{
    auto it = g_dialogs.find(fromHwnd(window));
    return it == g_dialogs.end() ? nullptr : it->second.get();
}

platform::ui::ControlView* controlLocked(HWND window)
{
    auto it = g_controls.find(fromHwnd(window));
    return it == g_controls.end() ? nullptr : &it->second.dialog->view.controls[it->second.index];
}

// The standard controls' own answers, under the engine lock.
LRESULT controlMessageLocked(platform::ui::ControlView& control, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only combo boxes answer; every other kind of control replies 0 to every message.
    if (control.kind != platform::ui::ControlKind::ComboBox) {
        return 0;
    }
    auto count = static_cast<LRESULT>(control.items.size());
    switch (message) {
    case CB_ADDSTRING:
        if (lParam == 0) {
            return CB_ERR;
        }
        control.items.emplace_back(reinterpret_cast<const char*>(lParam));
        // Returns the new item's index, which is the count before the append: with two items the
        // new one gets index 2.
        return count;
    case CB_RESETCONTENT:
        control.items.clear();
        control.selection = -1;
        return 0;
    case CB_GETCOUNT:
        return count;
    case CB_SETCURSEL: {
        auto index = static_cast<LRESULT>(static_cast<INT_PTR>(wParam));
        // An index out of range clears the selection and returns CB_ERR. With three items, 5
        // clears it and returns CB_ERR, and 1 selects and returns 1.
        control.selection = index >= 0 && index < count ? static_cast<int>(index) : -1;
        return control.selection < 0 ? CB_ERR : index;
    }
    case CB_GETCURSEL:
        return control.selection < 0 ? CB_ERR : control.selection;
    case CB_GETLBTEXT: {
        auto index = static_cast<INT_PTR>(wParam);
        if (index < 0 || index >= count || lParam == 0) {
            return CB_ERR;
        }
        const std::string& item = control.items[static_cast<std::size_t>(index)];
        // The copy includes the terminator; the return value is the length without it.
        std::memcpy(reinterpret_cast<char*>(lParam), item.c_str(), item.size() + 1);
        return static_cast<LRESULT>(item.size());
    }
    default:
        return 0;
    }
}

// Runs the dialog procedure for one message in the dialog's own thread.
LRESULT deliver(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    return static_cast<LRESULT>(dialog.procedure(toHwnd(dialog.handle), message, wParam, lParam));
}

// Takes one message at a time and drops the lock while the procedure runs, so the procedure may
// send or post. It stops once the dialog has ended and leaves the rest to DialogBoxParamA's
// cleanup.
void runQueued(Dialog& dialog)
{
    for (;;) {
        PendingMessage pending{};
        {
            std::lock_guard lock(g_mutex);
            if (dialog.queue.empty() || dialog.ended) {
                return;
            }
            pending = dialog.queue.front();
            dialog.queue.pop_front();
        }
        LRESULT result = deliver(dialog, pending.message, pending.wParam, pending.lParam);
        // Posted messages have no waiter; a sent message gets its result stored and its sender
        // released.
        if (pending.done != nullptr) {
            *pending.result = result;
            KeSetEvent(pending.done, 0, FALSE);
        }
    }
}

// Sends to a dialog from any thread; the dialog's own thread runs the procedure directly.
LRESULT sendToDialog(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool wait)
{
    // A notification event local to this call; its address is queued so runQueued, or the cleanup
    // after the loop, can signal it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    LRESULT result = 0;
    Dialog* dialog = nullptr;
    {
        std::lock_guard lock(g_mutex);
        dialog = dialogLocked(window);
        if (dialog == nullptr || dialog->ended) {
            return 0;
        }
        if (dialog->thread != platform::currentThread()) {
            dialog->queue.push_back(PendingMessage{message, wParam, lParam, wait ? &done : nullptr, &result});
            KeSetEvent(&dialog->wake, 0, FALSE);
            // Cleared to mark the message as queued for the dialog's thread.
            dialog = nullptr;
        }
    }
    // A send from the dialog's own thread calls the procedure at once, outside the lock, as a
    // nested call.
    if (dialog != nullptr) {
        return deliver(*dialog, message, wParam, lParam);
    }
    // Without wait the call returns 0 straight away; result is not written for such a message
    // because done is null.
    if (wait) {
        KeWaitForSingleObject(&done, UserRequest, UserMode, FALSE, nullptr);
    }
    return result;
}

} // namespace

extern "C" {

INT_PTR DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND, DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    // Only integer resource ids are accepted as template names.
    if (lpDialogFunc == nullptr || !IS_INTRESOURCE(lpTemplateName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    int resource = static_cast<int>(reinterpret_cast<ULONG_PTR>(lpTemplateName));
    std::optional<platform::ui::DialogView> view =
        platform::ui::parseDialogTemplate(platform::moduleResourceScript(reinterpret_cast<HMODULE>(hInstance)), resource);
    if (!view) {
        SetLastError(1812);  // ERROR_RESOURCE_DATA_NOT_FOUND
        return -1;
    }
    Dialog* dialog = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto owned = std::make_unique<Dialog>();
        dialog = owned.get();
        dialog->handle = g_nextHandle++;
        dialog->view = *view;
        dialog->view.window = toHwnd(dialog->handle);
        dialog->procedure = lpDialogFunc;
        dialog->thread = platform::currentThread();
        KeInitializeEvent(&dialog->wake, SynchronizationEvent, FALSE);
        // Every control gets a handle, but only controls whose id is not -1 can be found through
        // GetDlgItem.
        for (std::size_t i = 0; i < dialog->view.controls.size(); ++i) {
            uintptr_t handle = g_nextHandle++;
            g_controls[handle] = ControlRef{dialog, i};
            if (dialog->view.controls[i].id != -1) {
                dialog->controlHandles[dialog->view.controls[i].id] = handle;
            }
        }
        g_dialogs[dialog->handle] = std::move(owned);
    }
    // dwInitParam arrives as lParam of WM_INITDIALOG. Both messages run before g_lastOpened is
    // set, so waitForDialog never returns a dialog that is still initializing.
    deliver(*dialog, WM_INITDIALOG, 0, dwInitParam);
    deliver(*dialog, WM_SHOWWINDOW, TRUE, 0);
    {
        std::lock_guard lock(g_mutex);
        g_lastOpened = dialog->handle;
    }
    // Drains the queue, checks ended, then sleeps on wake. A message queued after the drain leaves
    // wake signaled, so the wait returns and the loop runs again.
    for (;;) {
        runQueued(*dialog);
        {
            std::lock_guard lock(g_mutex);
            if (dialog->ended) {
                break;
            }
        }
        KeWaitForSingleObject(&dialog->wake, UserRequest, UserMode, FALSE, nullptr);
    }
    std::unique_ptr<Dialog> owned;
    {
        // Senders still waiting get 0, the dialog's controls are unmapped and the Dialog leaves
        // g_dialogs under one lock; result is read afterwards from the owned object.
        std::lock_guard lock(g_mutex);
        for (PendingMessage& pending : dialog->queue) {
            if (pending.done != nullptr) {
                *pending.result = 0;
                KeSetEvent(pending.done, 0, FALSE);
            }
        }
        for (auto it = g_controls.begin(); it != g_controls.end();) {
            it = it->second.dialog == dialog ? g_controls.erase(it) : std::next(it);
        }
        if (g_lastOpened == dialog->handle) {
            g_lastOpened = 0;
        }
        owned = std::move(g_dialogs[dialog->handle]);
        g_dialogs.erase(dialog->handle);
    }
    return owned->result;
}

// Can be called from any thread. It only marks the dialog; the loop notices after the current
// message.
BOOL EndDialog(HWND hDlg, INT_PTR nResult)
{
    std::lock_guard lock(g_mutex);
    Dialog* dialog = dialogLocked(hDlg);
    if (dialog == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dialog->ended = true;
    dialog->result = nResult;
    KeSetEvent(&dialog->wake, 0, FALSE);
    return TRUE;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    std::lock_guard lock(g_mutex);
    Dialog* dialog = dialogLocked(hDlg);
    if (dialog == nullptr) {
        return nullptr;
    }
    auto it = dialog->controlHandles.find(nIDDlgItem);
    return it == dialog->controlHandles.end() ? nullptr : toHwnd(it->second);
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard lock(g_mutex);
        // Control handles are answered inline under the lock. Any other handle is treated as a
        // dialog and goes through sendToDialog, which answers 0 when no dialog has that handle.
        if (platform::ui::ControlView* control = controlLocked(hWnd)) {
            return controlMessageLocked(*control, Msg, wParam, lParam);
        }
    }
    return sendToDialog(hWnd, Msg, wParam, lParam, true);
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(g_mutex);
    Dialog* dialog = dialogLocked(hWnd);
    if (dialog == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Always queued, even from the dialog's own thread, and still accepted after EndDialog until
    // the dialog is removed.
    dialog->queue.push_back(PendingMessage{Msg, wParam, lParam, nullptr, nullptr});
    KeSetEvent(&dialog->wake, 0, FALSE);
    return TRUE;
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item == nullptr ? 0 : SendMessageA(item, Msg, wParam, lParam);
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    std::lock_guard lock(g_mutex);
    platform::ui::ControlView* control = controlLocked(hWnd);
    if (control == nullptr) {
        return FALSE;
    }
    // Returns the previous state: TRUE if the control was disabled before the call.
    BOOL wasDisabled = control->enabled ? FALSE : TRUE;
    control->enabled = bEnable != FALSE;
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    std::lock_guard lock(g_mutex);
    platform::ui::ControlView* control = controlLocked(hWnd);
    if (control != nullptr) {
        return control->enabled ? TRUE : FALSE;
    }
    // A dialog handle reports TRUE and an unknown handle FALSE.
    return dialogLocked(hWnd) != nullptr ? TRUE : FALSE;
}

// The calling thread's open dialog, if it has one.
HWND GetActiveWindow(VOID)
{
    std::lock_guard lock(g_mutex);
    // The map is ordered by handle, so with nested dialogs on one thread the earliest opened one
    // that has not ended is returned.
    for (auto& [handle, dialog] : g_dialogs) {
        if (dialog->thread == platform::currentThread() && !dialog->ended) {
            return toHwnd(handle);
        }
    }
    return nullptr;
}

} // extern "C"

namespace platform::ui {

HWND waitForDialog(DWORD timeoutMs)
{
    // Polls g_lastOpened about once per millisecond, counting polls against timeoutMs: 0 checks
    // once. The dialog found may belong to any thread.
    for (DWORD waited = 0;; ++waited) {
        {
            std::lock_guard lock(g_mutex);
            if (g_lastOpened != 0) {
                return toHwnd(g_lastOpened);
            }
        }
        if (waited >= timeoutMs) {
            return nullptr;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = -10000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

std::optional<DialogView> describe(HWND window)
{
    std::lock_guard lock(g_mutex);
    Dialog* dialog = dialogLocked(window);
    // Returns a copy, a snapshot that later changes to the dialog do not reach.
    return dialog == nullptr ? std::nullopt : std::optional<DialogView>(dialog->view);
}

// Sets the selection directly, then sends WM_COMMAND with CBN_SELCHANGE in the high word and the
// id in the low word, and waits for the procedure. A missing or disabled combo box, or an index
// out of range, returns false with no message.
bool chooseComboItem(HWND window, int controlId, int index)
{
    HWND combo = GetDlgItem(window, controlId);
    {
        std::lock_guard lock(g_mutex);
        ControlView* control = controlLocked(combo);
        if (control == nullptr || control->kind != ControlKind::ComboBox || !control->enabled || index < 0 ||
            index >= static_cast<int>(control->items.size())) {
            return false;
        }
        control->selection = index;
    }
    sendToDialog(window, WM_COMMAND, static_cast<WPARAM>((CBN_SELCHANGE << 16) | (controlId & 0xFFFF)),
                 reinterpret_cast<LPARAM>(combo), true);
    return true;
}

bool pressButton(HWND window, int controlId)
{
    // A missing control, a disabled one, or one that is not a button returns false without sending
    // anything.
    HWND button = GetDlgItem(window, controlId);
    {
        std::lock_guard lock(g_mutex);
        ControlView* control = controlLocked(button);
        if (control == nullptr || !control->enabled ||
            (control->kind != ControlKind::Button && control->kind != ControlKind::DefaultButton)) {
            return false;
        }
    }
    // Sends BN_CLICKED in the high word and the id in the low word, and waits for the procedure.
    sendToDialog(window, WM_COMMAND, static_cast<WPARAM>((BN_CLICKED << 16) | (controlId & 0xFFFF)),
                 reinterpret_cast<LPARAM>(button), true);
    return true;
}

} // namespace platform::ui

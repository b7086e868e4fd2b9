// A small ASIO host for Windows (run under Wine by scripts/windows_checks.sh). It finds the
// driver the way a digital audio workstation does, through its SOFTWARE\ASIO entry and COM,
// and checks what the driver answers when no device is present.
//
//   asio_test_host init                     the driver object, the COM server and resources
//   asio_test_host panel READY DONE         opens the control panel; once the dialog is up,
//                                           writes its screen rectangle to READY, waits for
//                                           the file DONE (the screenshot), then cancels it
//   asio_test_host message TITLE            waits for a message box titled TITLE (another
//                                           process's), prints its text and presses OK
//
// Prints one line per check and exits 0 when all pass, 1 otherwise.
#include <windows.h>
#include <objbase.h>

#include <asio/iasio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

#if defined(_WIN64)
constexpr const char* kDriverName = "ASIO driver for VURO TRV-3E(64)";
// The in-process server must already be loaded under this module name once CoCreateInstance has
// returned; runInit looks it up with GetModuleHandleA and passes the handle to checkServer and
// checkResources.
constexpr const char* kModuleName = "TRV-3EASIO64.DLL";
#else
constexpr const char* kDriverName = "ASIO driver for VURO TRV-3E";
constexpr const char* kModuleName = "TRV-3EASIO.DLL";
#endif
// getDriverName's answer without a device is the same in both widths; only the
// registration names carry the width.
constexpr const char* kNameWithoutDevice = "ASIO driver for VURO TRV-3E";
// The exact text getErrorMessage must give after init fails without a device.
constexpr const char* kOpenFailure = "ASIO Driver open Failure!";
constexpr const char* kPanelTitle = "ASIO Control Panel";
// Resource identifiers that checkResources looks up in the loaded module. The two combo
// identifiers below are control IDs that watchPanel expects in the dialog.
constexpr int kPanelDialog = 101;
constexpr int kPanelPicture = 102;
constexpr int kBitDepthCombo = 1001;
constexpr int kLatencyCombo = 1002;

// Counts failed checks for the whole process. The watcher thread adds to it while the main thread
// is blocked in controlPanel; runInit and runPanel turn any nonzero count into exit code 1.
int g_failures = 0;

// Both labels are padded to the same width so descriptions line up. Each line is flushed at once
// so it is out before a later call can hang or crash the process.
void check(bool ok, const std::string& what)
{
    std::printf("  %s  %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) {
        ++g_failures;
    }
}

// The cast makes a failing (negative) HRESULT print as its bit pattern in eight hex digits, not
// with a sign. The buffer's 16 bytes hold "0x" plus eight digits and the terminator.
std::string hex(long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

// The description always carries the actual code and adds the expected one only on a mismatch, so
// a passing line stays short.
void checkResult(const char* call, ASIOError actual, ASIOError expected)
{
    check(actual == expected, std::string(call) + " -> " + std::to_string(actual) +
                                  (actual == expected ? "" : " (expected " + std::to_string(expected) + ")"));
}

// The class identifier the driver's ASIO entry names, as a host reads it.
bool readDriverClass(CLSID* clsid)
{
    // Reads the string value CLSID under HKLM\SOFTWARE\ASIO\<driver name>, the same path a host
    // takes when it lists installed drivers.
    std::string key = std::string("SOFTWARE\\ASIO\\") + kDriverName;
    char text[64] = {};
    DWORD size = sizeof text;
    // RRF_RT_REG_SZ accepts only a string value. A missing key, a value of another type, or text
    // longer than the 64-byte buffer all return false here.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "CLSID", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t wide[64] = {};
    // CLSIDFromString takes wide text. The -1 length converts through the terminator, so the wide
    // copy stays terminated.
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 64);
    // Fails unless the text is a well-formed braced GUID.
    return SUCCEEDED(CLSIDFromString(wide, clsid));
}

IASIO* createDriver(const CLSID& clsid)
{
    IASIO* driver = nullptr;
    // ASIO hosts ask for the driver's own class identifier as the interface.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver));
    // On failure the caller gets nullptr and stops. A success that still leaves driver null also
    // yields null, because driver keeps its initial value.
    check(SUCCEEDED(hr) && driver != nullptr, "CoCreateInstance -> " + hex(hr));
    return SUCCEEDED(hr) ? driver : nullptr;
}

// init without a device, and every method a host may call after it: each gives its
// documented answer and none touches an output it has nothing for.
void checkDriverWithoutDevice(IASIO* driver)
{
    char text[128];
    // Filling with 'x' exposes a driver that writes nothing: text[0] then stays 'x' and the check
    // fails.
    std::memset(text, 'x', sizeof text);
    driver->getErrorMessage(text);
    check(text[0] == '\0', "error text before init is empty");

    // A null system handle with no device present must make init report ASIOFalse and set the
    // open-failure text.
    check(driver->init(nullptr) == ASIOFalse, "init without a device -> ASIOFalse");
    std::memset(text, 'x', sizeof text);
    driver->getErrorMessage(text);
    check(std::strcmp(text, kOpenFailure) == 0, std::string("error text \"") + text + "\"");
    // A second init must fail the same way and must not succeed on state left behind by the first
    // attempt.
    check(driver->init(nullptr) == ASIOFalse, "a second init still -> ASIOFalse");

    char name[32];
    driver->getDriverName(name);
    check(std::strcmp(name, kNameWithoutDevice) == 0, std::string("driver name \"") + name + "\"");
    // Without a device the reported version must still be 1.
    check(driver->getDriverVersion() == 1, "driver version 1");

    // The -7 and -1.0 sentinels differ from anything a driver would write. Checks below use them
    // to prove that an output was left alone.
    LONG inputs = -7, outputs = -7;
    checkResult("getChannels", driver->getChannels(&inputs, &outputs), ASE_NotPresent);
    LONG a = -7, b = -7, c = -7, d = -7;
    // getLatencies and getBufferSize are expected to answer ASE_OK yet write nothing. The check
    // after them covers all four values, including a and b, which both calls share.
    checkResult("getLatencies", driver->getLatencies(&a, &b), ASE_OK);
    checkResult("getBufferSize", driver->getBufferSize(&a, &b, &c, &d), ASE_OK);
    check(a == -7 && b == -7 && c == -7 && d == -7, "failed requests leave the outputs untouched");
    ASIOSampleRate rate = -1.0;
    checkResult("getSampleRate", driver->getSampleRate(&rate), ASE_OK);
    check(rate == -1.0, "getSampleRate leaves the rate untouched");
    // With no device there is no clock, so probing 48 kHz and setting it both give ASE_NoClock.
    checkResult("canSampleRate(48000)", driver->canSampleRate(48000.0), ASE_NoClock);
    checkResult("setSampleRate(48000)", driver->setSampleRate(48000.0), ASE_NoClock);

    ASIOClockSource clocks[2] = {};
    // On entry, count holds the capacity of the clocks array (2). The driver must write back
    // exactly one entry.
    LONG count = 2;
    checkResult("getClockSources", driver->getClockSources(clocks, &count), ASE_OK);
    check(count == 1 && std::strcmp(clocks[0].name, "Internal") == 0 && clocks[0].isCurrentSource == ASIOTrue,
          "one clock source, \"Internal\", current");
    // Index 0 is the only clock source, so index 1 is out of range and must give ASE_NotPresent.
    checkResult("setClockSource(0)", driver->setClockSource(0), ASE_OK);
    checkResult("setClockSource(1)", driver->setClockSource(1), ASE_NotPresent);

    ASIOChannelInfo info = {};
    info.channel = 0;
    info.isInput = ASIOFalse;
    check(driver->getChannelInfo(&info) != ASE_OK, "getChannelInfo without a device fails");
    // The buffer pointers start null so the check below can see whether createBuffers handed one
    // out despite failing.
    ASIOBufferInfo buffers[1] = {{ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = {};
    check(driver->createBuffers(buffers, 1, 256, &callbacks) != ASE_OK && buffers[0].buffers[0] == nullptr,
          "createBuffers without a device fails and hands out no buffer");
    // start fails without a device, while stop and disposeBuffers still succeed. A host's clean-up
    // after a failed start therefore sees no error.
    checkResult("start", driver->start(), ASE_NotPresent);
    checkResult("stop", driver->stop(), ASE_OK);
    checkResult("disposeBuffers", driver->disposeBuffers(), ASE_OK);

    ASIOIoFormat format = {};
    // kAsioCanTimeInfo answers ASE_SUCCESS even without a device. An I/O-format query, with or
    // without a result struct, and an unknown selector all answer ASE_NotPresent.
    checkResult("future(kAsioCanTimeInfo)", driver->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    checkResult("future(kAsioGetIoFormat, null)", driver->future(kAsioGetIoFormat, nullptr), ASE_NotPresent);
    checkResult("future(kAsioGetIoFormat)", driver->future(kAsioGetIoFormat, &format), ASE_NotPresent);
    checkResult("future(unknown selector)", driver->future(0x7777, &format), ASE_NotPresent);
    checkResult("outputReady", driver->outputReady(), ASE_NotPresent);
}

// Converts a GetProcAddress result to the requested function-pointer type by way of void*. Yields
// nullptr when the module lacks the export.
template <typename Function>
Function exportOf(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

using DllCanUnloadNowFn = HRESULT(WINAPI*)();
using DllGetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// The class factory and the server's unload answer, called as COM calls them.
void checkServer(HMODULE module, const CLSID& clsid)
{
    // Looked up by undecorated name, the way COM finds them. An export present only under a
    // decorated name fails the check below.
    auto canUnload = exportOf<DllCanUnloadNowFn>(module, "DllCanUnloadNow");
    auto getClassObject = exportOf<DllGetClassObjectFn>(module, "DllGetClassObject");
    check(canUnload != nullptr && getClassObject != nullptr, "exports found by their plain names");
    if (canUnload == nullptr || getClassObject == nullptr) {
        return;
    }
    // runInit calls this only after the last Release of the driver, so with no object alive the
    // server must allow unloading.
    check(canUnload() == S_OK, "DllCanUnloadNow -> S_OK once every object is gone");

    void* object = nullptr;
    // The first call names a known class but an interface other than IClassFactory. The second
    // reuses IID_IDataObject as a class identifier that no server here implements.
    check(getClassObject(clsid, IID_IDataObject, &object) == E_NOINTERFACE, "class object for another interface -> E_NOINTERFACE");
    check(getClassObject(IID_IDataObject, IID_IClassFactory, &object) == CLASS_E_CLASSNOTAVAILABLE,
          "class object for an unknown class -> CLASS_E_CLASSNOTAVAILABLE");

    IClassFactory* factory = nullptr;
    // A live factory counts as an outstanding object, so DllCanUnloadNow must now answer S_FALSE.
    check(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK && factory != nullptr,
          "class factory");
    if (factory == nullptr) {
        return;
    }
    check(canUnload() == S_FALSE, "DllCanUnloadNow -> S_FALSE while a factory lives");
    // A null result pointer must be rejected before anything is created.
    check(factory->CreateInstance(nullptr, clsid, nullptr) == E_POINTER, "CreateInstance without a result -> E_POINTER");
    IUnknown* outer = factory;  // any object will do: only the refusal is checked
    // COM aggregation allows only IUnknown to be requested from an aggregated object, so asking
    // for the driver's own interface with an outer object must be refused.
    check(factory->CreateInstance(outer, clsid, &object) == E_NOINTERFACE,
          "CreateInstance aggregated for an interface other than IUnknown -> E_NOINTERFACE");
    // After a failed CreateInstance the result must be reset to null, not left as it was.
    check(factory->CreateInstance(nullptr, IID_IDataObject, &object) == E_NOINTERFACE && object == nullptr,
          "CreateInstance for an interface the driver lacks -> E_NOINTERFACE");
    // LockServer(TRUE) must keep the server pinned after the factory's last Release, so unloading
    // is still refused below.
    factory->LockServer(TRUE);
    factory->Release();
    check(canUnload() == S_FALSE, "DllCanUnloadNow -> S_FALSE while the server is locked");
    // The lock is released through a new factory: the first one is gone.
    if (getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
        factory->LockServer(FALSE);
        factory->Release();
    }
    // Unloading is allowed again only once both the lock and every factory are gone.
    check(canUnload() == S_OK, "DllCanUnloadNow -> S_OK after the lock is released");
}

void checkResources(HMODULE module)
{
    check(FindResourceA(module, MAKEINTRESOURCEA(kPanelDialog), MAKEINTRESOURCEA(5) /* RT_DIALOG */) != nullptr,
          "dialog resource 101");
    // LR_CREATEDIBSECTION keeps the bitmap's own bit depth, so bmBitsPixel reports the resource's
    // 8 bits rather than the screen's depth.
    HANDLE picture = LoadImageA(module, MAKEINTRESOURCEA(kPanelPicture), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    BITMAP bitmap = {};
    check(picture != nullptr && GetObjectA(picture, sizeof bitmap, &bitmap) == sizeof bitmap && bitmap.bmWidth == 78 &&
              bitmap.bmHeight == 29 && bitmap.bmBitsPixel == 8,
          "bitmap resource 102, 78 x 29 pixels, 8 bits per pixel");
    if (picture != nullptr) {
        DeleteObject(picture);
    }
}

// The order matters: the class comes from the registry, the object from COM, and only then is the
// module expected to be loaded. checkServer runs after the final Release, so its first
// DllCanUnloadNow sees no live objects.
int runInit()
{
    CLSID clsid;
    check(readDriverClass(&clsid), std::string("SOFTWARE\\ASIO\\") + kDriverName + " names a class identifier");
    // Without a class identifier nothing else can be created, so the run stops here.
    if (g_failures != 0) {
        return 1;
    }
    IASIO* driver = createDriver(clsid);
    if (driver == nullptr) {
        return 1;
    }
    HMODULE module = GetModuleHandleA(kModuleName);
    check(module != nullptr, std::string("the server is loaded as ") + kModuleName);

    IUnknown* unknown = nullptr;
    // Every COM object must answer IUnknown. The extra reference is released at once so the count
    // is back to one before the Release check.
    check(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)) == S_OK && unknown != nullptr,
          "QueryInterface(IID_IUnknown)");
    if (unknown != nullptr) {
        unknown->Release();
    }
    checkDriverWithoutDevice(driver);
    // The driver object alone must keep the server from unloading.
    auto canUnload = module != nullptr ? exportOf<DllCanUnloadNowFn>(module, "DllCanUnloadNow") : nullptr;
    check(canUnload != nullptr && canUnload() == S_FALSE, "DllCanUnloadNow -> S_FALSE while the driver object lives");
    // Release returns the remaining count. Zero shows this host held the only reference.
    check(driver->Release() == 0, "the last Release destroys the driver object");
    if (module != nullptr) {
        checkServer(module, clsid);
        checkResources(module);
    }
    return g_failures == 0 ? 0 : 1;
}

// ---- panel ----

struct PanelWatch {
    // READY receives the dialog rectangle and DONE is polled for. The watcher thread sets opened,
    // and the main thread reads it only after joining that thread.
    std::string readyPath;
    std::string donePath;
    bool opened = false;
};

std::string windowText(HWND window)
{
    // Titles longer than 63 characters are cut off. An invalid window leaves the text empty.
    char text[64] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string className(HWND window)
{
    char text[64] = {};
    GetClassNameA(window, text, sizeof text);
    return text;
}

bool fileExists(const std::string& path)
{
    // Any attribute answer means the path exists, whether it is a file or a directory.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs beside the modal dialog: checks its controls, hands its rectangle to the
// screenshot, and cancels it once the screenshot is taken.
DWORD WINAPI watchPanel(void* context)
{
    auto* watch = static_cast<PanelWatch*>(context);
    HWND panel = nullptr;
    // Polls up to 200 × 50 ms = 10 s. A matching window that is not yet visible counts as not
    // found.
    for (int i = 0; i < 200 && panel == nullptr; ++i) {
        panel = FindWindowA(nullptr, kPanelTitle);
        if (panel == nullptr || !IsWindowVisible(panel)) {
            panel = nullptr;
            Sleep(50);
        }
    }
    watch->opened = panel != nullptr;
    if (panel == nullptr) {
        return 0;
    }
    // IDOK and IDCANCEL are control IDs 1 and 2.
    check(windowText(GetDlgItem(panel, IDOK)) == "OK", "button 1 \"OK\"");
    check(windowText(GetDlgItem(panel, IDCANCEL)) == "CANCEL", "button 2 \"CANCEL\"");
    // Compared without regard to case, because window class names are matched that way.
    check(_stricmp(className(GetDlgItem(panel, kBitDepthCombo)).c_str(), "ComboBox") == 0, "combo box 1001 (bit depth)");
    check(_stricmp(className(GetDlgItem(panel, kLatencyCombo)).c_str(), "ComboBox") == 0, "combo box 1002 (latency)");

    Sleep(300);  // let the dialog finish painting before it is photographed
    RECT rect = {};
    GetWindowRect(panel, &rect);
    if (FILE* ready = std::fopen(watch->readyPath.c_str(), "w")) {
        // Writes left, top, width and height on one line, separated by spaces.
        std::fprintf(ready, "%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        std::fclose(ready);
    }
    // Waits up to 600 × 50 ms = 30 s for DONE. After a timeout it cancels anyway, so controlPanel
    // still returns.
    for (int i = 0; i < 600 && !fileExists(watch->donePath); ++i) {
        Sleep(50);
    }
    // Posts the CANCEL button's click as the dialog would receive it from the button. PostMessage
    // does not wait on the dialog.
    PostMessageA(panel, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(panel, IDCANCEL)));
    return 0;
}

int runPanel(const char* readyPath, const char* donePath)
{
    CLSID clsid;
    check(readDriverClass(&clsid), "the driver is registered");
    // Skips creation when the registry check has already failed.
    IASIO* driver = g_failures == 0 ? createDriver(clsid) : nullptr;
    if (driver == nullptr) {
        return 1;
    }
    // init's result is ignored: the panel opens whether or not a device is present.
    driver->init(nullptr);
    PanelWatch watch{readyPath, donePath};
    // The watcher must start before controlPanel, because controlPanel runs the modal dialog and
    // returns only once the dialog closes.
    HANDLE watcher = CreateThread(nullptr, 0, watchPanel, &watch, 0, nullptr);
    checkResult("controlPanel", driver->controlPanel(), ASE_OK);
    // Joining also keeps watch alive for as long as the thread uses it, even if controlPanel
    // returned early.
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    check(watch.opened, "the control panel opened");
    driver->Release();
    return g_failures == 0 ? 0 : 1;
}

// ---- another process's message box ----

int runMessage(const char* title)
{
    HWND box = nullptr;
    // #32770 is the dialog window class that message boxes use. The search polls for up to 10 s.
    for (int i = 0; i < 200 && box == nullptr; ++i) {
        box = FindWindowA("#32770", title);
        if (box == nullptr) {
            Sleep(50);
        }
    }
    if (box == nullptr) {
        std::fprintf(stderr, "no message box titled \"%s\"\n", title);
        return 1;
    }
    constexpr int kMessageText = 0xFFFF;  // the static control that holds a message box's text
    char text[256] = {};
    GetDlgItemTextA(box, kMessageText, text, sizeof text);
    std::printf("%s\n", text);
    // WM_COMMAND with IDOK closes the box as pressing OK would. Posting avoids waiting on the
    // other process.
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Mode "message" needs no COM, so it returns before CoInitialize.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "message" && argc == 3) {
        return runMessage(argv[2]);
    }
    // init accepts any trailing words, while panel needs exactly two paths. Everything else prints
    // usage and exits with 2.
    if (mode != "init" && !(mode == "panel" && argc == 4)) {
        std::fprintf(stderr, "usage: asio_test_host init | panel READY DONE | message TITLE\n");
        return 2;
    }
    // COM is initialized on the main thread for both remaining modes and uninitialized after
    // either returns.
    CoInitialize(nullptr);
    int result = mode == "init" ? runInit() : runPanel(argv[2], argv[3]);
    CoUninitialize();
    return result;
}

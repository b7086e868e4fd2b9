/*
 * Connects a test host to installed ASIO drivers: it registers and unregisters driver modules
 * through their exported server routines, lists drivers from the registry, creates one by CLSID,
 * and receives its callbacks. The driver calls static functions that carry no context, so they
 * reach the live AsioHost through one shared atomic pointer. Each callback appends an event under
 * the mutex and runs the user's switch handler. Runs of identical switch events collapse into one
 * entry, while switches_ keeps the true count.
 */
#include "host/asio/asio_host.h"

#include <platform/registry_store.h>


#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Set by the newest AsioHost constructor and cleared by its destructor; while it is null, every
// callback does nothing.
std::atomic<AsioHost*> g_current{nullptr};

typedef HRESULT (*ServerRoutine)();

// Loads the module, calls the named export with no arguments and unloads it; returns -1000 if the
// module does not load or the export is absent, otherwise the routine's HRESULT.
long runServerExport(const std::string& modulePath, const char* name)
{
    HMODULE module = LoadLibraryA(modulePath.c_str());
    if (module == nullptr) {
        return -1000;
    }
    // The cast goes through a plain function pointer type to turn the export's address into the
    // routine type.
    auto routine = reinterpret_cast<ServerRoutine>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    long result = routine != nullptr ? routine() : -1000;
    FreeLibrary(module);
    return result;
}

// Reads at most 255 bytes into a zeroed buffer, so the string always ends in a terminator; any
// failure or a type other than REG_SZ gives an empty string.
std::string readText(HKEY key, const char* name)
{
    char text[256] = {};
    DWORD bytes = sizeof(text) - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return text;
}

} // namespace

long registerAsioServer(const std::string& modulePath) { return runServerExport(modulePath, "DllRegisterServer"); }
long unregisterAsioServer(const std::string& modulePath) { return runServerExport(modulePath, "DllUnregisterServer"); }

// Returns an empty list if SOFTWARE\ASIO cannot be opened; subkeys that fail to open or whose
// CLSID text does not parse are left out.
std::vector<InstalledAsioDriver> installedAsioDrivers()
{
    std::vector<InstalledAsioDriver> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        return drivers;
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Reset on every pass, because RegEnumKeyExA overwrites it with the length of the name it
        // returned.
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        HKEY entry = nullptr;
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) {
            continue;
        }
        InstalledAsioDriver driver;
        driver.name = name;
        driver.description = readText(entry, "Description");
        // CLSIDFromString needs UTF-16 text, so the narrow registry string is converted first.
        std::u16string clsid = platform::toU16(readText(entry, "CLSID"));
        RegCloseKey(entry);
        if (SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(clsid.c_str()), &driver.clsid))) {
            drivers.push_back(driver);
        }
    }
    RegCloseKey(asio);
    return drivers;
}

AsioHost::AsioHost()
{
    callbacks_.bufferSwitch = &AsioHost::bufferSwitch;
    callbacks_.sampleRateDidChange = &AsioHost::sampleRateDidChange;
    callbacks_.asioMessage = &AsioHost::asioMessage;
    callbacks_.bufferSwitchTimeInfo = &AsioHost::bufferSwitchTimeInfo;
    // The last host constructed receives the callbacks, even if an earlier one still exists.
    g_current = this;
}

AsioHost::~AsioHost()
{
    if (driver_ != nullptr) {
        driver_->Release();
    }
    AsioHost* self = this;
    // Clears the pointer only while it still names this host, so a newer host keeps its callbacks.
    g_current.compare_exchange_strong(self, nullptr);
}

HRESULT AsioHost::create(const CLSID& clsid)
{
    void* object = nullptr;
    HRESULT result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    // On failure driver_ is null, so the destructor calls no Release.
    driver_ = SUCCEEDED(result) ? static_cast<IASIO*>(object) : nullptr;
    return result;
}

// Drops the pointer without calling Release, so the destructor will not release the driver either.
void AsioHost::release() { driver_ = nullptr; }

void AsioHost::onSwitch(SwitchHandler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::string> AsioHost::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

void AsioHost::clearEvents()
{
    std::lock_guard lock(mutex_);
    events_.clear();
    switches_ = 0;
}

void AsioHost::note(std::string event)
{
    std::lock_guard lock(mutex_);
    // Switches are counted, not listed: an hour of them would be millions of entries.
    if (event == "switch" || event == "switchTimeInfo") {
        // Only a switch event that repeats the last entry is dropped; alternating switch and
        // switchTimeInfo events are each appended.
        if (!events_.empty() && events_.back() == event) {
            return;
        }
    }
    events_.push_back(std::move(event));
}

void AsioHost::runSwitch(long index, const ASIOTime* time)
{
    ++switches_;
    SwitchHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called after the lock is released, so the
        // handler runs without holding the mutex.
        handler = handler_;
    }
    if (handler) {
        handler(index, time);
    }
}

void AsioHost::bufferSwitch(LONG index, ASIOBool)
{
    if (AsioHost* host = g_current.load()) {
        host->note("switch");
        host->runSwitch(index, nullptr);
    }
}

ASIOTime* AsioHost::bufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool)
{
    if (AsioHost* host = g_current.load()) {
        host->note("switchTimeInfo");
        host->runSwitch(index, time);
    }
    return time;
}

void AsioHost::sampleRateDidChange(ASIOSampleRate rate)
{
    if (AsioHost* host = g_current.load()) {
        char text[48];
        // The rate is printed with no decimals, so 48000.0 becomes "rate 48000".
        std::snprintf(text, sizeof(text), "rate %.0f", rate);
        host->note(text);
    }
}

LONG AsioHost::asioMessage(LONG selector, LONG value, void*, double*)
{
    AsioHost* host = g_current.load();
    if (host == nullptr) {
        return 0;
    }
    switch (selector) {
    case kAsioSelectorSupported:
        // Answers 1 only for the three selectors handled below.
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioSupportsTimeInfo ? 1 : 0;
    case kAsioEngineVersion:
        return host->engineVersion_;
    case kAsioSupportsTimeInfo:
        return host->timeInfo_ ? 1 : 0;
    case kAsioResetRequest:
        // A reset request is recorded and acknowledged with 1; every other selector returns 0.
        host->note("reset");
        return 1;
    default:
        return 0;
    }
}

} // namespace host

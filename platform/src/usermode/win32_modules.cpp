// LoadLibraryA and its relatives over dlopen. A module is loaded once however often it is
// asked for; DllMain sees the attach on the first load and the detach when the last
// reference goes. Modules belong to the Linux process, not to one machine, as a DLL
// mapped into every emulated process is the same image.
#include <um/windows.h>

#include <platform/modules.h>

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>

namespace {

// One loaded library: its case-resolved path, the dlopen handle, and how many LoadLibraryA calls
// FreeLibrary has not yet matched.
struct Module {
    std::string path;
    void* library = nullptr;
    int references = 0;
};

std::mutex g_modulesMutex;
std::list<Module> g_modules;  // stable addresses: a module's record is its handle

typedef BOOL(WINAPI* DllMainRoutine)(HINSTANCE, DWORD, LPVOID);

std::string fileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A value that is no live record's address gives null; callers hold g_modulesMutex while calling
// this.
Module* find(HMODULE handle)
{
    for (Module& module : g_modules) {
        if (reinterpret_cast<HMODULE>(&module) == handle) {
            return &module;
        }
    }
    return nullptr;
}

// A library without a DllMain export is loaded and freed silently; the record's address serves as
// the instance handle.
void callDllMain(Module& module, DWORD reason)
{
    auto entry = reinterpret_cast<DllMainRoutine>(dlsym(module.library, "DllMain"));
    if (entry != nullptr) {
        entry(reinterpret_cast<HINSTANCE>(&module), reason, nullptr);
    }
}

} // namespace

namespace platform {

std::string resolvePathIgnoringCase(const std::string& path)
{
    namespace fs = std::filesystem;
    fs::path input(path);
    if (fs::exists(input) || !input.is_absolute()) {
        return path;
    }
    fs::path resolved = input.root_path();
    for (const fs::path& part : input.relative_path()) {
        fs::path exact = resolved / part;
        if (fs::exists(exact)) {
            resolved = exact;
            continue;
        }
        std::error_code error;
        bool found = false;
        for (const fs::directory_entry& entry : fs::directory_iterator(resolved, error)) {
            if (strcasecmp(entry.path().filename().c_str(), part.c_str()) == 0) {
                resolved = entry.path();
                found = true;
                break;
            }
        }
        if (!found) {
            return path;
        }
    }
    return resolved.string();
}

// The export is a variable holding a char pointer, so dlsym gives the variable's address and it is
// dereferenced once; an unknown handle, no export or a null pointer give an empty string.
std::string moduleResourceScript(HMODULE handle)
{
    std::lock_guard lock(g_modulesMutex);
    Module* module = find(handle);
    if (module == nullptr) {
        return {};
    }
    auto script = static_cast<const char* const*>(dlsym(module->library, "TrvResourceScript"));
    return script != nullptr && *script != nullptr ? std::string(*script) : std::string();
}

} // namespace platform

extern "C" {

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr || *lpLibFileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = platform::resolvePathIgnoringCase(lpLibFileName);
    std::unique_lock lock(g_modulesMutex);
    for (Module& module : g_modules) {
        bool samePath = module.path == path;
        // A bare name without a slash also matches a loaded module's file name ignoring case, so
        // FOO.DLL finds /opt/lib/foo.dll; a reuse only adds a reference and skips DllMain.
        bool sameName = path.find('/') == std::string::npos && strcasecmp(fileNameOf(module.path).c_str(), path.c_str()) == 0;
        if (samePath || sameName) {
            ++module.references;
            return reinterpret_cast<HMODULE>(&module);
        }
    }
    // RTLD_NOW makes an unresolvable symbol fail the load here; RTLD_LOCAL keeps this library's
    // symbols out of later loads' resolution.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    Module& module = g_modules.emplace_back(Module{path, library, 1});
    // The record is listed before the lock drops; DllMain runs unlocked because g_modulesMutex is
    // not recursive and DllMain may call back into these functions.
    lock.unlock();
    callDllMain(module, DLL_PROCESS_ATTACH);
    return reinterpret_cast<HMODULE>(&module);
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    std::unique_lock lock(g_modulesMutex);
    Module* module = find(hLibModule);
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--module->references > 0) {
        return TRUE;
    }
    // Unlocked around DllMain as in LoadLibraryA; once the record is erased, the handle names no
    // module.
    lock.unlock();
    callDllMain(*module, DLL_PROCESS_DETACH);
    lock.lock();
    dlclose(module->library);
    g_modules.remove_if([&](const Module& m) { return &m == module; });
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    std::lock_guard lock(g_modulesMutex);
    Module* module = find(hModule);
    if (module == nullptr || lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(dlsym(module->library, lpProcName));
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    if (lpModuleName == nullptr) {
        return nullptr;  // the process's own image is no module here
    }
    std::lock_guard lock(g_modulesMutex);
    for (Module& module : g_modules) {
        // The first loaded module whose file name matches ignoring case wins; no reference is
        // added.
        if (strcasecmp(fileNameOf(module.path).c_str(), lpModuleName) == 0) {
            return reinterpret_cast<HMODULE>(&module);
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::lock_guard lock(g_modulesMutex);
    Module* module = find(hModule);
    if (module == nullptr || lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A relative stored path is made absolute against the current directory. With nSize 10 and a
    // 15-character path, 9 characters and a terminator are written and 10 is returned.
    std::string path = std::filesystem::absolute(module->path).string();
    // Windows truncates to the buffer, terminates, and returns the buffer's size.
    DWORD copied = static_cast<DWORD>(std::min<std::size_t>(path.size(), nSize - 1));
    std::memcpy(lpFilename, path.data(), copied);
    lpFilename[copied] = 0;
    if (copied < path.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    return copied;
}

} // extern "C"

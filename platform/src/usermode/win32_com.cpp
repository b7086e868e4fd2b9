// COM as an in-process client needs it: class identifiers as text, task memory, and
// activation of a server registered under HKEY_CLASSES_ROOT\CLSID\{id}\InprocServer32.
// Servers COM loaded stay loaded until CoFreeUnusedLibraries finds them unused or the
// last CoUninitialize.
#include <um/objbase.h>

#include <platform/machine.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards g_servers and g_initialized.
std::mutex g_comMutex;
// Each server module COM loaded appears here once and holds one LoadLibrary reference owned by
// COM.
std::vector<HMODULE> g_servers;
// The number of CoInitialize calls not yet matched by CoUninitialize.
int g_initialized = 0;

typedef HRESULT (*DllGetClassObjectRoutine)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*DllCanUnloadNowRoutine)();

std::string clsidText(REFCLSID id)
{
    char text[40];
    // Produces 38 characters: braces around 8-4-4-4-12 uppercase hex digits. The 40-byte buffer
    // leaves room for the terminator.
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                  id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    return text;
}

// The registered server's path; empty when the class is not registered in-process or its
// threading model is none COM knows.
std::string inprocServerPath(REFCLSID id)
{
    std::string key = "CLSID\\" + clsidText(id) + "\\InprocServer32";
    HKEY server = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &server) != ERROR_SUCCESS) {
        return {};
    }
    char path[MAX_PATH + 1] = {};
    // The buffer is one byte longer than the size passed in, and zero-filled, so the path ends in
    // a terminator even when the value fills the space without one.
    DWORD pathBytes = MAX_PATH;
    DWORD type = 0;
    LSTATUS read = RegQueryValueExA(server, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &pathBytes);
    char model[32] = {};
    // As with the path, the last byte of model is never written, so the string compare below
    // always finds a terminator.
    DWORD modelBytes = sizeof(model) - 1;
    LSTATUS modelRead = RegQueryValueExA(server, "ThreadingModel", nullptr, nullptr, reinterpret_cast<LPBYTE>(model),
                                         &modelBytes);
    RegCloseKey(server);
    // The default value must be a REG_SZ; any read error, including a path too long for the
    // buffer, gives an empty path.
    if (read != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    // A missing ThreadingModel is accepted. A present one must match one of the four names,
    // ignoring case.
    if (modelRead == ERROR_SUCCESS) {
        const char* known[] = {"Apartment", "Both", "Free", "Neutral"};
        bool ok = false;
        for (const char* name : known) {
            ok = ok || strcasecmp(model, name) == 0;
        }
        if (!ok) {
            return {};
        }
    }
    return path;
}

} // namespace

extern "C" {

HRESULT CoInitialize(LPVOID)
{
    std::lock_guard lock(g_comMutex);
    // The first call returns S_OK and later ones S_FALSE; each call must be balanced by a
    // CoUninitialize.
    return g_initialized++ == 0 ? S_OK : S_FALSE;
}

VOID CoUninitialize(VOID)
{
    std::vector<HMODULE> servers;
    {
        std::lock_guard lock(g_comMutex);
        // An extra CoUninitialize with the count already at 0 does nothing. Only the call that
        // brings the count to 0 takes the server list, and it frees the modules after releasing
        // the lock.
        if (g_initialized == 0 || --g_initialized > 0) {
            return;
        }
        servers.swap(g_servers);
    }
    for (HMODULE server : servers) {
        FreeLibrary(server);
    }
}

// A zero-byte request gets one byte, so a successful allocation never returns nullptr.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }
VOID CoTaskMemFree(LPVOID pv) { std::free(pv); }

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (lplpsz == nullptr) {
        return E_INVALIDARG;
    }
    std::string text = clsidText(rclsid);
    // The caller frees the result with CoTaskMemFree. The loop runs to i == size, so the
    // terminator is widened too.
    auto* wide = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (wide == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i <= text.size(); ++i) {
        wide[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text.c_str()[i]));
    }
    *lplpsz = wide;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (lpsz == nullptr || pclsid == nullptr) {
        return E_INVALIDARG;
    }
    std::string text;
    // At most 40 characters are copied, which is enough to catch overlong input, since a valid
    // string is exactly 38.
    for (const OLECHAR* at = lpsz; *at != 0 && text.size() < 40; ++at) {
        text += static_cast<char>(*at);
    }
    unsigned data1 = 0, data2 = 0, data3 = 0, bytes[8] = {};
    int consumed = 0;
    int fields = std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &data1, &data2, &data3, &bytes[0],
                             &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &consumed);
    // All 11 hex fields must scan, and the input must be exactly 38 characters ending at the
    // closing brace. A string without braces, or with a trailing space, is rejected.
    if (fields != 11 || text.size() != 38 || consumed != 38) {
        return static_cast<HRESULT>(0x800401F3L);  // CO_E_CLASSSTRING
    }
    pclsid->Data1 = data1;
    pclsid->Data2 = static_cast<USHORT>(data2);
    pclsid->Data3 = static_cast<USHORT>(data3);
    for (int i = 0; i < 8; ++i) {
        pclsid->Data4[i] = static_cast<UCHAR>(bytes[i]);
    }
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Only in-process activation is supported.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    std::string path = inprocServerPath(rclsid);
    if (path.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    HMODULE server = LoadLibraryA(path.c_str());
    if (server == nullptr) {
        return static_cast<HRESULT>(0x8007007EL);  // the module could not be found
    }
    // GetProcAddress's result goes through a generic function pointer type before it is cast to
    // the exported routine's signature.
    auto getClassObject = reinterpret_cast<DllGetClassObjectRoutine>(reinterpret_cast<void (*)()>(GetProcAddress(server, "DllGetClassObject")));
    if (getClassObject == nullptr) {
        FreeLibrary(server);
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    {
        std::lock_guard lock(g_comMutex);
        // LoadLibrary adds a reference on each call. A server already listed has its new reference
        // dropped at once, so CoFreeUnusedLibraries or CoUninitialize frees each module exactly
        // once.
        bool known = false;
        for (HMODULE loaded : g_servers) {
            known = known || loaded == server;
        }
        if (known) {
            FreeLibrary(server);  // COM holds one reference per server
        } else {
            g_servers.push_back(server);
        }
    }
    // The server's DllGetClassObject runs after g_comMutex is released.
    return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    // The factory is released after CreateInstance whether or not that call succeeded, so no
    // factory reference outlives the call.
    HRESULT result = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(result)) {
        return result;
    }
    result = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return result;
}

VOID CoFreeUnusedLibraries(VOID)
{
    std::vector<HMODULE> unused;
    {
        std::lock_guard lock(g_comMutex);
        for (auto it = g_servers.begin(); it != g_servers.end();) {
            // A server without DllCanUnloadNow is kept until the last CoUninitialize.
            // DllCanUnloadNow runs under g_comMutex, while FreeLibrary runs after the lock is
            // released.
            auto canUnload = reinterpret_cast<DllCanUnloadNowRoutine>(reinterpret_cast<void (*)()>(GetProcAddress(*it, "DllCanUnloadNow")));
            if (canUnload != nullptr && canUnload() == S_OK) {
                unused.push_back(*it);
                it = g_servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HMODULE server : unused) {
        FreeLibrary(server);
    }
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                        LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (lpWideCharStr == nullptr || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int length = cchWideChar;
    // A negative cchWideChar means the input is null-terminated, and the count then includes the
    // terminator, so "ab" gives 3. An explicit count is used as given, and no terminator is added.
    if (length < 0) {
        length = 0;
        while (lpWideCharStr[length] != 0) {
            ++length;
        }
        ++length;  // the terminator is converted too
    }
    // A zero-size output is a size query that returns the byte count without writing anything.
    if (cbMultiByte == 0) {
        return length;
    }
    // When the buffer is too small, the call fails without writing any byte.
    if (length > cbMultiByte) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    BOOL usedDefault = FALSE;
    for (int i = 0; i < length; ++i) {
        WCHAR c = lpWideCharStr[i];
        // Code units up to 0xFF become one byte each. Anything higher becomes the default
        // character, or '?' when none is given, and sets the used-default flag.
        usedDefault = usedDefault || c > 0xFF;
        lpMultiByteStr[i] = c > 0xFF ? fallback : static_cast<char>(c);
    }
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = usedDefault;
    }
    return length;
}

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    // The message goes to the machine log as "message box: [caption] text", with "Error" as the
    // caption when none is given, and is always answered with IDOK.
    std::string line = "message box: [";
    line += lpCaption != nullptr ? lpCaption : "Error";
    line += "] ";
    line += lpText != nullptr ? lpText : "";
    line += "\n";
    platform::Machine::current().log().append(line);
    return IDOK;
}

} // extern "C"

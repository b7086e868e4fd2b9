// Self-registration: the COM class under HKEY_CLASSES_ROOT\CLSID and the installed ASIO
// driver under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, both keyed by the driver's name.
#include "AsioDriver.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// Size of the module path buffer; ReadIdentity rejects any path that fills it.
#define REGISTER_PATH_LENGTH 360
#define REGISTER_KEY_LENGTH 512
#define REGISTER_CLSID_LENGTH 64

// Negative codes returned by ReadIdentity and shown in the failure message box.
#define REGISTER_ERROR_NO_MODULE (-101)
#define REGISTER_ERROR_NO_PATH (-102)
#define REGISTER_ERROR_CLSID_TEXT (-103)
#define REGISTER_ERROR_CLSID_ANSI (-104)

namespace {

struct ServerIdentity {
    char szModulePath[REGISTER_PATH_LENGTH + 1];
    char szClsid[REGISTER_CLSID_LENGTH];
};

void LowerCase(char* psz)
{
    for (; *psz != 0; ++psz) {
        *psz = static_cast<char>(tolower(static_cast<unsigned char>(*psz)));
    }
}

// The module's lower-case full path and the class identifier as text.
int ReadIdentity(ServerIdentity* pIdentity)
{
    // The module is found by its file name, so a DLL loaded under another name fails with
    // REGISTER_ERROR_NO_MODULE.
    HMODULE hModule = GetModuleHandleA(TRV_ASIO_MODULE_NAME);
    if (hModule == NULL) {
        return REGISTER_ERROR_NO_MODULE;
    }
    memset(pIdentity, 0, sizeof(*pIdentity));
    // GetModuleFileNameA returns the full buffer size when it truncates, so a length equal to the
    // limit counts as failure.
    DWORD dwLength = GetModuleFileNameA(hModule, pIdentity->szModulePath, REGISTER_PATH_LENGTH);
    if (dwLength == 0 || dwLength >= REGISTER_PATH_LENGTH) {
        return REGISTER_ERROR_NO_PATH;
    }
    LowerCase(pIdentity->szModulePath);
    LPOLESTR pszWide = NULL;
    if (FAILED(StringFromCLSID(CLSID_AsioDriver, &pszWide)) || pszWide == NULL) {
        return REGISTER_ERROR_CLSID_TEXT;
    }
    // A length of -1 converts the terminator too; 0 characters written means failure, such as a
    // buffer too small.
    int iWritten = WideCharToMultiByte(CP_ACP, 0, pszWide, -1, pIdentity->szClsid, REGISTER_CLSID_LENGTH, NULL, NULL);
    CoTaskMemFree(pszWide);
    return iWritten > 0 ? 0 : REGISTER_ERROR_CLSID_ANSI;
}

BOOL KeyExists(HKEY hRoot, const char* pszPath)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(hRoot, pszPath, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return FALSE;
    }
    RegCloseKey(hKey);
    return TRUE;
}

// Deletes a key and everything under it, children before their parent.
void DeleteKeyTree(HKEY hRoot, const char* pszPath)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(hRoot, pszPath, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS) {
        return;
    }
    char szChild[REGISTER_KEY_LENGTH];
    char szChildPath[2 * REGISTER_KEY_LENGTH + 2];
    for (;;) {
        // Reset on each pass because RegEnumKeyExA overwrites it with the length of the name it
        // returned.
        DWORD cchChild = sizeof(szChild);
        // Always the first subkey: the one before it is gone by the time we ask again.
        if (RegEnumKeyExA(hKey, 0, szChild, &cchChild, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
            break;
        }
        // Paths are relative to hRoot, so a child's path is its parent's path plus the child's
        // name.
        snprintf(szChildPath, sizeof(szChildPath), "%s\\%s", pszPath, szChild);
        DeleteKeyTree(hRoot, szChildPath);
        if (KeyExists(hRoot, szChildPath)) {
            break;  // a subkey that cannot go: stop instead of asking for it forever
        }
    }
    RegCloseKey(hKey);
    // The handle is closed before the key is deleted; the delete fails if a subkey could not be
    // removed.
    RegDeleteKeyA(hRoot, pszPath);
}

void SetText(HKEY hRoot, const char* pszPath, const char* pszName, const char* pszText)
{
    HKEY hKey = NULL;
    // RegCreateKeyExA opens the key if it exists and otherwise creates it with any missing
    // parents; a failure writes nothing and is not reported.
    if (RegCreateKeyExA(hRoot, pszPath, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &hKey, NULL) !=
        ERROR_SUCCESS) {
        return;
    }
    // The length includes the terminating zero, as REG_SZ data expects.
    RegSetValueExA(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszText),
                   static_cast<DWORD>(strlen(pszText) + 1));
    RegCloseKey(hKey);
}

BOOL ReadText(HKEY hRoot, const char* pszPath, const char* pszName, char* pszText, DWORD cbText)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(hRoot, pszPath, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return FALSE;
    }
    DWORD dwType = 0;
    // Asking for one byte less than the zeroed buffer keeps a terminator even when the stored
    // string has none.
    DWORD cbData = cbText - 1;
    memset(pszText, 0, cbText);
    LSTATUS lStatus = RegQueryValueExA(hKey, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(pszText), &cbData);
    RegCloseKey(hKey);
    // A value of another type counts as absent, so registration rewrites the class key.
    return lStatus == ERROR_SUCCESS && dwType == REG_SZ;
}

void RemoveAsioEntry()
{
    char szAsioKey[REGISTER_KEY_LENGTH];
    // The same key DllRegisterServer writes its CLSID and Description values to.
    snprintf(szAsioKey, sizeof(szAsioKey), "%s\\%s\\%s", "SOFTWARE", "ASIO", TRV_ASIO_DRIVER_NAME);
    if (KeyExists(HKEY_LOCAL_MACHINE, szAsioKey)) {
        DeleteKeyTree(HKEY_LOCAL_MACHINE, szAsioKey);
    }
}

void ReportFailure(const char* pszFormat, int iError)
{
    char szText[128];
    // pszFormat carries one %d for the error code.
    snprintf(szText, sizeof(szText), pszFormat, iError);
    MessageBoxA(NULL, szText, TRV_ASIO_DRIVER_NAME, MB_OK);
}

} // namespace

STDAPI DllRegisterServer()
{
    ServerIdentity identity;
    int iError = ReadIdentity(&identity);
    if (iError != 0) {
        ReportFailure("Register Server failed ! (%d)", iError);
        return -1;
    }
    char szClassKey[REGISTER_KEY_LENGTH];
    char szServerKey[REGISTER_KEY_LENGTH];
    snprintf(szClassKey, sizeof(szClassKey), "%s\\%s", "CLSID", identity.szClsid);
    snprintf(szServerKey, sizeof(szServerKey), "%s\\%s\\%s", "CLSID", identity.szClsid, "InprocServer32");

    // The class key is rewritten unless it already points at this module's path.
    BOOL bWriteClass = TRUE;
    if (KeyExists(HKEY_CLASSES_ROOT, szClassKey)) {
        char szRegistered[REGISTER_PATH_LENGTH + 1];
        // Both sides are compared lower-case, so a path registered with capitals for the same file
        // still matches and nothing is rewritten.
        if (ReadText(HKEY_CLASSES_ROOT, szServerKey, NULL, szRegistered, sizeof(szRegistered))) {
            LowerCase(szRegistered);
            bWriteClass = strcmp(szRegistered, identity.szModulePath) != 0;
        }
        if (bWriteClass) {
            // The old class key goes with all its subkeys before the new values are written, so
            // none of its former values survive.
            DeleteKeyTree(HKEY_CLASSES_ROOT, szClassKey);
        }
    }
    if (bWriteClass) {
        SetText(HKEY_CLASSES_ROOT, szClassKey, NULL, TRV_ASIO_DRIVER_NAME);
        SetText(HKEY_CLASSES_ROOT, szServerKey, NULL, identity.szModulePath);
        // Apartment: COM creates the object in a single-threaded apartment.
        SetText(HKEY_CLASSES_ROOT, szServerKey, "ThreadingModel", "Apartment");
    }

    char szAsioRoot[REGISTER_KEY_LENGTH];
    char szAsioKey[REGISTER_KEY_LENGTH];
    snprintf(szAsioRoot, sizeof(szAsioRoot), "%s\\%s", "SOFTWARE", "ASIO");
    snprintf(szAsioKey, sizeof(szAsioKey), "%s\\%s\\%s", "SOFTWARE", "ASIO", TRV_ASIO_DRIVER_NAME);
    // An existing driver entry is deleted and written again, so values from an earlier
    // registration do not linger; a missing ASIO root key is created first.
    if (KeyExists(HKEY_LOCAL_MACHINE, szAsioRoot)) {
        RemoveAsioEntry();
    } else {
        HKEY hKey = NULL;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, szAsioRoot, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL,
                            &hKey, NULL) == ERROR_SUCCESS) {
            RegCloseKey(hKey);
        }
    }
    // The driver entry points to the COM class through this CLSID value.
    SetText(HKEY_LOCAL_MACHINE, szAsioKey, "CLSID", identity.szClsid);
    SetText(HKEY_LOCAL_MACHINE, szAsioKey, "Description", TRV_ASIO_DRIVER_NAME);
    return 0;
}

STDAPI DllUnregisterServer()
{
    ServerIdentity identity;
    int iError = ReadIdentity(&identity);
    if (iError != 0) {
        ReportFailure("Unregister Server failed ! (%d)", iError);
        return -1;
    }
    char szClassKey[REGISTER_KEY_LENGTH];
    snprintf(szClassKey, sizeof(szClassKey), "%s\\%s", "CLSID", identity.szClsid);
    // Only the class key and this driver's ASIO entry are removed; the ASIO root key stays.
    if (KeyExists(HKEY_CLASSES_ROOT, szClassKey)) {
        DeleteKeyTree(HKEY_CLASSES_ROOT, szClassKey);
    }
    RemoveAsioEntry();
    return 0;
}

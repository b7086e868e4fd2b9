// Component Object Model: IUnknown and IClassFactory, class identifiers as text, task
// memory, and activation of in-process servers registered under HKEY_CLASSES_ROOT\CLSID
// (InprocServer32 and its ThreadingModel).
#pragma once
#include "windows.h"

#include "unknwn.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u
#define COINIT_APARTMENTTHREADED 0x2u

DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : public IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

extern "C" {
HRESULT CoInitialize(LPVOID pvReserved);
VOID CoUninitialize(VOID);
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case, in task memory.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
LPVOID CoTaskMemAlloc(SIZE_T cb);
VOID CoTaskMemFree(LPVOID pv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// Unloads the in-process servers whose DllCanUnloadNow answers S_OK.
VOID CoFreeUnusedLibraries(VOID);
}

// The in-process COM server around CAsioDriver: the module's entry point, the class
// table, the class factory, object and lock counting, and the exports COM calls.
#include "AsioDriver.h"

#include <new>

namespace {

// The creator a class table entry calls: it returns the new object with a reference count of zero
// and reports a constructor failure through phr, which the factory checks before taking any
// reference.
typedef CUnknown* (*PFN_CREATE_INSTANCE)(IUnknown* pUnkOuter, HRESULT* phr);

// One creatable class: its name, its class identifier, its creator, and an optional hook that
// DllMain calls with TRUE on process attach and FALSE on detach.
struct ClassTableEntry {
    const WCHAR* pszName;
    const CLSID* pClsid;
    PFN_CREATE_INSTANCE pfnCreate;
    void (*pfnInit)(BOOL bLoading);
};

#if defined(_WIN32)
#define SERVER_TEXT(s) L##s
#else
#define SERVER_TEXT(s) u##s
#endif

// A single entry, so DllGetClassObject hands out a factory only for CLSID_AsioDriver.
const ClassTableEntry g_ClassTable[] = {
    {SERVER_TEXT("VUROTRV-3E"), &CLSID_AsioDriver, CAsioDriver::CreateInstance, NULL},
};
const ULONG g_ulClassCount = sizeof(g_ClassTable) / sizeof(g_ClassTable[0]);

// Counts from LockServer; together with g_lObjects it decides what DllCanUnloadNow answers.
volatile LONG g_lServerLocks = 0;
volatile LONG g_lObjects = 0;
HINSTANCE g_hModule = NULL;

// A factory bound to one class table entry; it starts with one reference because DllGetClassObject
// returns it without an AddRef, and the last Release deletes it.
class CClassFactory : public IClassFactory {
public:
    // A live factory keeps the server loaded like any object: a host that holds one while
    // COM asks DllCanUnloadNow must not have the code under it unloaded.
    explicit CClassFactory(const ClassTableEntry* pEntry) : m_lRefCount(1), m_pEntry(pEntry) { ServerObjectCreated(); }
    virtual ~CClassFactory() { ServerObjectDestroyed(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == NULL) {
            return E_POINTER;
        }
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG lCount = InterlockedDecrement(&m_lRefCount);
        if (lCount == 0) {
            delete this;
        }
        return static_cast<ULONG>(lCount);
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        if (ppv == NULL) {
            return E_POINTER;
        }
        *ppv = NULL;
        // Under COM aggregation the outer object must ask for IUnknown, so any other interface is
        // refused before anything is built.
        if (pUnkOuter != NULL && !IsEqualGUID(riid, IID_IUnknown)) {
            return E_NOINTERFACE;
        }
        // hr starts at S_OK, so a creator that leaves it untouched counts as a success.
        HRESULT hr = S_OK;
        CUnknown* pObject = m_pEntry->pfnCreate(pUnkOuter, &hr);
        if (pObject == NULL) {
            return E_OUTOFMEMORY;
        }
        // The constructor failed: the object holds no reference yet, so it is deleted directly
        // instead of through Release.
        if (FAILED(hr)) {
            delete pObject;
            return hr;
        }
        // The temporary reference keeps the object alive through the query; a failed
        // query leaves the count at zero and the object goes.
        pObject->NonDelegatingAddRef();
        // On success the query's own AddRef leaves the count at one after the Release below, and
        // that reference belongs to the caller.
        hr = pObject->NonDelegatingQueryInterface(riid, ppv);
        pObject->NonDelegatingRelease();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override
    {
        if (fLock) {
            InterlockedIncrement(&g_lServerLocks);
        } else {
            InterlockedDecrement(&g_lServerLocks);
        }
        return S_OK;
    }

private:
    volatile LONG m_lRefCount;
    const ClassTableEntry* m_pEntry;
};

} // namespace

// ---- CUnknown ----
CUnknown::CUnknown(IUnknown* pUnkOuter) : m_lRefCount(0)
{
    m_pUnkOuter = pUnkOuter != NULL ? pUnkOuter : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this));
    ServerObjectCreated();
}

CUnknown::~CUnknown()
{
    // Each constructor call counted the object, so the destructor balances it here.
    ServerObjectDestroyed();
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == NULL) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    LONG lCount = InterlockedDecrement(&m_lRefCount);
    if (lCount == 0) {
        // The destructor is virtual, so a derived object is torn down fully before the base
        // destructor lowers the server's object count.
        delete this;
    }
    return static_cast<ULONG>(lCount);
}

void ServerObjectCreated()
{
    InterlockedIncrement(&g_lObjects);
}

void ServerObjectDestroyed()
{
    InterlockedDecrement(&g_lObjects);
}

HINSTANCE ServerModuleInstance()
{
    return g_hModule;
}

// ---- exports ----
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    (void)pReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        // The module handle is kept for ServerModuleInstance, which the control panel uses to load
        // its dialog resource.
        g_hModule = hInstance;
    }
    if (dwReason == DLL_PROCESS_ATTACH || dwReason == DLL_PROCESS_DETACH) {
        for (ULONG i = 0; i < g_ulClassCount; ++i) {
            if (g_ClassTable[i].pfnInit != NULL) {
                // Thread attach and detach are ignored; each init hook sees only the process load
                // (TRUE) and unload (FALSE).
                g_ClassTable[i].pfnInit(dwReason == DLL_PROCESS_ATTACH);
            }
        }
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == NULL) {
        return E_POINTER;
    }
    *ppv = NULL;
    // The interface is checked before the class lookup, so an unsupported riid gives E_NOINTERFACE
    // even for an unknown class.
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (ULONG i = 0; i < g_ulClassCount; ++i) {
        if (IsEqualGUID(rclsid, *g_ClassTable[i].pClsid)) {
            CClassFactory* pFactory = new (std::nothrow) CClassFactory(&g_ClassTable[i]);
            if (pFactory == NULL) {
                return E_OUTOFMEMORY;
            }
            *ppv = static_cast<IClassFactory*>(pFactory);
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    // S_OK lets COM unload the module; it is given only when no LockServer lock and no live object
    // or factory remains.
    return (g_lServerLocks > 0 || g_lObjects > 0) ? S_FALSE : S_OK;
}

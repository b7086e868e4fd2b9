// IUnknown, the base of every user-mode COM interface. (The port class declares its own
// kernel flavour, whose QueryInterface answers an NTSTATUS; a translation unit uses one
// of the two.)
#pragma once
#include <km/ntdef.h>

typedef LONG HRESULT;

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, PVOID* ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;
typedef IUnknown* LPUNKNOWN;

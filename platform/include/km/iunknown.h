// IUnknown, the base of every COM-style interface. Kernel code reads its QueryInterface
// result as an NTSTATUS and user-mode code as an HRESULT; both are the same 32-bit value,
// so one declaration serves the port class and user-mode COM alike.
#pragma once
#include "ntdef.h"

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    virtual LONG QueryInterface(REFIID riid, PVOID* ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;
typedef IUnknown* LPUNKNOWN;

// The stream engine of one AudioStreaming interface, as the adapter's start-up sequence
// names it and lets it register its wave subdevice.
#pragma once
#include "hal/AudioHalInterfaces.h"

// A stream engine as the start-up sequence names and registers it.
struct IStreamEngine : IUnknown {
    STDMETHOD_(BOOLEAN, IsCapture)() PURE;
    STDMETHOD_(ULONG, GetStreamType)() PURE;
    STDMETHOD_(NTSTATUS, SetName)(PCWSTR pwszName) PURE;
    STDMETHOD_(NTSTATUS, SetMiniportFactory)(PVOID pfnCreateMiniport, REFCLSID rclsidPort) PURE;
    STDMETHOD_(NTSTATUS, SetTopology)(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport) PURE;
    STDMETHOD_(NTSTATUS, RegisterSubdevices)(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pAdapter) PURE;
    STDMETHOD_(NTSTATUS, UnregisterSubdevices)(PDEVICE_OBJECT pDeviceObject) PURE;
};


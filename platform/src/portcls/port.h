// What the topology and wave-cyclic ports share: binding the miniport (Init, then its
// description), the version, unregistration of the subdevice and of physical
// connections, and the port events.
#pragma once
#include <platform/com_object.h>
#include <platform/driver_activity.h>
#include "filter_descriptor.h"
#include "port_core.h"

namespace platform::portcls {

// Version that GetVersion returns; it is read again on each call rather than stored in the port.
DWORD currentPortClsVersion();

// Unregistration on behalf of a port: the device, the port being unregistered.
NTSTATUS unregisterSubdeviceOf(PDEVICE_OBJECT device, PUNKNOWN port);
NTSTATUS unregisterPhysicalConnectionOf(PDEVICE_OBJECT device, PUNKNOWN from, ULONG fromPin, PUNKNOWN to,
                                        ULONG toPin);

// PortInterface is what the port answers to through portId_, and MiniportInterface is what Init
// asks the miniport for through miniportId_; PortCore carries the shared binding state.
template <typename PortInterface, typename MiniportInterface>
class Port : public ComObject<PortInterface>,
             public PortCore,
             public IPortClsVersion,
             public IUnregisterSubdevice,
             public IUnregisterPhysicalConnection,
             public IPortEvents {
public:
    Port(SubdeviceKind kind, const GUID& portId, const GUID& miniportId)
        : PortCore(kind), portId_(portId), miniportId_(miniportId)
    {
    }

    // Returns the same PortInterface pointer that QueryInterface gives for IID_IUnknown, so
    // references taken through PortCore count on the port's single identity.
    PUNKNOWN unknown() override { return static_cast<PortInterface*>(this); }

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        // No reference is taken here, because PortCore::from hands the pointer out without one; a
        // caller must not Release what this branch returns.
        if (IsEqualGUID(riid, IID_PortCore)) {
            *object = static_cast<PortCore*>(this);
            return STATUS_SUCCESS;
        }
        // IUnknown, IPort and the port's own interface all resolve to the PortInterface base,
        // which keeps one IUnknown identity across them.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, portId_)) {
            *object = static_cast<PortInterface*>(this);
        } else if (IsEqualGUID(riid, IID_IPortClsVersion)) {
            *object = static_cast<IPortClsVersion*>(this);
        } else if (IsEqualGUID(riid, IID_IUnregisterSubdevice)) {
            *object = static_cast<IUnregisterSubdevice*>(this);
        } else if (IsEqualGUID(riid, IID_IUnregisterPhysicalConnection)) {
            *object = static_cast<IUnregisterPhysicalConnection*>(this);
        } else if (IsEqualGUID(riid, IID_IPortEvents)) {
            *object = static_cast<IPortEvents*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        // Each successful branch below the PortCore case adds one reference for the caller.
        AddRef();
        return STATUS_SUCCESS;
    }
    // Several bases declare AddRef and Release, and both route to ComObject's single count, so a
    // reference taken through any interface is the same reference.
    ULONG AddRef() override { return ComObject<PortInterface>::AddRef(); }
    ULONG Release() override { return ComObject<PortInterface>::Release(); }

    DWORD GetVersion() override { return currentPortClsVersion(); }

    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        PAGED_CODE();
        // Binds only once. A second Init is refused while a miniport is held, but it is accepted
        // again after releaseMiniport clears miniport_.
        if (UnknownMiniport == nullptr || miniport_ != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        MiniportInterface* miniport = nullptr;
        // The reference that QueryInterface adds becomes the port's hold on the miniport; every
        // failure path below drops it.
        NTSTATUS status = UnknownMiniport->QueryInterface(miniportId_, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // device_ is set before the miniport's Init, so GetDeviceProperty and NewRegistryKey
        // already reach the device if the miniport calls back into this port during its Init.
        device_ = DeviceObject;
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (NT_SUCCESS(status)) {
            // The description is asked for only after a successful Init. A success that yields a
            // null descriptor counts as failure.
            status = miniport->GetDescription(&descriptor);
            if (NT_SUCCESS(status) && descriptor == nullptr) {
                status = STATUS_INVALID_PARAMETER;
            }
        }
        // On failure miniport_ and descriptor_ stay null, so Init can be tried again; device_
        // keeps the value just set.
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        // Both fields are set together and only after full success, so a non-null miniport_ always
        // comes with a descriptor.
        miniport_ = miniport;
        descriptor_ = descriptor;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer, PULONG result) override
    {
        return PcGetDeviceProperty(device_, property, length, buffer, result);
    }

    NTSTATUS NewRegistryKey(PREGISTRYKEY* key, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                            POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition) override
    {
        // The key is opened against device_, which is null until Init has run.
        return PcNewRegistryKey(key, outer, type, access, device_, nullptr, attributes, options, disposition);
    }

    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override
    {
        return unregisterSubdeviceOf(DeviceObject, Unknown);
    }

    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                          PUNKNOWN ToUnknown, ULONG ToPin) override
    {
        return unregisterPhysicalConnectionOf(DeviceObject, FromUnknown, FromPin, ToUnknown, ToPin);
    }

    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override
    {
        // Null entries are ignored rather than added.
        if (EventEntry != nullptr) {
            events_.add(EventEntry);
        }
    }
    void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                           ULONG NodeId) override
    {
        // generate returns how many entries it signalled, and that count is recorded even when it
        // is zero.
        const ULONG signalled = events_.generate(Set, EventId, PinEvent, PinId, NodeEvent, NodeId);
        DriverActivity activity;
        activity.kind = DriverActivityKind::Event;
        activity.subdevice = subdeviceName();
        // A null Set is recorded as GUID{}.
        activity.eventSet = Set != nullptr ? *Set : GUID{};
        activity.eventId = EventId;
        // When the pin or node flag is false, the id is replaced by kNone so the record never
        // carries an id the caller did not mean.
        activity.pin = PinEvent ? PinId : DriverActivity::kNone;
        activity.node = NodeEvent ? NodeId : DriverActivity::kNone;
        // The node type is looked up only for node events while a descriptor is bound. After the
        // miniport is released, descriptor_ is null and the record carries no node type.
        const PCNODE_DESCRIPTOR* node = NodeEvent && descriptor_ != nullptr ? nodeDescriptorOf(*descriptor_, NodeId) : nullptr;
        if (node != nullptr && node->Type != nullptr) {
            activity.nodeType = *node->Type;
        }
        activity.signalled = signalled;
        recordDriverActivity(std::move(activity));
    }

private:
    GUID portId_;
    GUID miniportId_;
};

} // namespace platform::portcls

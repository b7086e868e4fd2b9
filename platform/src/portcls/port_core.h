// What every port shares with the rest of the port class, whatever its interface: the
// bound miniport and its filter descriptor, the device, the enabled events. Subdevice
// registration and kernel-streaming dispatch reach a port through this.
#pragma once
#include <platform/portcls_host.h>

#include <mutex>
#include <string>
#include <vector>

#include "event_list.h"

namespace platform::portcls {

// Answered only by our ports: QueryInterface hands out the PortCore.
DEFINE_GUID(IID_PortCore, 0x3B0E6A51, 0x8D42, 0x4C19, 0xB7, 0x2E, 0x90, 0x5A, 0x61, 0xD4, 0x0C, 0x7F);

class PinObject;

class PortCore {
public:
    virtual PUNKNOWN unknown() = 0;  // the port itself, for references
    SubdeviceKind kind() const { return kind_; }
    PDEVICE_OBJECT device() const { return device_; }
    // The miniport as its handlers expect to find it in MajorTarget; null once released.
    PUNKNOWN miniport() const { return miniport_; }
    IMiniportWaveCyclic* waveMiniport() const
    {
        return kind_ == SubdeviceKind::WaveCyclic ? reinterpret_cast<IMiniportWaveCyclic*>(miniport_) : nullptr;
    }
    const PCFILTER_DESCRIPTOR* descriptor() const { return descriptor_; }
    EventList& events() { return events_; }

    // The name it was last registered under, kept after unregistration so what it does
    // then can still be told apart.
    std::u16string subdeviceName() const
    {
        std::lock_guard lock(handleMutex_);
        return subdeviceName_;
    }
    void registeredAs(std::u16string name)
    {
        std::lock_guard lock(handleMutex_);
        subdeviceName_ = std::move(name);
    }

    // Ends the port's hold on the miniport: the port and a miniport that keeps its port
    // refer to each other, and the subdevice's unregistration or the device's removal
    // ends that cycle. While a filter or pin is open on the port the miniport stays,
    // as on Windows, and goes when the last of those handles closes.
    void retireMiniport()
    {
        {
            std::lock_guard lock(handleMutex_);
            retired_ = true;
            if (openHandles_ != 0) {
                return;
            }
        }
        releaseMiniport();
    }

    // A filter or pin handle opened on the port, or closed.
    void openHandle()
    {
        std::lock_guard lock(handleMutex_);
        ++openHandles_;
    }
    void closeHandle()
    {
        {
            std::lock_guard lock(handleMutex_);
            if (--openHandles_ != 0 || !retired_) {
                return;
            }
        }
        releaseMiniport();
    }

    static PortCore* from(PUNKNOWN unknown)
    {
        PortCore* core = nullptr;
        if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(IID_PortCore, reinterpret_cast<PVOID*>(&core)))) {
            return nullptr;
        }
        return core;  // QueryInterface of IID_PortCore takes no reference
    }

    // The port's open pins. Their state changes and the device's power changes take
    // turns under this lock: a dispatcher mutex, as pausing a stream waits for its
    // transfers to come back.
    void lockPins() { KeWaitForSingleObject(&pinLock_, Executive, KernelMode, FALSE, nullptr); }
    void unlockPins() { KeReleaseMutex(&pinLock_, FALSE); }
    const std::vector<PinObject*>& pins() const { return pins_; }  // under the pin lock
    void addPin(PinObject* pin)
    {
        lockPins();
        pins_.push_back(pin);
        unlockPins();
    }
    void removePin(PinObject* pin)
    {
        lockPins();
        std::erase(pins_, pin);
        unlockPins();
    }

protected:
    explicit PortCore(SubdeviceKind kind) : kind_(kind) { KeInitializeMutex(&pinLock_, 0); }
    virtual ~PortCore() { releaseMiniport(); }

    void releaseMiniport()
    {
        PUNKNOWN miniport = miniport_;
        miniport_ = nullptr;
        descriptor_ = nullptr;
        if (miniport != nullptr) {
            miniport->Release();
        }
    }

    SubdeviceKind kind_;
    PDEVICE_OBJECT device_ = nullptr;
    PUNKNOWN miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    EventList events_;
    mutable std::mutex handleMutex_;
    std::u16string subdeviceName_;
    ULONG openHandles_ = 0;
    bool retired_ = false;
    KMUTEX pinLock_;
    std::vector<PinObject*> pins_;
};

} // namespace platform::portcls

// The port's objects behind kernel-streaming handles: a create IRP on a subdevice makes
// a filter, a create relative to a filter's handle makes a pin; the file object's
// FsContext points to the object until the close IRP ends it. Each object holds the
// port and counts as an open handle on it, so an unregistered subdevice keeps its
// miniport until the last of them closes.
#pragma once
#include <ks/portcls.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "port_core.h"

namespace platform::portcls {

class KsObject {
public:
    enum class Type { Filter, Pin };
    KsObject(const KsObject&) = delete;
    KsObject& operator=(const KsObject&) = delete;
    virtual ~KsObject();

    Type type() const { return type_; }
    PortCore& port() const { return *port_; }
    // The object behind a file the port created, or null.
    static KsObject* of(PFILE_OBJECT file);
    void attach(PFILE_OBJECT file);

protected:
    KsObject(Type type, PortCore* port);

private:
    Type type_;
    PortCore* port_;
};

class FilterObject final : public KsObject {
public:
    explicit FilterObject(PortCore* port) : KsObject(Type::Filter, port) {}
    ~FilterObject() override;  // disables what is still enabled through this handle

    NTSTATUS enableEvent(const KSEVENT& event, ULONG node, PKSEVENTDATA data);
    NTSTATUS disableEvent(PKSEVENTDATA data);

private:
    std::mutex mutex_;
    std::vector<PKSEVENT_ENTRY> events_;
};

// The port's member of the stream's service group. It outlives the pin while the group
// still holds it, so the pin detaches on close.
class PinServiceSink;

class PinObject final : public KsObject {
public:
    PinObject(PortCore* port, ULONG id, bool capture, std::vector<BYTE> format);
    ~PinObject() override;  // steps the stream down to stop and releases what it held

    NTSTATUS open();
    ULONG id() const { return id_; }
    bool capture() const { return capture_; }
    const std::vector<BYTE>& format() const { return format_; }
    KSSTATE state() const { return state_; }
    NTSTATUS setState(KSSTATE target);
    // Before the device leaves D0 a running stream is paused; back in D0 it goes to the
    // state its client last asked for, which a client may change in between.
    void holdForPower();
    void releaseAfterPower();
    void setPowerObserver(std::function<void(bool paused)> observer);
    ULONG notificationInterval() const { return notificationInterval_; }
    ULONG framingSize() const { return framingSize_; }
    PMINIPORTWAVECYCLICSTREAM stream() const { return stream_; }
    PDMACHANNEL dma() const { return dma_; }
    PinServiceSink* sink() const { return sink_; }

private:
    ULONG id_;
    bool capture_;
    std::vector<BYTE> format_;
    NTSTATUS stepTo(KSSTATE target);

    KSSTATE state_ = KSSTATE_STOP;
    KSSTATE requested_ = KSSTATE_STOP;  // by the client
    bool powerHeld_ = false;
    std::function<void(bool paused)> powerObserver_;  // under the port's pin lock
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    PinServiceSink* sink_ = nullptr;
    ULONG notificationInterval_ = 0;
    ULONG framingSize_ = 0;
};

// The port's side of the IRPs: create on a subdevice name or a filter's handle, close,
// and IOCTL_KS_PROPERTY / IOCTL_KS_ENABLE_EVENT / IOCTL_KS_DISABLE_EVENT on a handle.
NTSTATUS createFilter(PortCore* port, PFILE_OBJECT file);
NTSTATUS createPin(FilterObject& filter, PFILE_OBJECT file);
void closeObject(PFILE_OBJECT file);
NTSTATUS ksDeviceControl(PIRP irp, ULONG_PTR* information);

// Streaming pins (sink communication) of a wave filter only; the format must lie within
// one of the pin's ranges before the miniport sees it.
NTSTATUS checkPinFormat(PortCore& port, ULONG pinId, const KSDATAFORMAT& format, ULONG formatSize);

} // namespace platform::portcls

// Kernel streaming as the host's clients use it, by direct calls instead of IRPs: a
// filter opened by subdevice name, property and event requests routed through the
// miniport's automation tables, and wave pins created through data-range intersection.
// Every call here runs at PASSIVE_LEVEL unless it says otherwise.
#pragma once
#include <ks/portcls.h>
#include <platform/portcls_host.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace portcls {
class PortCore;
class EventList;
class PinServiceSink;
} // namespace portcls

struct KsPropertyResult {
    NTSTATUS status;
    ULONG valueSize;  // bytes written, or the size the handler asked for
};

// One property request. flags: KSPROPERTY_TYPE_GET, _SET, _BASICSUPPORT (or another
// KSPROPERTY_TYPE_* verb), with KSPROPERTY_TYPE_TOPOLOGY for a node property.
struct KsPropertyRequest {
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG node = KSFILTER_NODE;   // read when flags carry KSPROPERTY_TYPE_TOPOLOGY
    std::vector<BYTE> instance;   // what follows the KSPROPERTY, KSNODEPROPERTY or KSP_PIN
};

// An enabled event. It counts the times the port signalled it and calls the callback,
// if any, at the IRQL of the miniport's GenerateEventList (up to DISPATCH_LEVEL) with
// the port's event lock held: the callback must not enable or disable events.
// Destroying it disables the event.
class KsEventSubscription {
public:
    ~KsEventSubscription();
    KsEventSubscription(const KsEventSubscription&) = delete;
    KsEventSubscription& operator=(const KsEventSubscription&) = delete;

    ULONG signals() const { return signals_.load(); }

private:
    friend class KsFilter;
    friend class portcls::EventList;
    KsEventSubscription(portcls::PortCore* port, PKSEVENT_ENTRY entry, std::function<void()> callback);
    void signal();

    portcls::PortCore* port_;
    PKSEVENT_ENTRY entry_;
    std::function<void()> callback_;
    std::atomic<ULONG> signals_{0};
};

class KsPin;

class KsFilter {
public:
    // Opens the subdevice registered under this name (case-insensitive) on the device.
    static NTSTATUS open(PDEVICE_OBJECT fdo, std::u16string_view subdeviceName, std::unique_ptr<KsFilter>* filter);
    ~KsFilter();
    KsFilter(const KsFilter&) = delete;
    KsFilter& operator=(const KsFilter&) = delete;

    const std::u16string& name() const { return name_; }
    SubdeviceKind kind() const;
    const PCFILTER_DESCRIPTOR& descriptor() const;

    // A filter property, or a node property with KSPROPERTY_TYPE_TOPOLOGY.
    KsPropertyResult property(const KsPropertyRequest& request, void* value, ULONG valueSize);
    // A property addressed to a pin through KSP_PIN on the filter: the port puts PinId and
    // Reserved in front of request.instance and routes it to the pin's automation table.
    KsPropertyResult pinProperty(ULONG pinId, const KsPropertyRequest& request, void* value, ULONG valueSize);

    // Enables an event of the filter (node KSFILTER_NODE) or of a node.
    NTSTATUS enableEvent(const GUID& set, ULONG id, ULONG node, std::unique_ptr<KsEventSubscription>* subscription,
                         std::function<void()> callback = {});

    // The format the miniport (or the port's default) chooses for the client's range on a pin.
    NTSTATUS intersect(ULONG pinId, const KSDATARANGE& clientRange, std::vector<BYTE>* format);
    // Opens a wave pin with a full format (KSDATAFORMAT followed by its specifier's data).
    NTSTATUS createPin(ULONG pinId, const KSDATAFORMAT& format, std::unique_ptr<KsPin>* pin);
    // Opens a wave pin with the format intersected from the client's range.
    NTSTATUS createPin(ULONG pinId, const KSDATARANGE_AUDIO& clientRange, std::unique_ptr<KsPin>* pin);

private:
    KsFilter(portcls::PortCore* port, std::u16string name);
    NTSTATUS streamingPin(ULONG pinId, const PCPIN_DESCRIPTOR** pin) const;

    portcls::PortCore* port_;
    std::u16string name_;
};

// An open wave pin: the miniport's stream with its cyclic buffer and service group.
// Destroying it steps the stream down to stop and releases what the pin held.
class KsPin {
public:
    ~KsPin();
    KsPin(const KsPin&) = delete;
    KsPin& operator=(const KsPin&) = delete;

    ULONG id() const { return id_; }
    bool capture() const { return capture_; }
    const std::vector<BYTE>& format() const { return format_; }  // KSDATAFORMAT + specifier
    const WAVEFORMATEX* waveFormat() const;                      // null for non-wave formats
    KSSTATE state() const { return state_; }
    ULONG notificationInterval() const { return notificationInterval_; }  // milliseconds
    ULONG framingSize() const { return framingSize_; }

    // Steps the stream one state at a time towards the target; stops at a failing step.
    NTSTATUS setState(KSSTATE target);
    // The stream's byte offset in the cyclic buffer, read at DISPATCH_LEVEL.
    NTSTATUS position(ULONG* offset) const;

    // The cyclic buffer: BufferSize of the DMA channel (its allocation if none was set).
    ULONG bufferSize() const;
    // Copies into (render) or out of (capture) the cyclic buffer at DISPATCH_LEVEL through
    // the DMA channel; offset wraps, a copy may cross the end of the buffer.
    void writeBuffer(ULONG offset, const void* data, ULONG bytes);
    void readBuffer(ULONG offset, void* data, ULONG bytes) const;

    // The port's servicing: runs each time the stream's service group requests service,
    // at the IRQL of the request (the miniport's DPC: DISPATCH_LEVEL).
    void setServiceCallback(std::function<void()> callback);
    ULONG serviceRequests() const;

    // A property of this pin (its automation table), or of a node with
    // KSPROPERTY_TYPE_TOPOLOGY; the stream is the request's MinorTarget.
    KsPropertyResult property(const KsPropertyRequest& request, void* value, ULONG valueSize);

    PMINIPORTWAVECYCLICSTREAM stream() const { return stream_; }
    PDMACHANNEL dmaChannel() const { return dma_; }

private:
    friend class KsFilter;
    KsPin(portcls::PortCore* port, ULONG id, bool capture, std::vector<BYTE> format);
    NTSTATUS open();
    void copy(ULONG offset, BYTE* client, ULONG bytes, bool toBuffer) const;

    portcls::PortCore* port_;
    ULONG id_;
    bool capture_;
    std::vector<BYTE> format_;
    KSSTATE state_ = KSSTATE_STOP;
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    portcls::PinServiceSink* sink_ = nullptr;
    ULONG notificationInterval_ = 0;
    ULONG framingSize_ = 0;
};

} // namespace platform

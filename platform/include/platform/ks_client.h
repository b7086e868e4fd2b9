// Kernel streaming as the host's clients use it, the way Windows sends it: a filter is a
// file opened on one of the subdevice's device interfaces, a pin a file opened relative
// to its filter's handle with the connection and format in its name; properties, event
// enabling and pin state changes are IOCTL_KS_* IRPs on those handles. Every IRP enters
// the driver through its own dispatch routines, which hand it to the port class.
// Three things are read from the port directly, where a Windows client would use the
// pin-description properties or a mapped buffer: the filter descriptor, the data-range
// intersection, and a pin's cyclic buffer, position and service wakeups.
// Every call here runs at PASSIVE_LEVEL unless it says otherwise.
#pragma once
#include <ks/portcls.h>
#include <platform/portcls_host.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace portcls {
class PortCore;
class PinObject;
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

// An enabled event, notified by a DPC the port queues on each signal. It counts the
// signals and calls the callback, if any, once per signal from that DPC, at
// DISPATCH_LEVEL. Destroying it disables the event.
class KsEventSubscription {
public:
    ~KsEventSubscription();
    KsEventSubscription(const KsEventSubscription&) = delete;
    KsEventSubscription& operator=(const KsEventSubscription&) = delete;

    ULONG signals() const { return signals_.load(); }

private:
    friend class KsFilter;
    KsEventSubscription(PFILE_OBJECT filter, std::function<void()> callback);
    static VOID notified(PKDPC dpc, PVOID context, PVOID, PVOID);

    PFILE_OBJECT filter_;  // referenced
    std::function<void()> callback_;
    KDPC dpc_;
    KSEVENTDATA data_{};
    bool enabled_ = false;
    std::atomic<ULONG> signals_{0};
};

class KsPin;

class KsFilter {
public:
    // Opens the filter behind a device-interface path (\\?\... or \??\...).
    static NTSTATUS open(const std::u16string& interfacePath, std::unique_ptr<KsFilter>* filter);
    // Opens the subdevice registered under this name (case-insensitive) on the device,
    // through the first of its device interfaces.
    static NTSTATUS open(PDEVICE_OBJECT fdo, std::u16string_view subdeviceName, std::unique_ptr<KsFilter>* filter);
    ~KsFilter();  // closes the handle
    KsFilter(const KsFilter&) = delete;
    KsFilter& operator=(const KsFilter&) = delete;

    const std::u16string& name() const { return name_; }  // the subdevice's name
    SubdeviceKind kind() const;
    const PCFILTER_DESCRIPTOR& descriptor() const;

    // A filter property, or a node property with KSPROPERTY_TYPE_TOPOLOGY.
    KsPropertyResult property(const KsPropertyRequest& request, void* value, ULONG valueSize);
    // A property addressed to a pin through KSP_PIN on the filter: the port routes a set
    // the filter's own table lacks to the pin's table, with PinId and Reserved in front
    // of request.instance.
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
    KsFilter(PFILE_OBJECT file, portcls::PortCore* port, std::u16string name);

    PFILE_OBJECT file_;
    portcls::PortCore* port_;  // referenced by the port's filter object while the handle is open
    std::u16string name_;
};

// An open wave pin: the miniport's stream with its cyclic buffer and service group.
// Destroying it closes the handle; the port steps the stream down to stop and releases
// what the pin held.
class KsPin {
public:
    ~KsPin();
    KsPin(const KsPin&) = delete;
    KsPin& operator=(const KsPin&) = delete;

    ULONG id() const;
    bool capture() const;
    const std::vector<BYTE>& format() const;  // KSDATAFORMAT + specifier
    const WAVEFORMATEX* waveFormat() const;   // null for non-wave formats
    KSSTATE state() const;
    ULONG notificationInterval() const;       // milliseconds
    ULONG framingSize() const;

    // KSPROPERTY_CONNECTION_STATE: the port steps the stream one state at a time
    // towards the target and stops at a failing step.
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
    // Told when the port pauses the running stream as the device leaves D0 (true, after
    // the pause) and before it runs it again in D0 (false), as the audio engine hears of
    // a sleep. PASSIVE_LEVEL.
    void setPowerObserver(std::function<void(bool paused)> observer);

    // A property of this pin (its automation table), or of a node with
    // KSPROPERTY_TYPE_TOPOLOGY; the stream is the request's MinorTarget.
    KsPropertyResult property(const KsPropertyRequest& request, void* value, ULONG valueSize);

    PMINIPORTWAVECYCLICSTREAM stream() const;
    PDMACHANNEL dmaChannel() const;

private:
    friend class KsFilter;
    KsPin(PFILE_OBJECT file, portcls::PinObject* object);
    void copy(ULONG offset, BYTE* client, ULONG bytes, bool toBuffer) const;

    PFILE_OBJECT file_;
    portcls::PinObject* object_;  // the port's, alive while the handle is open
};

// One IOCTL_KS_PROPERTY on a filter or pin handle: the header (KSPROPERTY, KSNODEPROPERTY
// or KSP_PIN), then the instance; the value travels in the caller's buffer.
KsPropertyResult sendProperty(PFILE_OBJECT file, const KsPropertyRequest& request, std::optional<ULONG> pin,
                              void* value, ULONG valueSize);

} // namespace platform

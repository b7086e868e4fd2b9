// An open wave pin: the miniport's stream, its DMA channel and service group, and the
// port's servicing that the service group wakes.
#include <platform/ks_client.h>

#include <platform/com_object.h>
#include "data_formats.h"
#include "property_dispatch.h"

namespace platform {

namespace portcls {

// The port's member of the stream's service group. It outlives the pin while the group
// still holds it, so the pin detaches on close.
class PinServiceSink final : public ComObject<IServiceSink> {
public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        return querySingleInterface<IServiceSink>(this, IID_IServiceSink, riid, object);
    }
    void RequestService() override
    {
        ++requests_;
        std::lock_guard lock(mutex_);
        if (callback_) {
            callback_();
        }
    }
    void setCallback(std::function<void()> callback)
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    ULONG requests() const { return requests_.load(); }

private:
    std::mutex mutex_;
    std::function<void()> callback_;
    std::atomic<ULONG> requests_{0};
};

} // namespace portcls

using namespace portcls;

namespace {

// What Windows asks of a new stream: a notification every 10 ms.
constexpr ULONG kNotificationIntervalMs = 10;

class DispatchLevel {
public:
    DispatchLevel() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~DispatchLevel() { KeLowerIrql(old_); }
    DispatchLevel(const DispatchLevel&) = delete;
    DispatchLevel& operator=(const DispatchLevel&) = delete;

private:
    KIRQL old_;
};

template <typename Interface>
void release(Interface*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

} // namespace

KsPin::KsPin(PortCore* port, ULONG id, bool capture, std::vector<BYTE> format)
    : port_(port), id_(id), capture_(capture), format_(std::move(format))
{
    port_->unknown()->AddRef();
}

NTSTATUS KsPin::open()
{
    PAGED_CODE();
    IMiniportWaveCyclic* miniport = port_->waveMiniport();
    NTSTATUS status = miniport->NewStream(&stream_, nullptr, NonPagedPool, id_, capture_ ? TRUE : FALSE,
                                          reinterpret_cast<PKSDATAFORMAT>(format_.data()), &dma_, &serviceGroup_);
    if (NT_SUCCESS(status) && (stream_ == nullptr || dma_ == nullptr)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    notificationInterval_ = stream_->SetNotificationFreq(kNotificationIntervalMs, &framingSize_);
    sink_ = new PinServiceSink;
    if (serviceGroup_ != nullptr) {
        status = serviceGroup_->AddMember(sink_);
    }
    return status;
}

KsPin::~KsPin()
{
    if (stream_ != nullptr) {
        setState(KSSTATE_STOP);
    }
    if (sink_ != nullptr) {
        if (serviceGroup_ != nullptr) {
            serviceGroup_->RemoveMember(sink_);
        }
        sink_->setCallback({});
        sink_->Release();
    }
    release(stream_);
    release(dma_);
    release(serviceGroup_);
    port_->unknown()->Release();
}

const WAVEFORMATEX* KsPin::waveFormat() const
{
    return waveFormatOf(*reinterpret_cast<const KSDATAFORMAT*>(format_.data()));
}

NTSTATUS KsPin::setState(KSSTATE target)
{
    PAGED_CODE();
    while (state_ != target) {
        const auto next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
        NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        state_ = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsPin::position(ULONG* offset) const
{
    DispatchLevel dispatch;
    return stream_->GetPosition(offset);
}

ULONG KsPin::bufferSize() const
{
    const ULONG size = dma_->BufferSize();
    return size != 0 ? size : dma_->AllocatedBufferSize();
}

void KsPin::copy(ULONG offset, BYTE* client, ULONG bytes, bool toBuffer) const
{
    const ULONG size = bufferSize();
    if (size == 0) {
        return;
    }
    auto* buffer = static_cast<BYTE*>(dma_->SystemAddress());
    DispatchLevel dispatch;
    offset %= size;
    while (bytes > 0) {
        const ULONG chunk = std::min(bytes, size - offset);
        if (toBuffer) {
            dma_->CopyTo(buffer + offset, client, chunk);
        } else {
            dma_->CopyFrom(client, buffer + offset, chunk);
        }
        client += chunk;
        bytes -= chunk;
        offset = 0;
    }
}

void KsPin::writeBuffer(ULONG offset, const void* data, ULONG bytes)
{
    copy(offset, static_cast<BYTE*>(const_cast<void*>(data)), bytes, true);
}

void KsPin::readBuffer(ULONG offset, void* data, ULONG bytes) const { copy(offset, static_cast<BYTE*>(data), bytes, false); }

void KsPin::setServiceCallback(std::function<void()> callback) { sink_->setCallback(std::move(callback)); }

ULONG KsPin::serviceRequests() const { return sink_->requests(); }

KsPropertyResult KsPin::property(const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    return routeProperty(*port_, stream_, id_, request, request.instance, value, valueSize);
}

} // namespace platform

// The port's wave pin: the miniport's stream, its DMA channel and service group, and the
// port's servicing that the service group wakes.
#include "ks_objects.h"
#include "pin_service_sink.h"

#include <algorithm>

namespace platform::portcls {

namespace {

// What Windows asks of a new stream: a notification every 10 ms.
constexpr ULONG kNotificationIntervalMs = 10;

template <typename Interface>
void release(Interface*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

} // namespace

PinObject::PinObject(PortCore* port, ULONG id, bool capture, std::vector<BYTE> format)
    : KsObject(Type::Pin, port), id_(id), capture_(capture), format_(std::move(format))
{
}

NTSTATUS PinObject::open()
{
    PAGED_CODE();
    IMiniportWaveCyclic* miniport = port().waveMiniport();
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
    if (NT_SUCCESS(status)) {
        port().addPin(this);
    }
    return status;
}

PinObject::~PinObject()
{
    port().removePin(this);
    if (stream_ != nullptr) {
        stepTo(KSSTATE_STOP);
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
}

NTSTATUS PinObject::setState(KSSTATE target)
{
    PAGED_CODE();
    port().lockPins();
    requested_ = target;
    NTSTATUS status = stepTo(powerHeld_ ? std::min(target, KSSTATE_PAUSE) : target);
    port().unlockPins();
    return status;
}

void PinObject::setPowerObserver(std::function<void(bool paused)> observer)
{
    port().lockPins();
    powerObserver_ = std::move(observer);
    port().unlockPins();
}

// The two below are called with the port's pins locked.
void PinObject::holdForPower()
{
    powerHeld_ = true;
    const bool running = state_ == KSSTATE_RUN;
    if (NT_SUCCESS(stepTo(std::min(state_, KSSTATE_PAUSE))) && running && powerObserver_) {
        powerObserver_(true);
    }
}

void PinObject::releaseAfterPower()
{
    if (!powerHeld_) {
        return;
    }
    powerHeld_ = false;
    if (requested_ == KSSTATE_RUN && state_ != KSSTATE_RUN && powerObserver_) {
        powerObserver_(false);
    }
    stepTo(requested_);
}

// One state at a time towards the target, as the port moves a stream; it stops at a
// failing step.
NTSTATUS PinObject::stepTo(KSSTATE target)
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

} // namespace platform::portcls

// A wave pin opened by a host client: its handle for state changes and properties, and
// the port's pin object for the cyclic buffer, the position and the service wakeups.
#include <platform/dispatch_level.h>
#include <platform/io_manager.h>
#include <platform/ks_client.h>
#include <platform/machine.h>

#include "data_formats.h"
#include "ks_objects.h"
#include "pin_service_sink.h"

namespace platform {

using namespace portcls;

KsPin::KsPin(PFILE_OBJECT file, PinObject* object) : file_(file), object_(object) {}

KsPin::~KsPin() { Machine::current().io().closeFile(file_); }

ULONG KsPin::id() const { return object_->id(); }
bool KsPin::capture() const { return object_->capture(); }
const std::vector<BYTE>& KsPin::format() const { return object_->format(); }
KSSTATE KsPin::state() const { return object_->state(); }
ULONG KsPin::notificationInterval() const { return object_->notificationInterval(); }
ULONG KsPin::framingSize() const { return object_->framingSize(); }
PMINIPORTWAVECYCLICSTREAM KsPin::stream() const { return object_->stream(); }
PDMACHANNEL KsPin::dmaChannel() const { return object_->dma(); }

const WAVEFORMATEX* KsPin::waveFormat() const
{
    // The stored format starts with a KSDATAFORMAT header, which waveFormatOf reads.
    return waveFormatOf(*reinterpret_cast<const KSDATAFORMAT*>(object_->format().data()));
}

// The change goes through the handle as a set of the connection state. The port's pin object then
// records it as the client's request and steps the stream one state at a time.
NTSTATUS KsPin::setState(KSSTATE target)
{
    PAGED_CODE();
    KsPropertyRequest request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, KSFILTER_NODE,
                              {}};
    return sendProperty(file_, request, std::nullopt, &target, sizeof(target)).status;
}

NTSTATUS KsPin::position(ULONG* offset) const
{
    // GetPosition is called at raised level for as long as this scope lives.
    DispatchLevelScope dispatch;
    return object_->stream()->GetPosition(offset);
}

ULONG KsPin::bufferSize() const
{
    const ULONG size = object_->dma()->BufferSize();
    // Falls back to the allocated size when the channel reports a buffer size of zero.
    return size != 0 ? size : object_->dma()->AllocatedBufferSize();
}

// The copy wraps around the end of the cyclic buffer. For example, with a size of 4096, offset
// 4000 and 200 bytes, 96 bytes go at 4000 and 104 at 0. The offset is first taken modulo the size,
// and a zero-size buffer copies nothing.
void KsPin::copy(ULONG offset, BYTE* client, ULONG bytes, bool toBuffer) const
{
    const ULONG size = bufferSize();
    if (size == 0) {
        return;
    }
    PDMACHANNEL dma = object_->dma();
    auto* buffer = static_cast<BYTE*>(dma->SystemAddress());
    DispatchLevelScope dispatch;
    offset %= size;
    while (bytes > 0) {
        const ULONG chunk = std::min(bytes, size - offset);
        if (toBuffer) {
            dma->CopyTo(buffer + offset, client, chunk);
        } else {
            dma->CopyFrom(client, buffer + offset, chunk);
        }
        client += chunk;
        bytes -= chunk;
        offset = 0;
    }
}

void KsPin::writeBuffer(ULONG offset, const void* data, ULONG bytes)
{
    // With toBuffer set, copy only reads from the client pointer, so casting away const leaves the
    // data unchanged.
    copy(offset, static_cast<BYTE*>(const_cast<void*>(data)), bytes, true);
}

void KsPin::readBuffer(ULONG offset, void* data, ULONG bytes) const { copy(offset, static_cast<BYTE*>(data), bytes, false); }

// The callback is held by the pin's service sink, which the stream's service group wakes.
void KsPin::setServiceCallback(std::function<void()> callback) { object_->sink()->setCallback(std::move(callback)); }

void KsPin::setPowerObserver(std::function<void(bool paused)> observer) { object_->setPowerObserver(std::move(observer)); }

// Reports the count kept by the pin's service sink.
ULONG KsPin::serviceRequests() const { return object_->sink()->requests(); }

KsPropertyResult KsPin::property(const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    return sendProperty(file_, request, std::nullopt, value, valueSize);
}

} // namespace platform

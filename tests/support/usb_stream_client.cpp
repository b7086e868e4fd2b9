/*
 * Finds the first stream engine of the requested direction through the device extension's HAL,
 * asks it for IUSBStream, and registers a raw client on that stream with fixed URB parameters.
 * open registers, start acquires the client and then starts it, stop stops and then releases it,
 * and the destructor stops, unregisters and drops the stream reference, in that order. notify is
 * the registered callback: it keeps only notifications carrying this client's record and routes
 * them to the fill or deliver callback, or adds them to the moved-byte count. framesPerUrb_ is
 * written by the stream during start, not taken from kFramesPerUrb.
 */
#include "support/usb_stream_client.h"

#include "kernel/adapter/DeviceExtension.h"
#include "kernel/usbstream/USBStreamInterface.h"
#include "kernel/usbstream/StreamEngineInterface.h"

namespace trvtest {

namespace {

// Below the wave stream's key, so a wave client would take the stream over.
constexpr ULONG kRawClientKey = 1;
// Passed to RegisterClient only; the frames per URB the stream actually uses come back into
// framesPerUrb_ from AcquireClient and StartClient.
constexpr ULONG kFramesPerUrb = 5;
constexpr ULONG kUrbsInFlight = 3;

// The first engine of the direction; borrowed from the HAL's list.
PSTREAMENGINE findEngine(PDEVICE_OBJECT fdo, bool capture)
{
    // A null fdo or a device without an adapter yields nullptr, so formats returns an empty list
    // and open fails with STATUS_NOT_FOUND.
    PTRV_DEVICE_EXTENSION extension = fdo != nullptr ? GetTrvExtension(fdo) : nullptr;
    if (extension == nullptr || extension->pAdapter == nullptr) {
        return nullptr;
    }
    PAUDIOHAL hal = extension->pAdapter;
    // Engines whose lookup fails or whose direction differs are skipped, so the first matching
    // engine wins even after a failed index.
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
        PSTREAMENGINE engine = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(i, &engine)) && engine != nullptr && bool(engine->IsCapture()) == capture) {
            return engine;
        }
    }
    return nullptr;
}

IUSBStream* findStream(PDEVICE_OBJECT fdo, bool capture)
{
    PSTREAMENGINE engine = findEngine(fdo, capture);
    IUSBStream* stream = nullptr;
    // A successful QueryInterface leaves a reference in stream_, which the destructor releases; a
    // failed one leaves nothing to release.
    if (engine == nullptr || !NT_SUCCESS(engine->QueryInterface(IID_IUSBStream, reinterpret_cast<PVOID*>(&stream)))) {
        return nullptr;
    }
    return stream;
}

} // namespace

std::vector<WAVEFORMATEXTENSIBLE> UsbStreamClient::formats(PDEVICE_OBJECT fdo, bool capture)
{
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    // Formats whose GetFormat fails are left out, so a result index need not equal the engine's
    // format index.
    if (PSTREAMENGINE engine = findEngine(fdo, capture)) {
        for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
            WAVEFORMATEXTENSIBLE format{};
            if (NT_SUCCESS(engine->GetFormat(i, &format))) {
                formats.push_back(format);
            }
        }
    }
    return formats;
}

std::unique_ptr<UsbStreamClient> UsbStreamClient::open(PDEVICE_OBJECT fdo, bool capture,
                                                       const WAVEFORMATEXTENSIBLE& format, Callbacks callbacks,
                                                       NTSTATUS* status)
{
    // Created before the lookup so every failure path can simply return: the unique_ptr runs the
    // destructor, which skips stop (running_ is false) and unregistration (client_ is null) but
    // still releases stream_ if the query succeeded.
    std::unique_ptr<UsbStreamClient> client(new UsbStreamClient);
    client->stream_ = findStream(fdo, capture);
    if (client->stream_ == nullptr) {
        *status = STATUS_NOT_FOUND;
        return nullptr;
    }
    client->callbacks_ = std::move(callbacks);
    // RegisterClient takes a non-const pointer, so it gets a copy and the caller's format is left
    // as it was.
    WAVEFORMATEXTENSIBLE requested = format;
    PStreamClient record = nullptr;
    *status = client->stream_->RegisterClient(kRawClientKey, &requested, kFramesPerUrb, kUrbsInFlight,
                                              &UsbStreamClient::notify, client.get(), &record);
    if (!NT_SUCCESS(*status)) {
        return nullptr;
    }
    // Set only after a successful registration, so the destructor unregisters only what was
    // registered.
    client->client_ = record;
    return client;
}

UsbStreamClient::~UsbStreamClient()
{
    // The client must be stopped and released before it is unregistered; stop returns at once when
    // start never succeeded.
    stop();
    if (client_ != nullptr) {
        stream_->UnregisterClient(static_cast<PStreamClient>(client_)->pvRegistration);
    }
    if (stream_ != nullptr) {
        stream_->Release();
    }
}

NTSTATUS UsbStreamClient::start()
{
    // client_ is non-null here, since open returns no object whose registration failed.
    PVOID registration = static_cast<PStreamClient>(client_)->pvRegistration;
    ULONG frame = 0;
    NTSTATUS status = stream_->AcquireClient(registration, &framesPerUrb_, &frame);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Starts two frames after the one AcquireClient reported: frame 100 gives a start at frame
    // 102.
    status = stream_->StartClient(registration, frame + 2, &framesPerUrb_);
    if (!NT_SUCCESS(status)) {
        // Undoes the acquire; running_ stays false, so a later stop or the destructor does not
        // release a second time.
        stream_->ReleaseClient(registration);
        return status;
    }
    running_ = true;
    return STATUS_SUCCESS;
}

void UsbStreamClient::stop()
{
    // Returns at once when not running, so stop may be called repeatedly and by the destructor
    // after an explicit stop.
    if (!running_) {
        return;
    }
    PVOID registration = static_cast<PStreamClient>(client_)->pvRegistration;
    stream_->StopClient(registration);
    stream_->ReleaseClient(registration);
    running_ = false;
}

void UsbStreamClient::notify(PVOID context, PVOID argument1, PVOID)
{
    auto* self = static_cast<UsbStreamClient*>(context);
    auto* notification = static_cast<PStreamNotification>(argument1);
    // Only notifications whose record is this client's are handled; any others are ignored.
    if (notification->pClient != self->client_) {
        return;
    }
    switch (notification->ulCode) {
    case STREAM_NOTIFY_RENDER_FILL:
        // An empty callback is skipped; fill gets a writable span over the URB's bytes, deliver a
        // read-only one over the recorded bytes.
        if (self->callbacks_.fill) {
            self->callbacks_.fill({static_cast<uint8_t*>(notification->Data.pvBuffer), notification->Data.ulByteCount});
        }
        break;
    case STREAM_NOTIFY_CAPTURE_DATA:
        if (self->callbacks_.deliver) {
            self->callbacks_.deliver(
                {static_cast<const uint8_t*>(notification->Data.pvBuffer), notification->Data.ulByteCount});
        }
        break;
    case STREAM_NOTIFY_BYTES_MOVED:
        // bytesMoved_ is atomic, so the test can read it while notifications keep adding to it.
        self->bytesMoved_ += notification->ulBytesMoved;
        break;
    default:
        break;
    }
}

} // namespace trvtest

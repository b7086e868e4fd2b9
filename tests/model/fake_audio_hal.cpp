/*
 * Implements the fake HAL. parse and parse20 give a byte block to the class 1.0 or 2.0
 * AudioControl walk, passing this object for both of its first two arguments. Elements the walk
 * builds arrive through AddNode and AddEntity, are kept in nodes_ and entities_, and are released
 * in the destructor. Every URB the walk submits is recorded in requests_ in submission order. For
 * OUT requests the payload is captured before the answer function runs; for IN requests it is
 * captured after.
 */
#include "model/fake_audio_hal.h"

#include <algorithm>

namespace trvtest {

// Each element was AddRef'd once per list it was added to, so one Release per entry balances those
// references.
FakeAudioHal::~FakeAudioHal()
{
    for (PAUDIOELEMENT element : entities_) element->Release();
    for (PAUDIOELEMENT element : nodes_) element->Release();
}

NTSTATUS FakeAudioHal::parse(std::span<const uint8_t> bytes, USHORT vendorId, USHORT productId)
{
    return ParseAudioControl10(this, this, bytes.data(), static_cast<ULONG>(bytes.size()), vendorId, productId);
}

NTSTATUS FakeAudioHal::parse20(std::span<const uint8_t> bytes)
{
    return ParseAudioControl20(this, this, bytes.data(), static_cast<ULONG>(bytes.size()), 0, 0);
}

// Only the HAL and USB-device interfaces are handed out. IAudioGraph is not reachable here, and
// the returned pointer gets no AddRef because counting is a no-op.
NTSTATUS FakeAudioHal::QueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IUSBDevice)) {
        *ppvObject = static_cast<IUSBDevice*>(this);
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(riid, IID_IAudioHal)) {
        *ppvObject = static_cast<IAudioHal*>(this);
        return STATUS_SUCCESS;
    }
    *ppvObject = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS FakeAudioHal::GetStreamCaps(ULONG, ULONG, PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *pRecord = {};
    return STATUS_SUCCESS;
}

// Records one FakeRequest per URB. With no answer function, an IN buffer is zero-filled and an OUT
// request is accepted.
NTSTATUS FakeAudioHal::SubmitUrb(PURB pUrb)
{
    auto& urb = pUrb->UrbControlVendorClassRequest;
    FakeRequest request{urb.Hdr.Function, (urb.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0, urb.Request,
                        urb.Value, urb.Index, {}};
    // A null TransferBuffer gives an empty span, so the fill and the copies below touch nothing.
    std::span<uint8_t> data(static_cast<uint8_t*>(urb.TransferBuffer), urb.TransferBuffer ? urb.TransferBufferLength : 0);
    if (!request.in) {
        request.data.assign(data.begin(), data.end());
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (answer_) {
        status = answer_(request, data);
    } else if (request.in) {
        std::fill(data.begin(), data.end(), uint8_t{0});
    }
    // The limit can only shrink the length, through std::min: asked 14 with a limit of 1 leaves 1.
    // The recorded data still comes from the span taken above, at the length the walk asked for.
    if (request.in && NT_SUCCESS(status) && limit_) {
        urb.TransferBufferLength = std::min<ULONG>(urb.TransferBufferLength, limit_(request, urb.TransferBufferLength));
    }
    // Only a successful IN reply is recorded; a failed IN request keeps empty data.
    if (request.in && NT_SUCCESS(status)) {
        request.data.assign(data.begin(), data.end());
    }
    requests_.push_back(std::move(request));
    return status;
}

NTSTATUS FakeAudioHal::AddNode(PAUDIOELEMENT pElement)
{
    pElement->AddRef();
    nodes_.push_back(pElement);
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioHal::AddEntity(PAUDIOELEMENT pEntity)
{
    pEntity->AddRef();
    entities_.push_back(pEntity);
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioHal::FindEntity(LONG lId, PAUDIOELEMENT* ppEntity)
{
    *ppEntity = nullptr;
    for (PAUDIOELEMENT entity : entities_) {
        if (entity->GetId() == lId) *ppEntity = entity;  // the last one wins
    }
    return *ppEntity != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

PAUDIOELEMENT FakeAudioHal::GetAudioEntityAt(ULONG ulIndex)
{
    // An index past the end returns null instead of a status.
    return ulIndex < entities_.size() ? entities_[ulIndex] : nullptr;
}

} // namespace trvtest

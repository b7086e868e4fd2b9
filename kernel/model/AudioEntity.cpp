/*
 * Each entity owns a pool copy of its descriptor and a list of the elements it built, and
 * InitFromDescriptor must run before any element is registered. Requests go through SendRequest,
 * which takes the USB device interface from the HAL on each call and releases it before returning.
 * SendCurRequest and SendTerminalRequest only choose the request code and URB function for class
 * 1.0 or class 2.0.
 */
#include "AudioEntity.h"

#include <usb/usb.h>

CAudioEntity::~CAudioEntity()
{
    CInterfaceList::Destroy(m_pElements);
    if (m_pucDescriptor != nullptr) {
        ExFreePoolWithTag(m_pucDescriptor, POOLTAG_AUAT);
    }
}

NTSTATUS CAudioEntity::InitFromDescriptor(PVOID pvDescriptor, PAUDIOHAL pHal)
{
    PAGED_CODE();
    if (pvDescriptor == nullptr || pHal == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first descriptor byte is its length, so exactly bLength bytes are copied;
    // GetDescriptorLength reads the same byte back.
    ULONG cbDescriptor = static_cast<PUCHAR>(pvDescriptor)[0];
    m_pucDescriptor = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, cbDescriptor, POOLTAG_AUAT));
    if (m_pucDescriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(m_pucDescriptor, pvDescriptor, cbDescriptor);
    m_pElements = CInterfaceList::Create(NonPagedPool, POOLTAG_AUAT);
    if (m_pElements == nullptr) {
        // The descriptor copy is freed and the pointer cleared, so the destructor does not free it
        // a second time.
        ExFreePoolWithTag(m_pucDescriptor, POOLTAG_AUAT);
        m_pucDescriptor = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pHal = pHal;
    return STATUS_SUCCESS;
}

PAUDIOELEMENT CAudioEntity::GetElement(ULONG ulIndex) const
{
    return m_pElements != nullptr ? static_cast<PAUDIOELEMENT>(m_pElements->GetItem(ulIndex)) : nullptr;
}

NTSTATUS CAudioEntity::ReportSingleNode(PLONG plNodeId)
{
    // Only an entity with exactly one element has a single node to report; zero or several
    // elements fail.
    if (plNodeId == nullptr || GetElementCount() != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    *plNodeId = GetElement(0)->GetId();
    return STATUS_SUCCESS;
}

NTSTATUS CAudioEntity::RegisterElement(PAUDIOELEMENT pElement, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    NTSTATUS ntStatus = pGraph->AddNode(pElement);
    // The element is appended only after the graph accepted it, and an append failure becomes
    // STATUS_UNSUCCESSFUL.
    if (NT_SUCCESS(ntStatus) && !NT_SUCCESS(m_pElements->Append(pElement))) {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    return ntStatus;
}

NTSTATUS CAudioEntity::SendRequest(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pvBuffer,
                                   ULONG cbBuffer, PULONG pcbReturned)
{
    PAGED_CODE();
    if (m_pHal == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = m_pHal->QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(&pUsbDevice));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The URB and a non-paged copy of the data stage in one scratch block.
    const ULONG cbUrb = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    // One allocation holds the URB followed by cbBuffer data bytes, so the data stage always sits
    // in non-paged pool.
    auto pucBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbUrb + cbBuffer, POOLTAG_UA10));
    if (pucBlock == nullptr) {
        pUsbDevice->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing clears the URB before it is built and leaves zeros in any IN bytes the device does
    // not send.
    RtlZeroMemory(pucBlock, cbUrb + cbBuffer);
    PUCHAR pucData = pucBlock + cbUrb;
    if (!bIn && cbBuffer != 0) {
        RtlCopyMemory(pucData, pvBuffer, cbBuffer);
    }
    auto pUrb = reinterpret_cast<PURB>(pucBlock);
    // wIndex holds the entity ID in the high byte and the control interface in the low byte: ID 5
    // on interface 1 gives 0x0501.
    USHORT usIndex = static_cast<USHORT>((static_cast<ULONG>(m_lId & 0xFF) << 8) | pUsbDevice->GetControlInterfaceNumber());
    UsbBuildVendorRequest(pUrb, usFunction, static_cast<USHORT>(cbUrb), bIn ? USBD_TRANSFER_DIRECTION_IN : 0, 0,
                          ucRequest, usValue, usIndex, cbBuffer != 0 ? pucData : nullptr, nullptr, cbBuffer, nullptr);
    ntStatus = pUsbDevice->SubmitUrb(pUrb);
    // Data is copied back only for a successful IN transfer that has a data stage.
    if (NT_SUCCESS(ntStatus) && bIn && cbBuffer != 0) {
        RtlCopyMemory(pvBuffer, pucData, cbBuffer);
    }
    if (pcbReturned != nullptr) {
        // The reported count is capped at cbBuffer and is 0 when the request failed.
        ULONG cbMoved = pUrb->UrbControlVendorClassRequest.TransferBufferLength;
        *pcbReturned = NT_SUCCESS(ntStatus) ? (cbMoved < cbBuffer ? cbMoved : cbBuffer) : 0;
    }
    ExFreePoolWithTag(pucBlock, POOLTAG_UA10);
    pUsbDevice->Release();
    return ntStatus;
}

NTSTATUS CAudioEntity::SendCurRequest(BOOLEAN bIn, USHORT usValue, PVOID pvBuffer, ULONG cbBuffer)
{
    PAGED_CODE();
    // Class 2.0 uses one CUR code in both directions, and the URB direction tells a read from a
    // write.
    UCHAR ucRequest = m_bClass2 ? UAC2_REQUEST_CUR : (bIn ? UAC_GET_CUR : UAC_SET_CUR);
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, bIn, ucRequest, usValue, pvBuffer, cbBuffer);
}

NTSTATUS CAudioEntity::SendTerminalRequest(BOOLEAN bIn, BOOLEAN bRange, USHORT usValue, PVOID pvBuffer, ULONG cbBuffer)
{
    PAGED_CODE();
    if (m_bClass2) {
        return SendRequest(URB_FUNCTION_CLASS_INTERFACE, bIn, bRange ? UAC2_REQUEST_RANGE : UAC2_REQUEST_CUR, usValue,
                           pvBuffer, cbBuffer);
    }
    // On class 1.0 devices, jack and terminal-type queries are vendor requests on the interface,
    // not class requests.
    return SendRequest(URB_FUNCTION_VENDOR_INTERFACE, bIn, bRange ? VENDOR_REQUEST_SELECTABLE_TYPES : VENDOR_REQUEST_TERMINAL,
                       usValue, pvBuffer, cbBuffer);
}

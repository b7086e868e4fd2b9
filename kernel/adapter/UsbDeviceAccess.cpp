// IUSBDevice of the adapter: descriptors, configuration selection, synchronous URB
// submission with a time-out, the bus interface, connection checks and port cycling.
#include "UsbAudioAdapter.h"

#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

// The time-out is negative, so KeWaitForSingleObject takes it as relative. At 10000 units of 100
// ns per millisecond, 500 ms becomes -5,000,000.
#define URB_TIMEOUT_100NS (-500LL * 10000)  // 500 ms

// Completion routine of the IRP built in SubmitUrb. It wakes the waiter and returns
// STATUS_MORE_PROCESSING_REQUIRED so the I/O manager stops completing the IRP. The IRP then stays
// valid for SubmitUrb to read its status and free it with IoFreeIrp.
static NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID pvContext)
{
    KeSetEvent(static_cast<PKEVENT>(pvContext), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Submits one URB and waits for it. PASSIVE_LEVEL. A URB that does not complete within
// 500 ms is cancelled and its final status returned.
NTSTATUS CUSBAudioAdapter::SubmitUrb(PURB pUrb)
{
    PAGED_CODE();
    // Once a device is marked absent it gets no more URBs. It is marked by
    // STATUS_DEVICE_NOT_CONNECTED below, by CheckConnection or by CyclePort.
    if (!m_ucDevicePresent) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP pIrp = IoAllocateIrp(static_cast<CCHAR>(m_ucIrpStackSize), FALSE);
    if (pIrp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    // Stepping onto the first stack location uses one of the m_ucIrpStackSize locations. The next
    // location, filled below, is the one the lower driver sees.
    IoSetNextIrpStackLocation(pIrp);  // the first location is ours
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pNext->Parameters.Others.Argument1 = pUrb;
    // The routine runs on success, error and cancel, so the event is set however the IRP ends. The
    // unbounded wait after IoCancelIrp relies on that.
    IoSetCompletionRoutine(pIrp, SignalOnCompletion, &Event, TRUE, TRUE, TRUE);

    // A URB in flight raises the activity count above 1, so IsIdle, which requires exactly 1,
    // stays false until the decrement below.
    InterlockedIncrement(&m_lActivityCount);
    NTSTATUS ntStatus = IoCallDriver(m_pLowerDeviceObject, pIrp);
    if (ntStatus == STATUS_PENDING) {
        LARGE_INTEGER liTimeout;
        liTimeout.QuadPart = URB_TIMEOUT_100NS;
        // On time-out the IRP is cancelled and then waited for without limit. Cancellation
        // completes asynchronously, and the IRP must not be freed before the completion routine
        // has run.
        if (KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &liTimeout) == STATUS_TIMEOUT) {
            IoCancelIrp(pIrp);
            KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // The status is read from the IRP, not from IoCallDriver. Synchronous, pending and cancelled
    // completions are therefore all read the same way.
    ntStatus = pIrp->IoStatus.Status;
    if (ntStatus == STATUS_DEVICE_NOT_CONNECTED) {
        m_ucDevicePresent = 0;
    }
    IoFreeIrp(pIrp);
    InterlockedDecrement(&m_lActivityCount);
    return ntStatus;
}

NTSTATUS CUSBAudioAdapter::ReadStringDescriptor(UCHAR ucIndex, PVOID pvBuffer, ULONG ulLength)
{
    PAGED_CODE();
    auto pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), POOLTAG_USBD));
    if (pUrb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing first means a reply shorter than ulLength leaves a zero-filled tail in the caller's
    // buffer.
    RtlZeroMemory(pvBuffer, ulLength);
    UsbBuildGetDescriptorRequest(pUrb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, ucIndex,
                                 0x0409, pvBuffer, nullptr, ulLength, nullptr);
    NTSTATUS ntStatus = SubmitUrb(pUrb);
    ExFreePoolWithTag(pUrb, POOLTAG_USBD);
    return ntStatus;
}

// Reads the device descriptor, then the configuration descriptor twice. The first read takes only
// its fixed header to learn wTotalLength; the second reads the whole block into
// m_pConfigurationDescriptor, which the adapter keeps. One URB is rebuilt for all three requests.
// If the full read fails, the block is freed and the pointer reset to null.
NTSTATUS CUSBAudioAdapter::ReadDescriptors()
{
    PAGED_CODE();
    auto pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), POOLTAG_USBD));
    auto pDevice = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), POOLTAG_USBD));
    auto pHeader = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR), POOLTAG_USBD));
    NTSTATUS ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    // If any of the three allocations fails, the status stays STATUS_INSUFFICIENT_RESOURCES, and
    // the cleanup at the end frees whichever blocks were allocated.
    if (pUrb != nullptr && pDevice != nullptr && pHeader != nullptr) {
        RtlZeroMemory(pDevice, sizeof(USB_DEVICE_DESCRIPTOR));
        UsbBuildGetDescriptorRequest(pUrb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     pDevice, nullptr, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
        ntStatus = SubmitUrb(pUrb);
        if (NT_SUCCESS(ntStatus)) {
            m_usVendorId = pDevice->idVendor;
            m_usProductId = pDevice->idProduct;
            m_ucManufacturerIndex = pDevice->iManufacturer;
            m_ucProductIndex = pDevice->iProduct;
            RtlZeroMemory(pHeader, sizeof(USB_CONFIGURATION_DESCRIPTOR));
            UsbBuildGetDescriptorRequest(pUrb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                         0, 0, pHeader, nullptr, sizeof(USB_CONFIGURATION_DESCRIPTOR), nullptr);
            ntStatus = SubmitUrb(pUrb);
        }
        // Without this check, a device reporting, say, wTotalLength 4 would get a 4-byte block.
        // SelectConfiguration then reads bNumInterfaces and parses interfaces from that block.
        if (NT_SUCCESS(ntStatus) && pHeader->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            DbgPrint("Configuration descriptor too short: wTotalLength = %d\n", pHeader->wTotalLength);
            ntStatus = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(ntStatus)) {
            ULONG ulTotal = pHeader->wTotalLength;
            m_pConfigurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
                ExAllocatePoolWithTag(NonPagedPool, ulTotal, POOLTAG_USBD));
            if (m_pConfigurationDescriptor == nullptr) {
                ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlZeroMemory(m_pConfigurationDescriptor, ulTotal);
                UsbBuildGetDescriptorRequest(pUrb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                             USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, m_pConfigurationDescriptor,
                                             nullptr, ulTotal, nullptr);
                ntStatus = SubmitUrb(pUrb);
                // A device that returns fewer bytes than it announced is treated as
                // malformed: the walks below trust wTotalLength.
                if (NT_SUCCESS(ntStatus) && pUrb->UrbControlDescriptorRequest.TransferBufferLength < ulTotal) {
                    DbgPrint("Configuration descriptor truncated: %d of %d bytes\n",
                             pUrb->UrbControlDescriptorRequest.TransferBufferLength, ulTotal);
                    ntStatus = STATUS_INVALID_PARAMETER;
                }
                if (!NT_SUCCESS(ntStatus)) {
                    ExFreePoolWithTag(m_pConfigurationDescriptor, POOLTAG_USBD);
                    m_pConfigurationDescriptor = nullptr;
                }
            }
        }
    }
    // The three temporary blocks are freed on every path; only m_pConfigurationDescriptor outlives
    // the call.
    if (pUrb != nullptr) ExFreePoolWithTag(pUrb, POOLTAG_USBD);
    if (pDevice != nullptr) ExFreePoolWithTag(pDevice, POOLTAG_USBD);
    if (pHeader != nullptr) ExFreePoolWithTag(pHeader, POOLTAG_USBD);
    return ntStatus;
}

// Needs ReadDescriptors to have succeeded. Finds the alternate-0 descriptor of each interface,
// builds the select-configuration URB from them and sends it. Each returned interface record is
// copied into its own pool block so it outlives the URB freed at the end. Only on full success are
// m_ulInterfaceCount and m_hConfiguration set.
NTSTATUS CUSBAudioAdapter::SelectConfiguration()
{
    PAGED_CODE();
    if (m_pConfigurationDescriptor == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulInterfaces = m_pConfigurationDescriptor->bNumInterfaces;
    auto pList = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(NonPagedPool, (ulInterfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), POOLTAG_USBD));
    if (pList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pList, (ulInterfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    // Interface numbers are walked upward until every alternate-0 interface was found;
    // a descriptor that lists fewer than bNumInterfaces ends the walk at 255.
    ULONG ulFound = 0;
    for (LONG lNumber = 0; lNumber <= 255 && ulFound < ulInterfaces; lNumber++) {
        // Searches the whole block for this interface number at alternate setting 0. The three -1
        // arguments accept any class, subclass and protocol.
        PUSB_INTERFACE_DESCRIPTOR pInterface = USBD_ParseConfigurationDescriptorEx(
            m_pConfigurationDescriptor, m_pConfigurationDescriptor, lNumber, 0, -1, -1, -1);
        if (pInterface != nullptr) {
            pList[ulFound++].InterfaceDescriptor = pInterface;
        }
    }
    // Example: bNumInterfaces 3 but only interfaces 0 and 2 present gives ulFound 2, so the device
    // is rejected. Zero interfaces is rejected too, because pList[0].Interface is used below.
    if (ulFound < ulInterfaces || ulInterfaces == 0) {
        DbgPrint("SelectConfiguration: %d of %d interfaces found\n", ulFound, ulInterfaces);
        ExFreePoolWithTag(pList, POOLTAG_USBD);
        return STATUS_INVALID_PARAMETER;
    }
    PURB pUrb = USBD_CreateConfigurationRequestEx(m_pConfigurationDescriptor, pList);
    if (pUrb == nullptr) {
        ExFreePoolWithTag(pList, POOLTAG_USBD);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // USBD_CreateConfigurationRequestEx points each entry's Interface into the URB. Only the first
    // interface's pipes are set here, with the largest ULONG as transfer size; the others keep the
    // values the request builder gave them.
    PUSBD_INTERFACE_INFORMATION pFirst = pList[0].Interface;
    for (ULONG ulPipe = 0; ulPipe < pFirst->NumberOfPipes; ulPipe++) {
        pFirst->Pipes[ulPipe].MaximumTransferSize = 0xFFFFFFFF;
        pFirst->Pipes[ulPipe].PipeFlags = 0;
        pFirst->Pipes[ulPipe].PipeHandle = nullptr;
    }
    NTSTATUS ntStatus = SubmitUrb(pUrb);
    if (NT_SUCCESS(ntStatus)) {
        m_ppInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION*>(
            ExAllocatePoolWithTag(NonPagedPool, ulInterfaces * sizeof(PUSBD_INTERFACE_INFORMATION), POOLTAG_USBD));
        if (m_ppInterfaceInfo == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(m_ppInterfaceInfo, ulInterfaces * sizeof(PUSBD_INTERFACE_INFORMATION));
            // The interface records lie back to back in the URB, and each record's Length grows
            // with its pipe count. The next record therefore starts Length bytes further on.
            PUSBD_INTERFACE_INFORMATION pInfo = &pUrb->UrbSelectConfiguration.Interface;
            for (ULONG ulIdx = 0; ulIdx < ulInterfaces && NT_SUCCESS(ntStatus); ulIdx++) {
                m_ppInterfaceInfo[ulIdx] = static_cast<PUSBD_INTERFACE_INFORMATION>(
                    ExAllocatePoolWithTag(NonPagedPool, pInfo->Length, POOLTAG_USBD));
                if (m_ppInterfaceInfo[ulIdx] == nullptr) {
                    ntStatus = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                RtlCopyMemory(m_ppInterfaceInfo[ulIdx], pInfo, pInfo->Length);
                pInfo = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(pInfo) + pInfo->Length);
            }
            if (!NT_SUCCESS(ntStatus)) {
                // The array was zeroed, so slots never allocated are null and skipped. This leaves
                // m_ppInterfaceInfo null, as before the call.
                for (ULONG ulIdx = 0; ulIdx < ulInterfaces; ulIdx++) {
                    if (m_ppInterfaceInfo[ulIdx] != nullptr) {
                        ExFreePoolWithTag(m_ppInterfaceInfo[ulIdx], POOLTAG_USBD);
                    }
                }
                ExFreePoolWithTag(m_ppInterfaceInfo, POOLTAG_USBD);
                m_ppInterfaceInfo = nullptr;
            } else {
                m_ulInterfaceCount = ulInterfaces;
                m_hConfiguration = pUrb->UrbSelectConfiguration.ConfigurationHandle;
            }
        }
    }
    // The URB from USBD_CreateConfigurationRequestEx is freed without a tag; the list carries this
    // file's tag.
    ExFreePool(pUrb);
    ExFreePoolWithTag(pList, POOLTAG_USBD);
    return ntStatus;
}

// Asks the driver below for the USBDI version 1 bus interface through IRP_MN_QUERY_INTERFACE. The
// driver fills m_BusInterface with its context and function pointers. The IRP from
// IoBuildSynchronousFsdRequest is released by the I/O manager on completion, so only IoStatus and
// the event are used afterwards.
NTSTATUS CUSBAudioAdapter::QueryBusInterface()
{
    PAGED_CODE();
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus;
    PIRP pIrp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, m_pLowerDeviceObject, nullptr, 0, nullptr, &Event, &IoStatus);
    if (pIrp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // PnP IRPs are sent with STATUS_NOT_SUPPORTED preset, so a stack that does not handle the
    // query reports it as unsupported.
    pIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MinorFunction = IRP_MN_QUERY_INTERFACE;
    pNext->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    pNext->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    pNext->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    pNext->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&m_BusInterface);
    pNext->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS ntStatus = IoCallDriver(m_pLowerDeviceObject, pIrp);
    if (ntStatus == STATUS_PENDING) {
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        ntStatus = IoStatus.Status;
    }
    // A success without a BusContext is treated as no interface. Zeroing the table leaves
    // QueryBusTime null, which GetBusFrame checks.
    if (!NT_SUCCESS(ntStatus) || m_BusInterface.BusContext == nullptr) {
        RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
        return STATUS_UNSUCCESSFUL;
    }
    // The only place the high-speed flag is set; a failed query leaves it as it was.
    m_ucHighSpeed = m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext) ? 1 : 0;
    return STATUS_SUCCESS;
}

// Always succeeds. A missing bus interface or a failed query yields frame 0, so callers cannot
// tell frame 0 from no answer.
NTSTATUS CUSBAudioAdapter::GetBusFrame(PULONG pulFrame)
{
    *pulFrame = 0;
    ULONG ulFrame = 0;
    if (m_BusInterface.QueryBusTime != nullptr &&
        NT_SUCCESS(m_BusInterface.QueryBusTime(m_BusInterface.BusContext, &ulFrame))) {
        *pulFrame = ulFrame;
    }
    return STATUS_SUCCESS;
}

// Sends an internal IOCTL (the TRUE argument) with no buffers; the single argument travels in
// Argument1. The I/O manager completes and frees the IRP, so the result is taken from IoStatus
// after the wait.
NTSTATUS CUSBAudioAdapter::SendPortRequest(ULONG ulIoControlCode, PVOID pvArgument1)
{
    PAGED_CODE();
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK IoStatus;
    PIRP pIrp = IoBuildDeviceIoControlRequest(ulIoControlCode, m_pLowerDeviceObject, nullptr, 0, nullptr, 0, TRUE,
                                              &Event, &IoStatus);
    if (pIrp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(pIrp)->Parameters.Others.Argument1 = pvArgument1;
    NTSTATUS ntStatus = IoCallDriver(m_pLowerDeviceObject, pIrp);
    if (ntStatus == STATUS_PENDING) {
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
        ntStatus = IoStatus.Status;
    }
    return ntStatus;
}

// True when the device is gone. Serialised by the status lock.
BOOLEAN CUSBAudioAdapter::CheckConnection(ULONG)
{
    PAGED_CODE();
    if (!m_ucDevicePresent) {
        return TRUE;
    }
    // The lock is taken only after the quick check, so a device already known gone returns at
    // once. The lock serialises the retries, the reset and the power cycle below.
    m_StatusLock.Lock();
    ULONG ulPortStatus = 0;
    // Success decides by the connected bit. STATUS_NO_SUCH_DEVICE is retried. Any other failure
    // marks the device gone.
    NTSTATUS ntStatus = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &ulPortStatus);
    if (NT_SUCCESS(ntStatus)) {
        if ((ulPortStatus & USBD_PORT_CONNECTED) == 0) {
            m_ucDevicePresent = 0;
        }
    } else if (ntStatus == STATUS_NO_SUCH_DEVICE) {
        BOOLEAN bDecided = FALSE;
        // Up to 10 queries 100 ms apart, about one second in all; the first query that succeeds
        // decides the outcome.
        for (ULONG ulRetry = 0; ulRetry < 10 && !bDecided; ulRetry++) {
            LARGE_INTEGER liDelay;
            liDelay.QuadPart = -100LL * 10000;  // 100 ms
            KeDelayExecutionThread(KernelMode, FALSE, &liDelay);
            ulPortStatus = 0;
            if (NT_SUCCESS(SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &ulPortStatus))) {
                bDecided = TRUE;
                if (ulPortStatus & USBD_PORT_CONNECTED) {
                    // The function is set up again after the reset, as after a power cycle.
                    SendPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
                    if (m_pHalPower != nullptr) {
                        POWER_STATE State;
                        // D3 then D0 makes the HAL tear down and rebuild its state on the reset
                        // device; the reset's own status is not checked.
                        State.DeviceState = PowerDeviceD3;
                        m_pHalPower->PowerChangeState(State);
                        State.DeviceState = PowerDeviceD0;
                        m_pHalPower->PowerChangeState(State);
                    }
                } else {
                    m_ucDevicePresent = 0;
                }
            }
        }
        if (!bDecided) {
            // No query succeeded within the retries. CyclePort marks the device absent, so this
            // call reports it gone.
            CyclePort();
        }
    } else {
        m_ucDevicePresent = 0;
    }
    // Presence is read before unlocking, so the answer reflects this call's decision.
    BOOLEAN bGone = m_ucDevicePresent == 0;
    m_StatusLock.Unlock();
    return bGone;
}

// Only the first call in the adapter's life cycles the port.
BOOLEAN CUSBAudioAdapter::CyclePort()
{
    PAGED_CODE();
    // The exchange makes the cycle one-shot even with concurrent callers. Later calls only report
    // the current presence.
    if (InterlockedExchange(&m_lPortCycled, 1) != 0) {
        return m_ucDevicePresent == 0;
    }
    SendPortRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    // The cycle request's status is ignored, and the device counts as absent from here, so
    // SubmitUrb refuses further URBs.
    m_ucDevicePresent = 0;
    return TRUE;
}

// Driver entry and the four dispatch routines that sit in front of the port class:
// private-interface requests go to the adapter, removal adds the driver's own teardown,
// everything else goes to PcDispatchIrp unchanged.
#include "DeviceExtension.h"
#include "usbstream/StreamEngineInterface.h"
#include "asio/AsioPrivate.h"

UNICODE_STRING g_usAsioReference;
UNICODE_STRING g_usAsioFileName;
UNICODE_STRING g_usEnumReference;
UNICODE_STRING g_usEnumFileName;

static DRIVER_DISPATCH DispatchCreate;
static DRIVER_DISPATCH DispatchClose;
static DRIVER_DISPATCH DispatchDeviceControl;
static DRIVER_DISPATCH DispatchPnp;

// The private interface's open and close, reached through IID_IAsioPrivate: every open
// file is one client. An adapter without the interface makes them fail.
static NTSTATUS ForwardPrivateOpenClose(PAUDIOHAL pAdapter, PIRP pIrp, BOOLEAN bOpen);

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT pDriverObject,
                                                                      PUNICODE_STRING pRegistryPath)
{
    if (!RtlIsNtDdiVersionAvailable(NTDDI_WINXP)) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = PcInitializeAdapterDriver(pDriverObject, pRegistryPath, AddDevice);
    if (NT_SUCCESS(ntStatus)) {
        pDriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        pDriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        pDriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        pDriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    }
    RtlInitUnicodeString(&g_usAsioReference, u"" NX_ASIO_PRIVATE_REFERENCE);
    RtlInitUnicodeString(&g_usAsioFileName, u"\\" NX_ASIO_PRIVATE_REFERENCE);
    RtlInitUnicodeString(&g_usEnumReference, u"" NX_ENUM_PRIVATE_REFERENCE);
    RtlInitUnicodeString(&g_usEnumFileName, u"\\" NX_ENUM_PRIVATE_REFERENCE);
    return ntStatus;
}

// The adapter when the request is one the driver may look at, else null.
static PAUDIOHAL AdapterFor(PDEVICE_OBJECT pDeviceObject, PIRP pIrp)
{
    if (pDeviceObject->DeviceExtension == nullptr || pIrp->CurrentLocation > pIrp->StackCount) {
        return nullptr;
    }
    return GetTrvExtension(pDeviceObject)->pAdapter;
}

static BOOLEAN IsPrivateFile(PIRP pIrp)
{
    PFILE_OBJECT pFileObject = IoGetCurrentIrpStackLocation(pIrp)->FileObject;
    return pFileObject != nullptr && RtlEqualUnicodeString(&pFileObject->FileName, &g_usAsioFileName, TRUE);
}

static NTSTATUS ForwardPrivateOpenClose(PAUDIOHAL pAdapter, PIRP pIrp, BOOLEAN bOpen)
{
    PASIOPRIVATE pPrivate = nullptr;
    NTSTATUS ntStatus = pAdapter->QueryInterface(IID_IAsioPrivate, reinterpret_cast<PVOID*>(&pPrivate));
    if (NT_SUCCESS(ntStatus)) {
        PFILE_OBJECT pFileObject = IoGetCurrentIrpStackLocation(pIrp)->FileObject;
        ntStatus = bOpen ? pPrivate->OpenClient(pFileObject) : pPrivate->CloseClient(pFileObject);
    }
    if (!NT_SUCCESS(ntStatus)) {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    pIrp->IoStatus.Status = ntStatus;
    if (pPrivate != nullptr) {
        pPrivate->Release();
    }
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    return ntStatus;
}

// The adapter when the request is for the private interface, after waiting until the
// device is ready; null when the port class takes the request (no adapter yet, or
// another file).
static PAUDIOHAL PrivateRequestAdapter(PDEVICE_OBJECT pDeviceObject, PIRP pIrp)
{
    PAUDIOHAL pAdapter = AdapterFor(pDeviceObject, pIrp);
    if (pAdapter == nullptr) {
        return nullptr;
    }
    pAdapter->WaitDeviceReady();
    return IsPrivateFile(pIrp) ? pAdapter : nullptr;
}

static NTSTATUS DispatchOpenClose(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, BOOLEAN bOpen)
{
    PAGED_CODE();
    PAUDIOHAL pAdapter = PrivateRequestAdapter(pDeviceObject, pIrp);
    if (pAdapter == nullptr) {
        return PcDispatchIrp(pDeviceObject, pIrp);
    }
    return ForwardPrivateOpenClose(pAdapter, pIrp, bOpen);
}

static NTSTATUS DispatchCreate(PDEVICE_OBJECT pDeviceObject, PIRP pIrp) { return DispatchOpenClose(pDeviceObject, pIrp, TRUE); }
static NTSTATUS DispatchClose(PDEVICE_OBJECT pDeviceObject, PIRP pIrp) { return DispatchOpenClose(pDeviceObject, pIrp, FALSE); }

static NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT pDeviceObject, PIRP pIrp)
{
    PAGED_CODE();
    PAUDIOHAL pAdapter = PrivateRequestAdapter(pDeviceObject, pIrp);
    if (pAdapter == nullptr) {
        return PcDispatchIrp(pDeviceObject, pIrp);
    }
    pIrp->IoStatus.Information = 0;
    PASIOPRIVATE pPrivate = nullptr;
    NTSTATUS ntStatus = pAdapter->QueryInterface(IID_IAsioPrivate, reinterpret_cast<PVOID*>(&pPrivate));
    if (!NT_SUCCESS(ntStatus)) {
        ntStatus = STATUS_INVALID_PARAMETER;
    } else {
        ntStatus = AsioDispatchDeviceControl(pPrivate, pIrp);
        pPrivate->Release();
    }
    if (ntStatus == STATUS_PENDING) {
        return ntStatus;  // a held stop; the power code completes it
    }
    pIrp->IoStatus.Status = ntStatus;
    if (ntStatus != STATUS_PENDING) {
        IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    }
    return ntStatus;
}

// Disables whichever private interface is enabled; frees the links only when asked.
static VOID DisablePrivateInterfaces(PTRV_DEVICE_EXTENSION pExtension, BOOLEAN bFreeLinks)
{
    if (pExtension->bAsioEnabled) {
        IoSetDeviceInterfaceState(&pExtension->usAsioSymbolicLink, FALSE);
        pExtension->bAsioEnabled = FALSE;
    }
    if (bFreeLinks && pExtension->bAsioLinkAllocated) {
        RtlFreeUnicodeString(&pExtension->usAsioSymbolicLink);
        pExtension->bAsioLinkAllocated = FALSE;
    }
    if (pExtension->bEnumEnabled) {
        IoSetDeviceInterfaceState(&pExtension->usEnumSymbolicLink, FALSE);
        pExtension->bEnumEnabled = FALSE;
    }
    if (bFreeLinks && pExtension->bEnumLinkAllocated) {
        RtlFreeUnicodeString(&pExtension->usEnumSymbolicLink);
        pExtension->bEnumLinkAllocated = FALSE;
    }
}

// Stops the adapter and unregisters every engine's subdevices; the first failure ends
// the loop (traced on removal, silent on surprise removal).
static VOID StopAdapter(PDEVICE_OBJECT pDeviceObject, PAUDIOHAL pAdapter, BOOLEAN bTraceFailure)
{
    PUNKNOWN pUnknown = nullptr;
    if (!NT_SUCCESS(pAdapter->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&pUnknown)))) {
        pUnknown = nullptr;
    }
    pAdapter->Stop();
    ULONG ulCount = pAdapter->GetStreamEngineCount();
    for (ULONG ulIdx = 0; ulIdx < ulCount; ulIdx++) {
        PSTREAMENGINE pEngine = nullptr;
        NTSTATUS ntStatus = pAdapter->GetStreamEngine(ulIdx, &pEngine);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->UnregisterSubdevices(pDeviceObject);
        }
        if (!NT_SUCCESS(ntStatus)) {
            if (bTraceFailure) {
                DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", ulIdx);
            }
            break;
        }
    }
    if (pUnknown != nullptr) {
        pUnknown->Release();
    }
}

static NTSTATUS DispatchPnp(PDEVICE_OBJECT pDeviceObject, PIRP pIrp)
{
    PAGED_CODE();
    PTRV_DEVICE_EXTENSION pExtension = GetTrvExtension(pDeviceObject);
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(pIrp);
    PAUDIOHAL pAdapter = pExtension->pAdapter;
    if (pStack->MinorFunction != IRP_MN_START_DEVICE && pAdapter != nullptr) {
        pAdapter->WaitDeviceReady();
    }

    switch (pStack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: {
        DisablePrivateInterfaces(pExtension, TRUE);
        if (pAdapter != nullptr) {
            StopAdapter(pDeviceObject, pAdapter, TRUE);
        }
        // The port class deletes the device object on removal; keep what we still need.
        PDEVICE_OBJECT pLowerDeviceObject = pExtension->pLowerDeviceObject;
        NTSTATUS ntStatus = PcDispatchIrp(pDeviceObject, pIrp);
        if (NT_SUCCESS(ntStatus)) {
            if (pLowerDeviceObject != nullptr) {
                ObDereferenceObject(pLowerDeviceObject);
                pExtension->pLowerDeviceObject = nullptr;
            }
            if (pAdapter != nullptr) {
                pExtension->pAdapter = nullptr;
                pAdapter->Release();
            }
        }
        return ntStatus;
    }
    case IRP_MN_SURPRISE_REMOVAL: {
        if (pAdapter != nullptr) {
            StopAdapter(pDeviceObject, pAdapter, FALSE);
        }
        NTSTATUS ntStatus = PcDispatchIrp(pDeviceObject, pIrp);
        DisablePrivateInterfaces(pExtension, FALSE);
        return ntStatus;
    }
    default:
        return PcDispatchIrp(pDeviceObject, pIrp);
    }
}

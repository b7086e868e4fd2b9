// Decoding of the private device-control requests: each code's buffer conditions are
// checked before its operation runs, with the system buffer of the METHOD_BUFFERED
// request and the lengths the caller sent. A request that does not meet its condition is
// either refused or (where the protocol says so) completed with success and no effect.
#include "asio/AsioPrivate.h"

#include <km/wow64.h>

// Tag of the scratch array CreateBuffersForCaller allocates; the same tag is passed when it is
// freed.
#define POOLTAG_ASIO_SCRATCH 'adap'

// Codes whose operation needs at least this much input (In) or output (Out) room.
typedef struct _AsioMinimumLength {
    ULONG ulCode;
    BOOLEAN bOutput;
    ULONG ulMinimum;
} AsioMinimumLength;

// Codes that have no row here skip the dispatcher's length check and test their own buffers in
// their switch case.
static const AsioMinimumLength g_AsioMinimumLengths[] = {
    {IOCTL_ASIO_SET_SAMPLE_TYPE, FALSE, sizeof(ULONG)},
    {IOCTL_ASIO_SET_LATENCY, FALSE, sizeof(ULONG)},
    {IOCTL_ASIO_GET_LATENCIES, TRUE, sizeof(AsioLatencies)},
    {IOCTL_ASIO_GET_SAMPLE_RATE, TRUE, sizeof(ULONG)},
    {IOCTL_ASIO_CAN_SAMPLE_RATE, FALSE, sizeof(ULONG)},
    {IOCTL_ASIO_SET_SAMPLE_RATE, FALSE, sizeof(ULONG)},
    {IOCTL_ASIO_GET_BUFFER_SIZE, TRUE, sizeof(AsioBufferSize)},
    {IOCTL_ASIO_CAN_DO_IO_FORMAT, FALSE, sizeof(ULONG)},
    {IOCTL_ASIO_SET_IO_FORMAT, FALSE, sizeof(ULONG)},
    {IOCTL_ASIO_GET_IO_FORMAT, TRUE, sizeof(ULONG)},
};

// Linear search that returns the first row whose code matches, or nullptr when the code has no
// row.
static const AsioMinimumLength* FindMinimumLength(ULONG ulCode)
{
    for (ULONG ulRow = 0; ulRow < ARRAYSIZE(g_AsioMinimumLengths); ulRow++) {
        if (g_AsioMinimumLengths[ulRow].ulCode == ulCode) {
            return &g_AsioMinimumLengths[ulRow];
        }
    }
    return nullptr;
}

// An event handle as the caller's width sends it; FALSE when the length does not match.
static BOOLEAN ReadCallerHandle(PIRP pIrp, PVOID pvBuffer, ULONG ulIn, PHANDLE phEvent)
{
    // With no system buffer there is nothing to read, and the caller then leaves its default
    // success status untouched.
    if (pvBuffer == nullptr) {
        return FALSE;
    }
    // The handle's width follows the calling process, so a 32-bit caller must send exactly
    // sizeof(AsioHandle32) bytes and a 64-bit caller exactly sizeof(AsioHandle64); any other
    // length is rejected.
    if (IoIs32bitProcess(pIrp)) {
        if (ulIn != sizeof(AsioHandle32)) {
            return FALSE;
        }
        *phEvent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(*static_cast<AsioHandle32*>(pvBuffer)));
        return TRUE;
    }
    if (ulIn != sizeof(AsioHandle64)) {
        return FALSE;
    }
    *phEvent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(*static_cast<AsioHandle64*>(pvBuffer)));
    return TRUE;
}

// A 32-bit caller receives 4-byte addresses: the kernel writes 8-byte ones into a scratch
// array and keeps their low halves (its views lie below 4 GB).
static NTSTATUS CreateBuffersForCaller(PASIOPRIVATE pPrivate, PIRP pIrp, PFILE_OBJECT pFileObject, PVOID pvBuffer,
                                       ULONG ulIn, ULONG ulOut, PULONG_PTR pulInformation)
{
    // A native caller gets its output in place: the system buffer is passed both as the request
    // and as the output, and Information reports the bytes CreateBuffers wrote.
    if (!IoIs32bitProcess(pIrp)) {
        ULONG ulLength = ulOut;
        NTSTATUS ntStatus = pPrivate->CreateBuffers(pFileObject, pvBuffer, ulIn, pvBuffer, &ulLength);
        *pulInformation = NT_SUCCESS(ntStatus) ? ulLength : 0;
        return ntStatus;
    }
    // Keeps 2 * ulOut from wrapping: an ulOut of 0x80000000 would otherwise give an ulWide of 0.
    if (ulOut > (MAXULONG / 2)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Each 4-byte slot in the caller's output matches one 8-byte scratch slot, so the scratch
    // array is twice the output length.
    ULONG ulWide = 2 * ulOut;
    // Failing here changes nothing: no client state has been touched yet.
    auto pullScratch = static_cast<AsioUserAddress64*>(
        ExAllocatePoolWithTag(PagedPool, ulWide == 0 ? 1 : ulWide, POOLTAG_ASIO_SCRATCH));
    if (pullScratch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The request is read from the system buffer before any address is written back.
    ULONG ulLength = ulWide;
    // ulLength goes in as the scratch room and comes back as the bytes CreateBuffers wrote there.
    NTSTATUS ntStatus = pPrivate->CreateBuffers(pFileObject, pvBuffer, ulIn, pullScratch, &ulLength);
    if (NT_SUCCESS(ntStatus)) {
        auto pulOut = static_cast<AsioUserAddress32*>(pvBuffer);
        // If ulLength is 32, four 8-byte addresses are narrowed into the first 16 bytes of the
        // system buffer, and Information becomes 16.
        for (ULONG ulIdx = 0; ulIdx < ulLength / sizeof(AsioUserAddress64); ulIdx++) {
            pulOut[ulIdx] = static_cast<AsioUserAddress32>(pullScratch[ulIdx]);
        }
        *pulInformation = ulLength / 2;
    }
    // Freed on both the success and the failure path, after the narrowing copy is done.
    ExFreePoolWithTag(pullScratch, POOLTAG_ASIO_SCRATCH);
    return ntStatus;
}

NTSTATUS AsioDispatchDeviceControl(PASIOPRIVATE pPrivate, PIRP pIrp)
{
    // The request is dispatched at PASSIVE_LEVEL, and every IAsioPrivate operation it calls takes
    // the power lock.
    PAGED_CODE();
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(pIrp);
    PFILE_OBJECT pFileObject = pStack->FileObject;
    ULONG ulCode = pStack->Parameters.DeviceIoControl.IoControlCode;
    ULONG ulIn = pStack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG ulOut = pStack->Parameters.DeviceIoControl.OutputBufferLength;
    // METHOD_BUFFERED gives one system buffer that holds the input on entry and the output on
    // return.
    PVOID pvBuffer = pIrp->AssociatedIrp.SystemBuffer;
    // Defaults for the cases that call nothing: the request completes with success and reports 0
    // bytes.
    ULONG_PTR ulInformation = 0;
    NTSTATUS ntStatus = STATUS_SUCCESS;

    const AsioMinimumLength* pMinimum = FindMinimumLength(ulCode);
    // For SET_LATENCY with an ulIn of 2 the row asks for sizeof(ULONG), so the call returns
    // success with no effect. A null system buffer is treated as too short.
    if (pMinimum != nullptr && (pvBuffer == nullptr || (pMinimum->bOutput ? ulOut : ulIn) < pMinimum->ulMinimum)) {
        pIrp->IoStatus.Information = 0;
        return STATUS_SUCCESS;  // too short: nothing happens
    }

    switch (ulCode) {
    case IOCTL_ASIO_GET_DEVICE_NAME: {
        ULONG ulLength = ulOut;
        // An ulOut of 0 passes a null output, which makes the call a size query; ulLength carries
        // the room in and the length out.
        ntStatus = pPrivate->GetDeviceName(pFileObject, ulOut != 0 ? pvBuffer : nullptr, &ulLength);
        // The size query reports the length it needs; a copied name reports its own.
        ulInformation = (NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW) ? ulLength : 0;
        break;
    }
    case IOCTL_ASIO_GET_CHANNEL_COUNTS:
        // On success the whole output length is reported, not a count returned by the call.
        ntStatus = pPrivate->GetChannelCounts(pFileObject, ulOut != 0 ? pvBuffer : nullptr, ulOut);
        ulInformation = NT_SUCCESS(ntStatus) ? ulOut : 0;
        break;
    case IOCTL_ASIO_GET_CHANNEL_INFO:
        // The record goes in and comes back in the same buffer; both lengths must be whole.
        ntStatus = pPrivate->GetChannelInfo(pFileObject, ulIn == ulOut ? pvBuffer : nullptr, ulOut);
        ulInformation = NT_SUCCESS(ntStatus) ? ulOut : 0;
        break;
    case IOCTL_ASIO_GET_SAMPLE_TYPES:
    // Both list queries share the size-query handling. A needed length is reported on
    // STATUS_BUFFER_OVERFLOW, and Information stays 0 on any other failure.
    case IOCTL_ASIO_GET_LATENCY_LIST: {
        ULONG ulLength = ulOut;
        PVOID pvOutput = ulOut != 0 ? pvBuffer : nullptr;
        ntStatus = ulCode == IOCTL_ASIO_GET_SAMPLE_TYPES ? pPrivate->GetSampleTypes(pFileObject, pvOutput, &ulLength)
                                                         : pPrivate->GetLatencyList(pFileObject, pvOutput, &ulLength);
        if (ntStatus == STATUS_BUFFER_OVERFLOW) {
            ulInformation = ulLength;
        } else if (NT_SUCCESS(ntStatus)) {
            // The sample-type list reports the bytes written, while the latency list reports the
            // whole output room.
            ulInformation = ulCode == IOCTL_ASIO_GET_SAMPLE_TYPES ? ulLength : ulOut;
        }
        break;
    }
    case IOCTL_ASIO_SET_NOTIFY_EVENT:
    case IOCTL_ASIO_START: {
        HANDLE hEvent = nullptr;
        // A handle of the wrong width, or a missing buffer, leaves ntStatus at STATUS_SUCCESS and
        // runs nothing.
        if (ReadCallerHandle(pIrp, pvBuffer, ulIn, &hEvent)) {
            ntStatus = ulCode == IOCTL_ASIO_START ? pPrivate->StartStreaming(pFileObject, &hEvent)
                                                  : pPrivate->SetNotifyEvent(pFileObject, &hEvent);
        }
        break;
    }
    case IOCTL_ASIO_IS_IN_USE:
        // IS_IN_USE has no table row. No room gives STATUS_BUFFER_OVERFLOW with the 4 bytes it
        // needs; 1 to 3 bytes give STATUS_BUFFER_TOO_SMALL with 0.
        if (ulOut == 0 || pvBuffer == nullptr) {
            ntStatus = STATUS_BUFFER_OVERFLOW;
            ulInformation = sizeof(ULONG);
        } else if (ulOut < sizeof(ULONG)) {
            ntStatus = STATUS_BUFFER_TOO_SMALL;
        } else {
            ntStatus = pPrivate->IsInUse(pFileObject, static_cast<PULONG>(pvBuffer));
            ulInformation = NT_SUCCESS(ntStatus) ? sizeof(ULONG) : 0;
        }
        break;
    case IOCTL_ASIO_SET_SAMPLE_TYPE:
        // The table check above has already made sure the buffer is present and holds at least one
        // ULONG before this dereference.
        ntStatus = pPrivate->SetSampleType(pFileObject, *static_cast<PULONG>(pvBuffer));
        break;
    case IOCTL_ASIO_SET_LATENCY:
        ntStatus = pPrivate->SetLatency(pFileObject, *static_cast<PULONG>(pvBuffer));
        break;
    case IOCTL_ASIO_GET_LATENCIES:
        // The row for this code guarantees sizeof(AsioLatencies) bytes of output, and on success
        // the full ulOut is reported.
        ntStatus = pPrivate->GetLatencies(pFileObject, static_cast<PULONG>(pvBuffer));
        ulInformation = NT_SUCCESS(ntStatus) ? ulOut : 0;
        break;
    case IOCTL_ASIO_GET_SAMPLE_RATE:
        ntStatus = pPrivate->GetSampleRate(pFileObject, static_cast<PULONG>(pvBuffer));
        ulInformation = NT_SUCCESS(ntStatus) ? ulOut : 0;
        break;
    case IOCTL_ASIO_CAN_SAMPLE_RATE:
        ntStatus = pPrivate->CanSampleRate(pFileObject, static_cast<PULONG>(pvBuffer));
        break;
    case IOCTL_ASIO_SET_SAMPLE_RATE:
        ntStatus = pPrivate->SetSampleRate(pFileObject, static_cast<PULONG>(pvBuffer));
        break;
    case IOCTL_ASIO_GET_BUFFER_SIZE:
        ntStatus = pPrivate->GetBufferSize(pFileObject, static_cast<PULONG>(pvBuffer));
        ulInformation = NT_SUCCESS(ntStatus) ? ulOut : 0;
        break;
    case IOCTL_ASIO_CREATE_BUFFERS:
        // Without input there is nothing to create, so the request succeeds with no effect.
        if (ulIn != 0 && pvBuffer != nullptr) {
            ntStatus = CreateBuffersForCaller(pPrivate, pIrp, pFileObject, pvBuffer, ulIn, ulOut, &ulInformation);
        }
        break;
    case IOCTL_ASIO_DISPOSE_BUFFERS:
        ntStatus = pPrivate->DisposeBuffers(pFileObject);
        break;
    case IOCTL_ASIO_STOP:
        // STOP only acts when no input is sent; with input it succeeds and does nothing.
        // StopStreaming receives the IRP so that it can return STATUS_PENDING.
        if (ulIn == 0 || pvBuffer == nullptr) {
            ntStatus = pPrivate->StopStreaming(pFileObject, pIrp);
        }
        break;
    case IOCTL_ASIO_CLEAR_NOTIFY_EVENT:
        if (ulIn == 0 || pvBuffer == nullptr) {
            ntStatus = pPrivate->ClearNotifyEvent(pFileObject);
        }
        break;
    case IOCTL_ASIO_CAN_DO_IO_FORMAT:
        ntStatus = pPrivate->CanDoIoFormat(pFileObject, static_cast<PULONG>(pvBuffer));
        break;
    case IOCTL_ASIO_SET_IO_FORMAT:
        ntStatus = pPrivate->SetIoFormat(pFileObject, static_cast<PULONG>(pvBuffer));
        break;
    case IOCTL_ASIO_GET_IO_FORMAT:
        ntStatus = pPrivate->GetIoFormat(pFileObject, static_cast<PULONG>(pvBuffer));
        // Reports exactly one ULONG, whatever ulOut is.
        ulInformation = NT_SUCCESS(ntStatus) ? sizeof(ULONG) : 0;
        break;
    default:
        ntStatus = STATUS_NOT_SUPPORTED;
        break;
    }
    // A pending IRP's Information is left to the code that later finishes it.
    if (ntStatus != STATUS_PENDING) {
        pIrp->IoStatus.Information = ulInformation;
    }
    return ntStatus;
}

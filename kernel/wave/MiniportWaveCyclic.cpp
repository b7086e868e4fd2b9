// CMiniportWaveCyclic: creation, Init, streams, pin map and name, power, teardown.
#include "wave/MiniportWaveCyclic.h"

#include <ntstrsafe.h>

#include "adapter/DeviceExtension.h"
#include "model/ModelInterfaces.h"
#include "wave/MiniportWaveCyclicStream.h"
#include "public/VendorPropertySets.h"

NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* ppUnknown, REFCLSID, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType,
                                  ULONG ulEngineIndex)
{
    // A null ppUnknown is the only case that leaves the caller's pointer untouched; every later
    // failure leaves it null.
    PAGED_CODE();
    if (ppUnknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppUnknown = nullptr;
    auto pMiniport = new (PoolType, WAVE_MINIPORT_TAG) CMiniportWaveCyclic(pUnknownOuter, ulEngineIndex);
    if (pMiniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller receives the pointer through INonDelegatingUnknown, so this first reference is
    // counted on the object itself rather than on the outer unknown.
    pMiniport->NonDelegatingAddRef();
    *ppUnknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(pMiniport));
    return STATUS_SUCCESS;
}

CMiniportWaveCyclic::CMiniportWaveCyclic(PUNKNOWN pUnknownOuter, ULONG ulEngineIndex) : CUnknown(pUnknownOuter)
{
    m_ulEngineIndex = ulEngineIndex;
    m_ulDevicePowerState = PowerDeviceD0;
    // The event starts signalled, so a miniport that never opened a stream does not block in the
    // destructor's wait.
    KeInitializeEvent(&m_NoStreamsEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&m_OpenLock);
}

// PASSIVE_LEVEL. The port lets go of its miniport only after its pins closed, but a
// stream may still be finishing on another thread: the teardown waits for it under the
// device mutex so that no subdevice registration runs against a half-gone filter.
CMiniportWaveCyclic::~CMiniportWaveCyclic()
{
    PAGED_CODE();
    PKMUTEX pDeviceMutex = nullptr;
    PDEVICE_OBJECT pDeviceObject = m_pHal != nullptr ? m_pHal->GetDeviceObject() : nullptr;
    if (pDeviceObject != nullptr && pDeviceObject->DeviceExtension != nullptr) {
        pDeviceMutex = &GetTrvExtension(pDeviceObject)->DeviceMutex;
        KeWaitForSingleObject(pDeviceMutex, Executive, KernelMode, FALSE, nullptr);
    }
    // NewStream clears this event when the first stream opens, and StreamClosed sets it when the
    // count returns to zero, so the releases below happen only after every stream has given back
    // its claim.
    KeWaitForSingleObject(&m_NoStreamsEvent, Executive, KernelMode, FALSE, nullptr);
    if (m_pPort != nullptr) {
        m_pPort->Release();
    }
    FreeDescriptions();
    if (m_pEngine != nullptr) {
        m_pEngine->Release();
    }
    if (m_pHal != nullptr) {
        m_pHal->Release();
    }
    // The mutex is taken only when a device extension was found, so it is released only in that
    // case.
    if (pDeviceMutex != nullptr) {
        KeReleaseMutex(pDeviceMutex, FALSE);
    }
}

NTSTATUS CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMiniport) ||
        IsEqualGUID(riid, IID_IMiniportWaveCyclic)) {
        *ppvObject = static_cast<IMiniportWaveCyclic*>(this);
    } else if (IsEqualGUID(riid, IID_IMiniportInfo)) {
        *ppvObject = static_cast<IMiniportInfo*>(this);
    } else if (IsEqualGUID(riid, IID_IPowerNotify)) {
        *ppvObject = static_cast<IPowerNotify*>(this);
    } else {
        *ppvObject = nullptr;
        // For an unknown IID the caller gets null and STATUS_INVALID_PARAMETER, never a partly set
        // pointer.
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful query hands out one added reference, which the caller must release.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* ppDescription)
{
    if (ppDescription == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The port gets no descriptor until m_bDescribed is set.
    if (!m_bDescribed) {
        *ppDescription = nullptr;
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    *ppDescription = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS CMiniportWaveCyclic::Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC pPort)
{
    PAGED_CODE();
    if (pUnknownAdapter == nullptr || pPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pPort = pPort;
    // The port is referenced first because every failure path at the end of Init releases it and
    // nulls it, so a failed Init holds no references.
    m_pPort->AddRef();
    m_ulInitialised = 1;

    NTSTATUS ntStatus = pUnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pHal));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = m_pHal->GetStreamEngine(m_ulEngineIndex, &m_pEngine);
        // A successful call that yields no engine still counts as a failure.
        if (NT_SUCCESS(ntStatus) && m_pEngine == nullptr) {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(ntStatus)) {
            m_pEngine->AddRef();  // the HAL hands its engines out borrowed
        } else {
            // The engine pointer was not referenced on this path, so it is cleared to keep the
            // cleanup below from releasing it.
            m_pEngine = nullptr;
        }
    } else {
        m_pHal = nullptr;
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildDataRanges();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildFilterDescriptor();
    }
    if (NT_SUCCESS(ntStatus)) {
        WCHAR wszEngineName[WAVE_SUBDEVICE_NAME_CHARS];
        RtlZeroMemory(wszEngineName, sizeof(wszEngineName));
        // If the engine's name plus "Wave" needs more than 48 characters (98 bytes with the
        // terminator), RtlStringCbPrintfW truncates and returns STATUS_BUFFER_OVERFLOW. That
        // status is not NT_SUCCESS, so a 45-character engine name (45 + 4 = 49) makes Init fail
        // and tear down.
        ntStatus = m_pEngine->GetName(wszEngineName);
        if (NT_SUCCESS(ntStatus)) {
            // At most 98 bytes of name: the engine's own name leaves room for "Wave".
            ntStatus = RtlStringCbPrintfW(m_wszSubdeviceName, 98, u"%s%s", wszEngineName, u"Wave");
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        // The cleanup undoes the steps in reverse order of acquisition: descriptions, engine, HAL,
        // then the port.
        FreeDescriptions();
        if (m_pEngine != nullptr) {
            m_pEngine->Release();
            m_pEngine = nullptr;
        }
        if (m_pHal != nullptr) {
            m_pHal->Release();
            m_pHal = nullptr;
        }
        m_pPort->Release();
        m_pPort = nullptr;
    }
    return ntStatus;
}

// PASSIVE_LEVEL. One stream on the streaming pin at a time; the S/PDIF pin shares the
// device with it, so it is refused while either kind of stream exists.
NTSTATUS CMiniportWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* ppStream, PUNKNOWN pOuterUnknown, POOL_TYPE,
                                        ULONG ulPin, BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                                        PDMACHANNEL* ppDmaChannel, PSERVICEGROUP* ppServiceGroup)
{
    PAGED_CODE();
    if (ppStream == nullptr || ppDmaChannel == nullptr || ppServiceGroup == nullptr || pDataFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    *ppServiceGroup = nullptr;
    // A null engine means Init did not complete, so no stream can be built.
    if (m_pEngine == nullptr) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    // Claim the pin's flag together with the count, so two opens cannot both pass.
    KIRQL kIrql;
    KeAcquireSpinLock(&m_OpenLock, &kIrql);
    // m_ulRenderOpen is the claim of the non-S/PDIF pins and m_ulCaptureOpen that of the S/PDIF
    // pin, whatever bCapture says. While a streaming-pin stream is open, every new stream is
    // refused.
    BOOLEAN bRefused = m_ulRenderOpen != 0 || (ulPin == WAVE_PIN_SPDIF && m_ulCaptureOpen != 0);
    if (!bRefused) {
        if (ulPin == WAVE_PIN_SPDIF) {
            m_ulCaptureOpen = 1;
        } else {
            m_ulRenderOpen = 1;
        }
        // The first open clears the no-streams event, which keeps the destructor waiting until the
        // matching StreamClosed.
        if (++m_lOpenStreams == 1) {
            KeClearEvent(&m_NoStreamsEvent);
        }
    }
    KeReleaseSpinLock(&m_OpenLock, kIrql);
    if (bRefused) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    WAVEFORMATEXTENSIBLE Format;
    NTSTATUS ntStatus = ExtractFormat(pDataFormat, &Format);
    if (!NT_SUCCESS(ntStatus)) {
        // Until the stream object exists, the claim is given back here by hand on each failure.
        StreamClosed(ulPin);
        return ntStatus;
    }
    auto pStream = new (NonPagedPool, WAVE_MINIPORT_TAG) CMiniportWaveCyclicStream(pOuterUnknown);
    if (pStream == nullptr) {
        StreamClosed(ulPin);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pStream->NonDelegatingAddRef();
    // From here the stream owns the claim: its destruction gives it back.
    ntStatus = pStream->Init(this, ulPin, bCapture, pDataFormat, m_pEngine);
    // Each of the three out-parameters gets its own reference, so they stay valid after the
    // creation reference is dropped below.
    if (NT_SUCCESS(ntStatus)) {
        *ppStream = static_cast<IMiniportWaveCyclicStream*>(pStream);
        (*ppStream)->AddRef();
        *ppDmaChannel = static_cast<IDmaChannel*>(pStream);
        (*ppDmaChannel)->AddRef();
        *ppServiceGroup = pStream->GetServiceGroup();
        (*ppServiceGroup)->AddRef();
    }
    // This drops the creation reference. On failure it destroys the stream, whose destructor
    // returns the claim; on success the references handed out keep the stream alive.
    pStream->NonDelegatingRelease();
    return ntStatus;
}

// Any IRQL up to DISPATCH_LEVEL.
VOID CMiniportWaveCyclic::StreamClosed(ULONG ulPin)
{
    KIRQL kIrql;
    // A spin lock rather than a mutex lets streams close from up to DISPATCH_LEVEL.
    KeAcquireSpinLock(&m_OpenLock, &kIrql);
    if (ulPin == WAVE_PIN_SPDIF) {
        m_ulCaptureOpen = 0;
    } else {
        m_ulRenderOpen = 0;
    }
    // The count and the flag change under the same lock as in NewStream, so an open and a close
    // cannot interleave between them.
    if (--m_lOpenStreams == 0) {
        KeSetEvent(&m_NoStreamsEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_OpenLock, kIrql);
}

// The streaming terminal the bridge pin connects to: the engine's USB-side pin element
// (input pin for render, output pin for capture) whose kind is 0; the last one wins.
NTSTATUS CMiniportWaveCyclic::MapPin(PLONG plId)
{
    PAGED_CODE();
    if (plId == nullptr || m_pEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // For a capture engine the bridge joins an output pin element, for render an input pin
    // element.
    LONG lWantedKind = m_pEngine->IsCapture() ? NodeKindOutputPin : NodeKindInputPin;
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    // Every element is scanned, and a later match overwrites an earlier id; with no match the
    // result stays STATUS_UNSUCCESSFUL.
    for (ULONG ulIdx = 0; ulIdx < m_pEngine->GetElementCount(); ulIdx++) {
        PUNKNOWN pElementUnknown = nullptr;
        if (!NT_SUCCESS(m_pEngine->GetElement(ulIdx, &pElementUnknown)) || pElementUnknown == nullptr) {
            continue;
        }
        PAUDIOELEMENT pElement = nullptr;
        if (!NT_SUCCESS(pElementUnknown->QueryInterface(IID_IAudioElement, reinterpret_cast<PVOID*>(&pElement)))) {
            continue;
        }
        PTERMINALINFO pTerminal = nullptr;
        if (pElement->GetKind() == lWantedKind &&
            NT_SUCCESS(pElement->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pTerminal)))) {
            if (pTerminal->GetCurrentKind() == 0) {
                *plId = pElement->GetId();
                ntStatus = STATUS_SUCCESS;
            }
            // The terminal reference is dropped whether or not its current kind matched.
            pTerminal->Release();
        }
        pElement->Release();
    }
    return ntStatus;
}

NTSTATUS CMiniportWaveCyclic::GetSubdeviceName(PWSTR* ppwszName)
{
    if (ppwszName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppwszName = m_wszSubdeviceName;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclic::PowerChangeNotify(POWER_STATE PowerState)
{
    ULONG ulState = static_cast<ULONG>(PowerState.DeviceState);
    // States outside D0 to D3 are ignored, and the state is only recorded here; nothing else
    // reacts to it.
    if (ulState >= PowerDeviceD0 && ulState <= PowerDeviceD3 && ulState != m_ulDevicePowerState) {
        m_ulDevicePowerState = ulState;
    }
}

// KSPROPSETID_VendorTopology, id 1, get: the HAL's stream record of this filter's engine.
NTSTATUS CMiniportWaveCyclic::PropertyHandlerStreamInfo(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    if (pRequest == nullptr || pRequest->PropertyItem == nullptr ||
        pRequest->PropertyItem->Id != KSPROPERTY_VENDORTOPOLOGY_STREAM_RECORD || pRequest->Value == nullptr ||
        pRequest->ValueSize < sizeof(StreamCapsRecord) || pRequest->MajorTarget == nullptr) {
        // A value buffer smaller than one StreamCapsRecord is refused outright rather than
        // answered with the needed size.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PMINIPORTWAVECYCLIC pInterface = nullptr;
    NTSTATUS ntStatus =
        pRequest->MajorTarget->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&pInterface));
    if (!NT_SUCCESS(ntStatus)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The class pointer is reached through the interface the query returned, so the private HAL
    // and engine index can be read from a static handler.
    auto pMiniport = static_cast<CMiniportWaveCyclic*>(pInterface);
    ntStatus = pMiniport->m_pHal != nullptr
                   ? pMiniport->m_pHal->GetStreamInfo(pMiniport->m_ulEngineIndex,
                                                     static_cast<PStreamCapsRecord>(pRequest->Value))
                   : STATUS_INVALID_DEVICE_REQUEST;
    if (NT_SUCCESS(ntStatus)) {
        // On success the value size reports exactly one record, whatever larger buffer the caller
        // supplied.
        pRequest->ValueSize = sizeof(StreamCapsRecord);
    }
    // The query's reference is released on both the success and the failure path of the HAL call.
    pInterface->Release();
    return ntStatus;
}

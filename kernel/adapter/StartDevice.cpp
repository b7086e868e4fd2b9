// AddDevice and StartDevice: the private interfaces, the port class version check, the
// adapter and its HAL, the topology subdevice, the stream engines' names and subdevices.
#include "UsbAudioAdapter.h"

#include <ntstrsafe.h>

// Called once per device: the first reference is to the top of the stack before the port class
// attaches the FDO, so it becomes the lower device object kept in the extension; if the port class
// fails, it is dropped at once. The value 20 is the port class's limit on subdevices. AddDevice
// returns the status of the ASIO interface registration; a failed enumeration registration only
// leaves bEnumLinkAllocated FALSE.
NTSTATUS AddDevice(PDRIVER_OBJECT pDriverObject, PDEVICE_OBJECT pPhysicalDeviceObject)
{
    PAGED_CODE();
    PDEVICE_OBJECT pLowerDeviceObject = IoGetAttachedDeviceReference(pPhysicalDeviceObject);
    NTSTATUS ntStatus = PcAddAdapterDevice(pDriverObject, pPhysicalDeviceObject, StartDevice, 20,
                                           static_cast<ULONG>(TRV_DEVICE_EXTENSION_SIZE));
    if (!NT_SUCCESS(ntStatus)) {
        ObDereferenceObject(pLowerDeviceObject);
        return ntStatus;
    }
    // After attachment the top of the stack is the new FDO; this reference serves only to reach
    // its extension and is dropped a few lines below.
    PDEVICE_OBJECT pFunctionalDeviceObject = IoGetAttachedDeviceReference(pPhysicalDeviceObject);
    PTRV_DEVICE_EXTENSION pExtension = GetTrvExtension(pFunctionalDeviceObject);
    // Zeroing also starts both per-direction name counters and every link and enable flag at zero
    // before anything reads them.
    RtlZeroMemory(pExtension, sizeof(TRV_DEVICE_EXTENSION));
    pExtension->pFunctionalDeviceObject = pFunctionalDeviceObject;
    pExtension->pLowerDeviceObject = pLowerDeviceObject;
    pExtension->pPhysicalDeviceObject = pPhysicalDeviceObject;
    KeInitializeMutex(&pExtension->DeviceMutex, 0);
    ObDereferenceObject(pFunctionalDeviceObject);

    if (NT_SUCCESS(IoRegisterDeviceInterface(pPhysicalDeviceObject, &GUID_NXEnumPrivateInterface, &g_usEnumReference,
                                             &pExtension->usEnumSymbolicLink))) {
        pExtension->bEnumLinkAllocated = TRUE;
    }
    ntStatus = IoRegisterDeviceInterface(pPhysicalDeviceObject, &GUID_NXASIOPrivateInterface, &g_usAsioReference,
                                         &pExtension->usAsioSymbolicLink);
    if (NT_SUCCESS(ntStatus)) {
        pExtension->bAsioLinkAllocated = TRUE;
    }
    return ntStatus;
}

// Each direction keeps one counter per stream type, incremented after every call even when
// printing fails. Example: the first render engine of type 1 gets "SPKOut00" and the next one
// "SPKOut01"; the counter is a UCHAR, so the 257th name of one kind repeats 00. A type index at or
// past STREAM_TYPE_COUNT is rejected before either array is touched.
NTSTATUS BuildEngineName(PTRV_DEVICE_EXTENSION pExtension, BOOLEAN bCapture, ULONG ulStreamType, PWSTR pwszName,
                         SIZE_T cbName)
{
    if (ulStreamType >= STREAM_TYPE_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR pucCounter = bCapture ? &pExtension->aucInNameCounter[ulStreamType]
                                 : &pExtension->aucOutNameCounter[ulStreamType];
    NTSTATUS ntStatus = RtlStringCbPrintfW(pwszName, cbName, bCapture ? u"%sIn%02d" : u"%sOut%02d",
                                           g_StreamTypeName[ulStreamType], static_cast<ULONG>(*pucCounter));
    (*pucCounter)++;
    return ntStatus;
}

// Registers the topology subdevice under the name its miniport gives; returns the
// port's IUnknown and the miniport (which the port holds; no reference of our own).
static NTSTATUS RegisterTopology(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PAUDIOHAL pAdapter, PUNKNOWN* ppPortUnknown,
                                 PUNKNOWN* ppMiniport)
{
    PAGED_CODE();
    PPORT pPort = nullptr;
    NTSTATUS ntStatus = PcNewPort(&pPort, CLSID_PortTopology);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The factory's miniport reference is released at the end in every case; Init gives the port
    // its own reference, and that is what keeps *ppMiniport alive for the caller.
    PUNKNOWN pMiniport = nullptr;
    ntStatus = CreateMiniportTopology(&pMiniport, nullptr);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pPort->Init(pDeviceObject, pIrp, pMiniport, pAdapter, nullptr);
    }
    PMINIPORTINFO pInfo = nullptr;
    PWSTR pwszName = nullptr;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pMiniport->QueryInterface(IID_IMiniportInfo, reinterpret_cast<PVOID*>(&pInfo));
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pInfo->GetSubdeviceName(&pwszName);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = PcRegisterSubdevice(pDeviceObject, pwszName, pPort);
    }
    // The port's IUnknown is a new reference for the caller; pPort itself is released below
    // whether or not this succeeds.
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pPort->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(ppPortUnknown));
        *ppMiniport = pMiniport;
    }
    if (pInfo != nullptr) {
        pInfo->Release();
    }
    if (pMiniport != nullptr) {
        pMiniport->Release();
    }
    pPort->Release();
    return ntStatus;
}

NTSTATUS StartDevice(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PRESOURCELIST pResourceList)
{
    PAGED_CODE();
    PTRV_DEVICE_EXTENSION pExtension = GetTrvExtension(pDeviceObject);

    // 1. The port class must be version 11 or later.
    PPORT pVersionPort = nullptr;
    // A wave-cyclic port is created only to query the version interface and is released before
    // anything else is built; a port without the version interface counts as too old.
    NTSTATUS ntStatus = PcNewPort(&pVersionPort, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PPORTCLSVERSION pVersion = nullptr;
    if (!NT_SUCCESS(pVersionPort->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&pVersion)))) {
        ntStatus = STATUS_UNSUCCESSFUL;
    } else {
        if (pVersion->GetVersion() < 11) {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        pVersion->Release();
    }
    pVersionPort->Release();
    if (!NT_SUCCESS(ntStatus)) {
        DbgPrint("StartDevice: port class older than version 11\n");
        return ntStatus;
    }

    // 2-3. The adapter, initialised on the device stack.
    auto pAdapter = new (NonPagedPool, POOLTAG_ADAPTER) CUSBAudioAdapter(nullptr);
    if (pAdapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This construction reference keeps the adapter alive through the start and is released in the
    // closing step, so on failure no reference of this function remains.
    PAUDIOHAL pConstruction = static_cast<IAudioHal*>(pAdapter);
    pConstruction->AddRef();
    PAUDIOHAL pHal = nullptr;
    PWSTR pwszName = nullptr;
    PUNKNOWN pTopologyPort = nullptr;
    PUNKNOWN pTopologyMiniport = nullptr;
    BOOLEAN bWantAsio = FALSE;

    // QueryInterface adds a second reference, also released at the end; only the one added just
    // before storing it in the extension outlives a successful start.
    ntStatus = pAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&pHal));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pHal->Init(pResourceList, pDeviceObject, pExtension->pLowerDeviceObject,
                              pExtension->pPhysicalDeviceObject);
        if (!NT_SUCCESS(ntStatus)) {
            DbgPrint("StartDevice: adapter Init failed ntStatus = %x\n", ntStatus);
        }
    }
    // 4. Power management.
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = PcRegisterAdapterPowerManagement(pHal, pDeviceObject);
    }
    // 5. Name buffer.
    if (NT_SUCCESS(ntStatus)) {
        // 102 bytes hold 51 WCHARs, the same size BuildEngineName is given for each engine below.
        pwszName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 102, POOLTAG_TEMP));
        if (pwszName == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // 6. The topology subdevice; its failure stops the start only without engines.
    ULONG ulEngines = NT_SUCCESS(ntStatus) ? pHal->GetStreamEngineCount() : 0;
    // The engine count is read before the topology is registered; when engines exist, a failed
    // topology leaves pTopologyPort and pTopologyMiniport null, and each engine then receives
    // those nulls through SetTopology.
    if (NT_SUCCESS(ntStatus)) {
        NTSTATUS ntTopology = RegisterTopology(pDeviceObject, pIrp, pHal, &pTopologyPort, &pTopologyMiniport);
        if (!NT_SUCCESS(ntTopology)) {
            DbgPrint("StartDevice: topology subdevice not registered ntStatus = %x\n", ntTopology);
            if (ulEngines == 0) {
                ntStatus = ntTopology;
            }
        }
    }
    // 7. Every stream engine: name, factories, topology, subdevices.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulEngines; ulIdx++) {
        // The loop ends at the first engine whose setup fails, and that status fails the whole
        // start.
        PSTREAMENGINE pEngine = nullptr;
        ntStatus = pHal->GetStreamEngine(ulIdx, &pEngine);
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        ntStatus = BuildEngineName(pExtension, pEngine->IsCapture(), pEngine->GetStreamType(), pwszName, 102);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->SetName(pwszName);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->SetMiniportFactory(reinterpret_cast<PVOID>(CreateMiniportWaveCyclic),
                                                   CLSID_PortWaveCyclic);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->SetTopology(pTopologyPort, pTopologyMiniport);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->RegisterSubdevices(pDeviceObject, pIrp, pHal);
        }
        // ASIO is wanted if any engine that was set up successfully reports STREAM_FEATURE_ASIO; a
        // failed GetStreamInfo counts as not ASIO.
        StreamCapsRecord Record;
        RtlZeroMemory(&Record, sizeof(Record));
        if (NT_SUCCESS(ntStatus) && NT_SUCCESS(pHal->GetStreamInfo(ulIdx, &Record)) &&
            (Record.ulFeature & STREAM_FEATURE_ASIO)) {
            bWantAsio = TRUE;
        }
    }
    // 8-11. Status polling, the private interfaces, and the adapter kept by the extension.
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pHal->Start();
    }
    // The ASIO interface is enabled only when its link was registered, and failing to enable it
    // does not fail the start, whereas a failure enabling the enumeration interface does.
    if (NT_SUCCESS(ntStatus) && bWantAsio && pExtension->bAsioLinkAllocated) {
        if (NT_SUCCESS(IoSetDeviceInterfaceState(&pExtension->usAsioSymbolicLink, TRUE))) {
            pExtension->bAsioEnabled = TRUE;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = IoSetDeviceInterfaceState(&pExtension->usEnumSymbolicLink, TRUE);
        if (NT_SUCCESS(ntStatus)) {
            pExtension->bEnumEnabled = TRUE;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        // The extension takes its own reference only on full success; the topology miniport
        // pointer is never released here because the port holds it.
        pHal->AddRef();
        pExtension->pAdapter = pHal;
    }
    // 12. Always.
    if (pHal != nullptr) {
        pHal->Release();
    }
    pConstruction->Release();
    if (pwszName != nullptr) {
        ExFreePoolWithTag(pwszName, POOLTAG_TEMP);
    }
    if (pTopologyPort != nullptr) {
        pTopologyPort->Release();
    }
    DbgPrint("StartDevice ntStatus = %x\n", ntStatus);
    return ntStatus;
}

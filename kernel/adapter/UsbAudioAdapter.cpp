/*
 * Implements the USB audio adapter object that the start-up sequence creates and the device
 * extension keeps. Init creates a callback object and calls BuildFunction, which reads and selects
 * the USB configuration, queries the bus interface, creates and initialises an aggregated HAL,
 * names the device and reads ASIO defaults before creating the private ASIO object. The IAudioHal
 * stream, entity, callback, start and stop calls are forwarded to that HAL and answer with zeroed,
 * default or failing results while it is absent. The destructor releases the objects and pool
 * blocks handed to AddOwnedObject and AllocateOwnedBlock, the descriptors, engine records and the
 * HAL, then shuts down the selective-suspend logic.
 */
#include "UsbAudioAdapter.h"

#include <ntstrsafe.h>
#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#include "config/IniImport.h"
#include "config/Settings.h"
#include "DeviceNaming.h"

// Indexed by stream type when BuildEngineName forms engine names; for example, type 2 on a capture
// engine gives "HPIn00".
const PCWSTR g_StreamTypeName[19] = {u"Stream", u"SPK",   u"HP",        u"SPDIF",    u"HDMI",
                                     u"DisplayPort", u"Line", u"Mic",     u"Aux",      u"CD",
                                     u"Video",  u"FMic",  u"Telephone", u"HandSet",  u"HeadSet",
                                     u"Speakerphone", u"StereoMix", u"FHP", u"Rec"};

// One entry of m_pObjectList; it holds one reference to pObject, taken by AddOwnedObject and
// released by the destructor.
typedef struct _OWNED_OBJECT {
    LIST_ENTRY ListEntry;
    PUNKNOWN pObject;
} OWNED_OBJECT, *POWNED_OBJECT;

// Header placed in front of each block from AllocateOwnedBlock; the tag is stored so the
// destructor frees the allocation with the tag it was made with.
typedef struct _OWNED_BLOCK {
    LIST_ENTRY ListEntry;
    ULONG ulTag;
} OWNED_BLOCK, *POWNED_BLOCK;

// The idle events are initialised here, before anything can fail, because the destructor's
// ShutdownIdleState waits on them; they start signalled, so those waits return when no idle work
// ever ran. The timer-resolution flag lets the destructor and PowerChangeState undo the raise
// exactly once.
CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    InitializeListHead(&m_AllocationList);
    m_PowerLock.Initialize();
    m_StatusLock.Initialize();
    m_ulAsioBitDepth = 16;
    m_ulAsioLatency = 4;
    m_ulAsioSampleRate = 48000;
    m_lActivityCount = 1;
    m_ucControlInterfaceNumber = 0xFF;
    InitializeIdleState();
    ExSetTimerResolution(10000, TRUE);  // 1 ms while the adapter exists
    m_bTimerResolutionSet = TRUE;
}

// Teardown runs in a fixed order: the private ASIO object is released first, then owned blocks and
// objects, then the HAL, descriptors and engine records, and ShutdownIdleState waits only after
// all of that. The bus interface is dereferenced only when its dereference routine was filled in.
CUSBAudioAdapter::~CUSBAudioAdapter()
{
    PAGED_CODE();
    if (m_bSelectiveSuspendEnabled) {
        KeCancelTimer(&m_IdleTimer);
    }
    // The private interface goes first: it unregisters its clients from the HAL's streams.
    if (m_pAsioPrivate != nullptr) {
        m_pAsioPrivate->NonDelegatingRelease();
        m_pAsioPrivate = nullptr;
    }
    // Each list entry is the header at the start of its pool allocation, so the header itself is
    // the pointer freed, with its stored tag.
    while (!IsListEmpty(&m_AllocationList)) {
        POWNED_BLOCK pBlock = CONTAINING_RECORD(RemoveHeadList(&m_AllocationList), OWNED_BLOCK, ListEntry);
        ExFreePoolWithTag(pBlock, pBlock->ulTag);
    }
    // The list exists only after Init allocated it; every entry gives back its reference before
    // its node is freed.
    if (m_pObjectList != nullptr) {
        while (!IsListEmpty(m_pObjectList)) {
            POWNED_OBJECT pEntry = CONTAINING_RECORD(RemoveHeadList(m_pObjectList), OWNED_OBJECT, ListEntry);
            pEntry->pObject->Release();
            ExFreePoolWithTag(pEntry, POOLTAG_USBD);
        }
        ExFreePoolWithTag(m_pObjectList, POOLTAG_USBD);
    }
    // m_pHalUnknown carries the only reference this adapter holds on the HAL; the interface
    // pointers taken in CreateHal had their extra references given back, so they are not released
    // here.
    if (m_pHalUnknown != nullptr) {
        m_pHalUnknown->Release();
        m_pHalUnknown = nullptr;
    }
    if (m_ppInterfaceInfo != nullptr) {
        for (ULONG ulIdx = 0; ulIdx < m_ulInterfaceCount; ulIdx++) {
            if (m_ppInterfaceInfo[ulIdx] != nullptr) {
                ExFreePoolWithTag(m_ppInterfaceInfo[ulIdx], POOLTAG_USBD);
            }
        }
        ExFreePoolWithTag(m_ppInterfaceInfo, POOLTAG_USBD);
    }
    if (m_pConfigurationDescriptor != nullptr) {
        ExFreePoolWithTag(m_pConfigurationDescriptor, POOLTAG_USBD);
    }
    if (m_pvEngineRecords != nullptr) {
        ExFreePoolWithTag(m_pvEngineRecords, POOLTAG_USBD);
    }
    if (m_BusInterface.InterfaceDereference != nullptr) {
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    }
    if (m_pCallbackObject != nullptr) {
        ObDereferenceObject(m_pCallbackObject);
    }
    ShutdownIdleState();
    m_hConfiguration = nullptr;
    if (m_bTimerResolutionSet) {
        ExSetTimerResolution(0, FALSE);
    }
}

// IUnknown and IAudioHal share the IAudioHal pointer. IMiniportUpdate is answered with the HAL's
// pointer, and IAsioPrivate only once BuildFunction has created the private object. Any other IID,
// or a missing target, sets *ppvObject to null and returns STATUS_INVALID_PARAMETER; on success
// the returned pointer is AddRef'd.
NTSTATUS CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    PVOID pvInterface = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioHal)) {
        pvInterface = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(riid, IID_IAdapterPowerManagement)) {
        pvInterface = static_cast<IAdapterPowerManagement*>(this);
    } else if (IsEqualGUID(riid, IID_IUSBDevice)) {
        pvInterface = static_cast<IUSBDevice*>(this);
    } else if (IsEqualGUID(riid, IID_IMiniportUpdate)) {
        pvInterface = m_pHalMiniportUpdate;
    } else if (IsEqualGUID(riid, IID_IAsioPrivate) && m_pAsioPrivate != nullptr) {
        pvInterface = static_cast<IAsioPrivate*>(m_pAsioPrivate);
    }
    *ppvObject = pvInterface;
    if (pvInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(pvInterface)->AddRef();
    return STATUS_SUCCESS;
}

// Fails until Init has allocated the list. Each call adds one entry and one reference, so an
// object added twice is released twice by the destructor.
NTSTATUS CUSBAudioAdapter::AddOwnedObject(PUNKNOWN pObject)
{
    if (m_pObjectList == nullptr || pObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto pEntry = static_cast<POWNED_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(OWNED_OBJECT), POOLTAG_USBD));
    if (pEntry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pObject->AddRef();
    pEntry->pObject = pObject;
    InsertTailList(m_pObjectList, &pEntry->ListEntry);
    return STATUS_SUCCESS;
}

// The caller gets the bytes just past the header: cbSize 64 allocates sizeof(OWNED_BLOCK) + 64
// bytes and returns the header address plus sizeof(OWNED_BLOCK). The caller must not free the
// block, because the destructor frees it through the header.
PVOID CUSBAudioAdapter::AllocateOwnedBlock(POOL_TYPE PoolType, SIZE_T cbSize, ULONG ulTag)
{
    auto pBlock = static_cast<POWNED_BLOCK>(ExAllocatePoolWithTag(PoolType, sizeof(OWNED_BLOCK) + cbSize, ulTag));
    if (pBlock == nullptr) {
        return nullptr;
    }
    pBlock->ulTag = ulTag;
    InsertTailList(&m_AllocationList, &pBlock->ListEntry);
    return pBlock + 1;
}

// ---- IAudioHal: the function's lists live in the HAL ----
NTSTATUS CUSBAudioAdapter::GetStreamInfo(ULONG ulIndex, PStreamCapsRecord pRecord)
{
    // Without a HAL the call still succeeds with a zeroed record, so ulFeature is 0 and no engine
    // counts as ASIO-capable.
    if (m_pHal == nullptr) {
        RtlZeroMemory(pRecord, sizeof(*pRecord));
        return STATUS_SUCCESS;
    }
    return m_pHal->GetStreamInfo(ulIndex, pRecord);
}

// Manufacturer and Product vary per device only in Data1, which is the base plus the vendor or
// product ID with unsigned 32-bit wrap; vendor 0x0001 gives 0x4E1CECD3. Component is the same for
// every device.
NTSTATUS CUSBAudioAdapter::GetComponentId(PKSCOMPONENTID pComponentId)
{
    RtlZeroMemory(pComponentId, sizeof(*pComponentId));
    pComponentId->Manufacturer = {0x4E1CECD2u + m_usVendorId, 0x1679, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
    pComponentId->Product = {0xABCC5A5Eu + m_usProductId, 0xC263, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
    pComponentId->Component = {0x8F1275F0, 0x26E9, 0x4264, {0xBA, 0x4D, 0x39, 0xFF, 0xF0, 0x1D, 0x94, 0xAA}};
    return STATUS_SUCCESS;
}

ULONG CUSBAudioAdapter::GetStreamEngineCount() { return m_pHal != nullptr ? m_pHal->GetStreamEngineCount() : 0; }

// The output is cleared first, so a caller sees null when there is no HAL.
NTSTATUS CUSBAudioAdapter::GetStreamEngine(ULONG ulIndex, PSTREAMENGINE* ppEngine)
{
    *ppEngine = nullptr;
    return m_pHal != nullptr ? m_pHal->GetStreamEngine(ulIndex, ppEngine) : STATUS_UNSUCCESSFUL;
}

ULONG CUSBAudioAdapter::GetEntityCount() { return m_pHal != nullptr ? m_pHal->GetEntityCount() : 0; }

NTSTATUS CUSBAudioAdapter::GetEntity(ULONG ulIndex, PUNKNOWN* ppEntity)
{
    *ppEntity = nullptr;
    return m_pHal != nullptr ? m_pHal->GetEntity(ulIndex, ppEntity) : STATUS_UNSUCCESSFUL;
}

// Start succeeds without a HAL, so this call alone never fails a start that has no HAL.
NTSTATUS CUSBAudioAdapter::Start() { return m_pHal != nullptr ? m_pHal->Start() : STATUS_SUCCESS; }
// Any deferred stop of the private path is cancelled before the HAL's Stop runs.
NTSTATUS CUSBAudioAdapter::Stop()
{
    PAGED_CODE();
    if (m_pAsioPrivate != nullptr) {
        m_pAsioPrivate->CancelDeferredStop();
    }
    return m_pHal != nullptr ? m_pHal->Stop() : STATUS_SUCCESS;
}

// Returns a pointer into the adapter that callers read or write directly; any selector other than
// the sample-type and latency ones, unknown values included, yields the sample rate.
PULONG CUSBAudioAdapter::DeviceSetting(ULONG ulWhich)
{
    switch (ulWhich) {
    case ASIO_SETTING_SAMPLE_TYPE: return &m_ulAsioBitDepth;
    case ASIO_SETTING_LATENCY: return &m_ulAsioLatency;
    default: return &m_ulAsioSampleRate;
    }
}

// Registration needs the HAL and fails without it, while UnregisterCallback below succeeds without
// one.
NTSTATUS CUSBAudioAdapter::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration)
{
    if (m_pHal != nullptr) {
        return m_pHal->RegisterCallback(pfnCallback, pvContext, ppvRegistration);
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioAdapter::UnregisterCallback(PVOID pvRegistration)
{
    return m_pHal != nullptr ? m_pHal->UnregisterCallback(pvRegistration) : STATUS_SUCCESS;
}

// Both indices are ignored: every non-null record comes back zeroed with success.
NTSTATUS CUSBAudioAdapter::GetStreamCaps(ULONG, ULONG, PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(pRecord, sizeof(*pRecord));
    return STATUS_SUCCESS;
}

// Serialised by the power lock. On the way down the status polling stops (through the
// HAL) and the private path parks; back in D0 the HAL restores the controls and restarts
// polling, and the parked private path resumes.
void CUSBAudioAdapter::PowerChangeState(POWER_STATE NewState)
{
    // The equal-state check runs before the lock is taken. Going to D0, the HAL is told first,
    // then m_DevicePowerState is set, then the private path resumes, and the deferred stop
    // completes only after the lock is released. Going down, IsInWorkingState is tested while
    // m_DevicePowerState still holds the old state. The print subtracts 1 because PowerDeviceD0 is
    // 1, so D2 prints as D2.
    PAGED_CODE();
    if (NewState.DeviceState == m_DevicePowerState) {
        return;
    }
    m_PowerLock.Lock();
    if (NewState.DeviceState == PowerDeviceD0) {
        if (m_pHalPower != nullptr) {
            m_pHalPower->PowerChangeState(NewState);
        }
        if (!m_bTimerResolutionSet) {
            ExSetTimerResolution(10000, TRUE);
            m_bTimerResolutionSet = TRUE;
        }
        m_DevicePowerState = NewState.DeviceState;
        if (m_pAsioPrivate != nullptr) {
            m_pAsioPrivate->OnEnteredWorkingState();
        }
    } else {
        // A device found gone is not told; the state is stored all the same.
        if (m_pHalPower != nullptr && !CheckConnection(NewState.DeviceState)) {
            m_pHalPower->PowerChangeState(NewState);
        }
        if (m_pAsioPrivate != nullptr && IsInWorkingState()) {
            m_pAsioPrivate->OnLeavingWorkingState();
        }
        if (m_bTimerResolutionSet) {
            ExSetTimerResolution(0, FALSE);
            m_bTimerResolutionSet = FALSE;
        }
        m_DevicePowerState = NewState.DeviceState;
    }
    DbgPrint("Power: device state D%u\n", static_cast<ULONG>(NewState.DeviceState) - 1);
    m_PowerLock.Unlock();
    if (m_pAsioPrivate != nullptr && NewState.DeviceState == PowerDeviceD0) {
        m_pAsioPrivate->CompleteDeferredStop();
    }
}

// ---- start-up ----
NTSTATUS CUSBAudioAdapter::Init(PRESOURCELIST, PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pLowerDeviceObject,
                                PDEVICE_OBJECT pPhysicalDeviceObject)
{
    // The device objects are stored first because BuildFunction, the idle request and the setting
    // reads use them. The activity and streaming counts are reset afterwards, and the idle timer
    // starts only when every step succeeded and selective suspend is enabled.
    PAGED_CODE();
    m_ucDevicePresent = 1;
    m_pDeviceObject = pDeviceObject;
    m_pLowerDeviceObject = pLowerDeviceObject;
    m_pPhysicalDeviceObject = pPhysicalDeviceObject;
    ImportIniFile(pDeviceObject);

    m_pObjectList = static_cast<PLIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LIST_ENTRY), POOLTAG_USBD));
    if (m_pObjectList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeListHead(m_pObjectList);

    // The base part: the callback object through which control changes are announced.
    NTSTATUS ntStatus = STATUS_SUCCESS;
    auto pwszName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 102, POOLTAG_TEMP));
    if (pwszName == nullptr) {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // The name embeds this adapter's IAudioHal address, so each adapter gets its own callback
        // object; the object is permanent, created if absent, and accepts several registrations.
        // 102 bytes is 51 WCHARs.
        RtlStringCbPrintfW(pwszName, 102, u"\\Callback\\AudioHalAddr%p", static_cast<IAudioHal*>(this));
        UNICODE_STRING usName;
        RtlInitUnicodeString(&usName, pwszName);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &usName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
        ntStatus = ExCreateCallback(&m_pCallbackObject, &oa, TRUE, TRUE);
        ExFreePoolWithTag(pwszName, POOLTAG_TEMP);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildFunction();
    }

    // Read even when earlier steps failed; only a value that is present changes
    // m_bSelectiveSuspendEnabled.
    ULONG ulSelectiveSuspend = 0;
    if (NT_SUCCESS(ReadDeviceParametersValue(pPhysicalDeviceObject, u"SelectiveSuspendEnabled", &ulSelectiveSuspend))) {
        m_bSelectiveSuspendEnabled = ulSelectiveSuspend != 0;
    }
    m_lActivityCount = 1;
    m_lStreamingCount = 0;
    if (NT_SUCCESS(ntStatus) && m_bSelectiveSuspendEnabled) {
        StartIdleTimer();
    }
    return ntStatus;
}

NTSTATUS CUSBAudioAdapter::BuildFunction()
{
    PAGED_CODE();
    // Each step needs the one before it, and the first failure returns; NameDevice and the engine
    // count come after the HAL is initialised because both ask it for its stream engines.
    m_ucIrpStackSize = static_cast<UCHAR>(m_pDeviceObject->StackSize + 1);
    NTSTATUS ntStatus = ReadDescriptors();
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SelectConfiguration();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = QueryBusInterface();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CreateHal();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = m_pHal->Init(nullptr, m_pDeviceObject, m_pLowerDeviceObject, m_pPhysicalDeviceObject);
    }
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    NameDevice();
    m_ulEngineRecordCount = GetStreamEngineCount();
    if (m_ulEngineRecordCount != 0) {
        // 32 bytes per engine, zeroed, so 3 engines take 96 bytes; the product is computed in
        // ULONG.
        m_pvEngineRecords = ExAllocatePoolWithTag(NonPagedPool, m_ulEngineRecordCount * 32, POOLTAG_USBD);
        if (m_pvEngineRecords == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(m_pvEngineRecords, m_ulEngineRecordCount * 32);
    }
    // ASIO defaults are read before the private object is created; that object gets the adapter's
    // IAudioHal and its own reference, which the destructor drops through NonDelegatingRelease.
    ReadAsioDefaults();
    m_pAsioPrivate = new (NonPagedPool, POOLTAG_USBD) CAsioPrivate(static_cast<IAudioHal*>(this), this);
    if (m_pAsioPrivate == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pAsioPrivate->NonDelegatingAddRef();
    return m_pAsioPrivate->Init();
}

NTSTATUS CUSBAudioAdapter::CreateHal()
{
    // CreateHalVariant's reference is kept in m_pHalUnknown. Each successful QueryInterface on the
    // aggregated HAL adds a reference to the adapter as outer unknown, and the Release after each
    // one gives it back. IMiniportUpdate is optional, but CreateHal returns the status of the
    // power-management query, so a HAL without that interface fails the start.
    PAGED_CODE();
    PUNKNOWN pHalUnknown = nullptr;
    NTSTATUS ntStatus = CreateHalVariant(this, &pHalUnknown);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    m_pHalUnknown = pHalUnknown;
    PVOID pvInterface = nullptr;
    ntStatus = pHalUnknown->QueryInterface(IID_IAudioHal, &pvInterface);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    m_pHal = static_cast<PAUDIOHAL>(pvInterface);
    Release();  // the reference went to the adapter, the outer unknown
    if (NT_SUCCESS(pHalUnknown->QueryInterface(IID_IMiniportUpdate, &pvInterface))) {
        m_pHalMiniportUpdate = static_cast<PUNKNOWN>(pvInterface);
        Release();
    }
    ntStatus = pHalUnknown->QueryInterface(IID_IAdapterPowerManagement, &pvInterface);
    if (NT_SUCCESS(ntStatus)) {
        m_pHalPower = static_cast<PADAPTERPOWERMANAGEMENT>(pvInterface);
        Release();
    }
    return ntStatus;
}

// Products whose ASIO sample-type default differs from 16 (code 17 or 27). No product
// rows are known to this build; the mechanism stays so a row is one line.
struct AsioBitDepthDefault {
    USHORT usVendorId;
    USHORT usProductId;
    ULONG ulBitDepth;
};
static const AsioBitDepthDefault g_AsioBitDepthDefaults[] = {{0, 0, 0}};

// Products whose manufacturer name is written even without a manufacturer string index.
// No rows are known to this build.
static const USHORT g_ManufacturerNameProducts[][2] = {{0, 0}};

VOID CUSBAudioAdapter::ReadAsioDefaults()
{
    PAGED_CODE();
    // The defaults are set again so that any value missing from the settings keeps them. Only the
    // bit-depth read's status is kept: a per-product row applies only when that value was not
    // found, and the row's value is then written back so later reads find it.
    m_ulAsioBitDepth = 16;
    m_ulAsioLatency = 4;
    m_ulAsioSampleRate = 48000;
    NTSTATUS ntBitDepth =
        SettingsAccess(m_pDeviceObject, SETTINGS_READ, nullptr, u"ASIOMLDataBitDepth", REG_BINARY, &m_ulAsioBitDepth, 4);
    SettingsAccess(m_pDeviceObject, SETTINGS_READ, nullptr, u"ASIOMLDataLatency", REG_BINARY, &m_ulAsioLatency, 4);
    SettingsAccess(m_pDeviceObject, SETTINGS_READ, nullptr, u"ASIOMLSampleRate", REG_BINARY, &m_ulAsioSampleRate, 4);

    // Only the first ASIO-capable engine is considered for a per-product default.
    ULONG ulEngines = GetStreamEngineCount();
    for (ULONG ulIdx = 0; ulIdx < ulEngines; ulIdx++) {
        StreamCapsRecord Record;
        RtlZeroMemory(&Record, sizeof(Record));
        if (!NT_SUCCESS(GetStreamInfo(ulIdx, &Record)) || !(Record.ulFeature & STREAM_FEATURE_ASIO)) {
            continue;
        }
        if (ntBitDepth == STATUS_OBJECT_NAME_NOT_FOUND) {
            for (ULONG ulRow = 0; ulRow < ARRAYSIZE(g_AsioBitDepthDefaults); ulRow++) {
                const AsioBitDepthDefault& Row = g_AsioBitDepthDefaults[ulRow];
                if (Row.ulBitDepth != 0 && Row.usVendorId == m_usVendorId && Row.usProductId == m_usProductId) {
                    m_ulAsioBitDepth = Row.ulBitDepth;
                    SettingsAccess(m_pDeviceObject, SETTINGS_WRITE, nullptr, u"ASIOMLDataBitDepth", REG_BINARY,
                                   &m_ulAsioBitDepth, 4);
                }
            }
        }
        break;
    }
}

// Reads a string descriptor and writes its text into the hardware key under the name.
// Returns the text in pwszText (cchText characters) for further use.
static NTSTATUS WriteStringToHardwareKey(CUSBAudioAdapter* pAdapter, PDEVICE_OBJECT pDeviceObject,
                                         PDEVICE_OBJECT pPhysicalDeviceObject, UCHAR ucIndex, PCWSTR pwszValueName,
                                         PWSTR pwszText, ULONG cchText)
{
    PAGED_CODE();
    // The buffer is 260 zeroed bytes but the read is 256, so at least four zero bytes follow
    // whatever the descriptor returns.
    const ULONG cbBuffer = 260;
    auto pucBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbBuffer, POOLTAG_USBD));
    if (pucBuffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucBuffer, cbBuffer);
    NTSTATUS ntStatus = pAdapter->ReadStringDescriptor(ucIndex, pucBuffer, 256);
    if (NT_SUCCESS(ntStatus) && !StringDescriptorText(pucBuffer, 256, pwszText, cchText)) {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(ntStatus)) {
        SIZE_T cchLength = 0;
        // The written size counts the terminator: 10 characters give 22 bytes.
        RtlStringCchLengthW(pwszText, cchText, &cchLength);
        ntStatus = WriteHardwareKeyValue(pDeviceObject, pPhysicalDeviceObject, pwszValueName, REG_SZ, pwszText,
                                         static_cast<ULONG>((cchLength + 1) * sizeof(WCHAR)));
    }
    ExFreePoolWithTag(pucBuffer, POOLTAG_USBD);
    return ntStatus;
}

// Names the device after its product and manufacturer strings. Never fails the start.
// A string of any length the 256-byte read returns is written whole; endpoint names are
// bounded to 99 characters.
VOID CUSBAudioAdapter::NameDevice()
{
    // wszText holds 130 characters and is reused for the manufacturer string, overwriting the
    // product name once that has been used.
    PAGED_CODE();
    WCHAR wszText[130];
    if (m_ucProductIndex != 0 &&
        NT_SUCCESS(WriteStringToHardwareKey(this, m_pDeviceObject, m_pPhysicalDeviceObject, m_ucProductIndex,
                                            u"FriendlyName", wszText, ARRAYSIZE(wszText)))) {
        ULONG ulCapture = 0;
        ULONG ulRender = 0;
        ULONG ulEngines = GetStreamEngineCount();
        // Engines whose lookup fails are counted in neither direction; more than one engine in
        // either direction is passed as TRUE to NameAudioInterfaces.
        for (ULONG ulIdx = 0; ulIdx < ulEngines; ulIdx++) {
            PSTREAMENGINE pEngine = nullptr;
            if (NT_SUCCESS(GetStreamEngine(ulIdx, &pEngine))) {
                if (pEngine->IsCapture()) {
                    ulCapture++;
                } else {
                    ulRender++;
                }
            }
        }
        NameAudioInterfaces(m_pPhysicalDeviceObject, wszText, ulCapture > 1 || ulRender > 1);
    }
    BOOLEAN bVendorListed = FALSE;
    BOOLEAN bProductListed = FALSE;
    // A vendor with any nonzero row is decided by its product list alone and gets a manufacturer
    // name only when its product is listed, whatever the string index; any other vendor gets one
    // when a manufacturer index exists. Zero rows are skipped.
    for (ULONG ulRow = 0; ulRow < ARRAYSIZE(g_ManufacturerNameProducts); ulRow++) {
        if (g_ManufacturerNameProducts[ulRow][0] != 0 && g_ManufacturerNameProducts[ulRow][0] == m_usVendorId) {
            bVendorListed = TRUE;
            bProductListed = bProductListed || g_ManufacturerNameProducts[ulRow][1] == m_usProductId;
        }
    }
    BOOLEAN bManufacturer = bVendorListed ? bProductListed : m_ucManufacturerIndex != 0;
    if (bManufacturer) {
        WriteStringToHardwareKey(this, m_pDeviceObject, m_pPhysicalDeviceObject, m_ucManufacturerIndex, u"Mfg", wszText,
                                 ARRAYSIZE(wszText));
    }
}

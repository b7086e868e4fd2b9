// CAudioHalR3KB: the codec-register chip. Before the common tail of BuildFunction it
// reads the chip's identification bytes and the settings that trim its function, and
// rebuilds the configuration descriptor without what they switch off. Its codec is
// programmed through HID output reports on the chip's HID interface; the register cache
// is what InitCodec replays after every power-up. For the products listed below a status
// thread polls the chip's HID input report and drives the mute LED from it.
#include "AudioHal.h"

#include <usb/usb.h>

#include "config/Settings.h"
#include "hal/CodecDescriptorRebuild.h"
#include "model/AudioControlParser.h"
#include "model/CodecUnits.h"

#define CODEC_HID_INTERFACE 3
#define HID_GET_REPORT 0x01
#define HID_SET_REPORT 0x09
#define HID_INPUT_REPORT 0x0100
#define HID_OUTPUT_REPORT 0x0200
#define CODEC_REPORT_WRITE 0x20
#define CODEC_REG_RESET 5
#define CODEC_RESET_MASK 0x3000
#define STATUS_REPORT_BYTES 3
#define STATUS_SAMPLES 30
#define STATUS_PERIOD_MS 50
#define STATUS_BIT_IDLE 0x10
#define LED_ENTITY_ID 11

static const USHORT g_ausCodecPowerOn[CODEC_REGISTER_COUNT] = {0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};

static const PCWSTR g_apwszCodecSettings[CodecSettingCount] = {
    u"DisableMicInAAUnit",    u"DisableLineInAAUnit",    u"DisableMicInRecUnit",     u"DisableLineInRecUnit",
    u"DisableStereoMixRecUnit", u"DisableLineInTerminal", u"DisableMicInTerminal",   u"DisableSpdifInTerminal",
    u"SupportHPOut",          u"SupportSpdifOut",        u"Disable2ChOutSupported",  u"Disable4ChOutSupported",
    u"Disable6ChOutSupported", u"Disable8ChOutSupported",
};
static const UCHAR g_aucCodecSettingDefaults[CodecSettingCount] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0};

// Products with their own codec setup. This is data a product fills: one row per device
// (vendor and product ID), with the settings it forces on or off (bit = CodecSetting),
// its capability mask (0: the chip's), its register 1 power-on value (when given), and
// whether it runs the status thread that drives the mute LED. The row here is the
// simulator's codec-register device.
struct CodecProductRow {
    USHORT usVendorId;
    USHORT usProductId;
    ULONG ulSettingsOn;
    ULONG ulSettingsOff;
    ULONG ulMask;
    BOOLEAN bRegister1;
    USHORT usRegister1;
    BOOLEAN bStatusThread;
};
static const CodecProductRow g_CodecProducts[] = {
    {0x1D6B, 0x3E15, 0, 0, 0, FALSE, 0, TRUE},
};

// The entity classes a listed device gets instead of the chip's own: data a product
// fills, one row per device. Each row names one device and one choice.
enum CodecDeviceChoice : ULONG {
    CodecChoiceSoftwareMuteUnits = 1,  // units 2, 8, 15: Mute and Volume only, the mute in software
    CodecChoiceMaskByteUnit,           // unit 11: its switches carry the status thread's mask byte
    CodecChoiceMicSwitch,              // microphone terminals get the codec's microphone switch
};
struct CodecDeviceRow {
    USHORT usVendorId;
    USHORT usProductId;
    CodecDeviceChoice Choice;
};
static const CodecDeviceRow g_CodecDevices[] = {
    {0x1D6B, 0x3E15, CodecChoiceSoftwareMuteUnits},
    {0x1D6B, 0x3E15, CodecChoiceMaskByteUnit},
    {0x1D6B, 0x3E15, CodecChoiceMicSwitch},
};

static BOOLEAN DeviceChooses(USHORT usVendorId, USHORT usProductId, CodecDeviceChoice Choice)
{
    for (const CodecDeviceRow& Row : g_CodecDevices) {
        if (Row.usVendorId == usVendorId && Row.usProductId == usProductId && Row.Choice == Choice) {
            return TRUE;
        }
    }
    return FALSE;
}

CAudioHalR3KB::CAudioHalR3KB(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter)
    : CAudioHalVariant(pUnknownOuter, pAdapter, 'R3KB')
{
    KeInitializeTimerEx(&m_StatusTimer, SynchronizationTimer);
    m_bStatusThreadEnabled = FALSE;
    for (ULONG ulIdx = 0; ulIdx < CODEC_REGISTER_COUNT; ulIdx++) {
        m_aCodec[ulIdx].usValue = g_ausCodecPowerOn[ulIdx];
        m_aCodec[ulIdx].usFlags = CODEC_FLAG_INIT;
    }
}

CAudioHalR3KB::~CAudioHalR3KB() { Stop(); }

NTSTATUS CAudioHalR3KB::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ICodecRegisters)) {
        *ppvObject = static_cast<ICodecRegisters*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHalVariant::NonDelegatingQueryInterface(riid, ppvObject);
}

// One HID class request on the chip's HID interface.
NTSTATUS CAudioHalR3KB::SendHidReport(BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PUCHAR pucData, ULONG cbData,
                                      PULONG pcbReturned)
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(&pUsbDevice));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    const ULONG cbUrb = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto pucBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbUrb + cbData, m_ulTag));
    if (pucBlock == nullptr) {
        pUsbDevice->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucBlock, cbUrb);
    RtlCopyMemory(pucBlock + cbUrb, pucData, cbData);
    auto pUrb = reinterpret_cast<PURB>(pucBlock);
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_INTERFACE, static_cast<USHORT>(cbUrb),
                          bIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, ucRequest, usValue,
                          CODEC_HID_INTERFACE, pucBlock + cbUrb, nullptr, cbData, nullptr);
    ntStatus = pUsbDevice->SubmitUrb(pUrb);
    if (NT_SUCCESS(ntStatus) && bIn) {
        ULONG cbReturned = pUrb->UrbControlVendorClassRequest.TransferBufferLength;
        cbReturned = cbReturned < cbData ? cbReturned : cbData;
        RtlCopyMemory(pucData, pucBlock + cbUrb, cbReturned);
        if (pcbReturned != nullptr) {
            *pcbReturned = cbReturned;
        }
    }
    ExFreePoolWithTag(pucBlock, m_ulTag);
    pUsbDevice->Release();
    return ntStatus;
}

NTSTATUS CAudioHalR3KB::WriteCodecRegister(ULONG ulRegister, ULONG ulValue, ULONG ulMask)
{
    PAGED_CODE();
    if (ulRegister >= CODEC_REGISTER_COUNT) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT usValue = static_cast<USHORT>(ulValue);
    if ((ulMask & 0xFFFF) != 0xFFFF) {
        usValue = static_cast<USHORT>((ulValue & ulMask) | (m_aCodec[ulRegister].usValue & ~ulMask));
    }
    UCHAR aucReport[4] = {CODEC_REPORT_WRITE, static_cast<UCHAR>(usValue), static_cast<UCHAR>(usValue >> 8),
                          static_cast<UCHAR>(ulRegister)};
    NTSTATUS ntStatus = SendHidReport(FALSE, HID_SET_REPORT, HID_OUTPUT_REPORT, aucReport, sizeof(aucReport));
    if (NT_SUCCESS(ntStatus)) {
        m_aCodec[ulRegister].usValue = usValue;
        m_aCodec[ulRegister].usFlags &= ~CODEC_FLAG_DIRTY;
    }
    return ntStatus;
}

// Resets the codec through register 5, then writes back every register kept for it.
NTSTATUS CAudioHalR3KB::InitCodec()
{
    PAGED_CODE();
    NTSTATUS ntStatus = WriteCodecRegister(CODEC_REG_RESET, 0, CODEC_RESET_MASK);
    LARGE_INTEGER liDelay;
    liDelay.QuadPart = -10000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &liDelay);
    ntStatus = WriteCodecRegister(CODEC_REG_RESET, CODEC_RESET_MASK, CODEC_RESET_MASK);
    for (ULONG ulIdx = 0; ulIdx < CODEC_REG_RESET; ulIdx++) {
        if (m_aCodec[ulIdx].usFlags & CODEC_FLAG_INIT) {
            ntStatus = WriteCodecRegister(ulIdx, m_aCodec[ulIdx].usValue, 0xFFFF);
        }
    }
    return ntStatus;
}

// The fourteen settings, then what they imply for each other.
NTSTATUS CAudioHalR3KB::ReadSettings()
{
    PAGED_CODE();
    for (ULONG ulIdx = 0; ulIdx < CodecSettingCount; ulIdx++) {
        ULONG ulValue = g_aucCodecSettingDefaults[ulIdx];
        SettingsAccess(m_pDeviceObject, SETTINGS_READ, nullptr, g_apwszCodecSettings[ulIdx], REG_DWORD, &ulValue,
                       sizeof(ulValue));
        m_aucSettings[ulIdx] = static_cast<UCHAR>(ulValue);
    }
    // This chip revision has no 8-channel output.
    if (m_aucIdBytes[0] == 0x9F && m_aucIdBytes[1] == 3) {
        m_aucSettings[CodecDisable8ChOut] = 1;
    }
    for (const CodecProductRow& Row : g_CodecProducts) {
        if (Row.usVendorId != m_usVendorId || Row.usProductId != m_usProductId) {
            continue;
        }
        for (ULONG ulIdx = 0; ulIdx < CodecSettingCount; ulIdx++) {
            if (Row.ulSettingsOn & (1u << ulIdx)) {
                m_aucSettings[ulIdx] = 1;
            }
            if (Row.ulSettingsOff & (1u << ulIdx)) {
                m_aucSettings[ulIdx] = 0;
            }
        }
        if (Row.ulMask != 0) {
            m_Caps.ulMask = Row.ulMask;
        }
        if (Row.bRegister1) {
            m_aCodec[1].usValue = Row.usRegister1;
        }
        m_bStatusThreadEnabled = Row.bStatusThread;
    }
    UCHAR* pucS = m_aucSettings;
    if (pucS[CodecDisable2ChOut]) {
        pucS[CodecSupportHPOut] = 0;
        pucS[CodecSupportSpdifOut] = 0;
    }
    if (pucS[CodecDisableMicInTerminal]) {
        pucS[CodecDisableMicInAAUnit] = pucS[CodecDisableMicInRecUnit] = pucS[CodecDisableStereoMixRecUnit] = 1;
    }
    if (pucS[CodecDisableLineInTerminal]) {
        pucS[CodecDisableLineInAAUnit] = pucS[CodecDisableLineInRecUnit] = pucS[CodecDisableStereoMixRecUnit] = 1;
    }
    if (pucS[CodecDisableMicInAAUnit] || pucS[CodecDisableLineInAAUnit]) {
        pucS[CodecDisableStereoMixRecUnit] = 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHalR3KB::PrepareFunction()
{
    PAGED_CODE();
    m_Caps.ulMask = 0x3FE00F;
    // Only the second identification byte has to answer; the first is informative.
    ReadChipByte(this, 0, 0, 9, &m_aucIdBytes[0]);
    NTSTATUS ntStatus = ReadChipByte(this, 0, 0, 8, &m_aucIdBytes[1]);
    if (!NT_SUCCESS(ntStatus)) {
        DbgPrint("R3KB: identification byte unreadable ntStatus = %x\n", ntStatus);
        return ntStatus;
    }
    ReadSettings();
    m_bSoftwareMuteUnits = DeviceChooses(m_usVendorId, m_usProductId, CodecChoiceSoftwareMuteUnits);
    m_bMaskByteUnit = DeviceChooses(m_usVendorId, m_usProductId, CodecChoiceMaskByteUnit);
    m_bMicSwitch = DeviceChooses(m_usVendorId, m_usProductId, CodecChoiceMicSwitch);
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = m_pAdapter->GetConfigurationDescriptor();
    if (pConfiguration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return RebuildCodecConfiguration(pConfiguration, m_aucSettings);
}

NTSTATUS CAudioHalR3KB::ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength)
{
    PAGED_CODE();
    CodecChipContext Context = {};
    Context.pCodec = this;
    Context.bSupportHPOut = m_aucSettings[CodecSupportHPOut] != 0;
    Context.bSupportSpdifOut = m_aucSettings[CodecSupportSpdifOut] != 0;
    Context.bSoftwareMuteUnits = m_bSoftwareMuteUnits;
    Context.bMaskByteUnit = m_bMaskByteUnit;
    Context.bMicSwitch = m_bMicSwitch;
    return ParseAudioControlChip(this, this, reinterpret_cast<const UCHAR*>(pControlInterface), ulLength, m_usVendorId,
                                 m_usProductId, NewR3KBEntity, &Context);
}

// The element is handled like a status report about it: a terminal makes every engine
// register its wave filter again, any other entity announces its node.
NTSTATUS CAudioHalR3KB::ReRegisterEngine(IStreamEngine*, LONG lElementId)
{
    PAGED_CODE();
    return HandleStatusChange(lElementId, 0, 0);
}

// ---- status thread ----
NTSTATUS CAudioHalR3KB::Start()
{
    PAGED_CODE();
    if (!m_bStatusThreadEnabled || m_bStatusThreadRunning) {
        return STATUS_SUCCESS;
    }
    SetLedDrive(1);
    m_ulStatusState = 0;
    HANDLE hThread = nullptr;
    NTSTATUS ntStatus = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StatusThreadStart, this);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, nullptr, KernelMode, reinterpret_cast<PVOID*>(&m_pStatusThread),
                              nullptr);
    KeSetPriorityThread(m_pStatusThread, 16);
    ZwClose(hThread);
    m_bStatusThreadRunning = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHalR3KB::Stop()
{
    PAGED_CODE();
    if (!m_bStatusThreadRunning) {
        return STATUS_SUCCESS;
    }
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ThreadExitedEvent, Executive, KernelMode, FALSE, nullptr);
    if (m_pStatusThread != nullptr) {
        // The thread signals its exit before it terminates; the HAL and the driver's
        // code must outlive it, so its end is waited for too.
        KeWaitForSingleObject(m_pStatusThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_pStatusThread);
        m_pStatusThread = nullptr;
    }
    m_bStatusThreadRunning = FALSE;
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadExitedEvent);
    return STATUS_SUCCESS;
}

VOID CAudioHalR3KB::StatusThreadStart(PVOID pvContext)
{
    static_cast<CAudioHalR3KB*>(pvContext)->StatusThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The mask byte of unit 11 goes out with its remembered Mute byte.
VOID CAudioHalR3KB::SetLedDrive(UCHAR ucDrive)
{
    PAGED_CODE();
    PAUDIOELEMENT pEntity = nullptr;
    PCODECMASKUNIT pUnit = nullptr;
    if (!NT_SUCCESS(FindEntity(LED_ENTITY_ID, &pEntity)) ||
        !NT_SUCCESS(pEntity->QueryInterface(IID_ICodecMaskUnit, reinterpret_cast<PVOID*>(&pUnit)))) {
        return;
    }
    pUnit->SetMaskByte(ucDrive);
    PFEATUREUNITSWITCH pSwitch = nullptr;
    if (NT_SUCCESS(pEntity->QueryInterface(IID_IFeatureUnitSwitch, reinterpret_cast<PVOID*>(&pSwitch)))) {
        pSwitch->SetSwitch(1, 0, pUnit->GetRememberedMute());
        pSwitch->Release();
    }
    pUnit->Release();
}

// PASSIVE_LEVEL, priority 16. Every 50 ms one input report; the last 30 samples of its
// idle bit decide the LED: all idle drives it off (state 2), none idle on (state 0), a
// mix after "on" drives it off and waits for the next settled run (state 1).
VOID CAudioHalR3KB::StatusThread()
{
    PAGED_CODE();
    UCHAR aucSamples[STATUS_SAMPLES];
    RtlZeroMemory(aucSamples, sizeof(aucSamples));
    ULONG ulNext = 0;
    ULONG ulTaken = 0;
    LARGE_INTEGER liDue;
    liDue.QuadPart = -static_cast<LONGLONG>(STATUS_PERIOD_MS) * 10000;
    KeSetTimerEx(&m_StatusTimer, liDue, STATUS_PERIOD_MS, nullptr);
    PVOID apvObjects[2] = {&m_StopEvent, &m_StatusTimer};
    for (;;) {
        NTSTATUS ntWait = KeWaitForMultipleObjects(2, apvObjects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (ntWait != STATUS_WAIT_1) {
            break;
        }
        UCHAR aucReport[STATUS_REPORT_BYTES] = {};
        ULONG cbReport = 0;
        if (!NT_SUCCESS(SendHidReport(TRUE, HID_GET_REPORT, HID_INPUT_REPORT, aucReport, sizeof(aucReport), &cbReport))) {
            break;
        }
        if (cbReport != STATUS_REPORT_BYTES) {
            continue;  // a short report says nothing about the status bits
        }
        aucSamples[ulNext] = (aucReport[0] & STATUS_BIT_IDLE) == 0 ? 1 : 0;
        ulNext = (ulNext + 1) % STATUS_SAMPLES;
        ulTaken = ulTaken < STATUS_SAMPLES ? ulTaken + 1 : ulTaken;
        if (ulTaken < STATUS_SAMPLES) {
            continue;
        }
        ULONG ulOnes = 0;
        for (UCHAR ucSample : aucSamples) {
            ulOnes += ucSample;
        }
        if (ulOnes == STATUS_SAMPLES && m_ulStatusState != 2) {
            SetLedDrive(0);
            m_ulStatusState = 2;
        } else if (ulOnes == 0 && m_ulStatusState != 0) {
            SetLedDrive(1);
            m_ulStatusState = 0;
        } else if (ulOnes != 0 && ulOnes != STATUS_SAMPLES && m_ulStatusState == 0) {
            SetLedDrive(0);
            m_ulStatusState = 1;
        }
    }
    KeCancelTimer(&m_StatusTimer);
    KeSetEvent(&m_ThreadExitedEvent, IO_NO_INCREMENT, FALSE);
}

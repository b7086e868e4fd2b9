// The variants' chip identification and capability records, and the steps that later
// layers of the driver fill in (chip-specific AudioControl forms, class 2.0 parsing,
// the codec-register settings and descriptor rebuild).
#include "AudioHal.h"
#include "hal/ProductStreamCaps.h"

#include <usb/usb.h>

#include "config/Settings.h"
#include "model/AudioControlParser.h"
#include "model/ChipFeatureUnits.h"

// 104 bytes hold a string descriptor's 2-byte header plus 51 UTF-16 code units, which is why the
// callers' buffers are CHIP_ID_BUFFER / 2 characters.
#define CHIP_ID_BUFFER 104

// Compares code unit by code unit up to the prefix's terminator; a shorter text fails at its own
// terminator, and an empty prefix matches any text. Example: "R3KF01" against "R3KF" returns TRUE.
BOOLEAN TextBeginsWith(PCWSTR pwszText, PCWSTR pwszPrefix)
{
    for (; *pwszPrefix != 0; pwszText++, pwszPrefix++) {
        if (*pwszText != *pwszPrefix) {
            return FALSE;
        }
    }
    return TRUE;
}

// Reads string descriptor ucIndex and copies its UTF-16LE text into pwszText, terminated, on
// success; on failure pwszText is left as it was and the request's status is returned.
static NTSTATUS ReadStringText(CUSBAudioAdapter* pAdapter, UCHAR ucIndex, PWSTR pwszText, ULONG cchText)
{
    PAGED_CODE();
    auto pucBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CHIP_ID_BUFFER, POOLTAG_TEMP));
    if (pucBuffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS ntStatus = pAdapter->ReadStringDescriptor(ucIndex, pucBuffer, CHIP_ID_BUFFER);
    if (NT_SUCCESS(ntStatus)) {
        // The text is cut at the descriptor's own length and at the buffer.
        ULONG cbText = pucBuffer[0] >= 2 ? pucBuffer[0] - 2u : 0u;
        cbText = cbText > CHIP_ID_BUFFER - 2 ? CHIP_ID_BUFFER - 2 : cbText;
        ULONG cchCopy = cbText / sizeof(WCHAR);
        cchCopy = cchCopy >= cchText ? cchText - 1 : cchCopy;
        for (ULONG ulIdx = 0; ulIdx < cchCopy; ulIdx++) {
            // Each character is assembled little-endian from the two bytes that follow the
            // two-byte header.
            pwszText[ulIdx] = static_cast<WCHAR>(pucBuffer[2 + 2 * ulIdx] | (pucBuffer[3 + 2 * ulIdx] << 8));
        }
        pwszText[cchCopy] = 0;
    }
    ExFreePoolWithTag(pucBuffer, POOLTAG_TEMP);
    return ntStatus;
}

BOOLEAN ReadChipIdString(CUSBAudioAdapter* pAdapter, PWSTR pwszText, ULONG cchText)
{
    PAGED_CODE();
    // Index 0x50 is tried first and 0x32 only when that request fails; the result is TRUE if
    // either read succeeds.
    return NT_SUCCESS(ReadStringText(pAdapter, 0x50, pwszText, cchText)) ||
           NT_SUCCESS(ReadStringText(pAdapter, 0x32, pwszText, cchText));
}

// One byte from the chip: vendor request to "other", device to host.
NTSTATUS ReadChipByte(PAUDIOHAL pHal, UCHAR ucRequest, USHORT usValue, USHORT usIndex, PUCHAR pucByte)
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = pHal->QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(&pUsbDevice));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    const ULONG cbUrb = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto pucBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbUrb + 1, POOLTAG_TEMP));
    if (pucBlock == nullptr) {
        pUsbDevice->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucBlock, cbUrb + 1);
    auto pUrb = reinterpret_cast<PURB>(pucBlock);
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_VENDOR_OTHER, static_cast<USHORT>(cbUrb), USBD_TRANSFER_DIRECTION_IN, 0,
                          ucRequest, usValue, usIndex, pucBlock + cbUrb, nullptr, 1, nullptr);
    ntStatus = pUsbDevice->SubmitUrb(pUrb);
    // The byte is written only on success, so on failure the caller's variable keeps the value it
    // was initialised with.
    if (NT_SUCCESS(ntStatus)) {
        *pucByte = pucBlock[cbUrb];
    }
    ExFreePoolWithTag(pucBlock, POOLTAG_TEMP);
    pUsbDevice->Release();
    return ntStatus;
}

// Products with their own records. No product rows are known to this build; a row is
// one line of (vendor, product, mask) here.
struct ProductMask {
    USHORT usVendorId;
    USHORT usProductId;
    ULONG ulMask;
};
// Each table holds only a placeholder row with mask 0, which FindProductMask skips, so none of
// them changes a mask.
static const ProductMask g_Uac1NoIdMasks[] = {{0, 0, 0}};      // identification unreadable
static const ProductMask g_R3KFMasks[] = {{0, 0, 0}};          // "R3KF" answering 0x1F
static const ProductMask g_R3KDMasks[] = {{0, 0, 0}};          // 0x24 instead of 0x0F

template <size_t N>
static BOOLEAN FindProductMask(const ProductMask (&aRows)[N], USHORT usVendorId, USHORT usProductId, PULONG pulMask)
{
    for (const ProductMask& Row : aRows) {
        // A row with mask 0 never matches; the first matching row wins and *pulMask is written
        // only then, so the caller's default survives a miss.
        if (Row.ulMask != 0 && Row.usVendorId == usVendorId && Row.usProductId == usProductId) {
            *pulMask = Row.ulMask;
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CAudioHalUac1::PrepareFunction()
{
    PAGED_CODE();
    WCHAR wszChip[CHIP_ID_BUFFER / 2];
    // The capabilities start from zero, so an unrecognised chip string, an R3KF byte other than
    // 0x1F, or a VQL4X2 byte other than 5 or 6 ends with zero masks and STATUS_SUCCESS.
    RtlZeroMemory(&m_Caps, sizeof(m_Caps));
    if (!ReadChipIdString(m_pAdapter, wszChip, ARRAYSIZE(wszChip))) {
        // Without an identification string only a product row can set the mask, and the start
        // still succeeds.
        FindProductMask(g_Uac1NoIdMasks, m_usVendorId, m_usProductId, &m_Caps.ulMask);
        return STATUS_SUCCESS;
    }
    UCHAR ucByte = 0;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (TextBeginsWith(wszChip, u"R3KF")) {
        ntStatus = ReadChipByte(this, 2, 0x51, 0, &ucByte);
        if (NT_SUCCESS(ntStatus) && ucByte == 0x1F) {
            m_Caps.ulMask = 0x3E10A0;
            m_Caps.ulFeature = 65;
            FindProductMask(g_R3KFMasks, m_usVendorId, m_usProductId, &m_Caps.ulMask);
        }
    } else if (TextBeginsWith(wszChip, u"VQL4X2")) {
        // The chip type of this family sits in the chip's model register 0x1A (the same
        // register its "VQL4X0" sibling reports its model bits in), read with the same
        // vendor request; a chip that does not answer fails the start like the others.
        ntStatus = ReadChipByte(this, 0, 0x1A, 0, &ucByte);
        if (NT_SUCCESS(ntStatus) && ucByte == 6) {
            m_Caps.ulMask = 0x3E10A4;
            m_Caps.ulFeature = 65;
        } else if (NT_SUCCESS(ntStatus) && ucByte == 5) {
            m_Caps.ulMask = 0x20006;
            m_Caps.ulExtra = 1032;
        }
    } else if (TextBeginsWith(wszChip, u"VQL4X0")) {
        UCHAR ucB = 0;
        // The second register is read only when the first answered; both reads must succeed before
        // either byte is used.
        ntStatus = ReadChipByte(this, 0, 0x1A, 0, &ucByte);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = ReadChipByte(this, 0, 0x20, 0, &ucB);
        }
        if (NT_SUCCESS(ntStatus)) {
            // Bit 1 of the second byte must be clear, and bits 1 to 3 of the first choose the
            // feature value; example: a first byte of 0x09 masks to 0x08 and gives mask 0x3E087
            // with feature 0. Any other combination fails the start.
            if (!(ucB & 0x02) && (ucByte & 0x0E) == 0x08) {
                m_Caps.ulMask = 0x3E087;
            } else if (!(ucB & 0x02) && (ucByte & 0x0E) == 0x0E) {
                m_Caps.ulMask = 0x3E087;
                m_Caps.ulFeature = 2;
            } else {
                ntStatus = STATUS_UNSUCCESSFUL;
            }
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        DbgPrint("HAL: chip identification request failed ntStatus = %x\n", ntStatus);
    }
    return ntStatus;
}

// ---- chip families that do not answer IMiniportUpdate ----
NTSTATUS CAudioHalR3KA::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // Checked before the base lookup, so these chips report no IMiniportUpdate whatever the base
    // class would return.
    if (IsEqualGUID(riid, IID_IMiniportUpdate)) {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return CAudioHalVariant::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CAudioHalR3KD::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IMiniportUpdate)) {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return CAudioHalVariant::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CAudioHalR3KA::PrepareFunction()
{
    // Fixed values: no chip request is made and this step cannot fail.
    m_Caps.ulMask = 0x3FE02F;
    m_Caps.ulExtra = 12;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHalR3KD::PrepareFunction()
{
    m_Caps.ulMask = 0x0F;
    // With only the placeholder row, the mask stays 0x0F.
    FindProductMask(g_R3KDMasks, m_usVendorId, m_usProductId, &m_Caps.ulMask);
    return STATUS_SUCCESS;
}

// The chips with fixed unit IDs walk the descriptors as class 1.0 does, with their own
// classes for the units whose values follow the chip's rules.
NTSTATUS CAudioHalR3KA::ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength)
{
    PAGED_CODE();
    // The two chips differ only in the entity factory passed to the shared walker; neither passes
    // a chip context.
    return ParseAudioControlChip(this, this, reinterpret_cast<const UCHAR*>(pControlInterface), ulLength, m_usVendorId,
                                 m_usProductId, NewR3KAEntity, nullptr);
}

NTSTATUS CAudioHalR3KD::ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength)
{
    PAGED_CODE();
    return ParseAudioControlChip(this, this, reinterpret_cast<const UCHAR*>(pControlInterface), ulLength, m_usVendorId,
                                 m_usProductId, NewR3KDEntity, nullptr);
}

// ---- class 2.0 ----
NTSTATUS CAudioHalUac2::PrepareFunction()
{
    PAGED_CODE();
    WCHAR wszChip[CHIP_ID_BUFFER / 2];
    RtlZeroMemory(wszChip, sizeof(wszChip));
    // Only string index 0x32 is read here, and an unreadable or unlisted model fails the start.
    if (!NT_SUCCESS(ReadStringText(m_pAdapter, 0x32, wszChip, ARRAYSIZE(wszChip)))) {
        DbgPrint("HAL: class 2.0 chip model unreadable\n");
        return STATUS_UNSUCCESSFUL;
    }
    if (TextBeginsWith(wszChip, u"T1AA")) {
        m_Caps.ulMask = 0x3FE06F;
        m_Caps.ulFeature = 3;
    } else if (TextBeginsWith(wszChip, u"T1AB")) {
        m_Caps.ulMask = 0x3FE0EF;
        m_Caps.ulFeature = 3;
    } else if (TextBeginsWith(wszChip, u"T1AC") || TextBeginsWith(wszChip, u"T1AD") || TextBeginsWith(wszChip, u"T1AE")) {
        // These models set only the feature value and leave the mask as it was on entry.
        m_Caps.ulFeature = 2;
    } else {
        DbgPrint("HAL: unknown class 2.0 chip model\n");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHalUac2::ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength)
{
    PAGED_CODE();
    return ParseAudioControl20(this, this, reinterpret_cast<const UCHAR*>(pControlInterface), ulLength, m_usVendorId,
                               m_usProductId);
}

NTSTATUS CAudioHalUac2::GetStreamCaps(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The record is zeroed first, so each case below fills only what it names before the product
    // table is applied.
    RtlZeroMemory(pRecord, sizeof(*pRecord));
    // Direction 1: types 7, 11 and 18 get part of the mask with feature 18, type 3 keeps an
    // all-zero record, and every other type gets feature 18 with no mask.
    if (ulDirection == 1) {
        if (ulStreamType == 7 || ulStreamType == 11 || ulStreamType == 18) {
            pRecord->ulMask = m_Caps.ulMask & 0x28000;
            pRecord->ulFeature = 18;
        } else if (ulStreamType != 3) {
            pRecord->ulFeature = 18;
        }
    } else if (ulStreamType == 3) {
        // For type 3 in the other direction the feature is reported only while exactly one stream
        // engine exists; otherwise it is zero.
        pRecord->ulFeature = GetStreamEngineCount() == 1 ? m_Caps.ulFeature : 0;
    } else {
        pRecord->ulMask = m_Caps.ulMask & 0x3FE0FF;
        pRecord->ulFeature = m_Caps.ulFeature;
    }
    ApplyProductStreamCaps(g_Uac2ProductStreamCaps, g_ulUac2ProductStreamCaps, m_usVendorId, m_usProductId, ulDirection,
                           ulStreamType, pRecord);
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHalUac2::ReRegisterEngine(IStreamEngine* pEngine, LONG lElementId)
{
    PAGED_CODE();
    ULONG ulDelay = 1;
    // The delay is in milliseconds and starts at 1 unless the setting supplies a value; example:
    // 20 gives -200000, a relative wait of 20 ms before the base re-registration.
    SettingsAccess(m_pDeviceObject, SETTINGS_READ, nullptr, u"UpdateMiniportDelay", REG_BINARY, &ulDelay, sizeof(ulDelay));
    LARGE_INTEGER liDelay;
    liDelay.QuadPart = -static_cast<LONGLONG>(ulDelay) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &liDelay);
    return CAudioHalVariant::ReRegisterEngine(pEngine, lElementId);
}

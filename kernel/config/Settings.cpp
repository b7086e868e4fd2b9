/*
 * Reads and writes single values under the device's driver key, in its "Settings" subkey or a
 * named subkey below it, and reads small values from the device's hardware key. SettingsAccess
 * opens the keys one level at a time through NewSubKey and stops at the first failure. It then
 * acts on the deepest key it opened and releases every opened key, whatever the outcome.
 * SettingsAccessIndexed only builds a value name and hands off to SettingsAccess.
 */
#include "Settings.h"

#include <ntstrsafe.h>

#define POOLTAG_SETTINGS 'hlep'

static NTSTATUS OpenSubKey(PREGISTRYKEY pParent, PCWSTR pwszName, PREGISTRYKEY* ppKey)
{
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszName);
    return pParent->NewSubKey(ppKey, nullptr, KEY_ALL_ACCESS, &usName, REG_OPTION_NON_VOLATILE, nullptr);
}

NTSTATUS SettingsAccess(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, PCWSTR pwszSubKey, PCWSTR pwszValueName,
                        ULONG ulType, PVOID pvData, ULONG ulSize)
{
    PAGED_CODE();
    // Any other type fails before any key is opened.
    if (ulType != REG_SZ && ulType != REG_BINARY && ulType != REG_DWORD) {
        return STATUS_UNSUCCESSFUL;
    }
    PREGISTRYKEY pDriverKey = nullptr;
    PREGISTRYKEY pSettingsKey = nullptr;
    PREGISTRYKEY pSubKey = nullptr;
    NTSTATUS ntStatus = PcNewRegistryKey(&pDriverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, pDeviceObject,
                                         nullptr, nullptr, 0, nullptr);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = OpenSubKey(pDriverKey, u"Settings", &pSettingsKey);
    }
    if (NT_SUCCESS(ntStatus) && pwszSubKey != nullptr) {
        ntStatus = OpenSubKey(pSettingsKey, pwszSubKey, &pSubKey);
    }
    if (NT_SUCCESS(ntStatus)) {
        // The subkey is used when one was named and opened; otherwise the value goes in Settings
        // itself.
        PREGISTRYKEY pKey = pSubKey != nullptr ? pSubKey : pSettingsKey;
        UNICODE_STRING usValueName;
        RtlInitUnicodeString(&usValueName, pwszValueName);
        if (ulMode == SETTINGS_READ) {
            // The 16 spare bytes let a value slightly larger than ulSize be read whole and then
            // rejected by the DataLength check. For example, with ulSize 4 and 8 bytes stored, the
            // query succeeds, but 8 > 4 fails the call.
            ULONG ulBufferSize = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + ulSize + 16;
            auto pInfo = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
                ExAllocatePoolWithTag(PagedPool, ulBufferSize, POOLTAG_SETTINGS));
            if (pInfo == nullptr) {
                ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ULONG ulResult = 0;
                ntStatus = pKey->QueryValueKey(&usValueName, KeyValuePartialInformation, pInfo, ulBufferSize, &ulResult);
                // A value too large even for the spare bytes is reported as the same generic
                // failure as one caught by the length check.
                if (ntStatus == STATUS_BUFFER_OVERFLOW || ntStatus == STATUS_BUFFER_TOO_SMALL) {
                    ntStatus = STATUS_UNSUCCESSFUL;
                } else if (NT_SUCCESS(ntStatus)) {
                    if (pInfo->DataLength > ulSize) {
                        ntStatus = STATUS_UNSUCCESSFUL;
                    } else {
                        RtlCopyMemory(pvData, pInfo->Data, pInfo->DataLength);
                    }
                }
                ExFreePoolWithTag(pInfo, POOLTAG_SETTINGS);
            }
        } else if (ulMode == SETTINGS_WRITE) {
            ntStatus = pKey->SetValueKey(&usValueName, ulType, pvData, ulSize);
        }
    }
    // Released innermost first; a pointer stays null when its open was never reached.
    if (pSubKey != nullptr) {
        pSubKey->Release();
    }
    if (pSettingsKey != nullptr) {
        pSettingsKey->Release();
    }
    if (pDriverKey != nullptr) {
        pDriverKey->Release();
    }
    return ntStatus;
}

NTSTATUS SettingsAccessIndexed(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, PVOID pvData, ULONG ulSize,
                               PCWSTR pwszBaseName, ULONG ulIndex)
{
    PAGED_CODE();
    WCHAR wszName[50];
    // The base name "Gain" with index 3 gives "Gain3". A name that does not fit 50 WCHARs returns
    // the printf failure status.
    NTSTATUS ntStatus = RtlStringCbPrintfW(wszName, sizeof(wszName), u"%s%d", pwszBaseName, ulIndex);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    return SettingsAccess(pDeviceObject, ulMode, nullptr, wszName, REG_BINARY, pvData, ulSize);
}

NTSTATUS ReadDeviceParametersValue(PDEVICE_OBJECT pPhysicalDeviceObject, PCWSTR pwszValueName, PULONG pulValue)
{
    PAGED_CODE();
    HANDLE hKey = nullptr;
    NTSTATUS ntStatus = IoOpenDeviceRegistryKey(pPhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &hKey);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // Room for exactly 4 data bytes, so a larger stored value makes the query fail and leaves
    // *pulValue unchanged.
    UCHAR aucBuffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
    auto pInfo = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(aucBuffer);
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszValueName);
    ULONG ulResult = 0;
    ntStatus = ZwQueryValueKey(hKey, &usName, KeyValuePartialInformation, pInfo, sizeof(aucBuffer), &ulResult);
    if (NT_SUCCESS(ntStatus)) {
        ULONG ulValue = 0;
        // Shorter data fills the low bytes of a zeroed ULONG: the bytes 34 12 give 0x1234.
        RtlCopyMemory(&ulValue, pInfo->Data, pInfo->DataLength < sizeof(ULONG) ? pInfo->DataLength : sizeof(ULONG));
        *pulValue = ulValue;
    }
    ZwClose(hKey);
    return ntStatus;
}

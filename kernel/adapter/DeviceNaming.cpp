/*
 * Turns USB string descriptors into text and writes names derived from them into the registry.
 * WriteHardwareKeyValue finds the device's Enum key by joining each hardware ID with the instance
 * name read from the device key, and writes one value wherever such a key already exists.
 * NameAudioInterfaces walks the device's KSCATEGORY_AUDIO interface links, upper-cases each one
 * and skips those containing "GLOBAL". It hands the rest to NameOneInterface, which writes the
 * product name either plainly or appended once, guarded by a "Done" DWORD. The routines that open
 * or allocate run at PASSIVE_LEVEL on paged pool, and every pool block carries one tag.
 */
#include "DeviceNaming.h"

#include <ntstrsafe.h>

#define POOLTAG_NAMING 'Temp'

BOOLEAN StringDescriptorText(PUCHAR pucDescriptor, ULONG cbBuffer, PWSTR pwszText, ULONG cchText)
{
    PAGED_CODE();
    ULONG cbLength = pucDescriptor[0];
    // Byte 0 is the descriptor's length and byte 1 its type; a string descriptor has type 3. A
    // length under 2, or one past the bytes actually read, is rejected before anything is copied.
    if (cbLength < 2 || cbLength > cbBuffer || pucDescriptor[1] != 3 || cchText == 0) {
        return FALSE;
    }
    // Text is UTF-16 after the 2-byte header. A length of 10 gives 4 characters; an odd length of
    // 9 gives 3, and the stray byte is dropped.
    ULONG cchChars = (cbLength - 2) / sizeof(WCHAR);
    if (cchChars >= cchText) {
        cchChars = cchText - 1;
    }
    RtlCopyMemory(pwszText, pucDescriptor + 2, cchChars * sizeof(WCHAR));
    pwszText[cchChars] = 0;
    // Trailing spaces and zeros are trimmed, so "AB  " becomes "AB". A descriptor of only spaces
    // yields an empty string and FALSE.
    while (cchChars > 0 && (pwszText[cchChars - 1] == u' ' || pwszText[cchChars - 1] == 0)) {
        pwszText[--cchChars] = 0;
    }
    return cchChars > 0;
}

// The own name of the device's instance key (its instance ID).
static NTSTATUS QueryInstanceName(PDEVICE_OBJECT pPhysicalDeviceObject, PWSTR pwszName, ULONG cchName)
{
    PAGED_CODE();
    HANDLE hKey = nullptr;
    NTSTATUS ntStatus = IoOpenDeviceRegistryKey(pPhysicalDeviceObject,
                                                PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ,
                                                &hKey);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    const ULONG cbInfo = 512;
    auto pInfo = static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(PagedPool, cbInfo, POOLTAG_NAMING));
    if (pInfo == nullptr) {
        ZwClose(hKey);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG ulResult = 0;
    ntStatus = ZwQueryKey(hKey, KeyBasicInformation, pInfo, cbInfo, &ulResult);
    if (NT_SUCCESS(ntStatus)) {
        // NameLength is in bytes and not terminated. The check keeps one slot for the terminator,
        // so 127 characters fit in a 128-character buffer.
        ULONG cchKey = pInfo->NameLength / sizeof(WCHAR);
        if (cchKey >= cchName) {
            ntStatus = STATUS_BUFFER_OVERFLOW;
        } else {
            RtlCopyMemory(pwszName, pInfo->Name, cchKey * sizeof(WCHAR));
            pwszName[cchKey] = 0;
        }
    }
    ExFreePoolWithTag(pInfo, POOLTAG_NAMING);
    ZwClose(hKey);
    return ntStatus;
}

static NTSTATUS SetValueAtPath(PCWSTR pwszPath, PCWSTR pwszValueName, ULONG ulType, PVOID pvData, ULONG cbData)
{
    PAGED_CODE();
    UNICODE_STRING usPath;
    RtlInitUnicodeString(&usPath, pwszPath);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &usPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE hKey = nullptr;
    // ZwOpenKey never creates the key, so a hardware ID without a key fails here, and the caller
    // falls back to the older path.
    NTSTATUS ntStatus = ZwOpenKey(&hKey, KEY_ALL_ACCESS, &oa);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    UNICODE_STRING usValueName;
    RtlInitUnicodeString(&usValueName, pwszValueName);
    ntStatus = ZwSetValueKey(hKey, &usValueName, 0, ulType, pvData, cbData);
    ZwClose(hKey);
    return ntStatus;
}

NTSTATUS WriteHardwareKeyValue(PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pPhysicalDeviceObject,
                               PCWSTR pwszValueName, ULONG ulType, PVOID pvData, ULONG cbData)
{
    PAGED_CODE();
    const ULONG cbIds = 1024;
    const ULONG cbPath = 1024;
    auto pwszIds = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, cbIds, POOLTAG_NAMING));
    auto pwszPath = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, cbPath, POOLTAG_NAMING));
    WCHAR wszInstance[128];
    NTSTATUS ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    if (pwszIds != nullptr && pwszPath != nullptr) {
        // Zeroing the whole block means the multi-string list ends in zeros even when the property
        // returns fewer bytes than requested.
        RtlZeroMemory(pwszIds, cbIds);
        ULONG ulResult = 0;
        // Two terminators stay zero at the end, so the list always ends.
        ntStatus = PcGetDeviceProperty(pDeviceObject, DevicePropertyHardwareID, cbIds - 2 * sizeof(WCHAR), pwszIds,
                                       &ulResult);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = QueryInstanceName(pPhysicalDeviceObject, wszInstance, ARRAYSIZE(wszInstance));
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        // The first hardware ID is cut at its first comma; the rest of the list stays.
        PWSTR pwszFirstEnd = pwszIds;
        // The first ID's end is found before the cut, so the walk can later jump past the comma.
        // With "A,B\0C\0\0", "A" is written first, then "C", and "B" is never visited.
        while (*pwszFirstEnd != 0) {
            pwszFirstEnd++;
        }
        for (PWSTR pwszCut = pwszIds; pwszCut < pwszFirstEnd; pwszCut++) {
            if (*pwszCut == u',') {
                *pwszCut = 0;
                break;
            }
        }
        // This stays the result when no ID's key accepts the value, including when no key exists
        // at all.
        NTSTATUS ntWrite = STATUS_OBJECT_NAME_NOT_FOUND;
        for (PWSTR pwszId = pwszIds; *pwszId != 0;) {
            NTSTATUS ntThis = STATUS_UNSUCCESSFUL;
            // A path that would overflow the 1024-byte buffer fails to format, and that ID is
            // skipped instead of being written under a truncated path.
            if (NT_SUCCESS(RtlStringCbPrintfW(pwszPath, cbPath, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s",
                                              pwszId, wszInstance))) {
                ntThis = SetValueAtPath(pwszPath, pwszValueName, ulType, pvData, cbData);
            }
            if (!NT_SUCCESS(ntThis) &&
                NT_SUCCESS(RtlStringCbPrintfW(pwszPath, cbPath, u"\\Registry\\Machine\\Enum\\%s\\%s", pwszId, wszInstance))) {
                ntThis = SetValueAtPath(pwszPath, pwszValueName, ulType, pvData, cbData);
            }
            // One success is enough; a later ID's failure does not replace an earlier success.
            if (NT_SUCCESS(ntThis)) {
                ntWrite = ntThis;
            }
            // Next string: past this one's terminator; the cut first ID continues after its
            // original end.
            PWSTR pwszNext = pwszId == pwszIds ? pwszFirstEnd : pwszId;
            while (*pwszNext != 0) {
                pwszNext++;
            }
            // The loop ends when the next string starts with a zero, which is the list's double
            // terminator.
            pwszId = pwszNext + 1;
        }
        ntStatus = ntWrite;
    }
    if (pwszIds != nullptr) ExFreePoolWithTag(pwszIds, POOLTAG_NAMING);
    if (pwszPath != nullptr) ExFreePoolWithTag(pwszPath, POOLTAG_NAMING);
    return ntStatus;
}

static NTSTATUS QueryDword(HANDLE hKey, PCWSTR pwszName, PULONG pulValue)
{
    UCHAR aucBuffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
    auto pInfo = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(aucBuffer);
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszName);
    ULONG ulResult = 0;
    NTSTATUS ntStatus = ZwQueryValueKey(hKey, &usName, KeyValuePartialInformation, pInfo, sizeof(aucBuffer), &ulResult);
    if (NT_SUCCESS(ntStatus)) {
        ULONG ulValue = 0;
        // At most four bytes are copied; shorter data is zero-extended because ulValue starts at
        // 0.
        RtlCopyMemory(&ulValue, pInfo->Data, pInfo->DataLength < sizeof(ULONG) ? pInfo->DataLength : sizeof(ULONG));
        *pulValue = ulValue;
    }
    return ntStatus;
}

// Reads a REG_SZ value into pwszText (cchText characters, always terminated).
static NTSTATUS QueryText(HANDLE hKey, PCWSTR pwszName, PWSTR pwszText, ULONG cchText)
{
    const ULONG cbInfo = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 512;
    auto pInfo = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, cbInfo, POOLTAG_NAMING));
    if (pInfo == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszName);
    ULONG ulResult = 0;
    // Clearing first makes any failed read leave an empty string, which the caller then uses as
    // the existing name.
    pwszText[0] = 0;
    NTSTATUS ntStatus = ZwQueryValueKey(hKey, &usName, KeyValuePartialInformation, pInfo, cbInfo, &ulResult);
    if (NT_SUCCESS(ntStatus)) {
        // DataLength counts bytes, usually including the stored terminator. The copy is cut to
        // cchText - 1 characters so the terminator always fits.
        ULONG cchStored = pInfo->DataLength / sizeof(WCHAR);
        if (cchStored >= cchText) {
            cchStored = cchText - 1;
        }
        RtlCopyMemory(pwszText, pInfo->Data, cchStored * sizeof(WCHAR));
        pwszText[cchStored] = 0;
    }
    ExFreePoolWithTag(pInfo, POOLTAG_NAMING);
    return ntStatus;
}

static NTSTATUS SetText(HANDLE hKey, PCWSTR pwszName, PCWSTR pwszText)
{
    SIZE_T cchText = 0;
    RtlStringCchLengthW(pwszText, FRIENDLY_NAME_MAX_CHARS + 1, &cchText);
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszName);
    // The byte count includes the terminator, as REG_SZ data expects.
    return ZwSetValueKey(hKey, &usName, 0, REG_SZ, const_cast<PWSTR>(pwszText),
                         static_cast<ULONG>((cchText + 1) * sizeof(WCHAR)));
}

static BOOLEAN ContainsGlobal(PCWSTR pwszUpper)
{
    static const WCHAR wszGlobal[] = u"GLOBAL";
    for (PCWSTR pwsz = pwszUpper; *pwsz != 0; pwsz++) {
        ULONG ulIdx = 0;
        // A plain substring search. The input must already be upper case, because the comparison
        // is exact.
        while (wszGlobal[ulIdx] != 0 && pwsz[ulIdx] == wszGlobal[ulIdx]) {
            ulIdx++;
        }
        if (wszGlobal[ulIdx] == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

static VOID NameOneInterface(PUNICODE_STRING pusLink, PCWSTR pwszProduct, BOOLEAN bMultiEndpoint, PWSTR pwszName)
{
    PAGED_CODE();
    HANDLE hKey = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(pusLink, KEY_ALL_ACCESS, &hKey))) {
        return;
    }
    // With one endpoint per direction, the name is overwritten with the product name on every
    // call, so repeating it changes nothing.
    if (!bMultiEndpoint) {
        SetText(hKey, u"FriendlyName", pwszProduct);
        ZwClose(hKey);
        return;
    }
    ULONG ulDone = 0;
    NTSTATUS ntStatus = QueryDword(hKey, u"Done", &ulDone);
    // Done = 1 means the product name was already appended once; returning here keeps it from
    // being appended again on every start.
    if (NT_SUCCESS(ntStatus) && ulDone == 1) {
        ZwClose(hKey);
        return;
    }
    // Done is written only when the value is absent. Any other read failure still renames the
    // interface but leaves no mark.
    if (ntStatus == STATUS_OBJECT_NAME_NOT_FOUND) {
        ULONG ulOne = 1;
        UNICODE_STRING usDone;
        RtlInitUnicodeString(&usDone, u"Done");
        ZwSetValueKey(hKey, &usDone, 0, REG_DWORD, &ulOne, sizeof(ulOne));
    }
    WCHAR wszExisting[FRIENDLY_NAME_MAX_CHARS + 1];
    // If FriendlyName is missing, wszExisting is empty and the name becomes "(product)".
    QueryText(hKey, u"FriendlyName", wszExisting, ARRAYSIZE(wszExisting));
    // A name that does not fit is cut at 99 characters rather than left unchanged.
    RtlStringCchPrintfW(pwszName, FRIENDLY_NAME_MAX_CHARS + 1, u"%s(%s)", wszExisting, pwszProduct);
    SetText(hKey, u"FriendlyName", pwszName);
    ZwClose(hKey);
}

VOID NameAudioInterfaces(PDEVICE_OBJECT pPhysicalDeviceObject, PCWSTR pwszProduct, BOOLEAN bMultiEndpoint)
{
    PAGED_CODE();
    PWSTR pwszLinks = nullptr;
    // Inactive interfaces are included, so endpoints not yet enabled are named too.
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&KSCATEGORY_AUDIO, pPhysicalDeviceObject, DEVICE_INTERFACE_INCLUDE_NONACTIVE,
                                          &pwszLinks))) {
        return;
    }
    auto pwszName = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, (FRIENDLY_NAME_MAX_CHARS + 1) * sizeof(WCHAR), POOLTAG_NAMING));
    // If the scratch allocation failed, the loop does not run and no interface is named.
    for (PWSTR pwszLink = pwszLinks; pwszName != nullptr && *pwszLink != 0;) {
        UNICODE_STRING usLink;
        RtlInitUnicodeString(&usLink, pwszLink);
        UNICODE_STRING usUpper;
        // The upper-cased copy serves both the GLOBAL test and the registry open.
        if (NT_SUCCESS(RtlUpcaseUnicodeString(&usUpper, &usLink, TRUE))) {
            if (!ContainsGlobal(usUpper.Buffer)) {
                NameOneInterface(&usUpper, pwszProduct, bMultiEndpoint, pwszName);
            }
            RtlFreeUnicodeString(&usUpper);
        }
        // The original string's length plus its terminator gives the start of the next link in the
        // multi-string list.
        pwszLink += usLink.Length / sizeof(WCHAR) + 1;
    }
    if (pwszName != nullptr) {
        ExFreePoolWithTag(pwszName, POOLTAG_NAMING);
    }
    // The list from IoGetDeviceInterfaces is pool memory that the caller must free.
    ExFreePool(pwszLinks);
}

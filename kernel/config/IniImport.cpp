// Import of the settings file into the device's Settings key.
//
// The file's [VERSION] section gives its version; when that is newer than "IniVersion"
// in Settings, the [NORVEX] section maps this device's first hardware ID to a section
// name, and every "[name]" and "[name:subkey]" section's value lines are written to
// Settings or Settings\subkey. "IniVersion" is written last, so an import cut short is
// repeated at the next start.
#include "IniImport.h"

#include "IniReader.h"
#include "config/Settings.h"

#include <portcls.h>

#define INI_HARDWARE_IDS_SIZE 1000
#define INI_MODULE_NAME_SIZE 100

static const WCHAR g_wszDefaultFileName[] = u"TRV-3E.INI";
static const WCHAR g_wszFolder[] = u"\\SystemRoot\\";
static const WCHAR g_wszIniVersion[] = u"IniVersion";
static const WCHAR g_wszModuleName[] = u"ModuleName";

// Keeps the device's first hardware ID, upper-cased, as ANSI text. Fails when the IDs
// cannot be read or the first one is empty or does not fit the reader's buffer (a cut
// ID would match the [NORVEX] lines of other devices).
static NTSTATUS IniGetHardwareId(PINI_READER pReader)
{
    PAGED_CODE();
    PWCHAR pwszIds = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, INI_HARDWARE_IDS_SIZE, INI_BUFFER_TAG));
    if (pwszIds == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pwszIds, INI_HARDWARE_IDS_SIZE);
    ULONG ulResultLength = 0;
    NTSTATUS ntStatus = PcGetDeviceProperty(pReader->m_pDeviceObject, DevicePropertyHardwareID, INI_HARDWARE_IDS_SIZE,
                                            pwszIds, &ulResultLength);
    if (NT_SUCCESS(ntStatus)) {
        ULONG ulChars = (ulResultLength < INI_HARDWARE_IDS_SIZE ? ulResultLength : INI_HARDWARE_IDS_SIZE) / sizeof(WCHAR);
        ULONG ulIndex = 0;
        for (; ulIndex < ulChars && pwszIds[ulIndex] != u'\0'; ++ulIndex) {
            if (ulIndex >= INI_HARDWARE_ID_SIZE - 1) {
                ntStatus = STATUS_BUFFER_OVERFLOW;
                break;
            }
            WCHAR wchUpper = RtlUpcaseUnicodeChar(pwszIds[ulIndex]);
            pReader->m_szHardwareId[ulIndex] = wchUpper < 0x80 ? static_cast<CHAR>(wchUpper) : '?';
        }
        if (NT_SUCCESS(ntStatus) && ulIndex == 0) {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(ntStatus)) {
            RtlZeroMemory(pReader->m_szHardwareId, sizeof(pReader->m_szHardwareId));
        } else {
            ntStatus = STATUS_SUCCESS;
        }
    }
    ExFreePoolWithTag(pwszIds, INI_BUFFER_TAG);
    return ntStatus;
}

// "\SystemRoot\" followed by "ModuleName" when set, else by "TRV-3E.INI". A module name
// that would not fit the path buffer fails the import instead of being cut (a cut name
// could open another file).
static NTSTATUS IniBuildFilePath(PINI_READER pReader)
{
    PAGED_CODE();
    WCHAR wszModuleName[INI_MODULE_NAME_SIZE / sizeof(WCHAR) + 1];
    RtlZeroMemory(wszModuleName, sizeof(wszModuleName));
    NTSTATUS ntStatus = SettingsAccess(pReader->m_pDeviceObject, 1, nullptr, g_wszModuleName, REG_SZ, wszModuleName,
                                       INI_MODULE_NAME_SIZE);
    PCWSTR pwszFileName = (NT_SUCCESS(ntStatus) && wszModuleName[0] != u'\0') ? wszModuleName : g_wszDefaultFileName;
    ntStatus = RtlStringCbCopyW(pReader->m_wszFilePath, sizeof(pReader->m_wszFilePath), g_wszFolder);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RtlStringCbCatW(pReader->m_wszFilePath, sizeof(pReader->m_wszFilePath), pwszFileName);
    }
    return ntStatus;
}

// The file version: the first item of the first value line in [VERSION]; 0 when the file
// cannot be opened or gives none.
static ULONG IniReadFileVersion(PINI_READER pReader, PINI_VALUE pValue)
{
    PAGED_CODE();
    ULONG ulVersion = 0;
    if (!NT_SUCCESS(IniOpenFile(pReader))) {
        return 0;
    }
    if (IniFindSection(pReader, "VERSION")) {
        LONG lLength;
        while ((lLength = IniReadLine(pReader)) != INI_LINE_END) {
            if (IniLineStartsWith(pReader, "[", FALSE)) {
                break;
            }
            if (!pReader->m_bLineTooLong && IniParseValueLine(pReader->m_pszLine, static_cast<ULONG>(lLength), pValue)) {
                ulVersion = pValue->m_ulFirstItemValue;
                break;
            }
        }
    }
    IniCloseFile(pReader);
    return ulVersion;
}

// Writes the value lines of every device section. The file is open and positioned after
// this device's [NORVEX] line.
static VOID IniImportDeviceSections(PINI_READER pReader, PINI_VALUE pValue)
{
    PAGED_CODE();
    WCHAR wszSubKey[INI_SUBKEY_MAX_CHARS + 1];
    BOOLEAN bHasSubKey = FALSE;
    BOOLEAN bUseCurrentLine = FALSE;
    while (IniFindNextDeviceSection(pReader, bUseCurrentLine, wszSubKey, ARRAYSIZE(wszSubKey), &bHasSubKey)) {
        bUseCurrentLine = FALSE;
        LONG lLength;
        while ((lLength = IniReadLine(pReader)) != INI_LINE_END) {
            if (IniLineStartsWith(pReader, "[", FALSE)) {
                bUseCurrentLine = TRUE;  // examined as the next possible device section
                break;
            }
            if (pReader->m_bLineTooLong || !IniParseValueLine(pReader->m_pszLine, static_cast<ULONG>(lLength), pValue)) {
                break;  // ends the section; the search goes on with the next line
            }
            // A value that cannot be written is skipped.
            SettingsAccess(pReader->m_pDeviceObject, 2, bHasSubKey ? wszSubKey : nullptr, pValue->m_wszName,
                           pValue->m_ulType, pValue->m_aucData, pValue->m_ulSize);
        }
    }
}

static VOID IniRunImport(PINI_READER pReader, PINI_VALUE pValue)
{
    PAGED_CODE();
    if (!NT_SUCCESS(IniGetHardwareId(pReader)) || !NT_SUCCESS(IniBuildFilePath(pReader))) {
        return;
    }
    ULONG ulFileVersion = IniReadFileVersion(pReader, pValue);
    ULONG ulRecordedVersion = 0;
    SettingsAccess(pReader->m_pDeviceObject, 1, nullptr, g_wszIniVersion, REG_BINARY, &ulRecordedVersion,
                   sizeof(ulRecordedVersion));
    if (ulRecordedVersion >= ulFileVersion) {
        return;
    }
    if (!NT_SUCCESS(IniOpenFile(pReader))) {
        return;
    }
    if (IniFindSection(pReader, "NORVEX") && IniFindDeviceMapping(pReader)) {
        IniImportDeviceSections(pReader, pValue);
        SettingsAccess(pReader->m_pDeviceObject, 2, nullptr, g_wszIniVersion, REG_BINARY, &ulFileVersion,
                       sizeof(ulFileVersion));
    }
    IniCloseFile(pReader);
}

VOID ImportIniFile(PDEVICE_OBJECT pDeviceObject)
{
    PAGED_CODE();
    PINI_READER pReader = static_cast<PINI_READER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(INI_READER), INI_READER_TAG));
    if (pReader == nullptr) {
        return;
    }
    RtlZeroMemory(pReader, sizeof(INI_READER));
    pReader->m_pDeviceObject = pDeviceObject;
    pReader->m_pszLine = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, INI_LINE_BUFFER_SIZE, INI_BUFFER_TAG));
    // The parsed value (names, up to 1024 bytes of data) is too big for a kernel stack.
    PINI_VALUE pValue = static_cast<PINI_VALUE>(ExAllocatePoolWithTag(PagedPool, sizeof(INI_VALUE), INI_BUFFER_TAG));
    if (pReader->m_pszLine != nullptr && pValue != nullptr) {
        RtlZeroMemory(pReader->m_pszLine, INI_LINE_BUFFER_SIZE);
        IniRunImport(pReader, pValue);
    }
    IniCloseFile(pReader);
    if (pValue != nullptr) {
        ExFreePoolWithTag(pValue, INI_BUFFER_TAG);
    }
    if (pReader->m_pszLine != nullptr) {
        ExFreePoolWithTag(pReader->m_pszLine, INI_BUFFER_TAG);
    }
    ExFreePoolWithTag(pReader, INI_READER_TAG);
}

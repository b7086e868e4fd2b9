// The INI reader. The file is ANSI text with CR LF line ends; every scan below is
// bounded by the line's length, so bytes of any value (NUL, lone LF, high bytes) are
// only data and can never carry a scan past the line buffer.
#include "IniReader.h"

namespace {

BOOLEAN IsBlank(CHAR chValue) { return chValue == ' ' || chValue == '\t'; }

BOOLEAN IsDecimalDigit(CHAR chValue) { return chValue >= '0' && chValue <= '9'; }

CHAR UpperAnsi(CHAR chValue) { return (chValue >= 'a' && chValue <= 'z') ? static_cast<CHAR>(chValue - 'a' + 'A') : chValue; }

LONG HexDigitValue(CHAR chValue)
{
    if (chValue >= '0' && chValue <= '9') return chValue - '0';
    if (chValue >= 'a' && chValue <= 'f') return chValue - 'a' + 10;
    if (chValue >= 'A' && chValue <= 'F') return chValue - 'A' + 10;
    return -1;
}

// Converts an item's digits; the sum wraps in 32 bits. A character that is not a digit
// of the base makes the item (and so the line) invalid rather than adding a made-up
// weight to the value.
BOOLEAN ConvertNumber(PCSTR pszDigits, ULONG ulCount, ULONG ulBase, PULONG pulValue)
{
    ULONG ulValue = 0;
    for (ULONG i = 0; i < ulCount; ++i) {
        LONG lDigit = HexDigitValue(pszDigits[i]);
        if (lDigit < 0 || static_cast<ULONG>(lDigit) >= ulBase) {
            return FALSE;
        }
        ulValue = ulValue * ulBase + static_cast<ULONG>(lDigit);
    }
    *pulValue = ulValue;
    return TRUE;
}

BOOLEAN IsHexPrefix(PCSTR pszItem, ULONG ulLength)
{
    return ulLength >= 2 && pszItem[0] == '0' && (pszItem[1] == 'x' || pszItem[1] == 'X');
}

BOOLEAN AppendData(PINI_VALUE pValue, const VOID* pvData, ULONG ulSize)
{
    if (ulSize > INI_VALUE_DATA_MAX - pValue->m_ulSize) {
        return FALSE;
    }
    RtlCopyMemory(pValue->m_aucData + pValue->m_ulSize, pvData, ulSize);
    pValue->m_ulSize += ulSize;
    return TRUE;
}

// Appends one item's bytes; sets *pbText when the item was text.
BOOLEAN ParseItem(PCSTR pszItem, ULONG ulLength, PINI_VALUE pValue, PBOOLEAN pbText, PULONG pulNumber)
{
    *pbText = FALSE;
    *pulNumber = 0;
    if (ulLength == 4 && IsHexPrefix(pszItem, ulLength)) {
        ULONG ulByte = 0;
        if (!ConvertNumber(pszItem + 2, 2, 16, &ulByte)) {
            return FALSE;
        }
        UCHAR ucByte = static_cast<UCHAR>(ulByte);
        *pulNumber = ulByte;
        return AppendData(pValue, &ucByte, sizeof(ucByte));
    }
    if (!IsDecimalDigit(pszItem[0])) {
        // Text: each ANSI character widened to UTF-16, no terminator.
        if (ulLength * sizeof(WCHAR) > INI_VALUE_DATA_MAX - pValue->m_ulSize) {
            return FALSE;
        }
        for (ULONG i = 0; i < ulLength; ++i) {
            WCHAR wchValue = static_cast<WCHAR>(static_cast<UCHAR>(pszItem[i]));
            AppendData(pValue, &wchValue, sizeof(wchValue));
        }
        *pbText = TRUE;
        return TRUE;
    }
    ULONG ulNumber = 0;
    BOOLEAN bConverted = IsHexPrefix(pszItem, ulLength) ? ConvertNumber(pszItem + 2, ulLength - 2, 16, &ulNumber)
                                                        : ConvertNumber(pszItem, ulLength, 10, &ulNumber);
    if (!bConverted) {
        return FALSE;
    }
    UCHAR aucNumber[4] = {static_cast<UCHAR>(ulNumber), static_cast<UCHAR>(ulNumber >> 8),
                          static_cast<UCHAR>(ulNumber >> 16), static_cast<UCHAR>(ulNumber >> 24)};
    *pulNumber = ulNumber;
    return AppendData(pValue, aucNumber, sizeof(aucNumber));
}

} // namespace

// Opens the file named by m_wszFilePath for reading from its start.
NTSTATUS IniOpenFile(PINI_READER pReader)
{
    PAGED_CODE();
    UNICODE_STRING usPath;
    RtlInitUnicodeString(&usPath, pReader->m_wszFilePath);
    OBJECT_ATTRIBUTES oaFile;
    InitializeObjectAttributes(&oaFile, &usPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    pReader->m_liReadOffset.QuadPart = 0;
    pReader->m_liEndOffset.QuadPart = INI_END_OFFSET;
    return ZwCreateFile(&pReader->m_hFile, GENERIC_READ, &oaFile, &pReader->m_IoStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

VOID IniCloseFile(PINI_READER pReader)
{
    PAGED_CODE();
    if (pReader->m_hFile != nullptr) {
        ZwClose(pReader->m_hFile);
        pReader->m_hFile = nullptr;
    }
}

// Reads one byte at the read offset; FALSE at end of file (or on any read failure).
static BOOLEAN IniReadByte(PINI_READER pReader, PCHAR pchValue)
{
    if (pReader->m_liReadOffset.QuadPart >= pReader->m_liEndOffset.QuadPart) {
        return FALSE;
    }
    NTSTATUS ntStatus = ZwReadFile(pReader->m_hFile, nullptr, nullptr, nullptr, &pReader->m_IoStatus, pchValue, 1,
                                   &pReader->m_liReadOffset, nullptr);
    if (!NT_SUCCESS(ntStatus) || pReader->m_IoStatus.Information == 0) {
        return FALSE;
    }
    pReader->m_liReadOffset.QuadPart += 1;
    return TRUE;
}

// Reads the next line into m_pszLine, ending it with CR LF, and returns its length
// without the CR; INI_LINE_END at end of file.
//
// A line longer than INI_LINE_LIMIT bytes is not split: cutting it would hand its tail
// to the parser as a line of its own, so text from the middle of a value could pass for
// a section header or a value line. Instead the rest of the line is read and dropped
// up to its CR, and the first INI_LINE_LIMIT bytes are returned with m_bLineTooLong set;
// such a line is never a section header nor a value line, so inside a device section it
// ends the section like any invalid line, and the search for the next section goes on
// after it. A file without CR (LF-only line ends) is therefore a single line.
LONG IniReadLine(PINI_READER pReader)
{
    PAGED_CODE();
    ULONG ulLength = 0;
    BOOLEAN bAnyByte = FALSE;
    BOOLEAN bTooLong = FALSE;
    CHAR chValue = 0;
    while (IniReadByte(pReader, &chValue)) {
        bAnyByte = TRUE;
        if (chValue == '\r') {
            CHAR chLineFeed = 0;
            IniReadByte(pReader, &chLineFeed);  // taken to be the LF
            break;
        }
        if (ulLength < INI_LINE_LIMIT) {
            pReader->m_pszLine[ulLength++] = chValue;
        } else {
            bTooLong = TRUE;
        }
    }
    if (!bAnyByte) {
        pReader->m_ulLineLength = 0;
        pReader->m_bLineTooLong = FALSE;
        return INI_LINE_END;
    }
    pReader->m_pszLine[ulLength] = '\r';
    pReader->m_pszLine[ulLength + 1] = '\n';
    pReader->m_ulLineLength = ulLength;
    pReader->m_bLineTooLong = bTooLong;
    return static_cast<LONG>(ulLength);
}

// Compares the start of the current line with pszText (ANSI, over pszText's length).
BOOLEAN IniLineStartsWith(PINI_READER pReader, PCSTR pszText, BOOLEAN bIgnoreCase)
{
    if (pReader->m_bLineTooLong) {
        return FALSE;
    }
    ULONG ulIndex = 0;
    for (; pszText[ulIndex] != '\0'; ++ulIndex) {
        if (ulIndex >= pReader->m_ulLineLength) {
            return FALSE;
        }
        CHAR chLine = pReader->m_pszLine[ulIndex];
        CHAR chText = pszText[ulIndex];
        if (bIgnoreCase ? UpperAnsi(chLine) != UpperAnsi(chText) : chLine != chText) {
            return FALSE;
        }
    }
    return TRUE;
}

// Builds "[" + pszName + suffix into a buffer of INI_HEADER_MAX_CHARS + 1.
static BOOLEAN IniBuildHeader(PSTR pszHeader, PCSTR pszName, CHAR chSuffix)
{
    ULONG ulLength = 0;
    pszHeader[ulLength++] = '[';
    for (ULONG i = 0; pszName[i] != '\0'; ++i) {
        if (ulLength >= INI_HEADER_MAX_CHARS - 1) {
            return FALSE;
        }
        pszHeader[ulLength++] = pszName[i];
    }
    pszHeader[ulLength++] = chSuffix;
    pszHeader[ulLength] = '\0';
    return TRUE;
}

BOOLEAN IniFindSection(PINI_READER pReader, PCSTR pszName)
{
    PAGED_CODE();
    CHAR szHeader[INI_HEADER_MAX_CHARS + 1];
    if (!IniBuildHeader(szHeader, pszName, ']')) {
        return FALSE;
    }
    while (IniReadLine(pReader) != INI_LINE_END) {
        if (IniLineStartsWith(pReader, szHeader, FALSE)) {
            return TRUE;
        }
    }
    return FALSE;
}

// In the [NORVEX] section (the current position is just after its header), finds the
// line for this device's hardware ID and keeps the section name it gives. A section
// header ends the search.
BOOLEAN IniFindDeviceMapping(PINI_READER pReader)
{
    PAGED_CODE();
    ULONG ulIdLength = 0;
    while (pReader->m_szHardwareId[ulIdLength] != '\0') {
        ++ulIdLength;
    }
    while (IniReadLine(pReader) != INI_LINE_END) {
        if (IniLineStartsWith(pReader, "[", FALSE)) {
            return FALSE;
        }
        if (!IniLineStartsWith(pReader, pReader->m_szHardwareId, TRUE)) {
            continue;
        }
        PCSTR pszLine = pReader->m_pszLine;
        ULONG ulLength = pReader->m_ulLineLength;
        ULONG ulPos = ulIdLength;
        while (ulPos < ulLength && IsBlank(pszLine[ulPos])) ++ulPos;
        if (ulPos < ulLength) ++ulPos;  // the separator, normally "="
        while (ulPos < ulLength && IsBlank(pszLine[ulPos])) ++ulPos;
        ULONG ulNameLength = 0;
        while (ulPos + ulNameLength < ulLength) {
            CHAR chValue = pszLine[ulPos + ulNameLength];
            if (chValue == '\t' || chValue == '\r' || chValue == ' ' || chValue == ';') break;
            ++ulNameLength;
        }
        // A name that would not fit the section-name buffer cannot be this device's
        // section: the line does not apply and the search goes on.
        if (ulNameLength == 0 || ulNameLength >= INI_SECTION_NAME_SIZE) {
            continue;
        }
        RtlCopyMemory(pReader->m_szSection, pszLine + ulPos, ulNameLength);
        pReader->m_szSection[ulNameLength] = '\0';
        return TRUE;
    }
    return FALSE;
}

// Finds the next "[name]" or "[name:subkey]" header, starting with the current line when
// bUseCurrentLine is set, else with the next line. For a subkey section, pwszSubKey gets
// the subkey (widened) and *pbHasSubKey is set.
BOOLEAN IniFindNextDeviceSection(PINI_READER pReader, BOOLEAN bUseCurrentLine, PWCHAR pwszSubKey,
                                 ULONG ulSubKeyChars, PBOOLEAN pbHasSubKey)
{
    PAGED_CODE();
    CHAR szPlain[INI_HEADER_MAX_CHARS + 1];
    CHAR szWithSubKey[INI_HEADER_MAX_CHARS + 1];
    if (!IniBuildHeader(szPlain, pReader->m_szSection, ']') || !IniBuildHeader(szWithSubKey, pReader->m_szSection, ':')) {
        return FALSE;
    }
    ULONG ulPrefixLength = 0;
    while (szWithSubKey[ulPrefixLength] != '\0') ++ulPrefixLength;

    for (BOOLEAN bHaveLine = bUseCurrentLine;; bHaveLine = FALSE) {
        if (!bHaveLine && IniReadLine(pReader) == INI_LINE_END) {
            return FALSE;
        }
        if (IniLineStartsWith(pReader, szPlain, FALSE)) {
            *pbHasSubKey = FALSE;
            pwszSubKey[0] = u'\0';
            return TRUE;
        }
        if (!IniLineStartsWith(pReader, szWithSubKey, FALSE)) {
            continue;
        }
        // The subkey runs to "]" on the same line; a section whose subkey is empty,
        // unterminated or too long for the buffer is not one of ours.
        ULONG ulChars = 0;
        PCSTR pszSubKey = pReader->m_pszLine + ulPrefixLength;
        ULONG ulAvailable = pReader->m_ulLineLength - ulPrefixLength;
        while (ulChars < ulAvailable && pszSubKey[ulChars] != ']') ++ulChars;
        if (ulChars == 0 || ulChars >= ulAvailable || ulChars > INI_SUBKEY_MAX_CHARS || ulChars >= ulSubKeyChars) {
            continue;
        }
        for (ULONG i = 0; i < ulChars; ++i) {
            pwszSubKey[i] = static_cast<WCHAR>(static_cast<UCHAR>(pszSubKey[i]));
        }
        pwszSubKey[ulChars] = u'\0';
        *pbHasSubKey = TRUE;
        return TRUE;
    }
}

// Parses "name = item, item ..." into pValue. FALSE for anything that is not a complete,
// valid value line: nothing after leading spaces, a comment, no name, no "=", no item,
// a name over 127 characters, an item over 79, more than 1024 bytes of data, or a
// number with a character that is not one of its digits.
BOOLEAN IniParseValueLine(PCSTR pszLine, ULONG ulLength, PINI_VALUE pValue)
{
    RtlZeroMemory(pValue, sizeof(*pValue));
    ULONG ulPos = 0;
    while (ulPos < ulLength && pszLine[ulPos] == ' ') ++ulPos;
    if (ulPos >= ulLength || pszLine[ulPos] == '\r' || pszLine[ulPos] == ';') {
        return FALSE;
    }

    ULONG ulNameLength = 0;
    while (ulPos < ulLength) {
        CHAR chValue = pszLine[ulPos];
        if (chValue == '\t' || chValue == ' ' || chValue == '=' || chValue == '\r') break;
        if (ulNameLength >= INI_VALUE_NAME_MAX_CHARS) {
            return FALSE;
        }
        pValue->m_wszName[ulNameLength++] = static_cast<WCHAR>(static_cast<UCHAR>(chValue));
        ++ulPos;
    }
    pValue->m_wszName[ulNameLength] = u'\0';
    while (ulPos < ulLength && pszLine[ulPos] != '=') ++ulPos;
    if (ulNameLength == 0 || ulPos >= ulLength) {
        return FALSE;
    }
    ++ulPos;
    while (ulPos < ulLength && IsBlank(pszLine[ulPos])) ++ulPos;

    ULONG ulItems = 0;
    BOOLEAN bLastWasText = FALSE;
    while (ulPos < ulLength && pszLine[ulPos] != '\r' && pszLine[ulPos] != ';') {
        CHAR chValue = pszLine[ulPos];
        if (chValue == ',' || IsBlank(chValue)) {
            ++ulPos;
            continue;
        }
        ULONG ulItemLength = 0;
        while (ulPos + ulItemLength < ulLength) {
            chValue = pszLine[ulPos + ulItemLength];
            if (chValue == '\t' || chValue == '\r' || chValue == ' ' || chValue == ';' || chValue == ',') break;
            ++ulItemLength;
        }
        if (ulItemLength > INI_ITEM_MAX_CHARS) {
            return FALSE;
        }
        ULONG ulNumber = 0;
        if (!ParseItem(pszLine + ulPos, ulItemLength, pValue, &bLastWasText, &ulNumber)) {
            return FALSE;
        }
        if (ulItems == 0) {
            pValue->m_ulFirstItemValue = ulNumber;
        }
        ++ulItems;
        ulPos += ulItemLength;
    }
    if (ulItems == 0) {
        return FALSE;
    }
    pValue->m_ulType = bLastWasText ? REG_SZ : REG_BINARY;
    return TRUE;
}

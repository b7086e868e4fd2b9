// The INI reader: reads the settings file one line at a time and parses its lines.
// One reader lives for one import (see IniImport.cpp).
#pragma once
#include <wdm.h>

#define INI_READER_TAG ((static_cast<ULONG>('P') << 24) | (static_cast<ULONG>('I') << 16) | \
                        (static_cast<ULONG>('N') << 8) | static_cast<ULONG>('I'))
#define INI_BUFFER_TAG ((static_cast<ULONG>('I') << 24) | (static_cast<ULONG>('N') << 16) | \
                        (static_cast<ULONG>('I') << 8) | static_cast<ULONG>(' '))

#define INI_LINE_LIMIT 4096                       // bytes of one line before CR
#define INI_LINE_BUFFER_SIZE (INI_LINE_LIMIT + 2)  // the line and its CR LF
#define INI_SECTION_NAME_SIZE 50                  // ANSI, with terminator
#define INI_HARDWARE_ID_SIZE 100                  // ANSI, with terminator
#define INI_FILE_PATH_SIZE 100                    // bytes of UTF-16, with terminator
#define INI_HEADER_MAX_CHARS 80                   // "[" + name + "]"
#define INI_SUBKEY_MAX_CHARS 80
#define INI_ITEM_MAX_CHARS 79
#define INI_VALUE_NAME_MAX_CHARS 127
#define INI_VALUE_DATA_MAX 1024
#define INI_END_OFFSET 0x7FFFFFFF
#define INI_LINE_END (-1)

typedef struct _INI_READER {
    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    PCHAR m_pszLine;        // INI_LINE_BUFFER_SIZE bytes, paged
    ULONG m_ulLineLength;   // bytes before CR of the line in m_pszLine
    BOOLEAN m_bLineTooLong; // the line in m_pszLine was cut at INI_LINE_LIMIT
    CHAR m_szSection[INI_SECTION_NAME_SIZE];
    CHAR m_szHardwareId[INI_HARDWARE_ID_SIZE];
    PDEVICE_OBJECT m_pDeviceObject;
    WCHAR m_wszFilePath[INI_FILE_PATH_SIZE / sizeof(WCHAR)];
    LARGE_INTEGER m_liReadOffset;
    LARGE_INTEGER m_liEndOffset;
} INI_READER, *PINI_READER;

// One parsed value line.
typedef struct _INI_VALUE {
    WCHAR m_wszName[INI_VALUE_NAME_MAX_CHARS + 1];
    ULONG m_ulType;  // REG_SZ when the last item was text, else REG_BINARY
    ULONG m_ulSize;
    UCHAR m_aucData[INI_VALUE_DATA_MAX];
    ULONG m_ulFirstItemValue;  // the first item as a number (0 when it was text)
} INI_VALUE, *PINI_VALUE;

NTSTATUS IniOpenFile(PINI_READER pReader);
VOID IniCloseFile(PINI_READER pReader);
LONG IniReadLine(PINI_READER pReader);
BOOLEAN IniLineStartsWith(PINI_READER pReader, PCSTR pszText, BOOLEAN bIgnoreCase);
BOOLEAN IniFindSection(PINI_READER pReader, PCSTR pszName);
BOOLEAN IniFindNextDeviceSection(PINI_READER pReader, BOOLEAN bUseCurrentLine, PWCHAR pwszSubKey,
                                 ULONG ulSubKeyChars, PBOOLEAN pbHasSubKey);
BOOLEAN IniFindDeviceMapping(PINI_READER pReader);
BOOLEAN IniParseValueLine(PCSTR pszLine, ULONG ulLength, PINI_VALUE pValue);

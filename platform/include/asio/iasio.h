// The published ASIO driver interface as hosts and drivers see it: the driver object's
// method order, the records passed through it, the host callbacks, and the selector and
// result values. Windows widths throughout (LONG is 32-bit), so a record has the same
// layout in the Linux build and in the Windows DLL.
#pragma once
#if defined(_WIN32)
#include <windows.h>
#include <objbase.h>
#else
#include <um/windows.h>
#include <um/objbase.h>
#endif

// Booleans and errors are full 32-bit LONGs, not one-byte values.
typedef LONG ASIOBool;
typedef LONG ASIOError;
// Rates are doubles; canSampleRate and setSampleRate compare them as such.
typedef double ASIOSampleRate;
typedef LONG ASIOSampleType;
typedef LONG ASIOIoFormatType;

enum {
    ASIOFalse = 0,
    ASIOTrue = 1,
};

// Two success values: ASE_OK is zero and ASE_SUCCESS is a distinct nonzero value, so a test
// against zero alone misses ASE_SUCCESS. Every error is negative.
enum {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// The numbering is sparse; a sample type is stored in ASIOSampleType fields such as
// ASIOChannelInfo::type.
enum {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
};

// asioMessage selectors (host side) and future selectors (driver side).
enum {
    // Both selector sets start at 1 and overlap, so a selector's meaning depends on whether it
    // travels through asioMessage or through IASIO::future.
    kAsioSelectorSupported = 1,
    kAsioEngineVersion = 2,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,
    kAsioSupportsTimeCode = 8,
};
enum {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead = 2,
    kAsioSetInputMonitor = 3,
    kAsioTransport = 4,
    kAsioSetInputGain = 5,
    kAsioGetInputMeter = 6,
    kAsioSetOutputGain = 7,
    kAsioGetOutputMeter = 8,
    kAsioCanInputMonitor = 9,
    kAsioCanTimeInfo = 10,
    kAsioCanTimeCode = 11,
    kAsioCanTransport = 12,
    kAsioCanInputGain = 13,
    kAsioCanInputMeter = 14,
    kAsioCanOutputGain = 15,
    kAsioCanOutputMeter = 16,
    // These selectors sit far outside the small consecutive range, so they do not collide with it.
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
};

enum {
    // Values for ASIOIoFormat::FormatType.
    kASIOFormatInvalid = -1,
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

// AsioTimeInfo flags.
enum {
    // Single bits, combined in AsioTimeInfo::flags.
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

// A 64-bit count carried as two 32-bit halves.
typedef struct ASIOSamples {
    // The value is hi × 2^32 + lo; hi 1 and lo 5 give 4294967301. The high half comes first in
    // memory.
    ULONG hi;
    ULONG lo;
} ASIOSamples;

typedef struct ASIOTimeStamp {
    // Same split as ASIOSamples, high half first.
    ULONG hi;
    ULONG lo;
} ASIOTimeStamp;

typedef struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    // A fixed 32-byte name inside the record, not a pointer.
    char name[32];
} ASIOClockSource;

typedef struct ASIOChannelInfo {
    LONG channel;
    ASIOBool isInput;
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[32];
} ASIOChannelInfo;

typedef struct ASIOBufferInfo {
    ASIOBool isInput;
    LONG channelNum;
    // Two halves per channel; the bufferSwitch callbacks name the current half by
    // doubleBufferIndex.
    void* buffers[2];
} ASIOBufferInfo;

typedef struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
} AsioTimeInfo;

typedef struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
} ASIOTimeCode;

typedef struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
} ASIOTime;

typedef struct ASIOCallbacks {
    // Function pointers the host fills in and hands over through createBuffers.
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    // Carries an ASIOTime, the time-info variant of bufferSwitch.
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

typedef struct ASIOIoFormat_s {
    ASIOIoFormatType FormatType;
    // Padding keeps the record at 512 bytes whatever the type's width; the assertion below checks
    // it.
    char future[512 - sizeof(ASIOIoFormatType)];
} ASIOIoFormat;

// The driver object. Its methods use the compiler's default member calling convention,
// as the interface has always been published; QueryInterface, AddRef and Release are COM's.
struct IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};

#ifdef __cplusplus
// Layout guards. Channel info is five 4-byte fields plus 32 name bytes, 52. A clock source is four
// fields plus 32, 48. Time info is 8+8+8+8+4+12, 48.
static_assert(sizeof(ASIOChannelInfo) == 52, "channel info");
static_assert(sizeof(ASIOClockSource) == 48, "clock source");
static_assert(sizeof(ASIOIoFormat) == 512, "I/O format");
static_assert(sizeof(AsioTimeInfo) == 48, "time info");
#endif

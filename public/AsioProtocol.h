// The private low-latency protocol between the kernel driver and its ASIO driver: the
// device-control codes sent on a handle to the private interface, the records they carry
// and the shared block through which the audio moves. Both drivers and every tool that
// speaks the protocol include this header; nothing in it depends on either driver.
//
// Every record is made of 32-bit little-endian fields, so a record has the same layout
// for a 32-bit and a 64-bit caller. Only two things differ with the caller's width: an
// event handle is sent as 4 bytes by a 32-bit process and 8 by a 64-bit one, and the
// buffer-creation answer holds one 4- or 8-byte user address per block. The assertions
// below pin every size and offset so that a change to a record cannot slip through.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "PrivateInterfaces.h"

// ---- control codes: device type FILE_DEVICE_SOUND, METHOD_BUFFERED ----
#define ASIO_IOCTL_DEVICE_TYPE 0x1Du
#define ASIO_IOCTL_ACCESS_READ 1u
#define ASIO_IOCTL_ACCESS_WRITE 2u
#define ASIO_IOCTL_ACCESS_READ_WRITE 3u
#define ASIO_IOCTL_CODE(function, access) ((ASIO_IOCTL_DEVICE_TYPE << 16) | ((access) << 14) | ((function) << 2))

#define IOCTL_ASIO_GET_DEVICE_NAME ASIO_IOCTL_CODE(0x800u, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_GET_CHANNEL_COUNTS ASIO_IOCTL_CODE(0x801u, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_GET_CHANNEL_INFO ASIO_IOCTL_CODE(0x802u, ASIO_IOCTL_ACCESS_READ_WRITE)
#define IOCTL_ASIO_GET_SAMPLE_TYPES ASIO_IOCTL_CODE(0x803u, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_GET_LATENCY_LIST ASIO_IOCTL_CODE(0x804u, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_SET_NOTIFY_EVENT ASIO_IOCTL_CODE(0x805u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_IS_IN_USE ASIO_IOCTL_CODE(0x806u, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_SET_SAMPLE_TYPE ASIO_IOCTL_CODE(0x807u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_SET_LATENCY ASIO_IOCTL_CODE(0x808u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_GET_LATENCIES ASIO_IOCTL_CODE(0x809u, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_GET_SAMPLE_RATE ASIO_IOCTL_CODE(0x80Au, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_CAN_SAMPLE_RATE ASIO_IOCTL_CODE(0x80Bu, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_SET_SAMPLE_RATE ASIO_IOCTL_CODE(0x80Cu, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_GET_BUFFER_SIZE ASIO_IOCTL_CODE(0x80Du, ASIO_IOCTL_ACCESS_READ)
#define IOCTL_ASIO_CREATE_BUFFERS ASIO_IOCTL_CODE(0x80Eu, ASIO_IOCTL_ACCESS_READ_WRITE)
#define IOCTL_ASIO_DISPOSE_BUFFERS ASIO_IOCTL_CODE(0x80Fu, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_START ASIO_IOCTL_CODE(0x810u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_STOP ASIO_IOCTL_CODE(0x811u, ASIO_IOCTL_ACCESS_WRITE)
// Function 0x812 is not part of the protocol.
#define IOCTL_ASIO_CLEAR_NOTIFY_EVENT ASIO_IOCTL_CODE(0x813u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_CAN_DO_IO_FORMAT ASIO_IOCTL_CODE(0x814u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_SET_IO_FORMAT ASIO_IOCTL_CODE(0x815u, ASIO_IOCTL_ACCESS_WRITE)
#define IOCTL_ASIO_GET_IO_FORMAT ASIO_IOCTL_CODE(0x816u, ASIO_IOCTL_ACCESS_READ)

// ---- values ----
// Sample type codes (the ASIO sample types the user chooses the bit depth with).
#define ASIO_SAMPLE_TYPE_INT16 16u
#define ASIO_SAMPLE_TYPE_INT24 17u
#define ASIO_SAMPLE_TYPE_INT32 18u
#define ASIO_SAMPLE_TYPE_INT32_16 24u
#define ASIO_SAMPLE_TYPE_INT32_18 25u
#define ASIO_SAMPLE_TYPE_INT32_20 26u
#define ASIO_SAMPLE_TYPE_INT32_24 27u
#define ASIO_SAMPLE_TYPE_DSD_INT8_MSB1 33u

#define ASIO_IO_FORMAT_PCM 0u
#define ASIO_IO_FORMAT_DSD 1u

// Rates at or above this are DSD bit rates; PCM rates lie below.
#define ASIO_DSD_THRESHOLD_RATE 2822400u

#define ASIO_LATENCY_COUNT 9u
#define ASIO_SAMPLE_TYPE_MAX_COUNT 5u

// ---- records ----
// IOCTL_ASIO_GET_CHANNEL_COUNTS output.
typedef struct _AsioChannelCounts {
    uint32_t engineCount;      // ASIO-capable engines: the blocks IOCTL_ASIO_CREATE_BUFFERS returns
    uint32_t outputChannels;
    uint32_t inputChannels;
    uint32_t reserved;         // 0
} AsioChannelCounts;

#define ASIO_CHANNEL_NAME_LENGTH 32u

// IOCTL_ASIO_GET_CHANNEL_INFO input and output (the ASIOChannelInfo layout).
typedef struct _AsioChannelInfo {
    uint32_t channel;       // within its direction; compared unsigned
    uint32_t isInput;
    uint32_t isActive;      // out: 1 while some client holds buffers
    uint32_t channelGroup;  // out: 0
    uint32_t type;          // out: sample type code, 33 in DSD
    char name[ASIO_CHANNEL_NAME_LENGTH];  // out: "<engine>_<nn> ch"
} AsioChannelInfo;

// IOCTL_ASIO_GET_SAMPLE_TYPES output: a header and up to five codes.
typedef struct _AsioSampleTypes {
    uint32_t current;
    uint32_t count;
    uint32_t codes[ASIO_SAMPLE_TYPE_MAX_COUNT];
} AsioSampleTypes;

// IOCTL_ASIO_GET_LATENCY_LIST output.
typedef struct _AsioLatencyList {
    uint32_t current;
    uint32_t count;  // 9
    uint32_t milliseconds[ASIO_LATENCY_COUNT];
} AsioLatencyList;

// IOCTL_ASIO_GET_LATENCIES output, in samples.
typedef struct _AsioLatencies {
    uint32_t input;
    uint32_t output;
} AsioLatencies;

// IOCTL_ASIO_GET_BUFFER_SIZE output, in frames.
typedef struct _AsioBufferSize {
    uint32_t minimum;
    uint32_t maximum;
    uint32_t preferred;
    uint32_t granularity;
} AsioBufferSize;

// One channel entry of a creation request.
typedef struct _AsioChannelRequest {
    uint32_t isInput;
    uint32_t channel;
} AsioChannelRequest;

// IOCTL_ASIO_CREATE_BUFFERS input: this header followed by channelCount entries.
typedef struct _AsioCreateBuffersRequest {
    uint32_t totalSize;     // written by the client, not read by the kernel
    uint32_t channelCount;
    uint32_t bufferFrames;  // in DSD: the ASIO buffer size / 64
    AsioChannelRequest channels[1];
} AsioCreateBuffersRequest;

#define ASIO_CREATE_BUFFERS_HEADER_SIZE 12u
#define ASIO_CREATE_BUFFERS_REQUEST_SIZE(n) (ASIO_CREATE_BUFFERS_HEADER_SIZE + 8u * (n))

// Caller-width dependent items: an event handle and a returned block address.
typedef uint32_t AsioHandle32;
typedef uint64_t AsioHandle64;
typedef uint32_t AsioUserAddress32;
typedef uint64_t AsioUserAddress64;

// The header of a shared block, followed by ringBytes of interleaved frames. The kernel
// writes devicePosition and periodCount while streaming; the client writes seenPosition
// and clientPosition. Each field is an aligned 32-bit value written whole, which is what
// lets both sides share it without a lock.
typedef struct _AsioBufferHeader {
    uint32_t active;
    uint32_t capture;
    uint32_t channels;
    uint32_t firstChannel;
    uint32_t ringBytes;
    volatile uint32_t devicePosition;
    volatile uint32_t seenPosition;
    volatile uint32_t clientPosition;
    uint32_t signal;
    volatile uint32_t periodCount;
} AsioBufferHeader;

#define ASIO_RING_MILLISECONDS 40u

#ifdef __cplusplus
static_assert(IOCTL_ASIO_GET_DEVICE_NAME == 0x1D6000u, "control code");
static_assert(IOCTL_ASIO_GET_CHANNEL_INFO == 0x1DE008u, "control code");
static_assert(IOCTL_ASIO_SET_NOTIFY_EVENT == 0x1DA014u, "control code");
static_assert(IOCTL_ASIO_CREATE_BUFFERS == 0x1DE038u, "control code");
static_assert(IOCTL_ASIO_STOP == 0x1DA044u, "control code");
static_assert(IOCTL_ASIO_CLEAR_NOTIFY_EVENT == 0x1DA04Cu, "control code");
static_assert(IOCTL_ASIO_GET_IO_FORMAT == 0x1D6058u, "control code");

static_assert(sizeof(AsioChannelCounts) == 16, "channel counts record");
static_assert(sizeof(AsioChannelInfo) == 52, "channel info record");
static_assert(offsetof(AsioChannelInfo, isInput) == 4, "channel info record");
static_assert(offsetof(AsioChannelInfo, isActive) == 8, "channel info record");
static_assert(offsetof(AsioChannelInfo, channelGroup) == 12, "channel info record");
static_assert(offsetof(AsioChannelInfo, type) == 16, "channel info record");
static_assert(offsetof(AsioChannelInfo, name) == 20, "channel info record");
static_assert(sizeof(AsioSampleTypes) == 28, "sample types record");
static_assert(sizeof(AsioLatencyList) == 44, "latency list record");
static_assert(sizeof(AsioLatencies) == 8, "latencies record");
static_assert(sizeof(AsioBufferSize) == 16, "buffer size record");
static_assert(sizeof(AsioChannelRequest) == 8, "channel request entry");
static_assert(offsetof(AsioCreateBuffersRequest, channelCount) == 4, "creation request");
static_assert(offsetof(AsioCreateBuffersRequest, bufferFrames) == 8, "creation request");
static_assert(offsetof(AsioCreateBuffersRequest, channels) == ASIO_CREATE_BUFFERS_HEADER_SIZE, "creation request");
static_assert(sizeof(AsioHandle32) == 4 && sizeof(AsioUserAddress32) == 4, "32-bit caller items");
static_assert(sizeof(AsioHandle64) == 8 && sizeof(AsioUserAddress64) == 8, "64-bit caller items");
static_assert(sizeof(AsioBufferHeader) == 40, "shared block header");
static_assert(offsetof(AsioBufferHeader, ringBytes) == 16, "shared block header");
static_assert(offsetof(AsioBufferHeader, devicePosition) == 20, "shared block header");
static_assert(offsetof(AsioBufferHeader, seenPosition) == 24, "shared block header");
static_assert(offsetof(AsioBufferHeader, clientPosition) == 28, "shared block header");
static_assert(offsetof(AsioBufferHeader, signal) == 32, "shared block header");
static_assert(offsetof(AsioBufferHeader, periodCount) == 36, "shared block header");
#endif

// USB request blocks (URBs) as the USB driver stack defines them for x64, the USBD
// status codes, pipe and interface information, and the UsbBuild* helpers.
#pragma once
#include <km/io.h>

#include "usbdescriptors.h"

extern "C" {

// ---- URB function codes ----
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL       0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL    0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH                0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH                0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE        0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE           0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE        0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT         0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE         0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE      0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT       0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE          0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE       0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT        0x0015
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER           0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER          0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER            0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT    0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT      0x0025
#define URB_FUNCTION_GET_CONFIGURATION               0x0026
#define URB_FUNCTION_GET_INTERFACE                   0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE     0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR       0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE                 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL                0x0031
#define URB_FUNCTION_CONTROL_TRANSFER_EX             0x0032
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// ---- USBD status ----
typedef LONG USBD_STATUS;

// Reads the status as signed, so any code with bit 31 clear is success; USBD_STATUS_PENDING
// (0x40000000) therefore passes both USBD_SUCCESS and USBD_PENDING.
#define USBD_SUCCESS(Status) (static_cast<USBD_STATUS>(Status) >= 0)
// Looks only at the top two bits: 01 means pending, so 0x40000000 >> 30 gives 1 while success (0)
// gives 0.
#define USBD_PENDING(Status) ((static_cast<ULONG>(Status) >> 30) == 1)
// An error is any code with bit 31 set; the top two bits then tell a plain error (10) from a
// halted endpoint (11).
#define USBD_ERROR(Status)   (static_cast<USBD_STATUS>(Status) < 0)
// Example: USBD_STATUS_STALL_PID 0xC0000004 >> 30 is 3, so it is halted;
// USBD_STATUS_INVALID_PARAMETER 0x80000300 >> 30 is 2, so it is an error but not halted.
#define USBD_HALTED(Status)  ((static_cast<ULONG>(Status) >> 30) == 3)

#define USBD_STATUS_SUCCESS                  static_cast<USBD_STATUS>(0x00000000L)
#define USBD_STATUS_PENDING                  static_cast<USBD_STATUS>(0x40000000L)
#define USBD_STATUS_CRC                      static_cast<USBD_STATUS>(0xC0000001L)
#define USBD_STATUS_BTSTUFF                  static_cast<USBD_STATUS>(0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH     static_cast<USBD_STATUS>(0xC0000003L)
#define USBD_STATUS_STALL_PID                static_cast<USBD_STATUS>(0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING       static_cast<USBD_STATUS>(0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE        static_cast<USBD_STATUS>(0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID           static_cast<USBD_STATUS>(0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN             static_cast<USBD_STATUS>(0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN            static_cast<USBD_STATUS>(0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN           static_cast<USBD_STATUS>(0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN          static_cast<USBD_STATUS>(0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED             static_cast<USBD_STATUS>(0xC000000FL)
#define USBD_STATUS_FIFO                     static_cast<USBD_STATUS>(0xC0000010L)
#define USBD_STATUS_XACT_ERROR               static_cast<USBD_STATUS>(0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED          static_cast<USBD_STATUS>(0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR        static_cast<USBD_STATUS>(0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED          static_cast<USBD_STATUS>(0xC0000030L)
// The codes from here to USBD_STATUS_ERROR_SHORT_TRANSFER start with 0x8, so USBD_HALTED is false
// for them; the 0xC codes above and below it make USBD_HALTED true.
#define USBD_STATUS_INVALID_URB_FUNCTION     static_cast<USBD_STATUS>(0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER        static_cast<USBD_STATUS>(0x80000300L)
#define USBD_STATUS_ERROR_BUSY               static_cast<USBD_STATUS>(0x80000400L)
#define USBD_STATUS_REQUEST_FAILED           static_cast<USBD_STATUS>(0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE      static_cast<USBD_STATUS>(0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH             static_cast<USBD_STATUS>(0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR        static_cast<USBD_STATUS>(0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER     static_cast<USBD_STATUS>(0x80000900L)
#define USBD_STATUS_BAD_START_FRAME          static_cast<USBD_STATUS>(0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED     static_cast<USBD_STATUS>(0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED      static_cast<USBD_STATUS>(0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED  static_cast<USBD_STATUS>(0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED            static_cast<USBD_STATUS>(0xC0000E00L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR static_cast<USBD_STATUS>(0xC0000F00L)
#define USBD_STATUS_DEVICE_GONE              static_cast<USBD_STATUS>(0xC0007000L)
#define USBD_STATUS_CANCELED                 static_cast<USBD_STATUS>(0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW   static_cast<USBD_STATUS>(0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR             static_cast<USBD_STATUS>(0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT      static_cast<USBD_STATUS>(0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE    static_cast<USBD_STATUS>(0xC0050000L)

// ---- transfer flags ----
#define USBD_TRANSFER_DIRECTION_OUT  0
// Bit 0 is the direction, and bits 1 to 3 are independent flags combined with OR. For example, IN
// | SHORT_TRANSFER_OK is 3, and USBD_TRANSFER_DIRECTION(3) masks it back to 1.
#define USBD_TRANSFER_DIRECTION_IN   1
#define USBD_SHORT_TRANSFER_OK       2
#define USBD_START_ISO_TRANSFER_ASAP 4
// With this flag a control transfer goes to the device's default pipe, and PipeHandle stays null.
#define USBD_DEFAULT_PIPE_TRANSFER   8
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)

// A byte count, the value a pipe's MaximumTransferSize can be compared with.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096
#define USBD_ISO_START_FRAME_RANGE 1024

// ---- handles ----
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// ---- pipe and interface information ----
typedef enum _USBD_PIPE_TYPE {
    // The enumerators take the values 0 to 3 in this order. These match the transfer-type values
    // of the USB endpoint attributes: control, isochronous, bulk, interrupt.
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

#define USBD_PF_CHANGE_MAX_PACKET 0x00000001

// The layout is 24 bytes on x64 (2+1+1+4, then an 8-byte handle, then two ULONGs), as the
// static_assert below checks. Interface records step through their Pipes[] in units of this size.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    // For n pipes this is GET_USBD_INTERFACE_SIZE(n); for example, 3 pipes give 48 + 72 - 24 = 96.
    USHORT Length;  // bytes, including every Pipes[] entry
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // The array is declared with one entry, but NumberOfPipes entries follow in the same block.
    // The 48-byte struct size therefore already counts one pipe, which is why the size macros
    // subtract one pipe.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// One entry per packet of an isochronous transfer, 12 bytes each, read through IsoPacket[] of
// _URB_ISOCH_TRANSFER.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;  // in: offset of the packet in the transfer buffer
    ULONG Length;  // out: bytes moved (IN transfers)
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---- URB structures ----
struct _URB;

// Every request starts with this header. Length is the byte size of the whole request block, and
// Function selects which union member of URB the block is. The four named fields total 20 bytes,
// padded to 24 by the 8-byte pointer alignment.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Private to the host controller driver.
struct _URB_HCD_AREA {
    // Eight pointers, 64 bytes on x64. Its place keeps every transfer request's trailing fields at
    // offset 128.
    PVOID Reserved8[8];
};

// 24-byte header + 8-byte handle + 48-byte interface record = 80 bytes. Extra pipes extend the
// block past Interface, as GET_SELECT_INTERFACE_REQUEST_SIZE counts.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Each following entry starts Interface.Length bytes after the one before it. So a walker must
    // step by Length, not by sizeof(USBD_INTERFACE_INFORMATION), whenever an entry has more than
    // one pipe.
    USBD_INTERFACE_INFORMATION Interface;  // first of a run of entries, each Interface.Length long
};

// 24 + 8 + 4 = 36 bytes, padded to 40 for the pointer alignment. It serves the pipe-level
// functions such as abort and reset.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// Its layout matches the other transfer requests field by field up to hca (TransferBufferLength at
// offset 36, TransferBuffer at 40, hca at 64). So the builders' writes land at the same offsets
// whatever the member.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // null with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // The eight bytes of a USB setup packet at offset 128. The descriptor, status, feature and
    // vendor/class requests lay their named fields over these same bytes.
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// Like the bulk request up to hca, then three ULONGs and the packet array. With one packet it is
// 152 bytes, and for n packets the size is GET_ISO_URB_SIZE(n).
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // A frame number. It goes with USBD_START_ISO_TRANSFER_ASAP in TransferFlags and with the
    // 1024-frame USBD_ISO_START_FRAME_RANGE.
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Reserved (8 bytes) and Reserved0 (4 bytes) fill the places of PipeHandle and TransferFlags. This
// keeps TransferBufferLength at offset 36, as in the control transfer.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // These four fields cover setup packet bytes 0-1, 2, 3 and 4-5: Index and DescriptorType form
    // wValue, and LanguageId is wIndex, in the order the USB setup packet keeps them.
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Setup bytes 0 to 3 are reserved, so Index lands on wIndex at bytes 4-5 of the setup area,
    // offset 132.
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Over the setup bytes: Reserved0 covers bytes 0-1, FeatureSelector is wValue (bytes 2-3), and
    // Index is wIndex (bytes 4-5).
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Over the setup bytes: RequestTypeReservedBits is byte 0, Request byte 1, Value bytes 2-3,
    // Index bytes 4-5 and Reserved1 bytes 6-7.
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// The union is as large as its largest member, the one-packet isochronous request at 152 bytes. A
// request block of its own struct's size can be smaller than a URB, which is why the builders cast
// to the specific struct.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

// Each assert fixes an x64 size the USB stack's binary layout depends on. A field added, removed
// or reordered breaks the build here instead of misplacing data at run time.
static_assert(sizeof(struct _URB_HEADER) == 24, "_URB_HEADER is 24 bytes on x64");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "USBD_PIPE_INFORMATION is 24 bytes on x64");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "USBD_INTERFACE_INFORMATION is 48 bytes on x64");
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "USBD_ISO_PACKET_DESCRIPTOR is 12 bytes");
// 24 header + 8 + 4 + 4 + 8 + 8 + 8 (up to UrbLink) = 64, + 64 hca = 128, + 8 setup bytes = 136.
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request URB is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "class/vendor URB is 136 bytes");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136, "control transfer URB is 136 bytes");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk/interrupt URB is 128 bytes");
// 128 up to the end of hca, + 12 for the three ULONGs = 140, + one 12-byte packet = 152, already a
// multiple of 8.
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "isochronous URB with one packet is 152 bytes");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select-configuration URB is 88 bytes");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "select-interface URB is 80 bytes");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request URB is 40 bytes");
static_assert(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER) == 32, "frame number URB is 32 bytes");

// ---- sizes of variable-length requests ----
// Written so that zero pipes (or packets) still give the fixed part: the unsigned
// subtraction comes last.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                            \
    (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - \
     sizeof(USBD_PIPE_INFORMATION))
// Counts every interface and every pipe beyond the one each record already holds. For example, (2,
// 3) gives 88 + 96 - 48 + 72 - 48 = 160, which is 88 + one more 48-byte interface + one extra
// 24-byte pipe.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                    \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                                               \
     sizeof(USBD_INTERFACE_INFORMATION) * (totalInterfaces) - sizeof(USBD_INTERFACE_INFORMATION) + \
     sizeof(USBD_PIPE_INFORMATION) * (totalPipes) - sizeof(USBD_PIPE_INFORMATION) * (totalInterfaces))
// Example: 3 pipes give 80 + 72 - 24 = 128, and (0) gives the 56-byte fixed part without wrapping,
// since the subtraction comes last.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes)                                    \
    (sizeof(struct _URB_SELECT_INTERFACE) + sizeof(USBD_PIPE_INFORMATION) * (totalPipes) - \
     sizeof(USBD_PIPE_INFORMATION))
// Example: 8 packets give 152 + 96 - 12 = 236 bytes.
#define GET_ISO_URB_SIZE(n)                                                                  \
    (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n) -         \
     sizeof(USBD_ISO_PACKET_DESCRIPTOR))

// ---- request builders ----
// They write through the request's own structure rather than the URB union, so a
// request block exactly as large as its structure is never touched beyond its end.
#define TRV_URB_AS(type, urb) (reinterpret_cast<struct type*>(urb))

// Fills only the function, length, buffer fields, descriptor selectors and link. Status,
// UsbdDeviceHandle, UsbdFlags and the reserved fields keep whatever the block already held. The
// index is cut to a UCHAR, so 256 becomes 0.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId,     \
                                     transferBuffer, transferBufferMDL, transferBufferLength, link) \
    do {                                                                                           \
        struct _URB_CONTROL_DESCRIPTOR_REQUEST* pRequest_ = TRV_URB_AS(_URB_CONTROL_DESCRIPTOR_REQUEST, urb); \
        pRequest_->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                        \
        pRequest_->Hdr.Length = static_cast<USHORT>(length);                                      \
        pRequest_->TransferBufferLength = (transferBufferLength);                                 \
        pRequest_->TransferBufferMDL = (transferBufferMDL);                                       \
        pRequest_->TransferBuffer = (transferBuffer);                                             \
        pRequest_->DescriptorType = static_cast<UCHAR>(descriptorType);                           \
        pRequest_->Index = static_cast<UCHAR>(descriptorIndex);                                   \
        pRequest_->LanguageId = static_cast<USHORT>(languageId);                                  \
        pRequest_->UrbLink = (link);                                                              \
    } while (0)

// Sets only the header and the descriptor pointer (null asks to unconfigure). The interface
// entries after it and ConfigurationHandle keep the contents the caller gave them, so the caller
// fills each entry's Length and numbers.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)                   \
    do {                                                                                           \
        struct _URB_SELECT_CONFIGURATION* pRequest_ = TRV_URB_AS(_URB_SELECT_CONFIGURATION, urb);  \
        pRequest_->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;                               \
        pRequest_->Hdr.Length = static_cast<USHORT>(length);                                       \
        pRequest_->ConfigurationDescriptor = (configurationDescriptor);                            \
    } while (0)

// Interface.Length is the request length minus the 24-byte header and the 8-byte handle. For a
// 128-byte request (3 pipes) that is 96, equal to GET_USBD_INTERFACE_SIZE(3). NumberOfPipes and
// the pipe entries are not written here.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
    do {                                                                                                 \
        struct _URB_SELECT_INTERFACE* pRequest_ = TRV_URB_AS(_URB_SELECT_INTERFACE, urb);                \
        pRequest_->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;                                         \
        pRequest_->Hdr.Length = static_cast<USHORT>(length);                                             \
        pRequest_->Interface.AlternateSetting = static_cast<UCHAR>(alternateSetting);                    \
        pRequest_->Interface.InterfaceNumber = static_cast<UCHAR>(interfaceNumber);                      \
        pRequest_->Interface.Length = static_cast<USHORT>(                                               \
            (length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));                 \
        pRequest_->ConfigurationHandle = (configurationHandle);                                          \
    } while (0)

// cmd is one of the URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* codes.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index,   \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)          \
    do {                                                                                           \
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* pRequest_ =                                   \
            TRV_URB_AS(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, urb);                                 \
        pRequest_->Hdr.Function = static_cast<USHORT>(cmd);                                        \
        pRequest_->Hdr.Length = static_cast<USHORT>(length);                                       \
        pRequest_->TransferBufferLength = (transferBufferLength);                                  \
        pRequest_->TransferBufferMDL = (transferBufferMDL);                                        \
        pRequest_->TransferBuffer = (transferBuffer);                                              \
        pRequest_->RequestTypeReservedBits = static_cast<UCHAR>(reservedBits);                     \
        pRequest_->Request = static_cast<UCHAR>(request);                                          \
        pRequest_->Value = static_cast<USHORT>(value);                                             \
        pRequest_->Index = static_cast<USHORT>(index);                                             \
        pRequest_->TransferFlags = (transferFlags);                                                \
        pRequest_->UrbLink = (link);                                                               \
    } while (0)

// Fills the pipe handle, buffer fields, flags and link. The caller chooses IN or OUT through
// USBD_TRANSFER_DIRECTION_IN in transferFlags, since nothing here sets the direction itself.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                  \
    do {                                                                                                   \
        struct _URB_BULK_OR_INTERRUPT_TRANSFER* pRequest_ = TRV_URB_AS(_URB_BULK_OR_INTERRUPT_TRANSFER, urb); \
        pRequest_->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                 \
        pRequest_->Hdr.Length = static_cast<USHORT>(length);                                               \
        pRequest_->PipeHandle = (pipeHandle);                                                              \
        pRequest_->TransferBufferLength = (transferBufferLength);                                          \
        pRequest_->TransferBufferMDL = (transferBufferMDL);                                                \
        pRequest_->TransferBuffer = (transferBuffer);                                                      \
        pRequest_->TransferFlags = (transferFlags);                                                        \
        pRequest_->UrbLink = (link);                                                                       \
    } while (0)

} // extern "C"

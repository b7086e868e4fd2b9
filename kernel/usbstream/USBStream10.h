// Class 1.0 stream classes: render with the packet schedule, capture with its staging ring.
#pragma once
#include "usbstream/USBStream.h"

#define USBSTREAM10_TAG 'US10'

class CUSBStream10Render : public CUSBStream {
public:
    CUSBStream10Render(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber)
        : CUSBStream(pUnknownOuter, ucInterfaceNumber, USBSTREAM10_TAG) {}
    ~CUSBStream10Render() override { ShutdownStream(); }

    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext) override;

    // Fills the packet descriptors of one URB from the schedule's accumulator and returns
    // the bytes they carry. Under the send lock.
    ULONG SchedulePackets(PUSBD_ISO_PACKET_DESCRIPTOR pPackets, ULONG ulPackets, ULONG ulRate);

protected:
    // For the render classes that build on this one (their own staging tag).
    CUSBStream10Render(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, ULONG ulStagingTag)
        : CUSBStream(pUnknownOuter, ucInterfaceNumber, ulStagingTag) {}

    BOOLEAN IsCaptureStream() const override { return FALSE; }
    NTSTATUS ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize) override;
    ULONG LayOutDataUrb(PUrbContext pContext, _URB_ISOCH_TRANSFER& Iso, ULONG ulPackets) override;
    // The rate the packet schedule follows: the open format's rate. Under the send lock.
    virtual ULONG GetScheduleRate() { return m_ulSampleRate; }
    // The first failed packet's status, else the URB's.
    USBD_STATUS GetTransferStatus(const _URB_ISOCH_TRANSFER& Iso) override;
    virtual VOID TraceTransferError(NTSTATUS ntStatus, USBD_STATUS UrbStatus)
    {
        DbgPrint("Transfer Error ntStatus = %x, URB Status = %x\n", ntStatus, UrbStatus);
    }
};

// The render stream of the HAL variant that reaches a codec chip: on opening it also sets
// the codec's rate and sample-type bits, and its name fixes up the formats the codec
// cannot play on the endpoint's stream type.
class CUSBStream10RenderCodec : public CUSBStream10Render {
public:
    // pCodecRegisters is the HAL's (borrowed: the HAL owns its streams and outlives them).
    CUSBStream10RenderCodec(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, PCODECREGISTERS pCodecRegisters)
        : CUSBStream10Render(pUnknownOuter, ucInterfaceNumber), m_pCodecRegisters(pCodecRegisters) {}
    ~CUSBStream10RenderCodec() override { ShutdownStream(); }

    // Stores the name, then edits the formats by stream type. PASSIVE_LEVEL.
    NTSTATUS SetName(PCWSTR pwszName) override;

protected:
    VOID OnStreamOpened() override;
    NTSTATUS ApplyFormatQuirks();

    PCODECREGISTERS m_pCodecRegisters;
};

class CUSBStream10Capture : public CUSBStream {
public:
    CUSBStream10Capture(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber)
        : CUSBStream(pUnknownOuter, ucInterfaceNumber, USBSTREAM10_TAG) {}
    ~CUSBStream10Capture() override { ShutdownStream(); }

    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext) override;

    // Copies the packets of a completed URB into the ring and delivers whole frames.
    // DISPATCH_LEVEL, takes the capture lock.
    virtual VOID GatherData(PURB pUrb, PUCHAR pucBuffer);

protected:
    CUSBStream10Capture(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, ULONG ulStagingTag)
        : CUSBStream(pUnknownOuter, ucInterfaceNumber, ulStagingTag) {}

    // Copies one packet into the ring at the write position (silence for an empty packet
    // of ulSilence bytes, never past the packet's slot) and returns the bytes written.
    // Under the capture lock.
    ULONG StagePacket(const USBD_ISO_PACKET_DESCRIPTOR& Packet, PUCHAR pucBuffer, ULONG ulSilence);
    // Runs the processing pass over ulBytes of the ring from ulStart and hands them to the
    // client in one piece or, across the ring's end, two; then reports the total.
    VOID DeliverFromRing(ULONG ulStart, ULONG ulBytes);
    virtual VOID TraceTransferError(NTSTATUS, USBD_STATUS) {}

    BOOLEAN IsCaptureStream() const override { return TRUE; }
    NTSTATUS ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize) override;
    ULONG LayOutDataUrb(PUrbContext pContext, _URB_ISOCH_TRANSFER& Iso, ULONG ulPackets) override;
};

// Class 2.0 stream classes. The render stream is the class 1.0 one with a clock entity
// that carries the rate, an explicit feedback pipe beside the data pipe, and a packet
// schedule that follows the rate the device measures.
#pragma once
#include "model/ClockSource.h"
#include "usbstream/USBStream10.h"

#define USBSTREAM20_TAG 'US20'
#define USBSTREAM_NO_PIPE 0xFF

// Sets the frequency of the clock source entity ulClockId, found in the HAL's entity list.
// PASSIVE_LEVEL.
NTSTATUS Uac2SetClockFrequency(PAUDIOGRAPH pGraph, ULONG ulClockId, ULONG ulFrequency);
// GET CUR of the interface's valid-alternate-settings control. Setting 0 is always valid.
// PASSIVE_LEVEL.
BOOLEAN Uac2IsAlternateSettingValid(PUSBDEVICE pUsbDevice, UCHAR ucInterfaceNumber, UCHAR ucAlternateSetting);

class CUSBStream20Render : public CUSBStream10Render {
public:
    // pGraph is the HAL's (borrowed: the HAL owns its streams and outlives them).
    CUSBStream20Render(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, UCHAR ucTerminalId, ULONG ulClockId,
                       PAUDIOGRAPH pGraph);
    ~CUSBStream20Render() override;

    NTSTATUS FreeUrbContexts() override;
    NTSTATUS AbortStreamPipes() override;
    BOOLEAN IsAlternateSettingValid(UCHAR ucAlternateSetting) override;
    // The asynchronous endpoint keeps its interface: the pipes are reset and the
    // circulation resumes at bus frame + 2, with no notification and no port cycle.
    NTSTATUS RecoverFromError() override;

    // The feedback completion replaces the schedule's rate with the measured one.
    // DISPATCH_LEVEL or below.
    VOID SetCurrentRate(ULONG ulRate)
    {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_ulCurrentRate), static_cast<LONG>(ulRate));
    }
    ULONG GetCurrentRate() const { return ReadULongAcquire(&m_ulCurrentRate); }
    UCHAR GetTerminalId() const { return m_ucTerminalId; }
    ULONG GetClockId() const { return m_ulClockId; }
    // An interface whose feedback endpoint is listed first has its IN pipe at index 0,
    // so "none" is a value of its own.
    BOOLEAN HasFeedbackPipe() const { return m_ucFeedbackPipeIndex != USBSTREAM_NO_PIPE; }

    // Reads the feedback values of one completed feedback URB (ulValueSize 4: 16.16 per
    // packet, 3: 10.14) and moves the schedule's rate to their average. Only packets that
    // brought a whole value count; without one the rate stays. DISPATCH_LEVEL or below.
    VOID ApplyFeedback(const _URB_ISOCH_TRANSFER& Iso, const UCHAR* pucValues, ULONG ulValueSize);

protected:
    NTSTATUS ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize) override;
    NTSTATUS OnOpeningStream(PUSBDEVICE pUsbDevice) override;
    VOID OnInterfaceSelected(PUSBDEVICE pUsbDevice, PStreamClient pClient) override;
    ULONG GetScheduleRate() override { return ReadULongAcquire(&m_ulCurrentRate); }
    NTSTATUS BeforeDataUrb(PUSBDEVICE pUsbDevice) override;
    NTSTATUS CompleteFeedbackUrb(PIRP pIrp, PUrbContext pContext);
    static IO_COMPLETION_ROUTINE FeedbackCompletionRoutine;
    // Class 2.0 judges a transfer by its URB status alone.
    USBD_STATUS GetTransferStatus(const _URB_ISOCH_TRANSFER& Iso) override { return CUSBStream::GetTransferStatus(Iso); }
    VOID TraceTransferError(NTSTATUS ntStatus, USBD_STATUS UrbStatus) override
    {
        DbgPrint("URB Status = %x ntStatus = %x\n", UrbStatus, ntStatus);
    }

    UCHAR m_ucTerminalId;
    ULONG m_ulClockId;
    PAUDIOGRAPH m_pGraph;
    UCHAR m_ucFeedbackPipeIndex;
    volatile ULONG m_ulCurrentRate;
    UrbContextTable m_FeedbackContexts;
};

// Class 2.0 recording: the clock carries the rate, and every URB delivers exactly the
// bytes it brought.
class CUSBStream20Capture : public CUSBStream10Capture {
public:
    // pGraph is the HAL's (borrowed: the HAL owns its streams and outlives them).
    CUSBStream20Capture(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, UCHAR ucTerminalId, ULONG ulClockId,
                        PAUDIOGRAPH pGraph);
    ~CUSBStream20Capture() override;

    BOOLEAN IsAlternateSettingValid(UCHAR ucAlternateSetting) override;
    VOID GatherData(PURB pUrb, PUCHAR pucBuffer) override;
    ULONG GetClockId() const { return m_ulClockId; }

protected:
    NTSTATUS OnOpeningStream(PUSBDEVICE pUsbDevice) override;
    VOID OnInterfaceSelected(PUSBDEVICE, PStreamClient) override {}
    VOID TraceTransferError(NTSTATUS ntStatus, USBD_STATUS UrbStatus) override
    {
        DbgPrint("URB Status = %x ntStatus = %x\n", UrbStatus, ntStatus);
    }

    UCHAR m_ucTerminalId;
    ULONG m_ulClockId;
    PAUDIOGRAPH m_pGraph;
};

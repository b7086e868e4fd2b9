// CCyclicControl: the cyclic-control callback object through which a USB stream talks to
// its clients, and the stream's worker thread, which resubmits and recovers at
// PASSIVE_LEVEL what a completion routine cannot.
#pragma once
#include "usbstream/StreamEngine.h"

#define CYCLIC_CONTROL_TAG 'CCST'

class CCyclicControl : public CStreamEngine {
public:
    explicit CCyclicControl(PUNKNOWN pUnknownOuter);
    ~CCyclicControl() override;

    // PASSIVE_LEVEL, once, right after construction.
    NTSTATUS InitCyclicControl(BOOLEAN bCapture, PUNKNOWN pDeviceObject);

    // The stream's work, run by the thread at PASSIVE_LEVEL (priority 24).
    virtual VOID CyclicThreadRoutine() = 0;

    PCALLBACK_OBJECT GetCyclicCallbackObject() const { return m_pCyclicCallback; }
    // Whether the worker thread still runs (it ends by itself once the device is gone).
    BOOLEAN IsCyclicThreadRunning();

protected:
    // Ends the worker thread and waits until it has. Idempotent.
    VOID EndCyclicThread();
    // First steps of the stream's destruction: end the thread and drop the callback object.
    VOID ShutdownCyclicControl();
    // Obtains IUSBDevice from the HAL's device object; the caller releases it.
    NTSTATUS GetUsbDevice(PUSBDEVICE* ppUsbDevice);

    KEVENT m_IdleEvent;
    KEVENT m_ExitEvent;
    KEVENT m_ExitedEvent;
    KEVENT m_WorkEvent;
    PKTHREAD m_pThread;
    PCALLBACK_OBJECT m_pCyclicCallback;
    PUNKNOWN m_pDeviceObject;
    volatile UCHAR m_ucDeviceGone;

private:
    static KSTART_ROUTINE ThreadStart;
};

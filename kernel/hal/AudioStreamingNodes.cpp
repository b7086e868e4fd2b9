/*
 * Implements the software mute as a single byte. SetValue writes it with release ordering for
 * property requests, and Process reads it with acquire ordering, silencing each buffer while the
 * byte is set. Queries for its switch, control-state and stream-processor interfaces are answered
 * here; anything else goes to the element.
 */
#include "hal/AudioStreamingNodes.h"

#include "dsp/ProcessingPass.h"
#include "dsp/SampleConversion.h"
#include "hal/AudioStreamingParse.h"

NTSTATUS CSoftwareMute::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISwitchControl)) {
        return ReturnInterface(static_cast<ISwitchControl*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IControlState)) {
        return ReturnInterface(static_cast<IControlState*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IStreamProcessor)) {
        return ReturnInterface(static_cast<IStreamProcessor*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CSoftwareMute::Create(LONG lNodeId, LONG lSource)
{
    PAGED_CODE();
    // The identity is set first, then exactly one source, lSource.
    SetIdentity(lNodeId, NodeKindMute);
    return SetSources(1, &lSource);
}

NTSTATUS CSoftwareMute::Allocate(ULONG ulChannelCount)
{
    if (ulChannelCount != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a one-channel allocation is accepted, and it leaves the node unmuted.
    WriteUCharRelease(&m_ucMuted, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareMute::GetValue(ULONG ulChannel, PUCHAR pucValue)
{
    if (pucValue == nullptr || ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *pucValue = ReadUCharAcquire(&m_ucMuted);
    return STATUS_SUCCESS;
}

// The next buffer the pass processes is silenced or passes again; buffers already in
// the USB stack play as they are.
NTSTATUS CSoftwareMute::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    if (ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Any nonzero value is stored as 1, so 0xFF reads back as 1.
    WriteUCharRelease(&m_ucMuted, ucValue != 0 ? 1 : 0);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareMute::LoadState(ULONG ulSelection, PCALLBACK_OBJECT)
{
    PAGED_CODE();
    m_ulSelection = ulSelection;
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL. Never fails: a mute that cannot act must not stop the stream.
NTSTATUS CSoftwareMute::Process(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames)
{
    if (ReadUCharAcquire(&m_ucMuted) != 0) {
        SilenceProcessedBuffer(pFormat, pvData, ulFrames);
    }
    return STATUS_SUCCESS;
}

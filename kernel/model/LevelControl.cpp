/*
 * Implements the volume and tone node over a feature unit's level interface. Create reads the
 * channel count and the range, stores them, and then fills the cache through CChannelControl.
 * SetValue sends each write through Write, which clamps and quantises the sent value. The cache
 * keeps the clamped request instead of the quantised one, and minus infinity is kept as a marker.
 */
#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

NTSTATUS CLevelControl::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ILevelControl)) {
        return ReturnInterface(static_cast<ILevelControl*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IControlState)) {
        return ReturnInterface(static_cast<IControlState*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CLevelControl::Allocate(ULONG ulChannelCount, LONG lMax, LONG lMin, LONG lStep)
{
    NTSTATUS ntStatus = AllocateValues(ulChannelCount);
    if (NT_SUCCESS(ntStatus)) {
        m_lMax = lMax;
        m_lMin = lMin;
        m_lStep = lStep;
    }
    return ntStatus;
}

NTSTATUS CLevelControl::Create(PAUDIOHAL pHal, PFEATUREUNITLEVEL pUnit, LONG lNodeId, LONG lKind,
                               ULONG ulControlSelector)
{
    PAGED_CODE();
    // The unit must be set before CreateValues, because that reads each channel from the device
    // through ReadChannel.
    m_pUnit = pUnit;
    ULONG ulChannels = 0;
    LONG lMax = 0, lMin = 0, lStep = 0;
    // Each step runs only after the one before succeeds, so a unit without the control or a failed
    // range read leaves the node without values.
    NTSTATUS ntStatus = pUnit->GetChannelCount(ulControlSelector, &ulChannels);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pUnit->GetRange(ulControlSelector, &lMax, &lMin, &lStep);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Allocate(ulChannels, lMax, lMin, lStep);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CreateValues(pHal, lNodeId, lKind, ulControlSelector);
    }
    return ntStatus;
}

NTSTATUS CLevelControl::ReadChannel(ULONG ulChannel, PLONG plValue)
{
    return m_pUnit->GetLevel(m_ulControlSelector, ulChannel, plValue);
}

NTSTATUS CLevelControl::GetRange(PLONG plMax, PLONG plMin, PLONG plStep)
{
    if (plMax == nullptr || plMin == nullptr || plStep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *plMax = m_lMax;
    *plMin = m_lMin;
    *plStep = m_lStep;
    return STATUS_SUCCESS;
}

// A device that reports a resolution of 0 (or a negative one) gets its values
// clamped but not quantised: dividing by such a step is meaningless.
LONG CLevelControl::DeviceValue(LONG lValue) const
{
    LONG lClamped = lValue > m_lMax ? m_lMax : lValue;
    lClamped = lClamped < m_lMin ? m_lMin : lClamped;
    if (m_lStep > 0) {
        // Integer division truncates toward zero, so values snap to multiples of the step counted
        // from zero. For example, a step of 32768 (1/2 dB) turns -40000 into -32768.
        lClamped = (lClamped / m_lStep) * m_lStep;
    }
    return lClamped;
}

// Sends one channel's value; on success *plCached receives what the node keeps.
NTSTATUS CLevelControl::Write(ULONG ulChannel, LONG lValue, PLONG plCached)
{
    PAGED_CODE();
    BOOLEAN bTone = m_lKind == NodeKindBass || m_lKind == NodeKindMid || m_lKind == NodeKindTreble;
    LONG lSent;
    LONG lCached;
    if (lValue == LEVEL_MINUS_INFINITY) {
        // Tone controls have no wire marker for silence, so they are driven to their minimum. The
        // cache still records minus infinity, so reading it back returns what was asked.
        lSent = bTone ? DeviceValue(m_lMin) : LEVEL_MINUS_INFINITY;  // the entity sends 0x8000 for volume
        lCached = LEVEL_MINUS_INFINITY;
    } else {
        // The cache gets the clamped but unquantised request: with the step of 32768, asking for
        // -40000 caches -40000 while -32768 is sent.
        lCached = lValue > m_lMax ? m_lMax : (lValue < m_lMin ? m_lMin : lValue);
        lSent = DeviceValue(lValue);
    }
    NTSTATUS ntStatus = m_pUnit->SetLevel(m_ulControlSelector, ulChannel, lSent);
    if (NT_SUCCESS(ntStatus)) {
        *plCached = lCached;
    }
    return ntStatus;
}

NTSTATUS CLevelControl::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    // The index is checked against every allocated channel, not only the visible count, so hidden
    // channels can still be written.
    if (ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    // A refused write keeps the previous value; the request itself still succeeds.
    LONG lCached = m_pValues[ulChannel];
    if (NT_SUCCESS(Write(ulChannel, lValue, &lCached))) {
        StoreValue(ulChannel, lCached);
    }
    return STATUS_SUCCESS;
}

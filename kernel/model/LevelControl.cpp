#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

CLevelControl::~CLevelControl()
{
    if (m_plValues != nullptr) {
        ExFreePoolWithTag(m_plValues, POOLTAG_UAC1);
    }
}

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
    if (m_plValues != nullptr) {
        ExFreePoolWithTag(m_plValues, POOLTAG_UAC1);
    }
    m_plValues = static_cast<PLONG>(ExAllocatePoolWithTag(NonPagedPool, (ulChannelCount + 1) * sizeof(LONG), POOLTAG_UAC1));
    if (m_plValues == nullptr) {
        m_ulChannels = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_plValues, (ulChannelCount + 1) * sizeof(LONG));
    m_ulChannels = ulChannelCount;
    m_lMax = lMax;
    m_lMin = lMin;
    m_lStep = lStep;
    return STATUS_SUCCESS;
}

NTSTATUS CLevelControl::Create(PAUDIOHAL pHal, PFEATUREUNITLEVEL pUnit, LONG lNodeId, LONG lKind,
                               ULONG ulControlSelector)
{
    PAGED_CODE();
    SetIdentity(lNodeId, lKind);
    m_pUnit = pUnit;
    m_ulControlSelector = ulControlSelector;
    m_pDeviceObject = pHal->GetDeviceObject();
    ULONG ulChannels = 0;
    LONG lMax = 0, lMin = 0, lStep = 0;
    NTSTATUS ntStatus = pUnit->GetChannelCount(ulControlSelector, &ulChannels);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pUnit->GetRange(ulControlSelector, &lMax, &lMin, &lStep);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Allocate(ulChannels, lMax, lMin, lStep);
    }
    LONG lZero = 0;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SetSources(1, &lZero);
    }
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        LONG lValue = 0;
        ntStatus = pUnit->GetLevel(ulControlSelector, ulChannel, &lValue);
        if (NT_SUCCESS(ntStatus)) {
            NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, 0, ulChannel, &lValue, sizeof(LONG));
            m_plValues[ulChannel] = lValue;
        }
    }
    return ntStatus;
}

NTSTATUS CLevelControl::GetValue(ULONG ulChannel, PLONG plValue)
{
    if (plValue == nullptr || ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    *plValue = m_plValues[ulChannel];
    return STATUS_SUCCESS;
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

ULONG CLevelControl::GetChannelCount()
{
    if (m_ulSelection == 0 || m_ulSelection == 1 || m_ulSelection == 4 || m_ulSelection == 6) {
        return m_ulChannels;
    }
    return m_ulChannels < 2 ? m_ulChannels : 2;
}

// A device that reports a resolution of 0 (or a negative one) gets its values
// clamped but not quantised: dividing by such a step is meaningless.
LONG CLevelControl::DeviceValue(LONG lValue) const
{
    LONG lClamped = lValue > m_lMax ? m_lMax : lValue;
    lClamped = lClamped < m_lMin ? m_lMin : lClamped;
    if (m_lStep > 0) {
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
        lSent = bTone ? DeviceValue(m_lMin) : LEVEL_MINUS_INFINITY;  // the entity sends 0x8000 for volume
        lCached = LEVEL_MINUS_INFINITY;
    } else {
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
    if (ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    // A refused write keeps the previous value; the request itself still succeeds.
    LONG lCached = m_plValues[ulChannel];
    if (NT_SUCCESS(Write(ulChannel, lValue, &lCached))) {
        m_plValues[ulChannel] = lCached;
        NodeChannelValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, m_ulSelection, ulChannel, &lCached, sizeof(LONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CLevelControl::Apply()
{
    PAGED_CODE();
    if (m_ulChannels == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        ntStatus = SetValue(ulChannel, m_plValues[ulChannel]);
    }
    return ntStatus;
}

NTSTATUS CLevelControl::Refresh()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        LONG lValue = 0;
        ntStatus = m_pUnit->GetLevel(m_ulControlSelector, ulChannel, &lValue);
        if (NT_SUCCESS(ntStatus)) {
            m_plValues[ulChannel] = lValue;
            NodeChannelValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, m_ulSelection, ulChannel, &lValue, sizeof(LONG));
        }
    }
    return ntStatus;
}

NTSTATUS CLevelControl::LoadState(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject)
{
    PAGED_CODE();
    m_ulSelection = ulSelection;
    ULONG ulChannels = GetChannelCount();
    for (ULONG ulChannel = 0; ulChannel < ulChannels; ulChannel++) {
        LONG lValue = m_plValues[ulChannel];
        NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, ulSelection, ulChannel, &lValue, sizeof(LONG));
        m_plValues[ulChannel] = lValue;
        SetValue(ulChannel, lValue);
    }
    NotifyControlChange(pCallbackObject, m_lId);
    return STATUS_SUCCESS;
}

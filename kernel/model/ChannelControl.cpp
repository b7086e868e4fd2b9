// CChannelControl: the cached, persisted per-channel values of the switch and level nodes.
#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

template <class TValue>
CChannelControl<TValue>::~CChannelControl()
{
    if (m_pValues != nullptr) {
        ExFreePoolWithTag(m_pValues, POOLTAG_UAC1);
    }
}

template <class TValue>
NTSTATUS CChannelControl<TValue>::AllocateValues(ULONG ulChannelCount)
{
    // A second call replaces the old array, and the cached values start again from zero.
    if (m_pValues != nullptr) {
        ExFreePoolWithTag(m_pValues, POOLTAG_UAC1);
    }
    // The array has one entry more than the channel count: two LONG channels take 12 bytes.
    ULONG cbValues = (ulChannelCount + 1) * sizeof(TValue);
    m_pValues = static_cast<TValue*>(ExAllocatePoolWithTag(NonPagedPool, cbValues, POOLTAG_UAC1));
    if (m_pValues == nullptr) {
        // With the count at zero, GetCachedValue rejects every channel and ApplyValues fails.
        m_ulChannels = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pValues, cbValues);
    m_ulChannels = ulChannelCount;
    return STATUS_SUCCESS;
}

template <class TValue>
NTSTATUS CChannelControl<TValue>::CreateValues(PAUDIOHAL pHal, LONG lNodeId, LONG lKind, ULONG ulControlSelector)
{
    PAGED_CODE();
    // AllocateValues must run first, because the loop below covers only m_ulChannels channels.
    SetIdentity(lNodeId, lKind);
    m_ulControlSelector = ulControlSelector;
    m_pDeviceObject = pHal->GetDeviceObject();
    LONG lZero = 0;
    NTSTATUS ntStatus = SetSources(1, &lZero);
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        TValue Value{};
        ntStatus = ReadChannel(ulChannel, &Value);
        if (NT_SUCCESS(ntStatus)) {
            // Each device value is passed through the stored-setting read for selection 0 before
            // it is cached. The first failed device read stops the loop, and its status is
            // returned.
            NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, 0, ulChannel, &Value, sizeof(TValue));
            m_pValues[ulChannel] = Value;
        }
    }
    return ntStatus;
}

template <class TValue>
NTSTATUS CChannelControl<TValue>::GetCachedValue(ULONG ulChannel, TValue* pValue)
{
    if (pValue == nullptr || ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    *pValue = m_pValues[ulChannel];
    return STATUS_SUCCESS;
}

template <class TValue>
VOID CChannelControl<TValue>::StoreValue(ULONG ulChannel, TValue Value)
{
    // There is no range check, so the caller must pass a channel below m_ulChannels. The value is
    // persisted under the current selection.
    m_pValues[ulChannel] = Value;
    NodeChannelValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, m_ulSelection, ulChannel, &Value, sizeof(TValue));
}

template <class TValue>
ULONG CChannelControl<TValue>::VisibleChannelCount() const
{
    // Selections 0, 1, 4 and 6 show every channel, and any other shows at most two: six channels
    // under selection 2 show as 2.
    if (m_ulSelection == 0 || m_ulSelection == 1 || m_ulSelection == 4 || m_ulSelection == 6) {
        return m_ulChannels;
    }
    return m_ulChannels < 2 ? m_ulChannels : 2;
}

template <class TValue>
NTSTATUS CChannelControl<TValue>::ApplyValues()
{
    PAGED_CODE();
    // With no channels the call fails; otherwise the first failing write stops it.
    if (m_ulChannels == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        ntStatus = WriteChannel(ulChannel, m_pValues[ulChannel]);
    }
    return ntStatus;
}

template <class TValue>
NTSTATUS CChannelControl<TValue>::RefreshValues()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Unlike ApplyValues, zero channels returns success here.
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        TValue Value{};
        ntStatus = ReadChannel(ulChannel, &Value);
        if (NT_SUCCESS(ntStatus)) {
            StoreValue(ulChannel, Value);
        }
    }
    return ntStatus;
}

template <class TValue>
NTSTATUS CChannelControl<TValue>::LoadValues(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject)
{
    PAGED_CODE();
    // The selection must be set before VisibleChannelCount, which depends on it.
    m_ulSelection = ulSelection;
    ULONG ulChannels = VisibleChannelCount();
    for (ULONG ulChannel = 0; ulChannel < ulChannels; ulChannel++) {
        TValue Value = m_pValues[ulChannel];
        // The cached value goes into the settings read, and the result is cached and written to
        // the device. Write failures are ignored, channels past the visible count are not touched,
        // and the call always succeeds.
        NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, ulSelection, ulChannel, &Value, sizeof(TValue));
        m_pValues[ulChannel] = Value;
        WriteChannel(ulChannel, Value);
    }
    NotifyControlChange(pCallbackObject, m_lId);
    return STATUS_SUCCESS;
}

// Two value types are instantiated: one byte and LONG.
template class CChannelControl<UCHAR>;
template class CChannelControl<LONG>;

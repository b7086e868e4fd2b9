#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

VOID NotifyControlChange(PCALLBACK_OBJECT pCallbackObject, LONG lNodeId)
{
    if (pCallbackObject == nullptr) {
        return;
    }
    HalNotification Notification;
    RtlZeroMemory(&Notification, sizeof(Notification));
    Notification.ulOne = 1;
    Notification.ulType = 1;
    Notification.ulNodeId = static_cast<ULONG>(lNodeId);
    ExNotifyCallback(pCallbackObject, &Notification, nullptr);
}

// Mute-like controls of a stereo-or-wider unit report only two channels while the
// output type is not a speaker-like one (selections 0, 1, 4 and 6 keep all channels).
static ULONG ChannelsForSelection(ULONG ulChannels, ULONG ulSelection)
{
    if (ulSelection == 0 || ulSelection == 1 || ulSelection == 4 || ulSelection == 6) {
        return ulChannels;
    }
    return ulChannels < 2 ? ulChannels : 2;
}

CSwitchControl::~CSwitchControl()
{
    if (m_pucValues != nullptr) {
        ExFreePoolWithTag(m_pucValues, POOLTAG_UAC1);
    }
}

NTSTATUS CSwitchControl::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISwitchControl)) {
        return ReturnInterface(static_cast<ISwitchControl*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IControlState)) {
        return ReturnInterface(static_cast<IControlState*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CSwitchControl::Allocate(ULONG ulChannelCount)
{
    if (m_pucValues != nullptr) {
        ExFreePoolWithTag(m_pucValues, POOLTAG_UAC1);
    }
    m_pucValues = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, ulChannelCount + 1, POOLTAG_UAC1));
    if (m_pucValues == nullptr) {
        m_ulChannels = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pucValues, ulChannelCount + 1);
    m_ulChannels = ulChannelCount;
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchControl::Create(PAUDIOHAL pHal, PFEATUREUNITSWITCH pUnit, LONG lNodeId, LONG lKind,
                                ULONG ulControlSelector)
{
    PAGED_CODE();
    SetIdentity(lNodeId, lKind);
    m_pUnit = pUnit;
    m_ulControlSelector = ulControlSelector;
    m_pDeviceObject = pHal->GetDeviceObject();
    ULONG ulChannels = 0;
    NTSTATUS ntStatus = pUnit->GetChannelCount(ulControlSelector, &ulChannels);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Allocate(ulChannels);
    }
    LONG lZero = 0;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SetSources(1, &lZero);
    }
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        UCHAR ucValue = 0;
        ntStatus = pUnit->GetSwitch(ulControlSelector, ulChannel, &ucValue);
        if (NT_SUCCESS(ntStatus)) {
            NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, 0, ulChannel, &ucValue, 1);
            m_pucValues[ulChannel] = ucValue;
        }
    }
    return ntStatus;
}

NTSTATUS CSwitchControl::GetValue(ULONG ulChannel, PUCHAR pucValue)
{
    if (pucValue == nullptr || ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    *pucValue = m_pucValues[ulChannel];
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchControl::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    if (ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device's answer does not change what the user asked for.
    m_pUnit->SetSwitch(m_ulControlSelector, ulChannel, ucValue);
    m_pucValues[ulChannel] = ucValue;
    NodeChannelValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, m_ulSelection, ulChannel, &ucValue, 1);
    return STATUS_SUCCESS;
}

ULONG CSwitchControl::GetChannelCount() { return ChannelsForSelection(m_ulChannels, m_ulSelection); }

NTSTATUS CSwitchControl::Apply()
{
    PAGED_CODE();
    if (m_ulChannels == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        ntStatus = SetValue(ulChannel, m_pucValues[ulChannel]);
    }
    return ntStatus;
}

NTSTATUS CSwitchControl::Refresh()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        UCHAR ucValue = 0;
        ntStatus = m_pUnit->GetSwitch(m_ulControlSelector, ulChannel, &ucValue);
        if (NT_SUCCESS(ntStatus)) {
            m_pucValues[ulChannel] = ucValue;
            NodeChannelValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, m_ulSelection, ulChannel, &ucValue, 1);
        }
    }
    return ntStatus;
}

NTSTATUS CSwitchControl::LoadState(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject)
{
    PAGED_CODE();
    m_ulSelection = ulSelection;
    ULONG ulChannels = GetChannelCount();
    for (ULONG ulChannel = 0; ulChannel < ulChannels; ulChannel++) {
        UCHAR ucValue = m_pucValues[ulChannel];
        NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, ulSelection, ulChannel, &ucValue, 1);
        m_pucValues[ulChannel] = ucValue;
        SetValue(ulChannel, ucValue);
    }
    NotifyControlChange(pCallbackObject, m_lId);
    return STATUS_SUCCESS;
}

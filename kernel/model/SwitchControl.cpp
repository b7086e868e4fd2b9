/*
 * Carries a per-channel switch of a feature unit. Create asks the unit how many channels the
 * control has, sizes the stored values to match, and then loads them with CreateValues. Reads go
 * to the unit's GetSwitch; writes go through SetSwitch and are then stored locally.
 * NotifyControlChange sends a change event for one node ID through a kernel callback object.
 */
#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

VOID NotifyControlChange(PCALLBACK_OBJECT pCallbackObject, LONG lNodeId)
{
    // Without a callback object the change is dropped silently.
    if (pCallbackObject == nullptr) {
        return;
    }
    HalNotification Notification;
    // The structure is zeroed so that fields not set here reach listeners as zero.
    RtlZeroMemory(&Notification, sizeof(Notification));
    Notification.ulOne = 1;
    Notification.ulType = 1;
    Notification.ulNodeId = static_cast<ULONG>(lNodeId);
    ExNotifyCallback(pCallbackObject, &Notification, nullptr);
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

NTSTATUS CSwitchControl::Create(PAUDIOHAL pHal, PFEATUREUNITSWITCH pUnit, LONG lNodeId, LONG lKind,
                                ULONG ulControlSelector)
{
    PAGED_CODE();
    // The unit pointer is stored before any call that uses it.
    m_pUnit = pUnit;
    ULONG ulChannels = 0;
    // The steps run in order and stop at the first failure: the channel count sizes the storage
    // that CreateValues then fills.
    NTSTATUS ntStatus = pUnit->GetChannelCount(ulControlSelector, &ulChannels);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Allocate(ulChannels);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CreateValues(pHal, lNodeId, lKind, ulControlSelector);
    }
    return ntStatus;
}

NTSTATUS CSwitchControl::ReadChannel(ULONG ulChannel, PUCHAR pucValue)
{
    return m_pUnit->GetSwitch(m_ulControlSelector, ulChannel, pucValue);
}

NTSTATUS CSwitchControl::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    // Channels are 0-based and must be below the count set up by Create.
    if (ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device's answer does not change what the user asked for.
    m_pUnit->SetSwitch(m_ulControlSelector, ulChannel, ucValue);
    StoreValue(ulChannel, ucValue);
    return STATUS_SUCCESS;
}

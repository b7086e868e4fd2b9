#include "hal/AudioStreamingNodes.h"

#include "hal/AudioStreamingParse.h"

NTSTATUS CSoftwareMute::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISwitchControl)) {
        return ReturnInterface(static_cast<ISwitchControl*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CSoftwareMute::Create(LONG lNodeId, LONG lSource, ULONG ulChannels)
{
    PAGED_CODE();
    SetIdentity(lNodeId, NodeKindMute);
    NTSTATUS ntStatus = Allocate(ulChannels);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SetSources(1, &lSource);
    }
    return ntStatus;
}

NTSTATUS CSoftwareMute::Allocate(ULONG ulChannelCount)
{
    if (ulChannelCount > SOFTWARE_MUTE_CHANNELS) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulChannels = ulChannelCount;
    RtlZeroMemory(m_aucValues, sizeof(m_aucValues));
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareMute::GetValue(ULONG ulChannel, PUCHAR pucValue)
{
    if (pucValue == nullptr || ulChannel > m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    *pucValue = m_aucValues[ulChannel];
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareMute::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    if (ulChannel > m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    m_aucValues[ulChannel] = ucValue != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

BOOLEAN CSoftwareMute::IsMuted() const
{
    for (ULONG ulIdx = 0; ulIdx <= m_ulChannels; ulIdx++) {
        if (m_aucValues[ulIdx] != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

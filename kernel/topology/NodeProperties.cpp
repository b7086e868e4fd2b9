// Property handlers of the topology nodes: switches, levels, the MUX source,
// the device-specific property by node kind, node names and output types.
#include "PropertyRequest.h"
#include "public/TopologyNames.h"
#include "TopologyTables.h"
#include "public/VendorPropertySets.h"

// ---- Shared pieces ----

NTSTATUS CRequestTarget::OpenFilter(PUNKNOWN pMajorTarget)
{
    // Dropping any earlier reference first lets the same target be reopened without leaking the
    // previous filter reference.
    Close();
    if (pMajorTarget == nullptr ||
        !NT_SUCCESS(pMajorTarget->QueryInterface(IID_ITopologyFilter, reinterpret_cast<PVOID*>(&m_pFilter)))) {
        // The interface pointer is cleared on a failed query so that Close, and the destructor
        // after it, never Release a pointer that QueryInterface may have left unset.
        m_pFilter = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CRequestTarget::OpenNode(PUNKNOWN pMajorTarget, ULONG ulNode)
{
    NTSTATUS ntStatus = OpenFilter(pMajorTarget);
    // The index is checked only once the filter is open, because the node count comes from that
    // filter. GetNodeElement is therefore never asked for an index at or past the count.
    if (NT_SUCCESS(ntStatus) && ulNode >= m_pFilter->GetNodeCount()) {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = m_pFilter->GetNodeElement(ulNode, &m_pElement);
    }
    // Every failure, including a filter that is not ours or a failed element lookup, ends as
    // STATUS_INVALID_PARAMETER with the target closed.
    if (!NT_SUCCESS(ntStatus)) {
        Close();
        return STATUS_INVALID_PARAMETER;
    }
    // The kind is cached so that handlers can test or switch on it through Kind() without asking
    // the element again.
    m_lKind = m_pElement->GetKind();
    return STATUS_SUCCESS;
}

VOID CRequestTarget::Close()
{
    // Only the filter holds a reference. The element pointer and the kind are just cleared, so
    // Close can be called on a target that was never opened or is already closed.
    if (m_pFilter != nullptr) {
        m_pFilter->Release();
    }
    m_pFilter = nullptr;
    m_pElement = nullptr;
    m_lKind = 0;
}

NTSTATUS WriteBasicSupport(PPCPROPERTY_REQUEST pRequest, ULONG ulAccessFlags, ULONG ulVarType,
                           ULONG ulShortListCount, const KSPROPERTY_MEMBERSHEADER* pHeader, ULONG cbMembers,
                           PVOID* ppvMembers)
{
    *ppvMembers = nullptr;
    // The full size is the 40-byte description, plus a 16-byte header and cbMembers when there is
    // a member list. For example, a stereo stepped range of 2 × 16 bytes gives 40 + 16 + 32 = 88.
    ULONG cbFull = sizeof(KSPROPERTY_DESCRIPTION);
    if (pHeader != nullptr) {
        cbFull += sizeof(KSPROPERTY_MEMBERSHEADER) + cbMembers;
    }
    // A buffer of fewer than 4 bytes is a size probe: the caller gets the full size back, for
    // example 88, so it can ask again with a large enough buffer.
    if (!ValueFits(pRequest, sizeof(ULONG))) {
        pRequest->ValueSize = cbFull;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Buffers of 4 to 39 bytes get only the access flags.
    if (!ValueFits(pRequest, sizeof(KSPROPERTY_DESCRIPTION))) {
        WriteValueUlong(pRequest, 0, ulAccessFlags);
        pRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    BOOLEAN bFull = ValueFits(pRequest, cbFull);
    KSPROPERTY_DESCRIPTION Description;
    RtlZeroMemory(&Description, sizeof(Description));
    Description.AccessFlags = ulAccessFlags;
    Description.DescriptionSize = cbFull;
    Description.PropTypeSet.Set = KSPROPTYPESETID_General;
    Description.PropTypeSet.Id = ulVarType;
    Description.PropTypeSet.Flags = 0;
    // A full answer always carries its one list. A description-only answer reports
    // ulShortListCount instead: stepped callers pass 1, value and range callers pass 0.
    Description.MembersListCount = pHeader == nullptr ? 0 : (bFull ? 1 : ulShortListCount);
    Description.Reserved = 0;
    WriteValue(pRequest, 0, &Description, sizeof(Description));
    // Without a header, or when the buffer is too short for it, the answer stops after the
    // description and *ppvMembers stays null. Callers use that null to skip writing members.
    if (pHeader == nullptr || !bFull) {
        pRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    WriteValue(pRequest, sizeof(Description), pHeader, sizeof(*pHeader));
    *ppvMembers = static_cast<PUCHAR>(pRequest->Value) + sizeof(Description) + sizeof(*pHeader);
    pRequest->ValueSize = cbFull;
    return STATUS_SUCCESS;
}

// Per-channel stepped ranges ({0, 1} in steps of 1 for switches, the level's range for
// levels), one per channel, flagged as a multichannel answer.
static NTSTATUS WriteSteppedBasicSupport(PPCPROPERTY_REQUEST pRequest, ULONG ulVarType, ULONG ulChannels,
                                         ULONG ulStep, LONG lMin, LONG lMax)
{
    KSPROPERTY_MEMBERSHEADER Header;
    // Stepped ranges with one member per channel, plus the multichannel flag, tell the client that
    // each channel has its own entry rather than one shared range.
    Header.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    Header.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    Header.MembersCount = ulChannels;
    Header.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    PVOID pvMembers = nullptr;
    // A short list count of 1 means a 40-byte answer still reports one member list.
    NTSTATUS ntStatus = WriteBasicSupport(pRequest, KSPROPERTY_TYPE_GET_SET_BASICSUPPORT, ulVarType, 1, &Header,
                                          ulChannels * sizeof(KSPROPERTY_STEPPING_LONG), &pvMembers);
    // The members are written only when WriteBasicSupport made room for the full answer. Every
    // shorter answer leaves pvMembers null and returns its own status.
    if (pvMembers != nullptr) {
        KSPROPERTY_STEPPING_LONG Stepping;
        RtlZeroMemory(&Stepping, sizeof(Stepping));
        Stepping.SteppingDelta = ulStep;
        Stepping.Reserved = 0;
        Stepping.Bounds.SignedMinimum = lMin;
        Stepping.Bounds.SignedMaximum = lMax;
        // Every channel gets the same stepping and bounds. For example, 2 channels of a 0..1
        // switch write two identical 16-byte entries.
        for (ULONG ulChannel = 0; ulChannel < ulChannels; ulChannel++) {
            RtlCopyMemory(static_cast<PUCHAR>(pvMembers) + ulChannel * sizeof(Stepping), &Stepping, sizeof(Stepping));
        }
    }
    return ntStatus;
}

// The stepping a level reports. A device may report a resolution of 0 (or a negative
// one); the level node then clamps without quantising (CLevelControl::DeviceValue), so
// the values are continuous and the smallest step, 1/65536 dB, is reported: a stepping
// delta of 0 would make clients that count the steps of a range divide by zero.
static ULONG ReportedStep(LONG lStep) { return lStep > 0 ? static_cast<ULONG>(lStep) : 1; }

static VOID RaiseControlChange(PTOPOLOGYFILTER pFilter, ULONG ulNode)
{
    PPORTEVENTS pPortEvents = pFilter->GetPortEvents();
    // A filter without port events raises nothing, and the caller is not told.
    if (pPortEvents != nullptr) {
        GUID EventSet = KSEVENTSETID_AudioControlChange;
        // The control-change event is generated for the single node ulNode of the filter.
        pPortEvents->GenerateEventList(&EventSet, KSEVENT_CONTROL_CHANGE, FALSE, KSFILTER_NODE, TRUE, ulNode);
    }
}

// GET, SET and BASICSUPPORT of one switch control (one byte per channel, shown as a
// ULONG BOOL).
static NTSTATUS SwitchRequest(PPCPROPERTY_REQUEST pRequest, PSWITCHCONTROL pSwitch)
{
    ULONG ulChannel = 0;
    // BASICSUPPORT is tested first, so a verb that also carries GET or SET is answered as basic
    // support.
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return WriteSteppedBasicSupport(pRequest, VT_BOOL, pSwitch->GetChannelCount(), 1, 0, 1);
    }
    if (!(pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET))) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The instance is the channel index. It is not range-checked here; GetValue and SetValue of
    // the switch decide what an out-of-range channel does.
    if (!GetRequestInstance(pRequest, &ulChannel) || !ValueFits(pRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus;
    // When both GET and SET are set, GET wins.
    if (pRequest->Verb & KSPROPERTY_TYPE_GET) {
        UCHAR ucValue = 0;
        ntStatus = pSwitch->GetValue(ulChannel, &ucValue);
        if (NT_SUCCESS(ntStatus)) {
            WriteValueUlong(pRequest, 0, ucValue);
        }
    } else {
        // Any nonzero ULONG is stored as 1. For example, a BOOL written as 0xFFFFFFFF becomes 1,
        // and 0 stays 0.
        ntStatus = pSwitch->SetValue(ulChannel, ReadValueUlong(pRequest) != 0 ? 1 : 0);
    }
    if (NT_SUCCESS(ntStatus)) {
        // ValueSize changes only on success, so a failed device call returns with the caller's
        // size untouched.
        pRequest->ValueSize = sizeof(ULONG);
    }
    return ntStatus;
}

// GET, SET and BASICSUPPORT of one level control (a LONG in 1/65536 dB per channel).
static NTSTATUS LevelRequest(PPCPROPERTY_REQUEST pRequest, PLEVELCONTROL pLevel)
{
    ULONG ulChannel = 0;
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        LONG lMax = 0, lMin = 0, lStep = 0;
        // GetRange returns maximum, minimum and step in that order. If it fails, that status is
        // returned before anything is written to the buffer.
        NTSTATUS ntStatus = pLevel->GetRange(&lMax, &lMin, &lStep);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        // A device step of 0 or below is reported as 1, while the range itself is passed as given.
        return WriteSteppedBasicSupport(pRequest, VT_I4, pLevel->GetChannelCount(), ReportedStep(lStep), lMin, lMax);
    }
    if (!(pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET))) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!GetRequestInstance(pRequest, &ulChannel) || !ValueFits(pRequest, sizeof(LONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus;
    if (pRequest->Verb & KSPROPERTY_TYPE_GET) {
        LONG lValue = 0;
        ntStatus = pLevel->GetValue(ulChannel, &lValue);
        if (NT_SUCCESS(ntStatus)) {
            WriteValue(pRequest, 0, &lValue, sizeof(lValue));
        }
    } else {
        // The ULONG read keeps the two's-complement bits. For example, −10 dB is 0xFFF60000, which
        // the cast turns back into −655360.
        ntStatus = pLevel->SetValue(ulChannel, static_cast<LONG>(ReadValueUlong(pRequest)));
    }
    if (NT_SUCCESS(ntStatus)) {
        pRequest->ValueSize = sizeof(LONG);
    }
    return ntStatus;
}

// ---- Switches: MUTE, AGC, LOUDNESS ----

NTSTATUS PropertyHandler_Switch(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    // The node is opened before the property is checked, so a bad node index fails before an
    // unknown property does.
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The node's kind is not checked here. A node that does not expose ISwitchControl fails in
    // QueryNode instead.
    if (!IsPropertyItem(pRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE) &&
        !IsPropertyItem(pRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC) &&
        !IsPropertyItem(pRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS)) {
        return STATUS_INVALID_PARAMETER;
    }
    PSWITCHCONTROL pSwitch = nullptr;
    ntStatus = Target.QueryNode(IID_ISwitchControl, &pSwitch);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = SwitchRequest(pRequest, pSwitch);
    pSwitch->Release();
    return ntStatus;
}

// ---- Levels: VOLUMELEVEL, BASS, MID, TREBLE, private level set ----

static BOOLEAN IsLevelKind(LONG lKind)
{
    return lKind == NodeKindVolume || lKind == NodeKindBass || lKind == NodeKindMid || lKind == NodeKindTreble;
}

NTSTATUS PropertyHandler_Level(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    LONG lKind = Target.Kind();
    // The private level property is accepted on any of the four level kinds.
    BOOLEAN bPrivateSet = IsPropertyItem(pRequest, KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_LEVEL_EVENT);
    const GUID& Audio = KSPROPSETID_Audio;
    // Standard audio IDs must match the node's kind. For example, BASS on a volume node is
    // rejected even if the node supports ILevelControl.
    BOOLEAN bMatches = (bPrivateSet && IsLevelKind(lKind)) ||
                       (lKind == NodeKindVolume && IsPropertyItem(pRequest, Audio, KSPROPERTY_AUDIO_VOLUMELEVEL)) ||
                       (lKind == NodeKindBass && IsPropertyItem(pRequest, Audio, KSPROPERTY_AUDIO_BASS)) ||
                       (lKind == NodeKindMid && IsPropertyItem(pRequest, Audio, KSPROPERTY_AUDIO_MID)) ||
                       (lKind == NodeKindTreble && IsPropertyItem(pRequest, Audio, KSPROPERTY_AUDIO_TREBLE));
    if (!bMatches) {
        return STATUS_INVALID_PARAMETER;
    }
    PLEVELCONTROL pLevel = nullptr;
    ntStatus = Target.QueryNode(IID_ILevelControl, &pLevel);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = LevelRequest(pRequest, pLevel);
    pLevel->Release();
    // The private set tells the other clients of the filter that the level moved.
    if (NT_SUCCESS(ntStatus) && bPrivateSet && (pRequest->Verb & KSPROPERTY_TYPE_SET) &&
        !(pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)) {
        RaiseControlChange(Target.Filter(), pRequest->Node);
    }
    return ntStatus;
}

// ---- MUX_SOURCE ----

NTSTATUS PropertyHandler_MuxSource(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (!IsPropertyItem(pRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE)) {
        return STATUS_INVALID_PARAMETER;
    }
    // MUX_SOURCE has no basic support, even when it is combined with GET or SET.
    if (!(pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) ||
        (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)) {
        return STATUS_INVALID_DEVICE_REQUEST;  // no basic support
    }
    // The buffer is checked before QueryNode, so a short buffer fails without touching the node.
    if (!ValueFits(pRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    PSELECTORCONTROL pSelector = nullptr;
    ntStatus = Target.QueryNode(IID_ISelectorControl, &pSelector);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_GET) {
        ULONG ulSelection = 0;
        ntStatus = pSelector->GetSelection(&ulSelection);
        if (NT_SUCCESS(ntStatus)) {
            WriteValueUlong(pRequest, 0, ulSelection);
        }
    } else {
        // The selection is passed on unchecked; SetSelection decides whether it is in range.
        ntStatus = pSelector->SetSelection(ReadValueUlong(pRequest));
    }
    // The selector is released on both paths before ValueSize is set.
    pSelector->Release();
    if (NT_SUCCESS(ntStatus)) {
        pRequest->ValueSize = sizeof(ULONG);
    }
    return ntStatus;
}

// ---- DEV_SPECIFIC ----

// Input gain pad: a level per channel; basic support names the node and its range.
static NTSTATUS InputGainPadRequest(PPCPROPERTY_REQUEST pRequest, const CRequestTarget& Target)
{
    PLEVELCONTROL pLevel = nullptr;
    NTSTATUS ntStatus = Target.QueryNode(IID_ILevelControl, &pLevel);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        LONG lMax = 0, lMin = 0, lStep = 0;
        ntStatus = pLevel->GetRange(&lMax, &lMin, &lStep);
        if (NT_SUCCESS(ntStatus)) {
            // One 36-byte member: its size, the node's name, the size of what follows,
            // then maximum, minimum and step.
#pragma pack(push, 4)
            struct {
                ULONG ulSize;
                GUID Name;
                ULONG ulRangeSize;
                LONG lMax;
                LONG lMin;
                LONG lStep;
            } Member;
#pragma pack(pop)
            // With 4-byte packing the member is 4 + 16 + 4 + 3 × 4 = 36 bytes, with no padding
            // before the GUID.
            static_assert(sizeof(Member) == 36, "input gain pad member is 36 bytes");
            Member.ulSize = sizeof(Member);
            Member.Name = NODENAME_INPUT_GAIN_PAD;
            // The three LONGs that follow, 12 bytes.
            Member.ulRangeSize = 3 * sizeof(LONG);
            Member.lMax = lMax;
            Member.lMin = lMin;
            Member.lStep = lStep;
            // One value member of 36 bytes, with no flags.
            KSPROPERTY_MEMBERSHEADER Header = {KSPROPERTY_MEMBER_VALUES, sizeof(Member), 1, 0};
            PVOID pvMembers = nullptr;
            // A short list count of 0 means a description-only answer reports no member list.
            ntStatus = WriteBasicSupport(pRequest, KSPROPERTY_TYPE_GET_SET_BASICSUPPORT, VT_I4, 0, &Header,
                                         sizeof(Member), &pvMembers);
            if (pvMembers != nullptr) {
                RtlCopyMemory(pvMembers, &Member, sizeof(Member));
            }
        }
    } else {
        // Plain GET and SET follow the per-channel level path, including its verb and instance
        // checks.
        ntStatus = LevelRequest(pRequest, pLevel);
    }
    pLevel->Release();
    return ntStatus;
}

// Vendor and microphone switches: one switch, channel 0.
static NTSTATUS VendorSwitchRequest(PPCPROPERTY_REQUEST pRequest, const CRequestTarget& Target)
{
    PSWITCHCONTROL pSwitch = nullptr;
    NTSTATUS ntStatus = Target.QueryNode(IID_ISwitchControl, &pSwitch);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        PVOID pvMembers = nullptr;
        // Basic support is only the description: there is no members header, so no range is given
        // for this switch.
        ntStatus = WriteBasicSupport(pRequest, KSPROPERTY_TYPE_GET_SET_BASICSUPPORT, VT_BOOL, 0, nullptr, 0, &pvMembers);
    } else if (!(pRequest->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET))) {
        ntStatus = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!ValueFits(pRequest, sizeof(ULONG))) {
        ntStatus = STATUS_INVALID_PARAMETER;
    } else if (pRequest->Verb & KSPROPERTY_TYPE_GET) {
        UCHAR ucValue = 0;
        // Channel 0 is always used; any instance in the request is ignored.
        ntStatus = pSwitch->GetValue(0, &ucValue);
        if (NT_SUCCESS(ntStatus)) {
            WriteValueUlong(pRequest, 0, ucValue);
            pRequest->ValueSize = sizeof(ULONG);
        }
    } else {
        // Any nonzero value is stored as 1, as for the other switches.
        ntStatus = pSwitch->SetValue(0, ReadValueUlong(pRequest) != 0 ? 1 : 0);
        if (NT_SUCCESS(ntStatus)) {
            pRequest->ValueSize = sizeof(ULONG);
        }
    }
    pSwitch->Release();
    return ntStatus;
}

// Output-type selection: SET selects a kind; basic support names the node.
static NTSTATUS OutputTypeSelectRequest(PPCPROPERTY_REQUEST pRequest, const CRequestTarget& Target)
{
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
#pragma pack(push, 4)
        struct {
            ULONG ulSize;
            GUID Name;
            ULONG ulZero;
        } Member;
#pragma pack(pop)
        // The member is 4 + 16 + 4 = 24 bytes with 4-byte packing.
        static_assert(sizeof(Member) == 24, "output type member is 24 bytes");
        Member.ulSize = sizeof(Member);
        Member.Name = NODENAME_OUTPUT_TYPE_SELECT;
        Member.ulZero = 0;
        KSPROPERTY_MEMBERSHEADER Header = {KSPROPERTY_MEMBER_VALUES, sizeof(Member), 1, 0};
        PVOID pvMembers = nullptr;
        // The access flags leave out GET, which matches the rejection of GET below.
        NTSTATUS ntStatus = WriteBasicSupport(pRequest, KSPROPERTY_TYPE_SET_BASICSUPPORT, VT_I4, 0, &Header,
                                              sizeof(Member), &pvMembers);
        if (pvMembers != nullptr) {
            RtlCopyMemory(pvMembers, &Member, sizeof(Member));
        }
        return ntStatus;
    }
    if (!(pRequest->Verb & KSPROPERTY_TYPE_SET)) {
        return STATUS_INVALID_PARAMETER;  // the selection is read through KSPROPSETID_VendorOutputType
    }
    // The buffer is checked before the node is queried, so a short buffer costs no interface
    // reference.
    if (!ValueFits(pRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    POUTPUTTYPESELECT pSelect = nullptr;
    NTSTATUS ntStatus = Target.QueryNode(IID_IOutputTypeSelect, &pSelect);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The kind is passed on unchecked; SelectKind decides which values are valid.
    ntStatus = pSelect->SelectKind(ReadValueUlong(pRequest));
    pSelect->Release();
    if (NT_SUCCESS(ntStatus)) {
        pRequest->ValueSize = sizeof(ULONG);
    }
    return ntStatus;
}

// Any other node (a one-input selector): accepts any ULONG, reports nothing.
static NTSTATUS PlainDevSpecificRequest(PPCPROPERTY_REQUEST pRequest)
{
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // One range member covering all ULONG values. The type is VT_UI4, so the unsigned bounds
        // are the ones set.
        KSPROPERTY_MEMBERSHEADER Header = {KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_BOUNDS_LONG), 1, 0};
        PVOID pvMembers = nullptr;
        NTSTATUS ntStatus = WriteBasicSupport(pRequest, KSPROPERTY_TYPE_SET_BASICSUPPORT, VT_UI4, 0, &Header,
                                              sizeof(KSPROPERTY_BOUNDS_LONG), &pvMembers);
        if (pvMembers != nullptr) {
            KSPROPERTY_BOUNDS_LONG Bounds;
            Bounds.UnsignedMinimum = 0;
            Bounds.UnsignedMaximum = 0xFFFFFFFF;
            RtlCopyMemory(pvMembers, &Bounds, sizeof(Bounds));
        }
        return ntStatus;
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_GET) {
        // GET reports failure and writes nothing, because this node keeps no value to return.
        return STATUS_UNSUCCESSFUL;
    }
    if (!(pRequest->Verb & KSPROPERTY_TYPE_SET)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!ValueFits(pRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    // A SET of any ULONG succeeds, but no node interface is queried and the value is not stored.
    pRequest->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandler_DevSpecific(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (!IsPropertyItem(pRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Dispatch uses the kind cached by OpenNode. Every kind not listed, including unknown ones,
    // goes to the plain handler.
    switch (Target.Kind()) {
    case NodeKindInputGainPad: return InputGainPadRequest(pRequest, Target);
    case NodeKindVendorSwitch:
    case NodeKindMicSwitch: return VendorSwitchRequest(pRequest, Target);
    case NodeKindOutputTypeSelect: return OutputTypeSelectRequest(pRequest, Target);
    default: return PlainDevSpecificRequest(pRequest);
    }
}

// ---- Node name ----

NTSTATUS PropertyHandler_NodeName(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (!IsPropertyItem(pRequest, KSPROPSETID_VendorNodeName, KSPROPERTY_VENDORNODENAME_NAME)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a plain GET is served.
    if (!(pRequest->Verb & KSPROPERTY_TYPE_GET) || (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The answer is a single 16-byte GUID.
    if (!ValueFits(pRequest, sizeof(GUID))) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG lKind = Target.Kind();
    // Only these four kinds are answered, so NodeNameOfKind, which returns null for unnamed kinds,
    // is never called for a kind without a name here.
    if (lKind != NodeKindInputGainPad && lKind != NodeKindOutputTypeSelect && lKind != NodeKindVendorSwitch &&
        lKind != NodeKindMicSwitch) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteValue(pRequest, 0, NodeNameOfKind(lKind), sizeof(GUID));
    pRequest->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}

// ---- Output type list and current type ----

NTSTATUS PropertyHandler_OutputType(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    BOOLEAN bList = IsPropertyItem(pRequest, KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_LIST);
    BOOLEAN bCurrent = IsPropertyItem(pRequest, KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_CURRENT);
    // Both properties are answered only on the output-type select node.
    if ((!bList && !bCurrent) || Target.Kind() != NodeKindOutputTypeSelect) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(pRequest->Verb & KSPROPERTY_TYPE_GET) || (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    POUTPUTTYPESELECT pSelect = nullptr;
    ntStatus = Target.QueryNode(IID_IOutputTypeSelect, &pSelect);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (bList) {
        ULONG ulCount = pSelect->GetKindCount();
        ULONG aulKinds[MAX_TERMINAL_KINDS];
        RtlZeroMemory(aulKinds, sizeof(aulKinds));
        // The answer is its own byte size, the count, then the kinds. For example, 3 kinds need (3
        // + 2) × 4 = 20 bytes.
        ULONG cbNeeded = (ulCount + 2) * sizeof(ULONG);
        // A count beyond the fixed stack array is refused before any copy, so GetKinds can never
        // write past aulKinds.
        if (ulCount > MAX_TERMINAL_KINDS) {
            ntStatus = STATUS_INVALID_DEVICE_STATE;
        } else if (pRequest->ValueSize == 0) {
            pRequest->ValueSize = cbNeeded;
            ntStatus = STATUS_BUFFER_OVERFLOW;
        } else if (!ValueFits(pRequest, cbNeeded)) {
            ntStatus = STATUS_BUFFER_TOO_SMALL;
        } else if (ulCount == 0 || NT_SUCCESS(ntStatus = pSelect->GetKinds(ulCount, aulKinds))) {
            WriteValueUlong(pRequest, 0, cbNeeded);
            WriteValueUlong(pRequest, sizeof(ULONG), ulCount);
            WriteValue(pRequest, 2 * sizeof(ULONG), aulKinds, ulCount * sizeof(ULONG));
            pRequest->ValueSize = cbNeeded;
            ntStatus = STATUS_SUCCESS;
        }
    } else if (pRequest->ValueSize == 0) {
        pRequest->ValueSize = sizeof(ULONG);
        ntStatus = STATUS_BUFFER_OVERFLOW;
    } else if (!ValueFits(pRequest, sizeof(ULONG))) {
        ntStatus = STATUS_BUFFER_TOO_SMALL;
    } else {
        WriteValueUlong(pRequest, 0, pSelect->GetCurrentKind());
        pRequest->ValueSize = sizeof(ULONG);
    }
    // The interface is released on every path after QueryNode, and the status set by the chosen
    // branch is returned.
    pSelect->Release();
    return ntStatus;
}

// The AudioStreaming walk and the linking of each stream engine to the topology.
// Everything here is pageable and runs once, in BuildFunction, at PASSIVE_LEVEL.
#include "hal/AudioStreamingParse.h"

#include <usb/usbaudio.h>
#include <usb/usbdlib.h>

#include "hal/AudioStreamingNodes.h"
#include "model/AudioEntity.h"
#include "model/ClockSource.h"
#include "model/ControlNodes.h"
#include "usbstream/USBStream10.h"
#include "usbstream/USBStream20.h"

#define AS_DESCRIPTOR_INTERFACE 0x04
#define AS_DESCRIPTOR_ENDPOINT 0x05
#define AS_DESCRIPTOR_CS_INTERFACE 0x24
#define AS_DESCRIPTOR_CS_ENDPOINT 0x25
#define AS_SUBTYPE_GENERAL 0x01
#define AS_SUBTYPE_FORMAT_TYPE 0x02
#define AS_FORMAT_TYPE_I 1
#define AS_FORMAT_TYPE_III 3
// This is the capacity of the walk ring and the most sources PushSources takes from one node. A
// node with more sources, or a walk with more IDs pending at once, fails with
// STATUS_INSUFFICIENT_RESOURCES.
#define AS_WALK_RING 20
// bmFormats bit of the chips' own raw-data (DSD) alternate settings, beside the class's
// TYPE_I_RAW_DATA bit 31.
#define AS_FORMAT_VENDOR_RAW 0x00008000u

// The table must stay ascending. AddFormatType10 starts at the first entry not below the range's
// lower bound and stops at the first entry not below its upper bound. The top entry equals the
// 96000 limit applied there.
static const ULONG g_aulRateTable[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};

// State of the interface being walked.
typedef struct _AS_WALK {
    PAUDIOHAL pHal;
    PAUDIOGRAPH pGraph;
    CInterfaceList* pEngines;
    // Decides how AS_GENERAL is read, which FORMAT_TYPE parser runs and which stream classes
    // CreateStream builds.
    AS_STREAM_FLAVOUR Flavour;
    // Interface and alternate setting of the descriptors being read; every format is added to the
    // stream under the current alternate setting.
    UCHAR ucInterfaceNumber;
    UCHAR ucAlternateSetting;
    CUSBStream* pStream;      // borrowed from the engine list once created
    USHORT usFormatTag;       // wFormatTag of the class 1.0 AS_GENERAL
    ULONG ulChannelConfig;    // bmChannelConfig of the class 2.0 AS_GENERAL (all 32 bits)
    ULONG ulChannels;         // bNrChannels of the class 2.0 AS_GENERAL
    ULONG ulFormats;          // bmFormats of the class 2.0 AS_GENERAL
    PUNKNOWN pClock;          // class 2.0: the interface's clock (referenced)
    ULONG ulClockId;          // class 2.0: its clock source ID
    PCODECREGISTERS pCodecRegisters;  // class 1.0 codec variant: its registers (borrowed)
} AS_WALK, *PAS_WALK;

// ---- nodes ----
static PAUDIOELEMENT FindNode(PAUDIOHAL pHal, LONG lId)
{
    // Linear search of the HAL's entities by ID, returning the first match. An index whose
    // GetEntity fails or yields null is skipped. Every walk step pays one full pass over the
    // entities.
    for (ULONG ulIdx = 0; ulIdx < pHal->GetEntityCount(); ulIdx++) {
        PUNKNOWN pUnknown = nullptr;
        if (NT_SUCCESS(pHal->GetEntity(ulIdx, &pUnknown)) && pUnknown != nullptr) {
            PAUDIOELEMENT pNode = static_cast<PAUDIOELEMENT>(pUnknown);
            if (pNode->GetId() == lId) {
                return pNode;
            }
        }
    }
    return nullptr;
}

// Reads the current kind through the node's ITerminalInfo. A node without that interface counts as
// kind 0, which LinkEngine treats as an output pin to leave out.
static ULONG CurrentKindOf(PAUDIOELEMENT pElement)
{
    PTERMINALINFO pInfo = nullptr;
    if (!NT_SUCCESS(pElement->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pInfo)))) {
        return 0;
    }
    ULONG ulKind = pInfo->GetCurrentKind();
    pInfo->Release();
    return ulKind;
}

// Linear membership test by ID. AddUpstream uses it to skip nodes already added, so a cycle, or
// two output pins sharing nodes, adds each node once. AddOutputTypeSelectors uses it to test a
// selector and its source.
static BOOLEAN EngineHasElement(CUSBStream* pStream, LONG lId)
{
    for (ULONG ulIdx = 0; ulIdx < pStream->GetElementCount(); ulIdx++) {
        PUNKNOWN pElement = nullptr;
        if (NT_SUCCESS(pStream->GetElement(ulIdx, &pElement)) && static_cast<PAUDIOELEMENT>(pElement)->GetId() == lId) {
            return TRUE;
        }
    }
    return FALSE;
}

// The pin node of a terminal entity: its first element of the wanted kind.
static PAUDIOELEMENT TerminalPin(PAUDIOELEMENT pTerminal, LONG lPinKind)
{
    // The entity must be a CAudioEntity for this cast. Of several elements of the same kind, only
    // the first is returned.
    CAudioEntity* pEntity = static_cast<CAudioEntity*>(pTerminal);
    for (ULONG ulIdx = 0; ulIdx < pEntity->GetElementCount(); ulIdx++) {
        PAUDIOELEMENT pElement = pEntity->GetElement(ulIdx);
        if (pElement != nullptr && pElement->GetKind() == lPinKind) {
            return pElement;
        }
    }
    return nullptr;
}

// A ring of pending node IDs for the breadth-first walks.
typedef struct _AS_RING {
    LONG alIds[AS_WALK_RING];
    ULONG ulHead;
    ULONG ulCount;
} AS_RING;

// Appends at the slot lying count places after the head, wrapping around: with head 18 and count
// 3, the ID lands in slot 1. A full ring refuses the push instead of overwriting the oldest ID.
static NTSTATUS RingPush(AS_RING* pRing, LONG lId)
{
    if (pRing->ulCount == AS_WALK_RING) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pRing->alIds[(pRing->ulHead + pRing->ulCount) % AS_WALK_RING] = lId;
    pRing->ulCount++;
    return STATUS_SUCCESS;
}

// Takes the oldest ID and moves the head on, wrapping from 19 to 0. It does not check for an empty
// ring, so callers pop only while ulCount is above zero.
static LONG RingPop(AS_RING* pRing)
{
    LONG lId = pRing->alIds[pRing->ulHead];
    pRing->ulHead = (pRing->ulHead + 1) % AS_WALK_RING;
    pRing->ulCount--;
    return lId;
}

// Queues a node's source IDs in order. The local array holds AS_WALK_RING IDs, so a node with more
// sources is refused before GetSources is called. A ring that fills up partway stops the queuing
// with an error.
static NTSTATUS PushSources(AS_RING* pRing, PAUDIOELEMENT pNode)
{
    LONG alSources[AS_WALK_RING];
    ULONG ulCount = pNode->GetSourceCount();
    if (ulCount == 0) {
        return STATUS_SUCCESS;
    }
    if (ulCount > AS_WALK_RING) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS ntStatus = pNode->GetSources(&ulCount, alSources);
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        ntStatus = RingPush(pRing, alSources[ulIdx]);
    }
    return ntStatus;
}

// Does the upstream walk from pStart reach the node lTarget?
static NTSTATUS Reaches(PAUDIOHAL pHal, PAUDIOELEMENT pStart, LONG lTarget, PBOOLEAN pbReached)
{
    *pbReached = FALSE;
    // The walk starts at pStart itself, so when pStart is lTarget the answer is TRUE at once.
    AS_RING Ring = {};
    NTSTATUS ntStatus = RingPush(&Ring, pStart->GetId());
    ULONG ulVisits = 0;
    // The walk is breadth-first. A ring overflow ends it with STATUS_INSUFFICIENT_RESOURCES and
    // *pbReached left FALSE.
    while (NT_SUCCESS(ntStatus) && Ring.ulCount > 0) {
        LONG lId = RingPop(&Ring);
        if (lId == lTarget) {
            *pbReached = TRUE;
            return STATUS_SUCCESS;
        }
        PAUDIOELEMENT pNode = FindNode(pHal, lId);
        // A graph with a cycle must not keep the walk going forever.
        if (pNode == nullptr || ++ulVisits > pHal->GetEntityCount()) {
            continue;
        }
        // With 10 entities, once 10 nodes have queued their sources, every later pop only drains
        // the ring.
        ntStatus = PushSources(&Ring, pNode);
    }
    return ntStatus;
}

// Adds pStart and every node upstream of it to the engine; a Sum node is added but not
// followed. Nodes that process audio are attached to the engine as well.
static NTSTATUS AddUpstream(PAS_WALK pWalk, PAUDIOELEMENT pStart)
{
    AS_RING Ring = {};
    NTSTATUS ntStatus = RingPush(&Ring, pStart->GetId());
    while (NT_SUCCESS(ntStatus) && Ring.ulCount > 0) {
        LONG lId = RingPop(&Ring);
        PAUDIOELEMENT pNode = FindNode(pWalk->pHal, lId);
        // Missing nodes and nodes already in the engine are dropped before their sources are
        // queued; this is what bounds the walk on a cyclic graph.
        if (pNode == nullptr || EngineHasElement(pWalk->pStream, lId)) {
            continue;
        }
        ntStatus = pWalk->pStream->AppendElement(pNode);
        // Every node found is listed, but only nodes CStreamEngine recognises as stream processors
        // are also attached.
        if (NT_SUCCESS(ntStatus) && CStreamEngine::IsStreamProcessor(pNode)) {
            ntStatus = pWalk->pStream->AttachEntity(pNode);
        }
        if (NT_SUCCESS(ntStatus) && pNode->GetKind() != NodeKindSum) {
            ntStatus = PushSources(&Ring, pNode);
        }
    }
    return ntStatus;
}

// An output-type selector hangs below its terminal's first pin, so no upstream walk
// meets it; yet it decides which output the endpoint plays to (its stream type, and
// which wave filter to register again when the user picks another output). It joins
// the engine of the pins it selects between.
static NTSTATUS AddOutputTypeSelectors(PAS_WALK pWalk)
{
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < pWalk->pHal->GetEntityCount(); ulIdx++) {
        PUNKNOWN pUnknown = nullptr;
        // A failing GetEntity leaves pUnknown null, and the entry is skipped.
        pWalk->pHal->GetEntity(ulIdx, &pUnknown);
        PAUDIOELEMENT pNode = static_cast<PAUDIOELEMENT>(pUnknown);
        if (pNode == nullptr || pNode->GetKind() != NodeKindOutputTypeSelect || pNode->GetSourceCount() < 1) {
            continue;
        }
        ULONG ulCount = 1;
        LONG lSource = 0;
        // Only the first source is read. The selector joins when that source is already in this
        // engine, so this must run after the upstream walks. The second test keeps the selector
        // from being listed twice.
        if (NT_SUCCESS(pNode->GetSources(&ulCount, &lSource)) && EngineHasElement(pWalk->pStream, lSource) &&
            !EngineHasElement(pWalk->pStream, pNode->GetId())) {
            // The selector is appended only: it is never attached as a processor, and its sources
            // are not walked.
            ntStatus = pWalk->pStream->AppendElement(pNode);
        }
    }
    return ntStatus;
}

// Capture walks upstream from the terminal's pin directly and gets no selectors. Render tries
// every output pin with a nonzero current kind and adds the upstream of each pin whose walk
// reaches the terminal's input pin. For example, if output pins 7 and 9 are both fed from input
// pin 2 through node 5, both pins join the engine, and node 5 is added only once. A render stream
// that reaches no output pin fails with STATUS_INVALID_PARAMETER.
static NTSTATUS LinkEngine(PAS_WALK pWalk, PAUDIOELEMENT pTerminalPin)
{
    if (pWalk->pStream->IsCapture()) {
        return AddUpstream(pWalk, pTerminalPin);
    }
    BOOLEAN bLinked = FALSE;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // The scan stops at the first failing walk.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < pWalk->pHal->GetEntityCount(); ulIdx++) {
        PUNKNOWN pUnknown = nullptr;
        pWalk->pHal->GetEntity(ulIdx, &pUnknown);
        PAUDIOELEMENT pNode = static_cast<PAUDIOELEMENT>(pUnknown);
        if (pNode == nullptr || pNode->GetKind() != NodeKindOutputPin || CurrentKindOf(pNode) == 0) {
            continue;
        }
        BOOLEAN bReached = FALSE;
        ntStatus = Reaches(pWalk->pHal, pNode, pTerminalPin->GetId(), &bReached);
        if (NT_SUCCESS(ntStatus) && bReached) {
            ntStatus = AddUpstream(pWalk, pNode);
            bLinked = TRUE;
        }
    }
    if (NT_SUCCESS(ntStatus) && !bLinked) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AddOutputTypeSelectors(pWalk);
    }
    return ntStatus;
}

// ---- driver-made nodes ----
static NTSTATUS AddMadeNode(PAS_WALK pWalk, PAUDIOELEMENT pNode, BOOLEAN bProcessing)
{
    // A made node goes into the graph first, then into the engine's elements, and is attached as a
    // processor only when bProcessing is set. Once one step fails, the later steps are skipped.
    NTSTATUS ntStatus = pWalk->pGraph->AddNode(pNode);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pWalk->pStream->AppendElement(pNode);
    }
    if (NT_SUCCESS(ntStatus) && bProcessing) {
        ntStatus = pWalk->pStream->AttachEntity(pNode);
    }
    return ntStatus;
}

// Makes a software selector with the single source lSource and returns its ID through plId. The ID
// is the HAL's entity count at that moment, so 12 entities give ID 12. Because lSource is taken by
// value, FinishEngine can pass the same variable for both to chain the selector after the mute.
// The creation reference is dropped on every path after NewNode succeeds.
static NTSTATUS AddSoftwareSelector(PAS_WALK pWalk, LONG lSource, PLONG plId)
{
    CSelectorNode* pSelector = NewNode<CSelectorNode>(pWalk->pGraph->GetPoolTag());
    if (pSelector == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *plId = static_cast<LONG>(pWalk->pHal->GetEntityCount());
    NTSTATUS ntStatus = pSelector->CreateSoftware(*plId, lSource);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AddMadeNode(pWalk, pSelector, FALSE);
    }
    pSelector->Release();
    return ntStatus;
}

// The engine's elements are complete: a path with nothing between its two pins gets a
// software mute (and, for capture on systems before 0x06000000, a one-input selector).
static NTSTATUS FinishEngine(PAS_WALK pWalk)
{
    CUSBStream* pStream = pWalk->pStream;
    BOOLEAN bOldSystem = !RtlIsNtDdiVersionAvailable(0x06000000);
    PAUDIOELEMENT pInputPin = nullptr;
    PAUDIOELEMENT pOutputPin = nullptr;
    ULONG ulPins = 0;
    BOOLEAN bSelector = FALSE;
    // One pass records the last input pin and last output pin, how many pins there are, and
    // whether a selector is present.
    for (ULONG ulIdx = 0; ulIdx < pStream->GetElementCount(); ulIdx++) {
        PUNKNOWN pUnknown = nullptr;
        pStream->GetElement(ulIdx, &pUnknown);
        PAUDIOELEMENT pElement = static_cast<PAUDIOELEMENT>(pUnknown);
        LONG lKind = pElement->GetKind();
        if (lKind == NodeKindInputPin) {
            pInputPin = pElement;
            ulPins++;
        } else if (lKind == NodeKindOutputPin) {
            pOutputPin = pElement;
            ulPins++;
        } else if (lKind == NodeKindSelector) {
            bSelector = TRUE;
        }
    }
    // An engine lacking either pin is left unchanged.
    if (pInputPin == nullptr || pOutputPin == nullptr) {
        return STATUS_SUCCESS;
    }
    LONG lLast = -1;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Exactly two elements means the engine holds only its pins. The chain becomes input pin,
    // mute, then the selector (old-system capture only), then output pin. The mute's source is the
    // input pin, each made node takes the previous ID as its source, and lLast ends at the newest
    // node.
    if (pStream->GetElementCount() == 2) {
        CSoftwareMute* pMute = NewNode<CSoftwareMute>(pWalk->pGraph->GetPoolTag());
        if (pMute == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        lLast = static_cast<LONG>(pWalk->pHal->GetEntityCount());
        ntStatus = pMute->Create(lLast, pInputPin->GetId());
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = AddMadeNode(pWalk, pMute, TRUE);
        }
        pMute->Release();
        if (NT_SUCCESS(ntStatus) && pStream->IsCapture() && bOldSystem) {
            ntStatus = AddSoftwareSelector(pWalk, lLast, &lLast);
        }
    } else if (pStream->IsCapture() && ulPins == 2 && !bSelector && bOldSystem) {
        LONG lSource = 0;
        ULONG ulCount = 1;
        if (pOutputPin->GetSourceCount() >= 1) {
            LONG alSources[AS_WALK_RING];
            ulCount = AS_WALK_RING;
            // ulCount enters as the array capacity.
            ntStatus = pOutputPin->GetSources(&ulCount, alSources);
            lSource = alSources[0];
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = AddSoftwareSelector(pWalk, lSource, &lLast);
        }
    }
    // lLast stays -1 when nothing was made, and then the output pin keeps its sources. Otherwise
    // the pin's sources become the one made node.
    if (NT_SUCCESS(ntStatus) && lLast >= 0) {
        ntStatus = pOutputPin->SetSources(1, &lLast);
    }
    return ntStatus;
}

// ---- formats ----
static VOID SubFormatWithTag(GUID* pGuid, USHORT usTag)
{
    *pGuid = KSDATAFORMAT_SUBTYPE_PCM;
    // This is the PCM subtype GUID with only Data1 changed to the tag.
    pGuid->Data1 = usTag;
}

// Sets the first pass's dwChannelMask. Capture gets a mask only for 1 and 2 channels; render also
// gets one for 4, 6 and 8. Every other count gets 0.
static ULONG ChannelMask(BOOLEAN bCapture, ULONG ulChannels)
{
    switch (ulChannels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return bCapture ? 0 : 0x33;
    case 6:
        return bCapture ? 0 : 0x3F;
    case 8:
        return bCapture ? 0 : 0x63F;
    default:
        return 0;
    }
}

static NTSTATUS AddRate(PAS_WALK pWalk, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulRate, UCHAR ucFormatType)
{
    pFormat->Format.nSamplesPerSec = ulRate;
    pFormat->Format.nAvgBytesPerSec = pFormat->Format.nBlockAlign * ulRate;
    if (ucFormatType == AS_FORMAT_TYPE_I) {
        pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        return pWalk->pStream->AddFormat(pFormat, pWalk->ucAlternateSetting);
    }
    if ((pWalk->usFormatTag & 0x2001) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    SubFormatWithTag(&pFormat->SubFormat, 0x0092);
    NTSTATUS ntStatus = pWalk->pStream->AddFormat(pFormat, pWalk->ucAlternateSetting);
    if (NT_SUCCESS(ntStatus)) {
        SubFormatWithTag(&pFormat->SubFormat, 0x0164);
        ntStatus = pWalk->pStream->AddFormat(pFormat, pWalk->ucAlternateSetting);
    }
    return ntStatus;
}

// Class 1.0 FORMAT_TYPE: bFormatType 3, bNrChannels 4, bSubframeSize 5, bBitResolution 6,
// bSamFreqType 7, then 3-byte rates (a continuous range: lower and upper bound).
static NTSTATUS AddFormatType10(PAS_WALK pWalk, const UCHAR* pucDescriptor)
{
    UCHAR ucFormatType = pucDescriptor[3];
    if (ucFormatType != AS_FORMAT_TYPE_I && ucFormatType != AS_FORMAT_TYPE_III) {
        return STATUS_INVALID_PARAMETER;
    }
    // The descriptor needs 8 fixed bytes plus 3 bytes per rate, or two 3-byte bounds for a range.
    // So 3 discrete rates need bLength 17, and a range needs 14.
    if (pucDescriptor[0] < 8) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR ucRates = pucDescriptor[7];
    ULONG ulRateCount = ucRates == 0 ? 2 : ucRates;
    if (pucDescriptor[0] < 8 + 3 * ulRateCount) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN bCapture = pWalk->pStream->IsCapture();
    WAVEFORMATEXTENSIBLE Format;
    RtlZeroMemory(&Format, sizeof(Format));
    Format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Format.Format.nChannels = pucDescriptor[4];
    Format.Format.wBitsPerSample = static_cast<WORD>(8 * pucDescriptor[5]);
    // wBitsPerSample is the container size, 8 times the subframe size, while bBitResolution
    // becomes wValidBitsPerSample. For example, 3-byte subframes holding 24 bits give 24 and 24.
    Format.Format.nBlockAlign = static_cast<WORD>(pucDescriptor[5] * pucDescriptor[4]);
    Format.Format.cbSize = 22;
    Format.Samples.wValidBitsPerSample = pucDescriptor[6];
    ULONG aulRates[ARRAYSIZE(g_aulRateTable)];
    ULONG ulCount = 0;
    const UCHAR* pucRates = pucDescriptor + 8;
    // A continuous range becomes the table rates from the first one at or above the lower bound up
    // to the first one at or above the upper bound. So 44100 to 96000 gives 44100, 48000, 88200
    // and 96000, and 45000 to 45000 gives 48000 alone. A bound above 96000 is refused, and a range
    // yielding no rate fails below.
    if (ucRates == 0) {
        ULONG ulLower = pucRates[0] | (pucRates[1] << 8) | (pucRates[2] << 16);
        ULONG ulUpper = pucRates[3] | (pucRates[4] << 8) | (pucRates[5] << 16);
        if (ulUpper > 96000 || ulLower > 96000) {
            return STATUS_INVALID_PARAMETER;
        }
        BOOLEAN bIn = FALSE;
        for (ULONG ulIdx = 0; ulIdx < ARRAYSIZE(g_aulRateTable); ulIdx++) {
            bIn = bIn || g_aulRateTable[ulIdx] >= ulLower;
            if (bIn) {
                aulRates[ulCount++] = g_aulRateTable[ulIdx];
                if (g_aulRateTable[ulIdx] >= ulUpper) {
                    break;
                }
            }
        }
    }
    if (ucRates == 0 && ulCount == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Capture engines below 4 channels list each format twice: with and without a mask.
    ULONG ulPasses = bCapture && Format.Format.nChannels < 4 ? 2 : 1;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulPass = 0; NT_SUCCESS(ntStatus) && ulPass < ulPasses; ulPass++) {
        Format.dwChannelMask = ulPass == 0 ? ChannelMask(bCapture, Format.Format.nChannels) : 0;
        ULONG ulTotal = ucRates == 0 ? ulCount : ucRates;
        for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulTotal; ulIdx++) {
            // Discrete rates are read straight from the descriptor as 3 little-endian bytes each;
            // the bytes 44 AC 00 give 44100.
            ULONG ulRate = ucRates == 0 ? aulRates[ulIdx]
                                        : static_cast<ULONG>(pucRates[3 * ulIdx] | (pucRates[3 * ulIdx + 1] << 8) |
                                                             (pucRates[3 * ulIdx + 2] << 16));
            ntStatus = AddRate(pWalk, &Format, ulRate, ucFormatType);
        }
    }
    return ntStatus;
}

// A raw-data (DSD) alternate setting exists only at the rates the device validates it
// for: the clock runs at the rate while the stream asks. A rate the clock refuses is
// left out.
static NTSTATUS AddRawFormat(PAS_WALK pWalk, PWAVEFORMATEXTENSIBLE pFormat)
{
    PCLOCKSOURCE pClock = nullptr;
    // With no clock, or a clock lacking IClockSource, the whole walk fails with
    // STATUS_INVALID_PARAMETER.
    if (pWalk->pClock == nullptr ||
        !NT_SUCCESS(pWalk->pClock->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID*>(&pClock)))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // The clock is set to the rate first, and only then is the stream asked whether the alternate
    // setting is valid. A refused rate or an invalid setting skips this rate with STATUS_SUCCESS,
    // so the walk goes on.
    if (NT_SUCCESS(pClock->SetFrequency(pFormat->Format.nSamplesPerSec)) &&
        pWalk->pStream->IsAlternateSettingValid(pWalk->ucAlternateSetting)) {
        pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_VENDOR_RAW;
        ntStatus = pWalk->pStream->AddFormat(pFormat, pWalk->ucAlternateSetting);
    }
    pClock->Release();
    return ntStatus;
}

// Class 2.0 FORMAT_TYPE I/III: bFormatType 3, bSubslotSize 4, bBitResolution 5; rates
// from the interface's clock.
static NTSTATUS AddFormatType20(PAS_WALK pWalk, const UCHAR* pucDescriptor)
{
    UCHAR ucFormatType = pucDescriptor[3];
    if (ucFormatType != AS_FORMAT_TYPE_I && ucFormatType != AS_FORMAT_TYPE_III) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only bFormatType, bSubslotSize and bBitResolution are read, so 6 bytes suffice.
    if (pucDescriptor[0] < 6) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG aulRates[CLOCK_MAX_FREQUENCIES];
    ULONG ulCount = ARRAYSIZE(aulRates);
    // ulCount enters as the array's capacity. A clock with more rates than CLOCK_MAX_FREQUENCIES
    // fails the walk with STATUS_BUFFER_TOO_SMALL.
    NTSTATUS ntStatus = AsGetClockRates(pWalk->pClock, &ulCount, aulRates);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    WAVEFORMATEXTENSIBLE Format;
    RtlZeroMemory(&Format, sizeof(Format));
    Format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // Channels and mask come from the AS_GENERAL of the same alternate setting, which ReadGeneral
    // read before this descriptor.
    Format.Format.nChannels = static_cast<WORD>(pWalk->ulChannels);
    Format.Format.wBitsPerSample = static_cast<WORD>(8 * pucDescriptor[4]);
    Format.Format.nBlockAlign = static_cast<WORD>(pucDescriptor[4] * pWalk->ulChannels);
    Format.Format.cbSize = 22;
    Format.Samples.wValidBitsPerSample = pucDescriptor[5];
    Format.dwChannelMask = pWalk->ulChannelConfig;
    BOOLEAN bPcm = (pWalk->ulFormats & UAC2_FORMAT_PCM) != 0;
    // PCM wins: a setting advertising PCM together with a raw-data bit is listed as PCM only.
    BOOLEAN bRaw = !bPcm && (pWalk->ulFormats & (UAC2_FORMAT_RAW_DATA | AS_FORMAT_VENDOR_RAW)) != 0;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        Format.Format.nSamplesPerSec = aulRates[ulIdx];
        Format.Format.nAvgBytesPerSec = Format.Format.nBlockAlign * aulRates[ulIdx];
        if (ucFormatType == AS_FORMAT_TYPE_I && bPcm) {
            Format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            ntStatus = pWalk->pStream->AddFormat(&Format, pWalk->ucAlternateSetting);
        } else if (ucFormatType == AS_FORMAT_TYPE_I && bRaw) {
            ntStatus = AddRawFormat(pWalk, &Format);
        } else if (ucFormatType == AS_FORMAT_TYPE_III) {
            if (pWalk->ulFormats & 1) {
                SubFormatWithTag(&Format.SubFormat, 0x0092);
                ntStatus = pWalk->pStream->AddFormat(&Format, pWalk->ucAlternateSetting);
            }
            if (NT_SUCCESS(ntStatus) && (pWalk->ulFormats & (1u << 12))) {
                SubFormatWithTag(&Format.SubFormat, 0x0164);
                ntStatus = pWalk->pStream->AddFormat(&Format, pWalk->ucAlternateSetting);
            }
        }
    }
    return ntStatus;
}

// ---- streams ----
// What an AS_GENERAL says about its own alternate setting's formats: the class 2.0
// bmFormats, channels and channel configuration, or the class 1.0 format tag. Every
// alternate setting has its own: a class 2.0 raw-data (DSD) setting beside PCM ones is
// known only by its own bmFormats, and read with the first setting's it would pass for
// one more PCM setting.
static NTSTATUS ReadGeneral(PAS_WALK pWalk, const UCHAR* pucDescriptor)
{
    // CreateStream calls this for an interface's first AS_GENERAL; the walk calls it directly for
    // each later one, overwriting the previous alternate setting's values.
    if (pWalk->Flavour != AsStreamUac2) {
        if (pucDescriptor[0] < 7) {
            return STATUS_INVALID_PARAMETER;
        }
        // Class 1.0 reads only wFormatTag, at bytes 5 and 6, which AddRate checks for non-type-I
        // formats.
        pWalk->usFormatTag = static_cast<USHORT>(pucDescriptor[5] | (pucDescriptor[6] << 8));
        return STATUS_SUCCESS;
    }
    if (pucDescriptor[0] < 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // bmFormats 6..9, bNrChannels 10, bmChannelConfig 11..14.
    pWalk->ulFormats = pucDescriptor[6] | (pucDescriptor[7] << 8) | (pucDescriptor[8] << 16) |
                       (static_cast<ULONG>(pucDescriptor[9]) << 24);
    pWalk->ulChannels = pucDescriptor[10];
    pWalk->ulChannelConfig = static_cast<ULONG>(pucDescriptor[11]) | (static_cast<ULONG>(pucDescriptor[12]) << 8) |
                             (static_cast<ULONG>(pucDescriptor[13]) << 16) |
                             (static_cast<ULONG>(pucDescriptor[14]) << 24);
    return STATUS_SUCCESS;
}

// The first AS_GENERAL of an interface: creates the interface's stream, initialises it,
// publishes it as an engine and links it to the topology.
static NTSTATUS CreateStream(PAS_WALK pWalk, const UCHAR* pucDescriptor)
{
    if (pucDescriptor[0] < 7) {
        return STATUS_INVALID_PARAMETER;
    }
    PAUDIOELEMENT pTerminal = nullptr;
    // bTerminalLink, at byte 3, names the terminal this stream connects to. It must exist and be
    // an input or output terminal.
    NTSTATUS ntStatus = pWalk->pGraph->FindEntity(pucDescriptor[3], &pTerminal);
    if (!NT_SUCCESS(ntStatus) || pTerminal == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG lKind = pTerminal->GetKind();
    if (lKind != ENTITY_KIND_INPUT_TERMINAL && lKind != ENTITY_KIND_OUTPUT_TERMINAL) {
        return STATUS_INVALID_PARAMETER;
    }
    // An output terminal means capture and an input terminal means render. The pin follows the
    // same choice: capture uses the terminal's output pin, render its input pin.
    BOOLEAN bCapture = lKind == ENTITY_KIND_OUTPUT_TERMINAL;
    ntStatus = ReadGeneral(pWalk, pucDescriptor);
    if (NT_SUCCESS(ntStatus) && pWalk->Flavour == AsStreamUac2) {
        // FinishInterface releases the clock reference stored in the walk, including when a later
        // step here fails.
        ntStatus = AsGetTerminalClock(pTerminal, pWalk->pGraph, &pWalk->ulClockId, &pWalk->pClock);
    }
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PAUDIOELEMENT pPin = TerminalPin(pTerminal, bCapture ? NodeKindOutputPin : NodeKindInputPin);
    if (pPin == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulTag = pWalk->pGraph->GetPoolTag();
    CUSBStream* pStream = nullptr;
    // Class and direction pick one of five stream types. The codec variant is used only for class
    // 1.0 render with codec registers. Class 2.0 streams also receive the terminal ID, the clock
    // ID and the graph.
    if (bCapture && pWalk->Flavour == AsStreamUac2) {
        pStream = new (NonPagedPoolNx, ulTag) CUSBStream20Capture(nullptr, pWalk->ucInterfaceNumber, pucDescriptor[3],
                                                                  pWalk->ulClockId, pWalk->pGraph);
    } else if (bCapture) {
        pStream = new (NonPagedPoolNx, ulTag) CUSBStream10Capture(nullptr, pWalk->ucInterfaceNumber);
    } else if (pWalk->Flavour == AsStreamUac2) {
        pStream = new (NonPagedPoolNx, ulTag) CUSBStream20Render(nullptr, pWalk->ucInterfaceNumber, pucDescriptor[3],
                                                                 pWalk->ulClockId, pWalk->pGraph);
    } else if (pWalk->pCodecRegisters != nullptr) {
        pStream = new (NonPagedPoolNx, ulTag)
            CUSBStream10RenderCodec(nullptr, pWalk->ucInterfaceNumber, pWalk->pCodecRegisters);
    } else {
        pStream = new (NonPagedPoolNx, ulTag) CUSBStream10Render(nullptr, pWalk->ucInterfaceNumber);
    }
    if (pStream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The local reference covers InitCyclicControl and Append. After the Release, pWalk->pStream
    // is a borrowed pointer.
    pStream->AddRef();
    ntStatus = pStream->InitCyclicControl(bCapture, pWalk->pHal);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pWalk->pEngines->Append(static_cast<IStreamEngine*>(pStream));
    }
    pStream->Release();  // the engine list holds it from here on
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // This is set only after a successful Append. On failure pStream stays null, and
    // FinishInterface skips engine finishing.
    pWalk->pStream = pStream;
    return LinkEngine(pWalk, pPin);
}

// A mixer on a class 2.0 capture path is where the recording starts: it shows itself as
// the path's input pin.
static NTSTATUS SetSumPinMode(CUSBStream* pStream)
{
    // Every element exposing ISumPinMode is switched, not only the first. The first failure
    // returns at once, leaving later elements unswitched.
    for (ULONG ulIdx = 0; ulIdx < pStream->GetElementCount(); ulIdx++) {
        PUNKNOWN pElement = nullptr;
        PSUMPINMODE pPinMode = nullptr;
        if (NT_SUCCESS(pStream->GetElement(ulIdx, &pElement)) && pElement != nullptr &&
            NT_SUCCESS(pElement->QueryInterface(IID_ISumPinMode, reinterpret_cast<PVOID*>(&pPinMode)))) {
            NTSTATUS ntStatus = pPinMode->SetPinMode(TRUE);
            pPinMode->Release();
            if (!NT_SUCCESS(ntStatus)) {
                return ntStatus;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Closes the interface being walked. Class 2.0 capture gets its sum pin mode, then FinishEngine
// runs before PrepareProcessing, so an attached software mute is in place when processing is
// prepared. The stream pointer and clock reference are cleared even after a failure, so the next
// interface starts empty and the clock is released once. With no stream, as after a non-streaming
// interface, only the clock is handled.
static NTSTATUS FinishInterface(PAS_WALK pWalk)
{
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (pWalk->pStream != nullptr && pWalk->Flavour == AsStreamUac2 && pWalk->pStream->IsCapture()) {
        ntStatus = SetSumPinMode(pWalk->pStream);
    }
    if (NT_SUCCESS(ntStatus) && pWalk->pStream != nullptr) {
        ntStatus = FinishEngine(pWalk);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pWalk->pStream->PrepareProcessing();
        }
    }
    pWalk->pStream = nullptr;
    if (pWalk->pClock != nullptr) {
        pWalk->pClock->Release();
        pWalk->pClock = nullptr;
    }
    return ntStatus;
}

// Each output-type selector keeps one set of control values per output type: the
// single-source chain above it loads the current type's values and follows changes.
static NTSTATUS WireOutputTypeSelectors(PAUDIOHAL pHal)
{
    for (ULONG ulIdx = 0; ulIdx < pHal->GetEntityCount(); ulIdx++) {
        PUNKNOWN pUnknown = nullptr;
        pHal->GetEntity(ulIdx, &pUnknown);
        PAUDIOELEMENT pNode = static_cast<PAUDIOELEMENT>(pUnknown);
        POUTPUTTYPESELECT pSelect = nullptr;
        if (pNode == nullptr || pNode->GetKind() != NodeKindOutputTypeSelect ||
            !NT_SUCCESS(pNode->QueryInterface(IID_IOutputTypeSelect, reinterpret_cast<PVOID*>(&pSelect)))) {
            continue;
        }
        // The climb goes on only while each node has exactly one source, for at most entity-count
        // steps, so a looping chain stops. Each node on the way with IControlState loads the
        // selector's current kind, and its result is ignored. It is then registered to follow
        // changes. For example, with selector, volume, mute and a two-source mixer above it, the
        // volume, mute and mixer are offered the state, but nothing above the mixer is.
        ULONG ulKind = pSelect->GetCurrentKind();
        PAUDIOELEMENT pAt = pNode;
        for (ULONG ulSteps = 0; ulSteps < pHal->GetEntityCount() && pAt->GetSourceCount() == 1; ulSteps++) {
            LONG lSource = 0;
            ULONG ulCount = 1;
            if (!NT_SUCCESS(pAt->GetSources(&ulCount, &lSource))) {
                break;
            }
            pAt = FindNode(pHal, lSource);
            if (pAt == nullptr) {
                break;
            }
            PCONTROLSTATE pState = nullptr;
            if (NT_SUCCESS(pAt->QueryInterface(IID_IControlState, reinterpret_cast<PVOID*>(&pState)))) {
                pState->LoadState(ulKind, nullptr);
                pSelect->RegisterDependent(pState);
                pState->Release();
            }
        }
        pSelect->Release();
    }
    // Always reports success; nodes without the needed interfaces are simply passed over.
    return STATUS_SUCCESS;
}

// Walks every descriptor from the first AudioStreaming interface to the end of the given length,
// one interface at a time. BuildFunction's length runs to the end of the configuration, so later
// non-audio interfaces are passed over. After the walk, output-type selectors are wired across all
// engines.
NTSTATUS ParseAudioStreamingInterfaces(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, CInterfaceList* pEngines,
                                       AS_STREAM_FLAVOUR Flavour, PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                       PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulLength,
                                       PCODECREGISTERS pCodecRegisters)
{
    PAGED_CODE();
    // The interface protocol must be 0x20 for class 2.0 and 0 for class 1.0, and codec registers
    // are accepted only with class 1.0.
    UCHAR ucProtocol = Flavour == AsStreamUac2 ? 0x20 : 0x00;
    if (pHal == nullptr || pGraph == nullptr || pEngines == nullptr || pConfiguration == nullptr ||
        (pCodecRegisters != nullptr && Flavour != AsStreamUac1) ||
        pFirstInterface == nullptr || ulLength < 9 || pFirstInterface->bInterfaceClass != 1 ||
        pFirstInterface->bInterfaceSubClass != 2 || pFirstInterface->bInterfaceProtocol != ucProtocol) {
        return STATUS_INVALID_PARAMETER;
    }
    AS_WALK Walk = {};
    Walk.pHal = pHal;
    Walk.pGraph = pGraph;
    Walk.pEngines = pEngines;
    Walk.Flavour = Flavour;
    Walk.pCodecRegisters = pCodecRegisters;
    Walk.ucInterfaceNumber = pFirstInterface->bInterfaceNumber;
    const UCHAR* pucAt = reinterpret_cast<const UCHAR*>(pFirstInterface);
    ULONG ulLeft = ulLength;
    BOOLEAN bInStreaming = TRUE;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Fewer than 2 trailing bytes end the walk without error. A descriptor whose bLength is below
    // 2, or runs past the data, fails it.
    while (NT_SUCCESS(ntStatus) && ulLeft >= 2) {
        UCHAR ucLength = pucAt[0];
        UCHAR ucType = pucAt[1];
        if (ucLength < 2 || ucLength > ulLeft) {
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }
        if (ucType == AS_DESCRIPTOR_INTERFACE && ucLength >= 9) {
            PUSB_INTERFACE_DESCRIPTOR pInterface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(pucAt));
            BOOLEAN bStreaming = pInterface->bInterfaceClass == USB_DEVICE_CLASS_AUDIO &&
                                 pInterface->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
            // Another alternate setting of the same streaming interface only changes the alternate
            // setting, and the stream stays. For example, with interface 1 alt 0, interface 1 alt
            // 1, then interface 2 alt 0, interface 1 is finished at the third descriptor.
            if (bStreaming && bInStreaming && pInterface->bInterfaceNumber == Walk.ucInterfaceNumber) {
                Walk.ucAlternateSetting = pInterface->bAlternateSetting;
            } else {
                // Another interface: the current one is complete.
                ntStatus = FinishInterface(&Walk);
                // A non-streaming interface clears this flag, so its class-specific descriptors
                // are ignored until the next streaming interface.
                bInStreaming = bStreaming;
                Walk.ucInterfaceNumber = pInterface->bInterfaceNumber;
                Walk.ucAlternateSetting = pInterface->bAlternateSetting;
            }
        } else if (bInStreaming && ucType == AS_DESCRIPTOR_CS_INTERFACE && ucLength >= 4) {
            if (pucAt[2] == AS_SUBTYPE_GENERAL) {
                // The first AS_GENERAL of an interface creates its stream. Later ones, one per
                // alternate setting, only refresh the format fields.
                ntStatus = Walk.pStream == nullptr ? CreateStream(&Walk, pucAt) : ReadGeneral(&Walk, pucAt);
            } else if (pucAt[2] == AS_SUBTYPE_FORMAT_TYPE) {
                if (Walk.pStream == nullptr) {
                    // A FORMAT_TYPE before any AS_GENERAL of its interface has no stream to go to,
                    // and it fails the walk.
                    ntStatus = STATUS_INVALID_PARAMETER;
                } else {
                    ntStatus = Flavour == AsStreamUac2 ? AddFormatType20(&Walk, pucAt) : AddFormatType10(&Walk, pucAt);
                }
            }
        }
        // Endpoint and class endpoint descriptors are stepped over.
        pucAt += ucLength;
        ulLeft -= ucLength;
    }
    // FinishInterface runs even after a failure, so the clock reference is released; the walk's
    // own error takes precedence over its status.
    NTSTATUS ntFinish = FinishInterface(&Walk);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ntFinish;
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = WireOutputTypeSelectors(pHal);
    }
    return ntStatus;
}

// The Clock node of the clock source a class 2.0 terminal names.
NTSTATUS AsGetTerminalClock(PAUDIOELEMENT pTerminal, PAUDIOGRAPH pGraph, PULONG pulClockId, PUNKNOWN* ppClock)
{
    // The outputs are cleared first, so every failure leaves ID 0 and a null clock.
    PAGED_CODE();
    *pulClockId = 0;
    *ppClock = nullptr;
    PCLOCKLINK pLink = nullptr;
    // The terminal must expose IClockLink. The ID it gives must name a clock source entity whose
    // first element is a Clock node.
    NTSTATUS ntStatus = pTerminal->QueryInterface(IID_IClockLink, reinterpret_cast<PVOID*>(&pLink));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ULONG ulClockId = 0;
    ntStatus = pLink->GetClockSourceId(&ulClockId);
    pLink->Release();
    PAUDIOELEMENT pEntity = nullptr;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pGraph->FindEntity(static_cast<LONG>(ulClockId), &pEntity);
    }
    if (!NT_SUCCESS(ntStatus) || pEntity == nullptr || pEntity->GetKind() != ENTITY_KIND_CLOCK_SOURCE) {
        DbgPrint("AudioStreaming: terminal %d names no clock source (%u)\n", pTerminal->GetId(), ulClockId);
        return STATUS_INVALID_PARAMETER;
    }
    PAUDIOELEMENT pNode = static_cast<CAudioEntity*>(pEntity)->GetElement(0);
    if (pNode == nullptr || pNode->GetKind() != NodeKindClock) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller receives one reference and must release it, as FinishInterface does through
    // pWalk->pClock.
    pNode->AddRef();
    *pulClockId = ulClockId;
    *ppClock = pNode;
    return STATUS_SUCCESS;
}

// *pulCount is the capacity of pulRates on entry. With no clock, or no IClockSource, it becomes 0
// and STATUS_INVALID_PARAMETER is returned. A clock with more frequencies than fit gives
// STATUS_BUFFER_TOO_SMALL and leaves *pulCount as it was; otherwise GetFrequencies receives the
// buffer and its capacity.
NTSTATUS AsGetClockRates(PUNKNOWN pClock, PULONG pulCount, PULONG pulRates)
{
    PAGED_CODE();
    PCLOCKSOURCE pSource = nullptr;
    if (pClock == nullptr || !NT_SUCCESS(pClock->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID*>(&pSource)))) {
        *pulCount = 0;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulCount = 0;
    NTSTATUS ntStatus = pSource->GetFrequencyCount(&ulCount);
    if (NT_SUCCESS(ntStatus) && ulCount > *pulCount) {
        ntStatus = STATUS_BUFFER_TOO_SMALL;
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pSource->GetFrequencies(pulCount, pulRates);
    }
    pSource->Release();
    return ntStatus;
}

/*
 * Rewrites a USB audio configuration descriptor in place so that inputs, mixing paths and playback
 * channel layouts switched off in a settings byte array disappear from it. Survey walks the
 * descriptors once, indexes the AudioControl entities by ID in a CodecGraph, cuts mixer and
 * selector inputs and removes terminals as the settings ask, prunes orphaned entities until
 * nothing changes, and decides which interface blocks stay. Assemble walks the same descriptors
 * again, copying what stays into a scratch block through ScratchWriter, shrinking source lists and
 * the AudioControl header, then patching the lengths and counts. RebuildCodecConfiguration
 * allocates the graph and the scratch block and runs Survey then Assemble. It copies the result
 * over the original only at the end, because the graph points into the original buffer.
 */
#include "hal/CodecDescriptorRebuild.h"

#include <usb/usbaudio.h>

#include "hal/AudioHal.h"

#define POOLTAG_R3KB_SCRATCH 'R3KB'
// Survey rejects a configuration with more interface descriptors than this, since both passes size
// their per-block arrays by it.
#define MAX_INTERFACE_BLOCKS 32
#define MAX_DROPPED_SOURCES 16
// USB audio terminal types, compared with an input terminal's wTerminalType to find the line-in
// and S/PDIF inputs.
#define TERMINAL_LINE_CONNECTOR 0x0603
#define TERMINAL_SPDIF 0x0605

// What the first pass learns of the AudioControl entities.
struct CodecGraph {
    // Points into the caller's configuration buffer, not a copy, so it is valid only until the
    // rebuilt descriptor is copied over it; a later entity with the same ID replaces an earlier
    // one.
    const UCHAR* apucEntity[256];   // descriptor of each entity ID, or nullptr
    BOOLEAN abRemoved[256];
    // A pair cuts only that unit's link, so the same source can stay listed in another unit; once
    // MAX_DROPPED_SOURCES pairs are recorded, DisablePath records no more.
    UCHAR aucDroppedUnit[MAX_DROPPED_SOURCES];  // (unit, source) pairs cut from source lists
    UCHAR aucDroppedSource[MAX_DROPPED_SOURCES];
    ULONG ulDropped;
    // The first mixer, selector, microphone, line and S/PDIF entity met in the walk; 0 makes
    // DisablePath and the terminal settings skip that entity.
    UCHAR ucMixer, ucSelector, ucMic, ucLine, ucSpdif;  // 0: none
};

// Reads a little-endian 16-bit field, the byte order USB descriptors use.
static USHORT Word(const UCHAR* pucAt) { return static_cast<USHORT>(pucAt[0] | (pucAt[1] << 8)); }

// Sources of a unit or terminal: their count and where the IDs sit.
static ULONG SourcesOf(const UCHAR* pucEntity, const UCHAR** ppucIds)
{
    UCHAR ucLength = pucEntity[0];
    switch (pucEntity[2]) {
    // Offsets follow the class 1.0 layouts: bSourceID at 7 of an output terminal and at 4 of a
    // feature unit, and bNrInPins at 4 followed by the IDs for mixers and selectors. A descriptor
    // too short for its IDs reports none, and input terminals have no source.
    case UAC_OUTPUT_TERMINAL: *ppucIds = pucEntity + 7; return ucLength >= 9 ? 1 : 0;
    case UAC_FEATURE_UNIT: *ppucIds = pucEntity + 4; return ucLength >= 7 ? 1 : 0;
    case UAC_MIXER_UNIT:
    case UAC_SELECTOR_UNIT: *ppucIds = pucEntity + 5; return ucLength >= 5u + pucEntity[4] ? pucEntity[4] : 0;
    default: return 0;
    }
}

static BOOLEAN SourceDropped(const CodecGraph* pGraph, UCHAR ucUnit, UCHAR ucSource)
{
    for (ULONG ulIdx = 0; ulIdx < pGraph->ulDropped; ulIdx++) {
        if (pGraph->aucDroppedUnit[ulIdx] == ucUnit && pGraph->aucDroppedSource[ulIdx] == ucSource) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN SourceKept(const CodecGraph* pGraph, UCHAR ucUnit, UCHAR ucSource)
{
    // A source counts for ucUnit only when the entity itself still stands and this unit's own link
    // to it was not cut.
    return !pGraph->abRemoved[ucSource] && !SourceDropped(pGraph, ucUnit, ucSource);
}

// Follows feature units upstream from ucId: does the chain start at ucTarget?
static BOOLEAN ChainReaches(const CodecGraph* pGraph, UCHAR ucId, UCHAR ucTarget)
{
    // The 256-step cap ends the walk on feature units that form a loop. Example: mixer input 5, a
    // feature unit sourced from terminal 3, reaches target 3 in two steps; a mixer, selector or
    // unknown ID on the way stops it.
    for (ULONG ulDepth = 0; ulDepth < 256; ulDepth++) {
        if (ucId == ucTarget) {
            return TRUE;
        }
        const UCHAR* pucEntity = pGraph->apucEntity[ucId];
        if (pucEntity == nullptr || pucEntity[2] != UAC_FEATURE_UNIT || pucEntity[0] < 7) {
            return FALSE;
        }
        ucId = pucEntity[4];
    }
    return FALSE;
}

// Cuts the source of ucUnit that comes from ucTarget, with the feature units between.
static VOID DisablePath(CodecGraph* pGraph, UCHAR ucUnit, UCHAR ucTarget)
{
    // An ID of 0 means Survey found no such entity, so the setting has nothing to cut.
    const UCHAR* pucUnit = ucUnit != 0 ? pGraph->apucEntity[ucUnit] : nullptr;
    if (pucUnit == nullptr || ucTarget == 0) {
        return;
    }
    const UCHAR* pucIds = nullptr;
    ULONG ulSources = SourcesOf(pucUnit, &pucIds);
    for (ULONG ulIdx = 0; ulIdx < ulSources; ulIdx++) {
        UCHAR ucSource = pucIds[ulIdx];
        if (!ChainReaches(pGraph, ucSource, ucTarget) || pGraph->ulDropped == MAX_DROPPED_SOURCES) {
            continue;
        }
        pGraph->aucDroppedUnit[pGraph->ulDropped] = ucUnit;
        pGraph->aucDroppedSource[pGraph->ulDropped++] = ucSource;
        // Walks the chain again and removes the feature units between source and target, but never
        // the target. For the stereo-mix path the selector's source is the mixer itself, so this
        // loop ends at once and only the pair is dropped.
        for (UCHAR ucAt = ucSource; ucAt != ucTarget && pGraph->apucEntity[ucAt] != nullptr;
             ucAt = pGraph->apucEntity[ucAt][4]) {
            pGraph->abRemoved[ucAt] = TRUE;  // ChainReaches saw only feature units here
        }
    }
}

// Units left without a source, and terminals whose source went, go as well.
static VOID RemoveOrphans(CodecGraph* pGraph)
{
    // A removal can orphan an entity already checked in this pass, so passes repeat until one
    // changes nothing. Entries are only ever added to abRemoved, so this ends after at most 255
    // changes.
    for (BOOLEAN bChanged = TRUE; bChanged;) {
        bChanged = FALSE;
        for (ULONG ulId = 1; ulId < 256; ulId++) {
            const UCHAR* pucEntity = pGraph->apucEntity[ulId];
            // Input terminals have no sources; they go only through their own setting.
            if (pucEntity == nullptr || pGraph->abRemoved[ulId] || pucEntity[2] == UAC_INPUT_TERMINAL) {
                continue;
            }
            const UCHAR* pucIds = nullptr;
            ULONG ulSources = SourcesOf(pucEntity, &pucIds);
            ULONG ulKept = 0;
            for (ULONG ulIdx = 0; ulIdx < ulSources; ulIdx++) {
                ulKept += SourceKept(pGraph, static_cast<UCHAR>(ulId), pucIds[ulIdx]) ? 1 : 0;
            }
            // An entity with no readable sources stays; one whose every source went is removed,
            // e.g. a feature unit fed only by a removed microphone terminal.
            if (ulSources != 0 && ulKept == 0) {
                pGraph->abRemoved[ulId] = TRUE;
                bChanged = TRUE;
            }
        }
    }
}

// Appends to the scratch block; never past its end.
struct ScratchWriter {
    PUCHAR pucBase;
    ULONG ulUsed;
    // Sticky: once set, every later Append fails, so callers may ignore return values and test
    // this flag once at the end.
    BOOLEAN bOverflow;
};

static PUCHAR Append(ScratchWriter* pWriter, const UCHAR* pucData, ULONG cbData)
{
    // Subtracts rather than adds so the test cannot wrap, which relies on ulUsed never exceeding
    // the block size.
    if (pWriter->bOverflow || cbData > CODEC_REBUILD_SCRATCH_BYTES - pWriter->ulUsed) {
        pWriter->bOverflow = TRUE;
        return nullptr;
    }
    PUCHAR pucAt = pWriter->pucBase + pWriter->ulUsed;
    RtlCopyMemory(pucAt, pucData, cbData);
    pWriter->ulUsed += cbData;
    // Returns where the bytes landed so callers can patch lengths and counts in the copy.
    return pucAt;
}

// A mixer or selector with its source list shrunk to the kept sources.
static VOID AppendUnitWithSources(ScratchWriter* pWriter, const CodecGraph* pGraph, const UCHAR* pucUnit)
{
    const UCHAR* pucIds = nullptr;
    ULONG ulSources = SourcesOf(pucUnit, &pucIds);
    // Copies bLength, type, subtype, unit ID and bNrInPins; the first and last are patched below.
    PUCHAR pucHead = Append(pWriter, pucUnit, 5);
    if (pucHead == nullptr) {
        return;
    }
    UCHAR ucKept = 0;
    for (ULONG ulIdx = 0; ulIdx < ulSources; ulIdx++) {
        // Judged for this unit's ID in byte 3, so a pair dropped for this unit removes the source
        // only here.
        if (SourceKept(pGraph, pucUnit[3], pucIds[ulIdx]) && Append(pWriter, &pucIds[ulIdx], 1) != nullptr) {
            ucKept++;
        }
    }
    // Channel layout, controls and string stay as the chip describes them.
    Append(pWriter, pucUnit + 5 + ulSources, pucUnit[0] - 5 - ulSources);
    // Example: a selector of length 9 with three sources, one of them cut, is written as 5 + 2 + 1
    // bytes, with bLength 9 - (3 - 2) = 8 and bNrInPins 2. Callers come here only when SourcesOf
    // found sources, so the tail length above is never negative.
    pucHead[0] = static_cast<UCHAR>(pucUnit[0] - (ulSources - ucKept));
    pucHead[4] = ucKept;
}

static BOOLEAN ChannelsDisabled(const UCHAR* pucSettings, UCHAR ucChannels)
{
    // Only these channel counts have settings; any other count is never disabled.
    switch (ucChannels) {
    case 2: return pucSettings[CodecDisable2ChOut] != 0;
    case 4: return pucSettings[CodecDisable4ChOut] != 0;
    case 6: return pucSettings[CodecDisable6ChOut] != 0;
    case 8: return pucSettings[CodecDisable8ChOut] != 0;
    default: return FALSE;
    }
}

// First pass: the entities, and for every interface block whether it stays.
static NTSTATUS Survey(const UCHAR* pucConfig, ULONG cbTotal, const UCHAR* pucSettings, CodecGraph* pGraph,
                       BOOLEAN* pbKeepBlock, PULONG pulBlocks)
{
    UCHAR aucLink[MAX_INTERFACE_BLOCKS] = {};     // terminal of each AS alternate setting
    UCHAR aucChannels[MAX_INTERFACE_BLOCKS] = {};
    UCHAR aucNumber[MAX_INTERFACE_BLOCKS] = {};
    BOOLEAN abStreaming[MAX_INTERFACE_BLOCKS] = {};
    BOOLEAN abAlternate[MAX_INTERFACE_BLOCKS] = {};
    LONG lBlock = -1;
    BOOLEAN bControl = FALSE;
    // Starts after the configuration descriptor itself. This pass checks every length, and
    // Assemble walks the same buffer unchecked only after this returns success.
    for (ULONG ulAt = pucConfig[0]; ulAt < cbTotal;) {
        const UCHAR* pucD = pucConfig + ulAt;
        // A length under 2 would stall the walk, and one past the end would read outside the
        // buffer, so either rejects the configuration.
        if (cbTotal - ulAt < 2 || pucD[0] < 2 || pucD[0] > cbTotal - ulAt) {
            return STATUS_INVALID_PARAMETER;
        }
        // Each interface descriptor, every alternate setting included, opens a new block. Assemble
        // counts blocks by the same test, so both tests must stay identical or the keep flags
        // shift onto the wrong blocks.
        if (pucD[1] == USB_INTERFACE_DESCRIPTOR_TYPE && pucD[0] >= 9) {
            if (++lBlock >= MAX_INTERFACE_BLOCKS) {
                return STATUS_INVALID_PARAMETER;
            }
            aucNumber[lBlock] = pucD[2];
            abAlternate[lBlock] = pucD[3] != 0;
            // Subclass 1 is AudioControl and 2 AudioStreaming; entities are recorded only inside
            // an AudioControl block.
            bControl = pucD[5] == USB_DEVICE_CLASS_AUDIO && pucD[6] == 1;
            abStreaming[lBlock] = pucD[5] == USB_DEVICE_CLASS_AUDIO && pucD[6] == 2;
        } else if (pucD[1] == CS_INTERFACE && pucD[0] >= 4 && bControl && pucD[2] >= UAC_INPUT_TERMINAL &&
                   pucD[2] <= UAC_FEATURE_UNIT) {
            pGraph->apucEntity[pucD[3]] = pucD;
            if (pucD[2] == UAC_MIXER_UNIT && pGraph->ucMixer == 0) {
                pGraph->ucMixer = pucD[3];
            } else if (pucD[2] == UAC_SELECTOR_UNIT && pGraph->ucSelector == 0) {
                pGraph->ucSelector = pucD[3];
            } else if (pucD[2] == UAC_INPUT_TERMINAL && pucD[0] >= 12) {
                // Any terminal type of the form 0x02xx fills the microphone slot. Only the first
                // terminal of each kind is taken, so the settings never reach a second microphone.
                USHORT usType = Word(pucD + 4);
                UCHAR* pucSlot = (usType & 0xFF00) == 0x0200 ? &pGraph->ucMic
                                 : usType == TERMINAL_LINE_CONNECTOR ? &pGraph->ucLine
                                 : usType == TERMINAL_SPDIF          ? &pGraph->ucSpdif
                                                                     : nullptr;
                if (pucSlot != nullptr && *pucSlot == 0) {
                    *pucSlot = pucD[3];
                }
            }
        } else if (pucD[1] == CS_INTERFACE && lBlock >= 0 && abStreaming[lBlock] && pucD[0] >= 5) {
            if (pucD[2] == 1) {
                aucLink[lBlock] = pucD[3];       // AS_GENERAL: bTerminalLink
            } else if (pucD[2] == 2) {
                aucChannels[lBlock] = pucD[4];   // FORMAT_TYPE: bNrChannels
            }
        }
        ulAt += pucD[0];
    }
    static const struct {
        CodecSetting Setting;
        UCHAR CodecGraph::*pUnit;
        UCHAR CodecGraph::*pTarget;
    } aPaths[] = {
        {CodecDisableMicInAAUnit, &CodecGraph::ucMixer, &CodecGraph::ucMic},
        {CodecDisableLineInAAUnit, &CodecGraph::ucMixer, &CodecGraph::ucLine},
        {CodecDisableMicInRecUnit, &CodecGraph::ucSelector, &CodecGraph::ucMic},
        {CodecDisableLineInRecUnit, &CodecGraph::ucSelector, &CodecGraph::ucLine},
        {CodecDisableStereoMixRecUnit, &CodecGraph::ucSelector, &CodecGraph::ucMixer},
    };
    // Each row cuts one link when its setting is non-zero: the mixer's microphone or line input,
    // the selector's microphone or line input, or the selector's input from the mixer.
    for (const auto& Path : aPaths) {
        if (pucSettings[Path.Setting] != 0) {
            DisablePath(pGraph, pGraph->*Path.pUnit, pGraph->*Path.pTarget);
        }
    }
    static const struct {
        CodecSetting Setting;
        UCHAR CodecGraph::*pTerminal;
    } aTerminals[] = {
        {CodecDisableMicInTerminal, &CodecGraph::ucMic},
        {CodecDisableLineInTerminal, &CodecGraph::ucLine},
        {CodecDisableSpdifInTerminal, &CodecGraph::ucSpdif},
    };
    for (const auto& Terminal : aTerminals) {
        // A removed terminal is carried downstream to the units it feeds by RemoveOrphans.
        if (pucSettings[Terminal.Setting] != 0 && pGraph->*Terminal.pTerminal != 0) {
            pGraph->abRemoved[pGraph->*Terminal.pTerminal] = TRUE;
        }
    }
    // Runs after every cut, so a unit that lost its last source to either kind of setting goes as
    // well.
    RemoveOrphans(pGraph);
    // A streaming interface goes whole when its terminal went; a playback layout goes
    // when its channel count is disabled.
    *pulBlocks = static_cast<ULONG>(lBlock + 1);
    for (ULONG ulBlock = 0; ulBlock < *pulBlocks; ulBlock++) {
        pbKeepBlock[ulBlock] = TRUE;
        // Non-streaming blocks, AudioControl and any non-audio interface among them, always stay.
        if (!abStreaming[ulBlock]) {
            continue;
        }
        // Alternate 0 has no AS_GENERAL, so it goes through its siblings. Example: interface 2
        // with alt 0 and alt 1 linked to terminal 7 loses both blocks once 7 is removed.
        for (ULONG ulOther = 0; ulOther < *pulBlocks; ulOther++) {
            if (aucNumber[ulOther] == aucNumber[ulBlock] && aucLink[ulOther] != 0 && pGraph->abRemoved[aucLink[ulOther]]) {
                pbKeepBlock[ulBlock] = FALSE;
            }
        }
        const UCHAR* pucLink = pGraph->apucEntity[aucLink[ulBlock]];
        // A stream linked to an input terminal carries data to the device, so it counts as
        // playback.
        BOOLEAN bPlayback = pucLink != nullptr && pucLink[2] == UAC_INPUT_TERMINAL;
        // Only non-zero alternates are dropped for their channel count, so alt 0 stays. With
        // CodecDisable8ChOut set, an alternate whose FORMAT_TYPE reports 8 channels goes.
        if (bPlayback && abAlternate[ulBlock] && ChannelsDisabled(pucSettings, aucChannels[ulBlock])) {
            pbKeepBlock[ulBlock] = FALSE;
        }
    }
    return STATUS_SUCCESS;
}

// Second pass: the kept pieces, in their order.
static VOID Assemble(const UCHAR* pucConfig, ULONG cbTotal, const UCHAR* pucSettings, const CodecGraph* pGraph,
                     const BOOLEAN* pbKeepBlock, ScratchWriter* pWriter)
{
    // Copied first and patched at the end with the final total length and interface count.
    PUCHAR pucConfigOut = Append(pWriter, pucConfig, pucConfig[0]);
    PUCHAR pucHeaderOut = nullptr;
    ULONG ulControlStart = 0;
    LONG lBlock = -1;
    BOOLEAN bKeep = TRUE;
    BOOLEAN bControl = FALSE;
    UCHAR aucKeptInterfaces[MAX_INTERFACE_BLOCKS];
    ULONG ulInterfaces = 0;
    for (ULONG ulAt = pucConfig[0]; ulAt < cbTotal; ulAt += pucConfig[ulAt]) {
        const UCHAR* pucD = pucConfig + ulAt;
        if (pucD[1] == USB_INTERFACE_DESCRIPTOR_TYPE && pucD[0] >= 9) {
            // Descriptors before the first interface descriptor are copied, since bKeep starts
            // TRUE.
            bKeep = pbKeepBlock[++lBlock];
            bControl = pucD[5] == USB_DEVICE_CLASS_AUDIO && pucD[6] == 1;
            BOOLEAN bNew = TRUE;
            // bNumInterfaces counts interface numbers, not alternates, so each kept number is
            // recorded once.
            for (ULONG ulIdx = 0; ulIdx < ulInterfaces; ulIdx++) {
                bNew = bNew && aucKeptInterfaces[ulIdx] != pucD[2];
            }
            if (bKeep && bNew) {
                aucKeptInterfaces[ulInterfaces++] = pucD[2];
            }
        }
        if (!bKeep) {
            continue;
        }
        // Interface, endpoint and streaming descriptors, and anything else outside AudioControl's
        // class-specific ones, are copied unchanged.
        if (!bControl || pucD[1] != CS_INTERFACE || pucD[0] < 4) {
            Append(pWriter, pucD, pucD[0]);
            continue;
        }
        if (pucD[2] == UAC_AC_HEADER && pucD[0] >= 8) {
            // The collection keeps the streaming interfaces that stay.
            ulControlStart = pWriter->ulUsed;
            pucHeaderOut = Append(pWriter, pucD, 8);
            UCHAR ucKept = 0;
            for (ULONG ulIdx = 0; ulIdx < pucD[7] && 8u + ulIdx < pucD[0]; ulIdx++) {
                // An interface stays when any of its alternate settings stays.
                BOOLEAN bStays = FALSE;
                ULONG ulSeen = 0;
                // Re-walks the configuration and counts blocks the same way as Survey, so ulSeen
                // indexes pbKeepBlock correctly.
                for (ULONG ulScan = pucConfig[0]; ulScan < cbTotal; ulScan += pucConfig[ulScan]) {
                    const UCHAR* pucI = pucConfig + ulScan;
                    if (pucI[1] == USB_INTERFACE_DESCRIPTOR_TYPE && pucI[0] >= 9) {
                        bStays = bStays || (pucI[2] == pucD[8 + ulIdx] && pbKeepBlock[ulSeen]);
                        ulSeen++;
                    }
                }
                if (bStays && Append(pWriter, &pucD[8 + ulIdx], 1) != nullptr) {
                    ucKept++;
                }
            }
            if (pucHeaderOut != nullptr) {
                // Example: a header listing interfaces 1, 2 and 3, where 3 went, becomes 10 bytes
                // with bInCollection 2.
                pucHeaderOut[0] = static_cast<UCHAR>(8 + ucKept);
                pucHeaderOut[7] = ucKept;
            }
            continue;
        }
        // Class-specific AudioControl descriptors other than terminals and the three unit kinds
        // are copied as they are.
        if (pucD[2] < UAC_INPUT_TERMINAL || pucD[2] > UAC_FEATURE_UNIT) {
            Append(pWriter, pucD, pucD[0]);
            continue;
        }
        if (pGraph->abRemoved[pucD[3]]) {
            continue;
        }
        const UCHAR* pucIds = nullptr;
        if ((pucD[2] == UAC_MIXER_UNIT || pucD[2] == UAC_SELECTOR_UNIT) && SourcesOf(pucD, &pucIds) != 0) {
            AppendUnitWithSources(pWriter, pGraph, pucD);
        } else if (pucD[2] == UAC_INPUT_TERMINAL && pucD[0] >= 12 && Word(pucD + 4) == UAC_TERMINAL_USB_STREAMING &&
                   pucSettings[CodecDisable8ChOut] != 0) {
            // Without the 8-channel layout the playback terminal carries 5.1.
            PUCHAR pucOut = Append(pWriter, pucD, pucD[0]);
            if (pucOut != nullptr) {
                // Sets bNrChannels to 6 and wChannelConfig, bytes 8 and 9, to 0x003F, six bits set
                // for the six channels.
                pucOut[7] = 6;
                pucOut[8] = 0x3F;
                pucOut[9] = 0;
            }
        } else {
            Append(pWriter, pucD, pucD[0]);
        }
    }
    // On overflow the caller discards the scratch content, so nothing is patched.
    if (pWriter->bOverflow || pucConfigOut == nullptr) {
        return;
    }
    if (pucHeaderOut != nullptr) {
        // The class-specific AudioControl block runs from the header to the first
        // descriptor that is not class-specific.
        ULONG ulEnd = ulControlStart;
        // Example: a 10-byte header followed by class-specific descriptors of 12, 9 and 10 bytes
        // gives wTotalLength 41; the run stops at the next interface descriptor.
        while (ulEnd + 2 <= pWriter->ulUsed && pWriter->pucBase[ulEnd] >= 2 && pWriter->pucBase[ulEnd + 1] == CS_INTERFACE) {
            ulEnd += pWriter->pucBase[ulEnd];
        }
        pucHeaderOut[5] = static_cast<UCHAR>(ulEnd - ulControlStart);
        pucHeaderOut[6] = static_cast<UCHAR>((ulEnd - ulControlStart) >> 8);
    }
    // wTotalLength becomes the whole written size, and bNumInterfaces the distinct kept interface
    // numbers, non-audio ones included.
    pucConfigOut[2] = static_cast<UCHAR>(pWriter->ulUsed);
    pucConfigOut[3] = static_cast<UCHAR>(pWriter->ulUsed >> 8);
    pucConfigOut[4] = static_cast<UCHAR>(ulInterfaces);
}

NTSTATUS RebuildCodecConfiguration(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration, const UCHAR* pucSettings)
{
    // The paged pool allocations below need IRQL under DISPATCH_LEVEL; PAGED_CODE asserts it.
    PAGED_CODE();
    if (pucSettings[CodecDisable6ChOut] != 0 && pucSettings[CodecDisable8ChOut] != 0) {
        DbgPrint("R3KB: both the 6- and the 8-channel output are disabled; the device is not started\n");
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* pucConfig = reinterpret_cast<const UCHAR*>(pConfiguration);
    ULONG cbTotal = pConfiguration->wTotalLength;
    // The header must be at least 9 bytes long and fit within wTotalLength before Survey walks
    // past it.
    if (cbTotal < 9 || pucConfig[0] < 9 || pucConfig[0] > cbTotal) {
        return STATUS_INVALID_PARAMETER;
    }
    // CodecGraph holds 256 pointers plus flags, so it lives in pool rather than on the kernel
    // stack.
    auto pGraph = static_cast<CodecGraph*>(ExAllocatePoolWithTag(PagedPool, sizeof(CodecGraph), POOLTAG_R3KB_SCRATCH));
    auto pucScratch = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, CODEC_REBUILD_SCRATCH_BYTES, POOLTAG_R3KB_SCRATCH));
    NTSTATUS ntStatus = pGraph != nullptr && pucScratch != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    BOOLEAN abKeepBlock[MAX_INTERFACE_BLOCKS] = {};
    ULONG ulBlocks = 0;
    if (NT_SUCCESS(ntStatus)) {
        // Zeroing leaves every entity pointer null, every flag FALSE and every slot 0 before
        // Survey fills them.
        RtlZeroMemory(pGraph, sizeof(CodecGraph));
        ntStatus = Survey(pucConfig, cbTotal, pucSettings, pGraph, abKeepBlock, &ulBlocks);
    }
    if (NT_SUCCESS(ntStatus)) {
        ScratchWriter Writer = {pucScratch, 0, FALSE};
        // Assemble reads the original while writing the scratch block, so the rebuild cannot write
        // straight into pConfiguration.
        Assemble(pucConfig, cbTotal, pucSettings, pGraph, abKeepBlock, &Writer);
        // The result must also fit within the caller's original wTotalLength; on any failure the
        // caller's descriptor is left untouched.
        if (Writer.bOverflow || Writer.ulUsed > cbTotal) {
            DbgPrint("R3KB: the rebuilt configuration does not fit its scratch block\n");
            ntStatus = STATUS_UNSUCCESSFUL;
        } else {
            // Bytes past the new wTotalLength keep their old contents.
            RtlCopyMemory(pConfiguration, pucScratch, Writer.ulUsed);
        }
    }
    // Each block is freed on every path, including when only the other allocation failed.
    if (pucScratch != nullptr) {
        ExFreePoolWithTag(pucScratch, POOLTAG_R3KB_SCRATCH);
    }
    if (pGraph != nullptr) {
        ExFreePoolWithTag(pGraph, POOLTAG_R3KB_SCRATCH);
    }
    return ntStatus;
}

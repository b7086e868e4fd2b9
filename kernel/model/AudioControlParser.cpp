/*
 * Builds an audio graph from the class-specific descriptors that follow a class 1.0 or 2.0
 * AudioControl interface descriptor. Each terminal, unit or clock source becomes an entity, from a
 * chip factory when one is given and from the built-in classes otherwise. Each entity builds its
 * nodes, is chained so that every element takes the one before it as its first source, and is
 * added to the graph. When all entities exist, a link pass points each entity's first element at
 * the output nodes of its source entities, and a per-device table checks the result. The three
 * public entry points differ only in class and chip factory.
 */
#include "AudioControlParser.h"

#include <usb/usbaudio.h>

#include "Uac1Entities.h"
#include "Uac2Entities.h"

// Kinds whose first source is the element before them in a chain (and the upstream
// entity's output in the link pass).
static BOOLEAN TakesChainSource(LONG lKind)
{
    switch (lKind) {
    case NodeKindOutputPin: case NodeKindMute: case NodeKindVolume: case NodeKindAgc: case NodeKindLoudness:
    case NodeKindInputGainPad: case NodeKindBass: case NodeKindMid: case NodeKindTreble:
    case NodeKindOutputTypeSelect: case NodeKindVendorSwitch: case NodeKindMicSwitch:
        return TRUE;
    default:
        return FALSE;
    }
}

// Only slot 0 is replaced and the other sources are kept, so sources {4, 7} with lSource 9 become
// {9, 7}. An element with no sources gets exactly one.
static NTSTATUS SetFirstSource(PAUDIOELEMENT pElement, LONG lSource)
{
    ULONG ulCount = pElement->GetSourceCount();
    if (ulCount == 0) {
        return pElement->SetSources(1, &lSource);
    }
    LONG alSources[255];
    // The count is capped at the stack buffer's size so that GetSources cannot write past it.
    ulCount = ulCount > ARRAYSIZE(alSources) ? ARRAYSIZE(alSources) : ulCount;
    NTSTATUS ntStatus = pElement->GetSources(&ulCount, alSources);
    if (NT_SUCCESS(ntStatus)) {
        alSources[0] = lSource;
        ntStatus = pElement->SetSources(ulCount, alSources);
    }
    return ntStatus;
}

// Element 0 keeps its sources here, because LinkEntities sets them later from the upstream
// entities.
static NTSTATUS ChainElements(CAudioEntity* pEntity)
{
    ULONG ulCount = pEntity->GetElementCount();
    if (ulCount == 0) {
        return STATUS_SUCCESS;
    }
    LONG lPrevious = pEntity->GetElement(0)->GetId();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulIdx = 1; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        PAUDIOELEMENT pElement = pEntity->GetElement(ulIdx);
        LONG lKind = pElement->GetKind();
        if (TakesChainSource(lKind)) {
            ntStatus = SetFirstSource(pElement, lPrevious);
        }
        // An output pin takes the previous element as its source but does not become the previous
        // element. With Volume 5, Mute 6, OutputPin 7 and Bass 8, Mute gets 5, the pin gets 6 and
        // Bass also gets 6.
        if (lKind != NodeKindOutputPin) {
            lPrevious = pElement->GetId();
        }
    }
    return ntStatus;
}

// The entity class of a descriptor subtype; nullptr for a subtype the function's class
// does not build. Class 2.0 units and terminals share the class 1.0 classes except the
// feature unit and the clock source.
// A chip's own classes for some descriptors.
struct ChipEntityFactory {
    PFN_NEW_CHIP_ENTITY pfnNewEntity;
    PVOID pvContext;
};

static CAudioEntity* NewEntity(const UCHAR* pucDescriptor, ULONG ulTag, BOOLEAN bClass2, const ChipEntityFactory* pChip)
{
    UCHAR ucSubtype = pucDescriptor[2];
    // The chip factory is asked first. When it returns an entity, the switch runs on 0, which no
    // audio subtype uses, so it falls to default and keeps the chip's entity.
    CAudioEntity* pEntity = pChip != nullptr ? pChip->pfnNewEntity(pChip->pvContext, pucDescriptor, ulTag) : nullptr;
    switch (pEntity != nullptr ? 0 : ucSubtype) {
    case UAC_INPUT_TERMINAL: pEntity = new (NonPagedPool, ulTag) CUacInputTerminal(); break;
    case UAC_OUTPUT_TERMINAL: pEntity = new (NonPagedPool, ulTag) CUacOutputTerminal(); break;
    case UAC_MIXER_UNIT: pEntity = new (NonPagedPool, ulTag) CUacMixerUnit(); break;
    case UAC_SELECTOR_UNIT: pEntity = new (NonPagedPool, ulTag) CUacSelectorUnit(); break;
    case UAC_FEATURE_UNIT:
        // Class 2.0 feature units have their own class. Every other shared subtype uses the class
        // 1.0 class.
        pEntity = bClass2 ? static_cast<CAudioEntity*>(new (NonPagedPool, ulTag) CUac2FeatureUnit())
                          : static_cast<CAudioEntity*>(new (NonPagedPool, ulTag) CUacFeatureUnit());
        break;
    case UAC2_EXTENSION_UNIT:
        // A class 2.0 extension unit is built with the mixer unit class. For class 1.0 these two
        // cases give nullptr, but IsEntitySubtype already keeps those subtypes out of the walk.
        pEntity = bClass2 ? new (NonPagedPool, ulTag) CUacMixerUnit() : nullptr;
        break;
    case UAC2_CLOCK_SOURCE:
        pEntity = bClass2 ? new (NonPagedPool, ulTag) CUac2ClockSource() : nullptr;
        break;
    default: break;
    }
    if (pEntity != nullptr) {
        pEntity->SetClass2(bClass2);
        // This reference is dropped by the Release at the end of CreateEntity, whether or not the
        // later steps succeed.
        pEntity->NonDelegatingAddRef();
    }
    return pEntity;
}

static BOOLEAN IsEntitySubtype(UCHAR ucSubtype, BOOLEAN bClass2)
{
    // The range runs from the input terminal to the feature unit, so it includes the mixer and
    // selector units.
    if (ucSubtype >= UAC_INPUT_TERMINAL && ucSubtype <= UAC_FEATURE_UNIT) {
        return TRUE;
    }
    return bClass2 && (ucSubtype == UAC2_EXTENSION_UNIT || ucSubtype == UAC2_CLOCK_SOURCE);
}

static NTSTATUS CreateEntity(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucDescriptor, BOOLEAN bClass2,
                             const ChipEntityFactory* pChip)
{
    PAGED_CODE();
    CAudioEntity* pEntity = NewEntity(pucDescriptor, pGraph->GetPoolTag(), bClass2, pChip);
    if (pEntity == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The walk has already checked the descriptor type, so in practice this rejects a missing HAL.
    // The entity is then released without being initialized.
    NTSTATUS ntStatus = pucDescriptor[1] == CS_INTERFACE && pHal != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pEntity->InitFromDescriptor(const_cast<UCHAR*>(pucDescriptor), pHal);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pEntity->BuildNodes(pHal, pGraph);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ChainElements(pEntity);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pGraph->AddEntity(pEntity);
    }
    // This balances NewEntity's reference on every path that gets past allocation.
    pEntity->Release();
    return ntStatus;
}

// Per-device requirements on the parsed graph: (vendor, product) and the entity IDs
// that must exist with a given kind. No device needs one in this build.
struct RequiredEntity {
    LONG lId;
    LONG lKind;
};
struct DeviceValidationRow {
    USHORT usVendorId;
    USHORT usProductId;
    RequiredEntity aEntities[4];
    ULONG ulEntityCount;
};
// The single row has no entities, so it is skipped and every device passes.
static const DeviceValidationRow g_ValidationRows[] = {{0, 0, {}, 0}};

static NTSTATUS ValidateDevice(PAUDIOGRAPH pGraph, USHORT usVendorId, USHORT usProductId)
{
    for (const DeviceValidationRow& Row : g_ValidationRows) {
        if (Row.ulEntityCount == 0 || Row.usVendorId != usVendorId || Row.usProductId != usProductId) {
            continue;
        }
        for (ULONG ulIdx = 0; ulIdx < Row.ulEntityCount; ulIdx++) {
            PAUDIOELEMENT pEntity = nullptr;
            // An ID that is missing, or present with another kind, fails the whole parse.
            if (!NT_SUCCESS(pGraph->FindEntity(Row.aEntities[ulIdx].lId, &pEntity)) ||
                pEntity->GetKind() != Row.aEntities[ulIdx].lKind) {
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    return STATUS_SUCCESS;
}

// The node that carries an entity's signal: its last element. An entity that created
// no element (a feature unit without controls) passes its own first source through.
static NTSTATUS OutputElementOf(PAUDIOGRAPH pGraph, LONG lEntityId, PLONG plNodeId)
{
    // The walk follows first sources upstream for up to 256 steps. For example, a control-less
    // feature unit 5 whose source is entity 3, whose last element has ID 12, yields 12.
    for (ULONG ulDepth = 0; ulDepth < 256; ulDepth++) {
        PAUDIOELEMENT pElement = nullptr;
        if (!NT_SUCCESS(pGraph->FindEntity(lEntityId, &pElement))) {
            return STATUS_UNSUCCESSFUL;
        }
        auto pEntity = static_cast<CAudioEntity*>(pElement);
        ULONG ulElements = pEntity->GetElementCount();
        if (ulElements != 0) {
            *plNodeId = pEntity->GetElement(ulElements - 1)->GetId();
            return STATUS_SUCCESS;
        }
        ULONG ulCount = 1;
        // With ulCount at 1, only the first source is read, and it is read into lEntityId, so the
        // next round looks up that upstream entity.
        if (pEntity->GetSourceCount() == 0 || !NT_SUCCESS(pEntity->GetSources(&ulCount, &lEntityId))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_UNSUCCESSFUL;  // a loop of element-less units
}

NTSTATUS LinkEntities(PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    ULONG ulEntityCount = pGraph->GetAudioEntityCount();
    for (ULONG ulIdx = 0; ulIdx < ulEntityCount; ulIdx++) {
        auto pEntity = static_cast<CAudioEntity*>(pGraph->GetAudioEntityAt(ulIdx));
        ULONG ulElements = pEntity->GetElementCount();
        ULONG ulSources = pEntity->GetSourceCount();
        // Entities with no elements or no sources have nothing to link. More than 9 sources would
        // overflow the local array, so those entities are skipped.
        if (ulElements == 0 || ulSources == 0 || ulSources > 9) {
            continue;
        }
        LONG alSources[9];
        NTSTATUS ntStatus = pEntity->GetSources(&ulSources, alSources);
        for (ULONG ulSource = 0; NT_SUCCESS(ntStatus) && ulSource < ulSources; ulSource++) {
            // Each source entity ID is replaced in place by the ID of the node that carries that
            // entity's output.
            ntStatus = OutputElementOf(pGraph, alSources[ulSource], &alSources[ulSource]);
        }
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        PAUDIOELEMENT pFirst = pEntity->GetElement(0);
        LONG lKind = pFirst->GetKind();
        if (TakesChainSource(lKind)) {
            ntStatus = SetFirstSource(pFirst, alSources[0]);
        } else if ((lKind == NodeKindSelector || lKind == NodeKindSum) && pFirst->GetSourceCount() == ulSources) {
            ntStatus = pFirst->SetSources(ulSources, alSources);
        }
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    return STATUS_SUCCESS;
}

// The walk both classes share: every class-specific descriptor after the interface
// descriptor becomes an entity (the header is skipped; any subtype the class does not
// build, such as clock selectors, multipliers, effect and processing units, fails it),
// then the link pass and the per-device checks.
static NTSTATUS ParseAudioControlWalk(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                                      USHORT usVendorId, USHORT usProductId, BOOLEAN bClass2,
                                      const ChipEntityFactory* pChip = nullptr)
{
    PAGED_CODE();
    UCHAR ucProtocol = bClass2 ? USB_AUDIO_PROTOCOL_UAC2 : USB_AUDIO_PROTOCOL_UAC1;
    // An interface descriptor is 9 bytes, and bytes 5, 6 and 7 hold its class, subclass and
    // protocol, as the USB standard defines them.
    if (pucInterface == nullptr || ulLength < 9 || pucInterface[5] != USB_DEVICE_CLASS_AUDIO ||
        pucInterface[6] != USB_AUDIO_SUBCLASS_AUDIOCONTROL || pucInterface[7] != ucProtocol) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* pucNext = pucInterface + 9;
    ULONG ulRemaining = ulLength - 9;
    while (ulRemaining != 0) {
        // A descriptor needs its length, type and subtype; a length of 0 or 1 would never
        // advance, so it is as malformed as one longer than what remains.
        if (ulRemaining < 2 || pucNext[0] < 2 || ulRemaining < pucNext[0]) {
            return STATUS_UNSUCCESSFUL;
        }
        // The first descriptor that is not class-specific to the interface, such as an endpoint or
        // the next interface, ends the AudioControl block.
        if (pucNext[1] != CS_INTERFACE) {
            break;
        }
        // Reading the subtype needs a third byte.
        if (pucNext[0] < 3) {
            return STATUS_UNSUCCESSFUL;
        }
        UCHAR ucSubtype = pucNext[2];
        if (IsEntitySubtype(ucSubtype, bClass2)) {
            NTSTATUS ntStatus = CreateEntity(pHal, pGraph, pucNext, bClass2, pChip);
            if (!NT_SUCCESS(ntStatus)) {
                return ntStatus;
            }
        } else if (ucSubtype != UAC_AC_HEADER) {
            if (bClass2) {
                DbgPrint("AudioControl: class 2.0 descriptor subtype %u is not supported\n", ucSubtype);
            }
            return STATUS_UNSUCCESSFUL;
        }
        ulRemaining -= pucNext[0];
        pucNext += pucNext[0];
    }
    // Linking waits until every entity exists, because a source may name an entity described
    // later.
    NTSTATUS ntStatus = LinkEntities(pGraph);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ValidateDevice(pGraph, usVendorId, usProductId);
    }
    return ntStatus;
}

NTSTATUS ParseAudioControl10(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                             USHORT usVendorId, USHORT usProductId)
{
    PAGED_CODE();
    return ParseAudioControlWalk(pHal, pGraph, pucInterface, ulLength, usVendorId, usProductId, FALSE);
}

NTSTATUS ParseAudioControl20(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                             USHORT usVendorId, USHORT usProductId)
{
    PAGED_CODE();
    return ParseAudioControlWalk(pHal, pGraph, pucInterface, ulLength, usVendorId, usProductId, TRUE);
}

NTSTATUS ParseAudioControlChip(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                               USHORT usVendorId, USHORT usProductId, PFN_NEW_CHIP_ENTITY pfnNewEntity,
                               PVOID pvContext)
{
    PAGED_CODE();
    ChipEntityFactory Chip = {pfnNewEntity, pvContext};
    // This is the class 1.0 walk. A null factory makes it behave exactly like ParseAudioControl10.
    return ParseAudioControlWalk(pHal, pGraph, pucInterface, ulLength, usVendorId, usProductId, FALSE,
                                 pfnNewEntity != nullptr ? &Chip : nullptr);
}

// The wave filter's data ranges (from the engine's formats) and its filter descriptor:
// the plain filter (streaming pin, bridge pin, one converter node) or, for an S/PDIF
// render engine with non-PCM formats, the filter with a second streaming pin for them.
#include "common/FilterDescriptor.h"
#include <ksmedia.h>

#include "adapter/DeviceExtension.h"
#include "wave/MiniportWaveCyclic.h"
#include "public/VendorPropertySets.h"

// Turns the engine's formats into KS data ranges and lays out the wave filter's pins, nodes and
// connections in members of the miniport. BuildDataRanges merges formats by sub-format, moves the
// PCM range to the front, gives that one range to the streaming pin and the rest to a second range
// list. BuildFilterDescriptor reads those lists and counts, so it needs a successful
// BuildDataRanges first. FreeDescriptions releases the three pool blocks, including after a build
// that failed halfway. The automation table attaches one get-only vendor property to the filter.
static const PCPROPERTY_ITEM g_WaveFilterProperties[] = {
    {&KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_STREAM_RECORD, PCPROPERTY_ITEM_FLAG_GET,
     CMiniportWaveCyclic::PropertyHandlerStreamInfo},
};

static const PCAUTOMATION_TABLE g_WaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(g_WaveFilterProperties), g_WaveFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0,
};

// Merges one more format into an existing range. Example: 2 channels, 16 bits, 44100 Hz, then 6
// channels, 24 bits, 48000 Hz, gives at most 6 channels, 16 to 24 bits and 44100 to 48000 Hz.
static VOID WidenRange(PKSDATARANGE_AUDIO pRange, PCWAVEFORMATEXTENSIBLE pFormat)
{
    ULONG ulBits = pFormat->Samples.wValidBitsPerSample;
    ULONG ulRate = pFormat->Format.nSamplesPerSec;
    pRange->MaximumChannels = WaveMax(pRange->MaximumChannels, static_cast<ULONG>(pFormat->Format.nChannels));
    pRange->MinimumBitsPerSample = WaveMin(pRange->MinimumBitsPerSample, ulBits);
    pRange->MaximumBitsPerSample = WaveMax(pRange->MaximumBitsPerSample, ulBits);
    pRange->MinimumSampleFrequency = WaveMin(pRange->MinimumSampleFrequency, ulRate);
    pRange->MaximumSampleFrequency = WaveMax(pRange->MaximumSampleFrequency, ulRate);
}

// One range per sub-format, widened over every format that carries it. PASSIVE_LEVEL.
NTSTATUS CMiniportWaveCyclic::BuildDataRanges()
{
    PAGED_CODE();
    ULONG ulFormats = m_pEngine->GetFormatCount();
    // With no formats the filter would have no range to publish.
    if (ulFormats == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Sized for the worst case of one range per format; m_ulDataRangeCount counts how many are
    // actually used.
    m_pDataRanges = static_cast<PKSDATARANGE_AUDIO>(
        ExAllocatePoolWithTag(NonPagedPool, ulFormats * sizeof(KSDATARANGE_AUDIO), WAVE_MINIPORT_TAG));
    if (m_pDataRanges == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pDataRanges, ulFormats * sizeof(KSDATARANGE_AUDIO));
    m_ulDataRangeCount = 0;
    for (ULONG ulIdx = 0; ulIdx < ulFormats; ulIdx++) {
        WAVEFORMATEXTENSIBLE Format;
        // A format the engine cannot report and any vendor raw format get no range.
        if (!NT_SUCCESS(GetEngineFormat(ulIdx, &Format)) ||
            IsEqualGUID(Format.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_RAW)) {
            continue;
        }
        PKSDATARANGE_AUDIO pRange = nullptr;
        // The sub-formats already in the list are distinct, so at most one range matches.
        for (ULONG ulRange = 0; ulRange < m_ulDataRangeCount; ulRange++) {
            if (IsEqualGUID(m_pDataRanges[ulRange].DataRange.SubFormat, Format.SubFormat)) {
                pRange = &m_pDataRanges[ulRange];
            }
        }
        if (pRange != nullptr) {
            WidenRange(pRange, &Format);
            continue;
        }
        // A new sub-format gets its own range, seeded from this format; later formats of the same
        // sub-format only widen it.
        pRange = &m_pDataRanges[m_ulDataRangeCount++];
        pRange->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        pRange->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        pRange->DataRange.SubFormat = Format.SubFormat;
        pRange->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        pRange->MaximumChannels = Format.Format.nChannels;
        pRange->MinimumBitsPerSample = pRange->MaximumBitsPerSample = Format.Samples.wValidBitsPerSample;
        pRange->MinimumSampleFrequency = pRange->MaximumSampleFrequency = Format.Format.nSamplesPerSec;
    }

    ULONG ulPcm = m_ulDataRangeCount;
    // The loop stops at the first PCM range, or runs out with ulPcm still equal to the count.
    for (ULONG ulRange = 0; ulRange < m_ulDataRangeCount && ulPcm == m_ulDataRangeCount; ulRange++) {
        if (IsEqualGUID(m_pDataRanges[ulRange].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            ulPcm = ulRange;
        }
    }
    // This also catches a count of zero, so the subtraction that sizes the second list below
    // cannot wrap.
    if (ulPcm == m_ulDataRangeCount) {
        return STATUS_INSUFFICIENT_RESOURCES;  // no PCM: nothing a wave filter can publish
    }
    // Index 0 is the only range the streaming pin publishes, so the PCM range is swapped there;
    // the order of the other ranges does not matter.
    if (ulPcm != 0) {
        KSDATARANGE_AUDIO Swap = m_pDataRanges[0];
        m_pDataRanges[0] = m_pDataRanges[ulPcm];
        m_pDataRanges[ulPcm] = Swap;
    }

    m_ppStreamingRanges =
        static_cast<PKSDATARANGE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PKSDATARANGE), WAVE_MINIPORT_TAG));
    if (m_ppStreamingRanges == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ppStreamingRanges[0] = &m_pDataRanges[0].DataRange;
    m_ulStreamingRangeCount = 1;
    // Every range after the first is non-PCM. Example: ranges PCM, AC3 and WMA give the streaming
    // pin PCM and the second list two entries.
    m_ulSpdifRangeCount = m_ulDataRangeCount - 1;
    if (m_ulSpdifRangeCount != 0) {
        m_ppSpdifRanges = static_cast<PKSDATARANGE*>(
            ExAllocatePoolWithTag(NonPagedPool, m_ulSpdifRangeCount * sizeof(PKSDATARANGE), WAVE_MINIPORT_TAG));
        if (m_ppSpdifRanges == nullptr) {
            // With the count at zero, BuildFilterDescriptor describes no S/PDIF pin. The ranges
            // and the streaming list stay allocated until FreeDescriptions.
            m_ulSpdifRangeCount = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG ulRange = 0; ulRange < m_ulSpdifRangeCount; ulRange++) {
            m_ppSpdifRanges[ulRange] = &m_pDataRanges[ulRange + 1].DataRange;
        }
    }
    return STATUS_SUCCESS;
}

// One instance limit serves both global and per-filter counts; zeroing first leaves the automation
// table and every other unset field null.
static VOID DescribePin(PPCPIN_DESCRIPTOR pPin, ULONG ulInstances, ULONG ulMinimum, ULONG ulRanges,
                        const PKSDATARANGE* ppRanges, KSPIN_DATAFLOW DataFlow, KSPIN_COMMUNICATION Communication,
                        const GUID* pName)
{
    RtlZeroMemory(pPin, sizeof(PCPIN_DESCRIPTOR));
    pPin->MaxGlobalInstanceCount = ulInstances;
    pPin->MaxFilterInstanceCount = ulInstances;
    pPin->MinFilterInstanceCount = ulMinimum;
    pPin->KsPinDescriptor.DataRangesCount = ulRanges;
    pPin->KsPinDescriptor.DataRanges = ppRanges;
    pPin->KsPinDescriptor.DataFlow = DataFlow;
    pPin->KsPinDescriptor.Communication = Communication;
    pPin->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    pPin->KsPinDescriptor.Name = pName;
}

static VOID Connect(PPCCONNECTION_DESCRIPTOR pConnection, ULONG ulFromNode, ULONG ulFromPin, ULONG ulToNode,
                    ULONG ulToPin)
{
    pConnection->FromNode = ulFromNode;
    pConnection->FromNodePin = ulFromPin;
    pConnection->ToNode = ulToNode;
    pConnection->ToNodePin = ulToPin;
}

// PASSIVE_LEVEL. Everything lives in the miniport object except the range lists.
NTSTATUS CMiniportWaveCyclic::BuildFilterDescriptor()
{
    PAGED_CODE();
    BOOLEAN bCapture = m_pEngine->IsCapture();
    // The three-pin layout needs a render engine of the S/PDIF type with at least one non-PCM
    // range. Otherwise the non-PCM ranges are built but no pin publishes them.
    BOOLEAN bSpdif = !bCapture && m_pEngine->GetStreamType() == STREAM_TYPE_SPDIF && m_ulSpdifRangeCount != 0;

    RtlZeroMemory(&m_BridgeRange, sizeof(m_BridgeRange));
    m_BridgeRange.FormatSize = sizeof(KSDATARANGE);
    m_BridgeRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    m_BridgeRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    m_BridgeRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    m_pBridgeRangeList[0] = &m_BridgeRange;

    DescribePin(&m_Pins[WAVE_PIN_STREAMING], 1, 1, m_ulStreamingRangeCount, m_ppStreamingRanges,
                bCapture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, nullptr);
    // The bridge pin allows no instances and stands only for the analog connection to the topology
    // filter.
    DescribePin(&m_Pins[WAVE_PIN_BRIDGE], 0, 0, 1, m_pBridgeRangeList,
                bCapture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr);
    m_PinCount = 2;

    RtlZeroMemory(m_Nodes, sizeof(m_Nodes));
    m_Nodes[0].Type = bCapture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC;
    ULONG ulNodes = 1;
    ULONG ulConnections = 2;
    // Node pins are numbered with 0 as the output and 1 and 2 as inputs. Streaming feeds DAC input
    // 1, S/PDIF feeds the S/PDIF node input 1, and both outputs meet at the sum node inputs 1 and
    // 2, which drives the bridge pin.
    if (bSpdif) {
        DescribePin(&m_Pins[WAVE_PIN_SPDIF], 1, 0, m_ulSpdifRangeCount, m_ppSpdifRanges, KSPIN_DATAFLOW_IN,
                    KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SPDIF_INTERFACE);
        m_PinCount = 3;
        m_Nodes[1].Type = &KSNODETYPE_SPDIF_INTERFACE;
        m_Nodes[2].Type = &KSNODETYPE_SUM;
        ulNodes = 3;
        Connect(&m_Connections[0], PCFILTER_NODE, WAVE_PIN_STREAMING, 0, 1);
        Connect(&m_Connections[1], 0, 0, 2, 1);
        Connect(&m_Connections[2], PCFILTER_NODE, WAVE_PIN_SPDIF, 1, 1);
        Connect(&m_Connections[3], 1, 0, 2, 2);
        Connect(&m_Connections[4], 2, 0, PCFILTER_NODE, WAVE_PIN_BRIDGE);
        ulConnections = 5;
    } else if (bCapture) {
        // Capture runs the other way: the bridge pin feeds the ADC and the ADC feeds the streaming
        // pin.
        Connect(&m_Connections[0], PCFILTER_NODE, WAVE_PIN_BRIDGE, 0, 1);
        Connect(&m_Connections[1], 0, 0, PCFILTER_NODE, WAVE_PIN_STREAMING);
    } else {
        Connect(&m_Connections[0], PCFILTER_NODE, WAVE_PIN_STREAMING, 0, 1);
        Connect(&m_Connections[1], 0, 0, PCFILTER_NODE, WAVE_PIN_BRIDGE);
    }

    m_Categories[0] = KSCATEGORY_AUDIO;
    m_Categories[1] = bCapture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    m_Categories[2] = GUID_NXEnumPrivateInterface;

    InitFilterDescriptor(&m_FilterDescriptor, &g_WaveFilterAutomation, m_Pins, m_PinCount, m_Nodes, ulNodes,
                         m_Connections, ulConnections, m_Categories, ARRAYSIZE(m_Categories));
    m_bDescribed = TRUE;
    return STATUS_SUCCESS;
}

VOID CMiniportWaveCyclic::FreeDescriptions()
{
    // The flag is cleared before the range lists go, since the descriptor it marks points into
    // them.
    m_bDescribed = FALSE;
    // Each pointer is checked and nulled, so a second call or a call after a partial build frees
    // nothing twice. The pointer lists are freed before m_pDataRanges, whose entries they point
    // into.
    if (m_ppSpdifRanges != nullptr) {
        ExFreePoolWithTag(m_ppSpdifRanges, WAVE_MINIPORT_TAG);
        m_ppSpdifRanges = nullptr;
    }
    m_ulSpdifRangeCount = 0;
    if (m_ppStreamingRanges != nullptr) {
        ExFreePoolWithTag(m_ppStreamingRanges, WAVE_MINIPORT_TAG);
        m_ppStreamingRanges = nullptr;
    }
    m_ulStreamingRangeCount = 0;
    if (m_pDataRanges != nullptr) {
        ExFreePoolWithTag(m_pDataRanges, WAVE_MINIPORT_TAG);
        m_pDataRanges = nullptr;
    }
    m_ulDataRangeCount = 0;
}

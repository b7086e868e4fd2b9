// The automation tables of the topology filter and its nodes, and the
// control-change event handler every table with the event names.
#include "PropertyRequest.h"
#include "public/TopologyNames.h"
#include "TopologyTables.h"
#include "public/VendorPropertySets.h"

// Shorthands for the verbs each property item accepts.
#define ITEM_GSB KSPROPERTY_TYPE_GET_SET_BASICSUPPORT
#define ITEM_SB KSPROPERTY_TYPE_SET_BASICSUPPORT
#define ITEM_GB KSPROPERTY_TYPE_GET_BASICSUPPORT
#define ITEM_GS (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)

// The one event item shared by every table built with AUTOMATION_TABLE_WITH_EVENT. It accepts
// enable and basic-support requests.
static const PCEVENT_ITEM g_EventsControlChange[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     EventHandler_ControlChange},
};

// A table of properties, with or without the control-change event.
#define AUTOMATION_TABLE(properties)                                                                \
    {sizeof(PCPROPERTY_ITEM), ARRAYSIZE(properties), properties, sizeof(PCMETHOD_ITEM), 0, nullptr, \
     sizeof(PCEVENT_ITEM), 0, nullptr, 0}
// The same as AUTOMATION_TABLE, but with g_EventsControlChange as the event list.
#define AUTOMATION_TABLE_WITH_EVENT(properties)                                                     \
    {sizeof(PCPROPERTY_ITEM), ARRAYSIZE(properties), properties, sizeof(PCMETHOD_ITEM), 0, nullptr, \
     sizeof(PCEVENT_ITEM), ARRAYSIZE(g_EventsControlChange), g_EventsControlChange, 0}

static const PCPROPERTY_ITEM g_PropertiesMute[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ITEM_GSB, PropertyHandler_Switch},
};
const PCAUTOMATION_TABLE g_AutomationTableMute = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesMute);

// The second item is set-only, with no get or basic support, and goes to the same level handler as
// the volume itself.
static const PCPROPERTY_ITEM g_PropertiesVolume[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, ITEM_GSB, PropertyHandler_Level},
    {&KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_LEVEL_EVENT, KSPROPERTY_TYPE_SET, PropertyHandler_Level},
};
const PCAUTOMATION_TABLE g_AutomationTableVolume = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesVolume);

// All three tone properties and the level event share one table and PropertyHandler_Level. The
// handler must tell them apart by property ID.
static const PCPROPERTY_ITEM g_PropertiesTone[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, ITEM_GSB, PropertyHandler_Level},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, ITEM_GSB, PropertyHandler_Level},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, ITEM_GSB, PropertyHandler_Level},
    {&KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_LEVEL_EVENT, KSPROPERTY_TYPE_SET, PropertyHandler_Level},
};
const PCAUTOMATION_TABLE g_AutomationTableTone = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesTone);

static const PCPROPERTY_ITEM g_PropertiesAgc[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, ITEM_GSB, PropertyHandler_Switch},
};
const PCAUTOMATION_TABLE g_AutomationTableAgc = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesAgc);

static const PCPROPERTY_ITEM g_PropertiesLoudness[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, ITEM_GSB, PropertyHandler_Switch},
};
const PCAUTOMATION_TABLE g_AutomationTableLoudness = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesLoudness);

// The mux source allows get and set but no basic support, and has no control-change event.
static const PCPROPERTY_ITEM g_PropertiesMux[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, ITEM_GS, PropertyHandler_MuxSource},
};
const PCAUTOMATION_TABLE g_AutomationTableMux = AUTOMATION_TABLE(g_PropertiesMux);

static const PCPROPERTY_ITEM g_PropertiesDevSpecific[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ITEM_GSB, PropertyHandler_DevSpecific},
};
const PCAUTOMATION_TABLE g_AutomationTableDevSpecific = AUTOMATION_TABLE(g_PropertiesDevSpecific);

// The vendor node table adds a get-only node name to the device-specific property, and keeps the
// event.
static const PCPROPERTY_ITEM g_PropertiesVendorNode[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ITEM_GSB, PropertyHandler_DevSpecific},
    {&KSPROPSETID_VendorNodeName, KSPROPERTY_VENDORNODENAME_NAME, KSPROPERTY_TYPE_GET, PropertyHandler_NodeName},
};
const PCAUTOMATION_TABLE g_AutomationTableVendorNode = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesVendorNode);

// Here the device-specific property drops GET and allows set and basic support only. Both
// output-type properties are get-only.
static const PCPROPERTY_ITEM g_PropertiesOutputType[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ITEM_SB, PropertyHandler_DevSpecific},
    {&KSPROPSETID_VendorNodeName, KSPROPERTY_VENDORNODENAME_NAME, KSPROPERTY_TYPE_GET, PropertyHandler_NodeName},
    {&KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_LIST, KSPROPERTY_TYPE_GET, PropertyHandler_OutputType},
    {&KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_CURRENT, KSPROPERTY_TYPE_GET,
     PropertyHandler_OutputType},
};
const PCAUTOMATION_TABLE g_AutomationTableOutputType = AUTOMATION_TABLE_WITH_EVENT(g_PropertiesOutputType);

// The filter's own table has no event. Of the vendor topology properties, only the version lacks
// basic support.
static const PCPROPERTY_ITEM g_PropertiesFilter[] = {
    {&KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_VERSION, KSPROPERTY_TYPE_GET, PropertyHandler_Filter},
    {&KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_JACK_DESCRIPTIONS, ITEM_GB, PropertyHandler_Filter},
    {&KSPROPSETID_VendorPinCaps, KSPROPERTY_VENDORPINCAPS_RECORD, ITEM_GB, PropertyHandler_Filter},
};
const PCAUTOMATION_TABLE g_AutomationTableFilter = AUTOMATION_TABLE(g_PropertiesFilter);

// Maps a node kind to its name GUID. Kinds not listed, mute and volume among them, give null.
const GUID* NodeNameOfKind(LONG lKind)
{
    switch (lKind) {
    case NodeKindBass: return &KSAUDFNAME_BASS;
    case NodeKindMid: return &KSAUDFNAME_MIDRANGE;
    case NodeKindTreble: return &KSAUDFNAME_TREBLE;
    case NodeKindInputGainPad: return &NODENAME_INPUT_GAIN_PAD;
    case NodeKindOutputTypeSelect: return &NODENAME_OUTPUT_TYPE_SELECT;
    case NodeKindVendorSwitch: return &NODENAME_VENDOR_SWITCH;
    case NodeKindMicSwitch: return &NODENAME_MIC_SWITCH;
    default: return nullptr;
    }
}

// ADD puts the port's event entry on its event list (the HAL's notifications then
// reach it through GenerateEventList); REMOVE and SUPPORT need nothing of the miniport.
NTSTATUS EventHandler_ControlChange(PPCEVENT_REQUEST pRequest)
{
    PAGED_CODE();
    CRequestTarget Target;
    // A request that names no valid node fails with OpenNode's status before the verb is looked
    // at.
    NTSTATUS ntStatus = Target.OpenNode(pRequest);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    switch (pRequest->Verb) {
    case PCEVENT_VERB_ADD: {
        PPORTEVENTS pPortEvents = Target.Filter()->GetPortEvents();
        // ADD fails when there is no entry to add or the filter has no port events interface.
        if (pRequest->EventEntry == nullptr || pPortEvents == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        pPortEvents->AddEventToEventList(pRequest->EventEntry);
        return STATUS_SUCCESS;
    }
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT: return STATUS_SUCCESS;
    // Any verb other than ADD, REMOVE and SUPPORT is rejected.
    default: return STATUS_INVALID_PARAMETER;
    }
}

// The automation tables of the topology filter and its nodes, and the property and
// event handlers they name. The handlers run at PASSIVE_LEVEL in the
// requesting thread; they find the miniport through the request's MajorTarget
// (QueryInterface for IID_ITopologyFilter) and the node's element through it.
#pragma once
#include <ks/portcls.h>

extern const PCAUTOMATION_TABLE g_AutomationTableMute;
extern const PCAUTOMATION_TABLE g_AutomationTableVolume;
extern const PCAUTOMATION_TABLE g_AutomationTableTone;
extern const PCAUTOMATION_TABLE g_AutomationTableAgc;
extern const PCAUTOMATION_TABLE g_AutomationTableLoudness;
extern const PCAUTOMATION_TABLE g_AutomationTableMux;
extern const PCAUTOMATION_TABLE g_AutomationTableDevSpecific;
extern const PCAUTOMATION_TABLE g_AutomationTableVendorNode;
extern const PCAUTOMATION_TABLE g_AutomationTableOutputType;
extern const PCAUTOMATION_TABLE g_AutomationTableFilter;

// MUTE, AGC and LOUDNESS of KSPROPSETID_Audio (ISwitchControl).
NTSTATUS PropertyHandler_Switch(PPCPROPERTY_REQUEST pRequest);
// VOLUMELEVEL, BASS, MID, TREBLE and KSPROPSETID_VendorTopology ID 3 (ILevelControl).
NTSTATUS PropertyHandler_Level(PPCPROPERTY_REQUEST pRequest);
// MUX_SOURCE (ISelectorControl).
NTSTATUS PropertyHandler_MuxSource(PPCPROPERTY_REQUEST pRequest);
// DEV_SPECIFIC, by node kind.
NTSTATUS PropertyHandler_DevSpecific(PPCPROPERTY_REQUEST pRequest);
// KSPROPSETID_VendorNodeName ID 1.
NTSTATUS PropertyHandler_NodeName(PPCPROPERTY_REQUEST pRequest);
// KSPROPSETID_VendorOutputType IDs 1 and 2.
NTSTATUS PropertyHandler_OutputType(PPCPROPERTY_REQUEST pRequest);
// The filter's own properties: VendorTopology IDs 2 and 4, VendorPinCaps ID 1.
NTSTATUS PropertyHandler_Filter(PPCPROPERTY_REQUEST pRequest);
// KSEVENTSETID_AudioControlChange / KSEVENT_CONTROL_CHANGE on a node.
NTSTATUS EventHandler_ControlChange(PPCEVENT_REQUEST pRequest);

// The name GUID of a node kind (its node descriptor's Name), null for unnamed kinds.
const GUID* NodeNameOfKind(LONG lKind);

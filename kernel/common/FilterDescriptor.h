// The filter descriptor both miniports publish: version 0, their automation table, and
// the pin, node, connection and category arrays they built.
#pragma once
#include <ks/portcls.h>

inline VOID InitFilterDescriptor(PPCFILTER_DESCRIPTOR pFilter, const PCAUTOMATION_TABLE* pAutomation,
                                 const PCPIN_DESCRIPTOR* pPins, ULONG ulPinCount, const PCNODE_DESCRIPTOR* pNodes,
                                 ULONG ulNodeCount, const PCCONNECTION_DESCRIPTOR* pConnections,
                                 ULONG ulConnectionCount, const GUID* pCategories, ULONG ulCategoryCount)
{
    RtlZeroMemory(pFilter, sizeof(*pFilter));
    pFilter->Version = 0;
    pFilter->AutomationTable = pAutomation;
    pFilter->PinSize = sizeof(PCPIN_DESCRIPTOR);
    pFilter->PinCount = ulPinCount;
    pFilter->Pins = pPins;
    pFilter->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    pFilter->NodeCount = ulNodeCount;
    pFilter->Nodes = pNodes;
    pFilter->ConnectionCount = ulConnectionCount;
    pFilter->Connections = pConnections;
    pFilter->CategoryCount = ulCategoryCount;
    pFilter->Categories = pCategories;
}

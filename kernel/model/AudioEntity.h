// CAudioEntity: one terminal or unit of the AudioControl interface. Keeps a copy of its
// descriptor, the elements (nodes and pins) it created, and sends its requests.
#pragma once
#include "hal/InterfaceList.h"
#include "TopologyElement.h"

#define POOLTAG_UA10 'UA10'

// Class and vendor requests of the audio function.
#define UAC_GET_CUR 0x81
#define UAC_SET_CUR 0x01
#define UAC_GET_MIN 0x82
#define UAC_GET_MAX 0x83
#define UAC_GET_RES 0x84
#define VENDOR_REQUEST_TERMINAL 0x81
#define VENDOR_REQUEST_SELECTABLE_TYPES 0x86
#define VENDOR_VALUE_JACK_LIST 0x02FF
#define VENDOR_VALUE_JACK_PRESENCE 0x0200
#define VENDOR_VALUE_TERMINAL_TYPE 0x0800
// Class 2.0 requests: one code per attribute, the direction says read or write.
#define UAC2_REQUEST_CUR 0x01
#define UAC2_REQUEST_RANGE 0x02
#define UAC2_REQUEST_MEM 0x03

// Feature-unit levels on the wire, both classes: Bass, Mid and Treble one signed byte in
// 1/4 dB, every other level two bytes (little-endian) in 1/256 dB; KS units are 1/65536 dB.
ULONG LevelWireSize(ULONG ulControlSelector);
LONG LevelFromWire(ULONG ulControlSelector, const UCHAR* pucValue);
// Writes LevelWireSize bytes; minus infinity is the 2-byte 0x8000.
VOID LevelToWire(ULONG ulControlSelector, LONG lValue, PUCHAR pucData);

class CAudioEntity : public CTopologyElement {
public:
    explicit CAudioEntity(PUNKNOWN pUnknownOuter) : CTopologyElement(pUnknownOuter) {}
    ~CAudioEntity() override;

    NTSTATUS InitFromDescriptor(PVOID pvDescriptor, PAUDIOHAL pHal) override;
    // Sets ID, kind and sources from the descriptor and creates the entity's elements
    // (the operation of each class's primary interface).
    virtual NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) = 0;

    ULONG GetElementCount() const { return m_pElements != nullptr ? m_pElements->GetCount() : 0; }
    PAUDIOELEMENT GetElement(ULONG ulIndex) const;  // borrowed
    const UCHAR* GetDescriptor() const { return m_pucDescriptor; }
    ULONG GetDescriptorLength() const { return m_pucDescriptor != nullptr ? m_pucDescriptor[0] : 0; }

    // One class (URB_FUNCTION_CLASS_INTERFACE) or vendor request addressed to this
    // entity: wIndex = (ID << 8) | control interface number.
    // pcbReturned, when given, receives the bytes the device actually sent or took.
    NTSTATUS SendRequest(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pvBuffer,
                         ULONG cbBuffer, PULONG pcbReturned = nullptr);
    // The current value of a control: class 1.0 GET_CUR/SET_CUR, class 2.0 CUR both ways.
    NTSTATUS SendCurRequest(BOOLEAN bIn, USHORT usValue, PVOID pvBuffer, ULONG cbBuffer);
    // Terminal jacks and terminal types: vendor requests on class 1.0 devices, the class
    // CUR (or RANGE, for the selectable types) request on class 2.0 devices.
    NTSTATUS SendTerminalRequest(BOOLEAN bIn, BOOLEAN bRange, USHORT usValue, PVOID pvBuffer, ULONG cbBuffer);

    // The walk marks the entities of a class 2.0 function before they build their nodes.
    VOID SetClass2(BOOLEAN bClass2) { m_bClass2 = bClass2; }
    BOOLEAN IsClass2() const { return m_bClass2; }

protected:
    // The status handling of a unit with one node: that node is the one to announce.
    NTSTATUS ReportSingleNode(PLONG plNodeId);
    // Adds a created element to the HAL's node list and to this entity's list.
    NTSTATUS RegisterElement(PAUDIOELEMENT pElement, PAUDIOGRAPH pGraph);
    // An output terminal's elements: one OutputPin per selectable kind (with its render
    // capability record) and, with more than one kind, the output-type selection.
    NTSTATUS BuildOutputPins(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, struct ITerminalInfo* pTerminal, const ULONG* pulKinds,
                             ULONG ulCount);

    PAUDIOHAL m_pHal{};  // not counted: the HAL outlives its entities
    PUCHAR m_pucDescriptor{};  // 'AUAT', paged, bLength bytes
    CInterfaceList* m_pElements{};
    BOOLEAN m_bClass2{};
};
typedef CAudioEntity* PAUDIOENTITY;

// CTopologyElement: ID, kind and sources of every entity and node, with the default
// IAudioElement behaviour (no controls: Apply and Refresh succeed).
#pragma once
#include "common/Unknown.h"
#include "ModelInterfaces.h"

class CTopologyElement : public IAudioElement, public CUnknown {
public:
    explicit CTopologyElement(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}
    ~CTopologyElement() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    LONG GetId() override { return m_lId; }
    LONG GetKind() override { return m_lKind; }
    ULONG GetSourceCount() override { return m_ulSourceCount; }
    NTSTATUS GetSources(PULONG pulCount, PLONG plSources) override;
    NTSTATUS Apply() override { return STATUS_SUCCESS; }
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }
    NTSTATUS SetSources(ULONG ulCount, const LONG* plSources) override;
    NTSTATUS InitFromDescriptor(PVOID, PAUDIOHAL) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS HandleInterrupt(ULONG, ULONG, PLONG) override { return STATUS_UNSUCCESSFUL; }

    VOID SetIdentity(LONG lId, LONG lKind)
    {
        m_lId = lId;
        m_lKind = lKind;
    }
    // Lowers the source count without touching the array (selector nodes).
    VOID TrimSourceCount(ULONG ulCount)
    {
        if (ulCount < m_ulSourceCount) {
            m_ulSourceCount = ulCount;
        }
    }

protected:
    // Answers the interfaces every element has; derived classes ask this last.
    NTSTATUS QueryElement(REFIID riid, PVOID* ppvObject);

    LONG m_lId{};
    LONG m_lKind{};
    ULONG m_ulSourceCount{};
    PLONG m_plSources{};  // 'Topo', paged
};

// Hands out pvInterface with a reference, or STATUS_INVALID_PARAMETER.
NTSTATUS ReturnInterface(PVOID pvInterface, PVOID* ppvObject);

// Node number of the next element: the node list's count.
inline LONG NextNodeNumber(PAUDIOHAL pHal) { return static_cast<LONG>(pHal->GetEntityCount()); }

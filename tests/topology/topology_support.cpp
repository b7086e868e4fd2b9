/*
 * Implements the fakes and the miniport harness declared in topology_support.h. FakeTopologyPort
 * and GraphHal only count references and never delete themselves; their destructors check that the
 * count is back to the test's single reference. FakeElement deletes itself when its last reference
 * goes. TopologyUnderTest creates the miniport through CreateMiniportTopology and fetches the
 * filter descriptor again on every lookup. It dispatches property and event requests by finding
 * the item in the node's or the filter's automation table and calling its handler directly, and
 * GraphHal keeps the registered callback so notify can fire it.
 */
#include "topology/topology_support.h"

#include <algorithm>

namespace trvtest::topo {

// ---- FakeTopologyPort ----

NTSTATUS FakeTopologyPort::QueryInterface(REFIID riid, PVOID* ppvObject)
{
    // IUnknown, IPort and IPortTopology all resolve to the IPortTopology base. IPortEvents is
    // answered only when the port was constructed with answersPortEvents true, so with false the
    // miniport sees a port without events.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, IID_IPortTopology)) {
        *ppvObject = static_cast<IPortTopology*>(this);
    } else if (answersPortEvents_ && IsEqualGUID(riid, IID_IPortEvents)) {
        *ppvObject = static_cast<IPortEvents*>(this);
    } else {
        *ppvObject = nullptr;
        // A refused query leaves *ppvObject null and takes no reference.
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful query adds a reference, and the destructor expects the miniport to have
    // given it back.
    AddRef();
    return STATUS_SUCCESS;
}

std::vector<ULONG> FakeTopologyPort::changedNodes() const
{
    std::vector<ULONG> nodes;
    // Every generated event is expected to be a node-level control-change event. An event of
    // another kind fails the test through the EXPECTs, but its nodeId is still collected.
    for (const GeneratedEvent& e : generated) {
        EXPECT_TRUE(IsEqualGUID(e.set, KSEVENTSETID_AudioControlChange));
        EXPECT_EQ(e.id, static_cast<ULONG>(KSEVENT_CONTROL_CHANGE));
        EXPECT_FALSE(e.pinEvent);
        EXPECT_EQ(e.pinId, KSFILTER_NODE);
        EXPECT_TRUE(e.nodeEvent);
        nodes.push_back(e.nodeId);
    }
    return nodes;
}

// ---- FakeElement ----

NTSTATUS FakeElement::QueryInterface(REFIID riid, PVOID* ppvObject)
{
    // ITerminalInfo is answered only when jackKind is set, so an element without a jack kind is
    // not seen as a terminal pin.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioElement)) {
        *ppvObject = static_cast<IAudioElement*>(this);
    } else if (jackKind.has_value() && IsEqualGUID(riid, IID_ITerminalInfo)) {
        *ppvObject = static_cast<ITerminalInfo*>(this);
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG FakeElement::Release()
{
    // Unlike the port and the HAL, the element is owned by its references: the release that brings
    // the count to zero deletes it, and makeElement's initial reference is counted.
    long remaining = --references_;
    if (remaining == 0) delete this;
    return static_cast<ULONG>(remaining);
}

NTSTATUS FakeElement::GetSources(PULONG pulCount, PLONG plSources)
{
    if (pulCount == nullptr || plSources == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulCount = std::min<ULONG>(*pulCount, static_cast<ULONG>(sources.size()));
    std::copy_n(sources.begin(), *pulCount, plSources);
    return STATUS_SUCCESS;
}

NTSTATUS FakeElement::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    // ulCount must cover GetKindCount, which is 1 when kinds is empty. With kinds {A, B}, an
    // ulCount of 1 is refused.
    if (pulKinds == nullptr || ulCount < GetKindCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    // With no selectable kinds, the single reported kind is the current jack kind, or 0 when there
    // is none.
    if (kinds.empty()) {
        *pulKinds = GetCurrentKind();
    } else {
        std::copy(kinds.begin(), kinds.end(), pulKinds);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FakeElement::SelectKind(ULONG ulKind)
{
    // The request is recorded before the check, so refused selections appear in selected too.
    selected.push_back(ulKind);
    // Only a kind listed in kinds is accepted, so with kinds empty every selection fails. On
    // success GetCurrentKind reports the new kind.
    if (std::find(kinds.begin(), kinds.end(), ulKind) == kinds.end()) {
        return STATUS_UNSUCCESSFUL;
    }
    jackKind = ulKind;
    return STATUS_SUCCESS;
}

NTSTATUS FakeElement::GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG)
{
    // cbBuffer is a byte count that must hold every jack: two records need 2 * sizeof(JackRecord)
    // bytes. A larger buffer is accepted and gets only jacks.size() records. The third parameter
    // is ignored.
    if (pRecords == nullptr || cbBuffer < jacks.size() * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::copy(jacks.begin(), jacks.end(), pRecords);
    return STATUS_SUCCESS;
}

FakeElement* makeElement(LONG id, LONG kind, std::vector<LONG> sources, std::optional<ULONG> jackKind)
{
    // The element starts with the one reference from references_' initializer; kinds, jacks and
    // caps stay empty or zero.
    auto* element = new FakeElement();
    element->id = id;
    element->kind = kind;
    element->sources = std::move(sources);
    element->jackKind = jackKind;
    return element;
}

// ---- GraphHal ----

GraphHal::GraphHal(const std::vector<PAUDIOELEMENT>& nodes) : nodes_(nodes)
{
    // The HAL holds one reference per node for its lifetime, so the nodes stay alive even after
    // the test drops its own references.
    for (PAUDIOELEMENT node : nodes_) node->AddRef();
}

GraphHal::~GraphHal()
{
    // These releases delete any FakeElement whose other references are already gone.
    for (PAUDIOELEMENT node : nodes_) node->Release();
    // references_ starts at 1 for the test. A higher count means the miniport kept references it
    // got through QueryInterface.
    EXPECT_EQ(references_, 1) << "the miniport left references on the HAL";
}

NTSTATUS GraphHal::QueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The HAL also answers IMiniportUpdate, which records each UpdateMiniport call in updates.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioHal)) {
        *ppvObject = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(riid, IID_IMiniportUpdate)) {
        *ppvObject = static_cast<IMiniportUpdate*>(this);
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS GraphHal::GetEntity(ULONG ulIndex, PUNKNOWN* ppEntity)
{
    if (ppEntity == nullptr || ulIndex >= nodes_.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEntity = nodes_[ulIndex];  // borrowed, as the HAL's list hands it out
    return STATUS_SUCCESS;
}

NTSTATUS GraphHal::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration)
{
    // refuseRegistration makes registration fail without storing anything, so registered() stays
    // false.
    if (refuseRegistration_) {
        return STATUS_UNSUCCESSFUL;
    }
    // A second registration without an unregister fails the test, but it still overwrites the
    // stored callback.
    EXPECT_EQ(callback_, nullptr) << "registered twice";
    callback_ = pfnCallback;
    context_ = pvContext;
    *ppvRegistration = &token_;
    return STATUS_SUCCESS;
}

NTSTATUS GraphHal::UnregisterCallback(PVOID pvRegistration)
{
    EXPECT_EQ(pvRegistration, &token_);
    callback_ = nullptr;
    context_ = nullptr;
    // This is counted on every call, whether or not a callback was registered.
    ++unregistrations_;
    return STATUS_SUCCESS;
}

void GraphHal::notify(ULONG one, ULONG type, ULONG id)
{
    HalNotification notification{};
    notification.ulOne = one;
    notification.ulType = type;
    notification.ulNodeId = id;
    // With no callback registered, the notification is dropped. The callback's third argument is
    // always null.
    if (callback_ != nullptr) callback_(context_, &notification, nullptr);
}

// ---- TopologyUnderTest ----

TopologyUnderTest::TopologyUnderTest(PUNKNOWN outer)
{
    // The created miniport's reference is kept in unknown_, and the destructor gives it back.
    EXPECT_EQ(CreateMiniportTopology(&unknown_, outer), STATUS_SUCCESS);
}

TopologyUnderTest::~TopologyUnderTest()
{
    if (unknown_ != nullptr) {
        // The last release must return 0, meaning every reference taken through query or by the
        // port has been dropped.
        EXPECT_EQ(unknown_->Release(), 0u) << "references on the miniport remain";
    }
}

NTSTATUS TopologyUnderTest::init(PUNKNOWN adapter, FakeTopologyPort* port)
{
    // Returns STATUS_NOT_IMPLEMENTED when IMiniportTopology is not answered. Otherwise it returns
    // Init's status, called with no resource list, after the query's reference is released.
    auto* miniport = query<IMiniportTopology>(IID_IMiniportTopology);
    if (miniport == nullptr) return STATUS_NOT_IMPLEMENTED;
    NTSTATUS status = miniport->Init(adapter, nullptr, port);
    miniport->Release();
    return status;
}

const PCFILTER_DESCRIPTOR* TopologyUnderTest::descriptor() const
{
    auto* miniport = query<IMiniport>(IID_IMiniport);
    if (miniport == nullptr) return nullptr;
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    NTSTATUS status = miniport->GetDescription(&descriptor);
    miniport->Release();
    // A failed GetDescription yields null, which the lookups below treat as a filter with no
    // nodes, connections or items.
    return NT_SUCCESS(status) ? descriptor : nullptr;
}

std::optional<ULONG> TopologyUnderTest::nodeOfType(const GUID& type, ULONG nth, const GUID* name) const
{
    const PCFILTER_DESCRIPTOR* d = descriptor();
    if (d == nullptr) return std::nullopt;
    for (ULONG i = 0; i < d->NodeCount; ++i) {
        const PCNODE_DESCRIPTOR& node = d->Nodes[i];
        bool nameMatches = name == nullptr || (node.Name != nullptr && IsEqualGUID(*node.Name, *name));
        // nth counts down only on matching nodes and the post-decrement compares the old value, so
        // nth 1 skips the first match and returns the second's index. Nodes without a Type never
        // match, and a null name matches any Name.
        if (node.Type != nullptr && IsEqualGUID(*node.Type, type) && nameMatches && nth-- == 0) return i;
    }
    return std::nullopt;
}

std::vector<PCCONNECTION_DESCRIPTOR> TopologyUnderTest::connections() const
{
    const PCFILTER_DESCRIPTOR* d = descriptor();
    if (d == nullptr) return {};
    // Returns a copy of the connection table, or an empty list when there is no descriptor.
    return {d->Connections, d->Connections + d->ConnectionCount};
}

static const PCAUTOMATION_TABLE* tableOf(const PCFILTER_DESCRIPTOR* d, ULONG node)
{
    if (d == nullptr) return nullptr;
    // kFilter (KSFILTER_NODE) selects the filter's own table. A node index at or past NodeCount
    // yields null, which the callers report as kNoSuchItem.
    if (node == kFilter) return d->AutomationTable;
    return node < d->NodeCount ? d->Nodes[node].AutomationTable : nullptr;
}

PropertyResult TopologyUnderTest::property(ULONG node, const GUID& set, ULONG id, ULONG verb,
                                           std::optional<ULONG> instance, ULONG valueSize, std::vector<uint8_t> in,
                                           PUNKNOWN majorTarget) const
{
    PropertyResult result;
    const PCAUTOMATION_TABLE* table = tableOf(descriptor(), node);
    const PCPROPERTY_ITEM* item = nullptr;
    // The whole table is scanned, so when a set and ID appear twice the last entry wins. A null
    // table leaves item null.
    for (ULONG i = 0; table != nullptr && i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& candidate = table->Properties[i];
        if (IsEqualGUID(*candidate.Set, set) && candidate.Id == id) item = &candidate;
    }
    if (item == nullptr) {
        result.status = kNoSuchItem;
        return result;
    }
    // Every bit of verb must be in the item's Flags; otherwise the request ends here without
    // calling the handler.
    if ((item->Flags & verb) != verb) {
        result.status = kVerbNotListed;
        return result;
    }
    // The buffer is sized to the larger of valueSize and in, with every byte past in filled with
    // 0xCD. For example, valueSize 8 with 4 input bytes gives those 4 bytes and then four 0xCD
    // bytes the handler may overwrite.
    std::vector<uint8_t> buffer(std::max<std::size_t>(valueSize, in.size()), 0xCD);
    std::copy(in.begin(), in.end(), buffer.begin());
    // Instance points at this local channel only when an instance was given; InstanceSize is 0
    // otherwise.
    ULONG channel = instance.value_or(0);
    PCPROPERTY_REQUEST request{};
    // The default major target is the miniport itself; majorTarget lets a test present another
    // object.
    request.MajorTarget = majorTarget != nullptr ? majorTarget : unknown_;
    request.MinorTarget = nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = instance ? sizeof(ULONG) : 0;
    request.Instance = instance ? &channel : nullptr;
    request.ValueSize = valueSize;
    // With valueSize 0 the handler gets no Value buffer, even when in has bytes.
    request.Value = valueSize != 0 ? buffer.data() : nullptr;
    request.Irp = nullptr;
    result.status = item->Handler(&request);
    // The handler may change ValueSize, and that changed size is reported separately from the
    // buffer.
    result.valueSize = request.ValueSize;
    // Truncating to valueSize drops input bytes past it, so value always holds exactly valueSize
    // bytes, whatever valueSize the handler reports.
    buffer.resize(valueSize);
    result.value = std::move(buffer);
    return result;
}

PropertyResult TopologyUnderTest::set(ULONG node, const GUID& set, ULONG id, std::optional<ULONG> instance,
                                      ULONG value) const
{
    // The value travels as the four bytes of a ULONG, with a value size to match.
    return property(node, set, id, KSPROPERTY_TYPE_SET, instance, sizeof(ULONG), bytesOf(value));
}

NTSTATUS TopologyUnderTest::event(ULONG node, ULONG verb, PKSEVENT_ENTRY entry) const
{
    const PCAUTOMATION_TABLE* table = tableOf(descriptor(), node);
    const PCEVENT_ITEM* item = nullptr;
    for (ULONG i = 0; table != nullptr && i < table->EventCount; ++i) {
        const PCEVENT_ITEM& candidate = table->Events[i];
        // Only the control-change item is looked up; no other event in the table is ever
        // dispatched here.
        if (IsEqualGUID(*candidate.Set, KSEVENTSETID_AudioControlChange) && candidate.Id == KSEVENT_CONTROL_CHANGE) {
            item = &candidate;
        }
    }
    // A missing table or a missing control-change item yields kNoSuchItem without calling a
    // handler.
    if (item == nullptr) return kNoSuchItem;
    PCEVENT_REQUEST request{};
    request.MajorTarget = unknown_;
    request.Node = node;
    request.EventItem = item;
    request.EventEntry = entry;
    request.Verb = verb;
    return item->Handler(&request);
}

} // namespace trvtest::topo

// Only the four endpoint fields take part in the comparison.
bool operator==(const PCCONNECTION_DESCRIPTOR& a, const PCCONNECTION_DESCRIPTOR& b)
{
    return a.FromNode == b.FromNode && a.FromNodePin == b.FromNodePin && a.ToNode == b.ToNode &&
           a.ToNodePin == b.ToNodePin;
}

std::ostream& operator<<(std::ostream& out, const PCCONNECTION_DESCRIPTOR& c)
{
    // A filter pin prints as "(pin P)" and a node pin as "(node N, P)". Filter pin 2 to node 3 pin
    // 1 prints "(pin 2) -> (node 3, 1)".
    auto end = [&](ULONG node, ULONG pin) {
        if (node == KSFILTER_NODE) {
            out << "(pin " << pin << ")";
        } else {
            out << "(node " << node << ", " << pin << ")";
        }
    };
    end(c.FromNode, c.FromNodePin);
    out << " -> ";
    end(c.ToNode, c.ToNodePin);
    return out;
}

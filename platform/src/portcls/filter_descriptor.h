// Reading a miniport's filter descriptor: pins and nodes follow each other at the
// descriptor's element sizes, which may exceed the structures' when a miniport appends
// its own fields.
#pragma once
#include <ks/portcls.h>

#include <algorithm>

namespace platform::portcls {

template <typename Element>
const Element* elementAt(const Element* first, ULONG elementSize, ULONG index)
{
    const ULONG stride = std::max<ULONG>(elementSize, sizeof(Element));
    return reinterpret_cast<const Element*>(reinterpret_cast<const BYTE*>(first) + std::size_t{index} * stride);
}

inline const PCPIN_DESCRIPTOR* pinDescriptorOf(const PCFILTER_DESCRIPTOR& filter, ULONG pin)
{
    return pin < filter.PinCount ? elementAt(filter.Pins, filter.PinSize, pin) : nullptr;
}

inline const PCNODE_DESCRIPTOR* nodeDescriptorOf(const PCFILTER_DESCRIPTOR& filter, ULONG node)
{
    return node < filter.NodeCount ? elementAt(filter.Nodes, filter.NodeSize, node) : nullptr;
}

} // namespace platform::portcls

// An element's sources as a vector, for comparisons in tests.
#pragma once
#include <cstdint>
#include <vector>

#include "kernel/model/ModelInterfaces.h"

namespace trvtest {

inline std::vector<int32_t> sourcesOf(PAUDIOELEMENT element)
{
    ULONG count = element->GetSourceCount();
    std::vector<LONG> sources(count + 1);
    if (!NT_SUCCESS(element->GetSources(&count, sources.data()))) return {};
    return {sources.begin(), sources.begin() + count};
}

} // namespace trvtest

// The topology miniport the start-up sequence creates. It comes with the topology
// filter; until then a start that reaches it stops here and says so. (The wave miniport
// each stream engine registers lives in kernel/wave.)
#include "UsbAudioAdapter.h"

NTSTATUS CreateMiniportTopology(PUNKNOWN* ppMiniport, PUNKNOWN)
{
    PAGED_CODE();
    *ppMiniport = nullptr;
    DbgPrint("StartDevice: topology miniport not built yet\n");
    return STATUS_NOT_IMPLEMENTED;
}

// The miniports the start-up sequence creates: the topology miniport of the device and
// the wave miniport each stream engine registers. They come with the filters; until
// then a start that reaches them stops here and says so.
#include "UsbAudioAdapter.h"

NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* ppMiniport, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    PAGED_CODE();
    *ppMiniport = nullptr;
    DbgPrint("StartDevice: wave miniport not built yet\n");
    return STATUS_NOT_IMPLEMENTED;
}

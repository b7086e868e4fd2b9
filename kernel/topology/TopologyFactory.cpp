#include "adapter/UsbAudioAdapter.h"

// The topology miniport comes with the filters; until then no topology subdevice exists.
NTSTATUS CreateMiniportTopology(PUNKNOWN* ppMiniport, PUNKNOWN)
{
    PAGED_CODE();
    *ppMiniport = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

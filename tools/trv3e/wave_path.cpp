#include "wave_path.h"

// Filled in with the system audio client.
std::unique_ptr<AudioPath> makeWaveRenderPath(DriverSession&, const WAVEFORMATEXTENSIBLE&, sim::PcmSource&,
                                              NTSTATUS* status)
{
    *status = STATUS_NOT_IMPLEMENTED;
    return nullptr;
}

std::unique_ptr<AudioPath> makeWaveCapturePath(DriverSession&, const WAVEFORMATEXTENSIBLE&,
                                               std::function<void(std::span<const uint8_t>)>, NTSTATUS* status)
{
    *status = STATUS_NOT_IMPLEMENTED;
    return nullptr;
}

// The wave-filter path of play and record: the system audio client on the first render
// or capture wave pin of the started device, as Windows applications reach it.
#pragma once
#include <functional>
#include <memory>
#include <span>

#include "stream_run.h"

namespace sim {
class PcmSource;
}

std::unique_ptr<AudioPath> makeWaveRenderPath(DriverSession& session, const WAVEFORMATEXTENSIBLE& format,
                                              sim::PcmSource& source, NTSTATUS* status);
std::unique_ptr<AudioPath> makeWaveCapturePath(DriverSession& session, const WAVEFORMATEXTENSIBLE& format,
                                               std::function<void(std::span<const uint8_t>)> consume,
                                               NTSTATUS* status);

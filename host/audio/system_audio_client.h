// What the Windows audio engine does with a wave pin: runs it and, each time the
// stream's service group wakes the port (or the caller asks), keeps the cyclic buffer
// filled ahead of the play position (render) or drained behind the record position
// (capture). Every position it reads is kept with its time, so a caller can compare what
// the driver reported with what the device really consumed or produced.
#pragma once
#include <platform/ks_client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/audio/cyclic_position.h"

namespace host {

class SystemAudioClient {
public:
    // Fills up to `frames` frames into `data`; returns how many it gave (fewer: starved).
    using RenderSource = std::function<ULONG(BYTE* data, ULONG frames)>;
    using CaptureSink = std::function<void(const BYTE* data, ULONG frames)>;

    // The pin comes from KsFilter::createPin, with a chosen format or one intersected
    // from a range. leadFrames: how far written data stays ahead of the play position
    // (at most one buffer).
    static std::unique_ptr<SystemAudioClient> render(std::unique_ptr<platform::KsPin> pin, ULONG leadFrames,
                                                     RenderSource source);
    static std::unique_ptr<SystemAudioClient> capture(std::unique_ptr<platform::KsPin> pin, CaptureSink sink);
    ~SystemAudioClient();  // stops and closes the pin
    SystemAudioClient(const SystemAudioClient&) = delete;
    SystemAudioClient& operator=(const SystemAudioClient&) = delete;

    // Render writes the lead before the stream runs. PASSIVE_LEVEL.
    NTSTATUS start();
    NTSTATUS stop();
    // Pauses the running pin and runs it again, as the audio engine does (RUN -> PAUSE ->
    // RUN). PASSIVE_LEVEL. The position stands still meanwhile, so the running count
    // carries on from where it stood instead of counting the paused time as play.
    NTSTATUS pause();
    NTSTATUS resume();
    // The running count of bytes played (render) or recorded (capture) as of the last
    // position read.
    ULONGLONG positionBytes() const { return position_.bytes(); }
    // One pass of filling or draining; what a wakeup runs. Up to DISPATCH_LEVEL. A pass
    // asked for while one runs (a DPC on the same thread) is left to the running one.
    void service();

    struct Counters {
        ULONGLONG framesWritten = 0;  // render
        ULONGLONG framesRead = 0;     // capture
        ULONG underruns = 0;          // the play position passed the written data
        ULONG overruns = 0;           // more than a buffer recorded since the last read
        ULONG wakeups = 0;            // service requests from the stream's service group
    };
    Counters counters() const;
    // Called with every position the client reads, from its service pass (up to
    // DISPATCH_LEVEL); set it before start.
    void setPositionObserver(std::function<void(const PositionSample&)> observer) { observer_ = std::move(observer); }
    std::vector<PositionSample> positions() const;
    platform::KsPin& pin() { return *pin_; }
    ULONG blockAlign() const { return blockAlign_; }

private:
    SystemAudioClient(std::unique_ptr<platform::KsPin> pin, ULONG leadFrames, RenderSource source, CaptureSink sink);
    NTSTATUS prepareRun();
    void fillAhead(ULONGLONG played);
    void drainBehind(ULONGLONG recorded);

    std::unique_ptr<platform::KsPin> pin_;
    RenderSource source_;
    CaptureSink sink_;
    ULONG blockAlign_;
    ULONG bufferBytes_;  // whole frames of the cyclic buffer
    ULONG leadBytes_;
    CyclicPosition position_;
    ULONGLONG frontier_ = 0;  // render: bytes written; capture: bytes read
    std::vector<BYTE> scratch_;
    std::atomic_flag servicing_ = ATOMIC_FLAG_INIT;
    std::atomic<ULONGLONG> framesWritten_{0};
    std::atomic<ULONGLONG> framesRead_{0};
    std::atomic<ULONG> underruns_{0};
    std::atomic<ULONG> overruns_{0};
    std::atomic<ULONG> wakeups_{0};
    mutable std::mutex samplesMutex_;
    std::vector<PositionSample> samples_;
    std::function<void(const PositionSample&)> observer_;
};

} // namespace host

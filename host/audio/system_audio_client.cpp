#include "system_audio_client.h"

#include <platform/machine.h>

#include <algorithm>

namespace host {

namespace {

ULONG blockAlignOf(const platform::KsPin& pin)
{
    const WAVEFORMATEX* wave = pin.waveFormat();
    return wave != nullptr && wave->nBlockAlign != 0 ? wave->nBlockAlign : 1;
}

ULONG bytesPerSecondOf(const platform::KsPin& pin)
{
    const WAVEFORMATEX* wave = pin.waveFormat();
    return wave != nullptr ? wave->nAvgBytesPerSec : 0;
}

} // namespace

std::unique_ptr<SystemAudioClient> SystemAudioClient::render(std::unique_ptr<platform::KsPin> pin, ULONG leadFrames,
                                                             RenderSource source)
{
    return std::unique_ptr<SystemAudioClient>(new SystemAudioClient(std::move(pin), leadFrames, std::move(source), {}));
}

std::unique_ptr<SystemAudioClient> SystemAudioClient::capture(std::unique_ptr<platform::KsPin> pin, CaptureSink sink)
{
    return std::unique_ptr<SystemAudioClient>(new SystemAudioClient(std::move(pin), 0, {}, std::move(sink)));
}

SystemAudioClient::SystemAudioClient(std::unique_ptr<platform::KsPin> pin, ULONG leadFrames, RenderSource source,
                                     CaptureSink sink)
    : pin_(std::move(pin)),
      source_(std::move(source)),
      sink_(std::move(sink)),
      blockAlign_(blockAlignOf(*pin_)),
      bufferBytes_(pin_->bufferSize() / blockAlign_ * blockAlign_),
      leadBytes_(std::min(leadFrames * blockAlign_, bufferBytes_)),
      position_(pin_->bufferSize(), bytesPerSecondOf(*pin_)),
      scratch_(bufferBytes_)
{
    pin_->setServiceCallback([this] {
        ++wakeups_;
        service();
    });
    // A sleep pauses and runs the pin behind the client's back; it keeps its books as
    // for its own pause and resume.
    pin_->setPowerObserver([this](bool paused) {
        if (paused) {
            service();
        } else {
            prepareRun();
        }
    });
}

SystemAudioClient::~SystemAudioClient()
{
    pin_->setPowerObserver({});
    pin_->setServiceCallback({});
    pin_.reset();
}

NTSTATUS SystemAudioClient::start()
{
    ULONG offset = 0;
    NTSTATUS status = pin_->position(&offset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    position_.reset(offset, platform::Machine::current().now());
    frontier_ = 0;
    if (!pin_->capture()) {
        fillAhead(0);
    }
    return pin_->setState(KSSTATE_RUN);
}

NTSTATUS SystemAudioClient::stop() { return pin_->setState(KSSTATE_STOP); }

// The last transfers come back while the pin pauses; one more pass takes in the position
// they left.
NTSTATUS SystemAudioClient::pause()
{
    NTSTATUS status = pin_->setState(KSSTATE_PAUSE);
    if (NT_SUCCESS(status)) {
        service();
    }
    return status;
}

NTSTATUS SystemAudioClient::resume()
{
    NTSTATUS status = prepareRun();
    return NT_SUCCESS(status) ? pin_->setState(KSSTATE_RUN) : status;
}

// The position carries on from where the pause left it, and render writes its lead.
NTSTATUS SystemAudioClient::prepareRun()
{
    ULONG offset = 0;
    NTSTATUS status = pin_->position(&offset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONGLONG bytes = position_.resume(offset, platform::Machine::current().now());
    if (!pin_->capture()) {
        fillAhead(bytes);
    }
    return STATUS_SUCCESS;
}

void SystemAudioClient::service()
{
    if (servicing_.test_and_set()) {
        return;
    }
    ULONG offset = 0;
    if (NT_SUCCESS(pin_->position(&offset))) {
        const LONGLONG now = platform::Machine::current().now();
        const ULONGLONG bytes = position_.advance(offset, now);
        {
            std::lock_guard lock(samplesMutex_);
            samples_.push_back({now, offset, bytes});
        }
        if (observer_) {
            observer_({now, offset, bytes});
        }
        if (pin_->capture()) {
            drainBehind(bytes);
        } else {
            fillAhead(bytes);
        }
    }
    servicing_.clear();
}

// Writes from the frontier up to the lead ahead of the play position. A play position
// past the frontier has played stale data: an underrun, after which writing resumes
// at the play position.
void SystemAudioClient::fillAhead(ULONGLONG played)
{
    if (played > frontier_) {
        ++underruns_;
        frontier_ = (played + blockAlign_ - 1) / blockAlign_ * blockAlign_;
    }
    const ULONGLONG target = played + leadBytes_;
    while (frontier_ < target) {
        const ULONG wanted = static_cast<ULONG>((target - frontier_) / blockAlign_);
        if (wanted == 0) {
            break;
        }
        const ULONG given = std::min(source_(scratch_.data(), wanted), wanted);
        if (given == 0) {
            break;
        }
        const ULONG bytes = given * blockAlign_;
        pin_->writeBuffer(static_cast<ULONG>(frontier_ % pin_->bufferSize()), scratch_.data(), bytes);
        frontier_ += bytes;
        framesWritten_ += given;
        if (given < wanted) {
            break;
        }
    }
}

// Reads the whole frames recorded since the last read. More than a buffer's worth means
// the device wrote over frames never read: an overrun, after which reading resumes at
// the record position.
void SystemAudioClient::drainBehind(ULONGLONG recorded)
{
    if (recorded - frontier_ > bufferBytes_) {
        ++overruns_;
        frontier_ = recorded / blockAlign_ * blockAlign_;
        return;
    }
    const ULONG frames = static_cast<ULONG>((recorded - frontier_) / blockAlign_);
    if (frames == 0) {
        return;
    }
    const ULONG bytes = frames * blockAlign_;
    pin_->readBuffer(static_cast<ULONG>(frontier_ % pin_->bufferSize()), scratch_.data(), bytes);
    frontier_ += bytes;
    framesRead_ += frames;
    sink_(scratch_.data(), frames);
}

SystemAudioClient::Counters SystemAudioClient::counters() const
{
    return {framesWritten_.load(), framesRead_.load(), underruns_.load(), overruns_.load(), wakeups_.load()};
}

std::vector<PositionSample> SystemAudioClient::positions() const
{
    std::lock_guard lock(samplesMutex_);
    return samples_;
}

} // namespace host

/*
 * Acts as an ASIO host for the driver inside the simulated machine, measuring latency and glitches
 * once for each buffer size the driver offers. runAsioHost registers the driver, finds it among
 * the installed ASIO drivers, and sets format and rate. For each latency index, which LatencyPanel
 * selects through the private interface, runOneSize creates buffers, starts the driver and lets
 * the machine run. Meanwhile SignalPump, called on every buffer switch, writes the test signal
 * into output halves and checks input halves against what the device records. Device objects
 * (sink, source, clock) are touched only while the port's device lock is held.
 */
#include "asio_run.h"

#include <host/asio/asio_host.h>
#include <platform/machine.h>
#include <platform/user_process.h>
#include <sim/streaming/stream_format.h>
#include <sim/streaming/streaming_endpoints.h>
#include <sim/streaming/test_signal.h>

#include <public/AsioProtocol.h>
#include <um/setupapi.h>

#include <platform/interface_path.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "session.h"

namespace {

// Installed entries are matched against this exact name.
constexpr const char* kDriverName = "ASIO driver for VURO TRV-3E";
constexpr LONGLONG kWarmUp = 5'000'000;  // 0.5 s in 100 ns units: measurements start after it

// Keeps a running sum, minimum and maximum. An empty Spread reports 0 for both mean and range,
// never infinities.
struct Spread {
    double sum = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    uint64_t count = 0;
    void add(double value)
    {
        sum += value;
        min = std::min(min, value);
        max = std::max(max, value);
        ++count;
    }
    double mean() const { return count == 0 ? 0 : sum / static_cast<double>(count); }
    double range() const { return count == 0 ? 0 : max - min; }
};

// The host's audio on the driver's worker thread: every switch fills the output half with
// the test signal's next frames and checks the input half against the signal the device
// records, and samples where the device's playback and recording stand.
class SignalPump {
public:
    // Takes the first sink and the first source under the device lock. Either may be null, and
    // every later step then skips that side.
    SignalPump(DriverSession& session, const std::vector<ASIOBufferInfo>& infos, long frames, bool dsd)
        : session_(session), infos_(infos), frames_(frames), dsd_(dsd)
    {
        auto lock = session.port().lockDevice();
        sim::StreamingEndpoints* endpoints = session.deviceEndpoints();
        sink_ = endpoints != nullptr ? endpoints->firstSink() : nullptr;
        source_ = endpoints != nullptr ? endpoints->firstSource() : nullptr;
        if (sink_ != nullptr) {
            sinkFormat_ = sink_->format();
            // Each ASIO buffer holds a single channel, so the per-sample format is treated as mono
            // while its bits and subslotBytes are kept.
            sinkFormat_.channels = 1;
            sink_->restart();  // the host's signal starts again at frame 0
            // The stats baseline lets sinkSince and the played count exclude anything from earlier
            // runs.
            baseline_ = sink_->stats();
        }
        if (source_ != nullptr) {
            sourceFormat_ = source_->format();
            sourceFormat_.channels = 1;
        }
    }

    void started(LONGLONG at) { startedAt_ = at; }
    void finish() { finished_ = true; }

    void onSwitch(long index)
    {
        if (finished_) {
            return;
        }
        // first is the signal frame at which this half begins. nextOutput_ advances by one half on
        // every switch, including the two early fills.
        const uint64_t first = nextOutput_;
        for (const ASIOBufferInfo& info : infos_) {
            auto* half = static_cast<uint8_t*>(info.buffers[index & 1]);
            if (!info.isInput) {
                writeOutput(half, static_cast<unsigned>(info.channelNum), first);
            }
        }
        nextOutput_ += static_cast<uint64_t>(frames_);
        // switches_ counts every call, including the two fills before the device starts.
        if (++switches_ <= 2 || startedAt_ < 0) {
            return;  // the two fills before the device starts
        }
        uint64_t played = 0;
        uint64_t produced = 0;
        bool playing = false;
        {
            auto lock = session_.port().lockDevice();
            if (sink_ != nullptr && sink_->playing()) {
                playing = true;
                // Frames actually played are those arrived since the baseline minus those still
                // queued in the sink. Example: 10000 arrived, baseline 2000, level 512 gives 7488.
                played = sink_->framesArrived() - baseline_.framesReceived - static_cast<uint64_t>(sink_->level());
            }
            produced = source_ != nullptr ? source_->framesProduced() : 0;
        }
        // Input is tracked during warm-up too, so the signal is already located when measuring
        // begins.
        readInput(index, produced);
        if (platform::Machine::current().now() - startedAt_ < kWarmUp) {
            return;
        }
        if (playing) {
            // Output latency sample = signal frames written up to this half, in device frames,
            // minus frames played. Example: first 4096, played 3584 gives 512.
            output_.add(static_cast<double>(first * deviceFramesPerHostFrame()) - static_cast<double>(played));
        }
        if (haveInput_) {
            // Input latency sample = frames the device has recorded minus the signal frame found
            // at the start of the half.
            input_.add(static_cast<double>(produced) - static_cast<double>(firstInputFrame_));
        }
    }

    // What the device's check found since this run began.
    sim::SinkStats sinkSince() const
    {
        auto lock = session_.port().lockDevice();
        // Only glitches, framesBitExact and leadingSilence are rebased to the baseline. The other
        // fields are returned as the sink reports them.
        sim::SinkStats now = sink_ != nullptr ? sink_->stats() : sim::SinkStats{};
        now.glitches -= baseline_.glitches;
        now.framesBitExact -= baseline_.framesBitExact;
        now.leadingSilence -= baseline_.leadingSilence;
        return now;
    }
    uint64_t switches() const { return switches_; }
    uint64_t inputGlitches() const { return inputGlitches_; }
    const Spread& output() const { return output_; }
    const Spread& input() const { return input_; }
    // In DSD one host frame, a 64-sample unit, is two 32-bit device words.
    unsigned deviceFramesPerHostFrame() const { return dsd_ ? 2 : 1; }

private:
    void writeOutput(uint8_t* half, unsigned channel, uint64_t first)
    {
        // ASIO channels beyond the sink's own channels are left as they are.
        if (sink_ == nullptr || channel >= sink_->format().channels) {
            return;
        }
        if (dsd_) {
            // Each 64-sample unit is two of the device's 32-bit words, most significant
            // byte first as DSD bytes run; the driver turns them into the device's order.
            sim::TestSignal signal(32);
            for (long unit = 0; unit < frames_; ++unit) {
                for (unsigned word = 0; word < 2; ++word) {
                    // Device word 2·(first + unit) + word. Example: unit 3 of a half starting at
                    // frame 10 writes words 26 and 27.
                    auto value = static_cast<uint32_t>(signal.sample(2 * (first + unit) + word, channel));
                    uint8_t* at = half + unit * 8 + word * 4;
                    at[0] = static_cast<uint8_t>(value >> 24);
                    at[1] = static_cast<uint8_t>(value >> 16);
                    at[2] = static_cast<uint8_t>(value >> 8);
                    at[3] = static_cast<uint8_t>(value);
                }
            }
            return;
        }
        // For PCM, one sample is written per frame at a stride of subslotBytes.
        sim::TestSignal signal(sinkFormat_.bits);
        for (long frame = 0; frame < frames_; ++frame) {
            sim::writeSample(half + frame * sinkFormat_.subslotBytes, sinkFormat_,
                             signal.sample(first + static_cast<uint64_t>(frame), channel));
        }
    }

    // `produced`: the frames the device has recorded by now, near which the half's frames lie.
    void readInput(long index, uint64_t produced)
    {
        // Only input channel 0 is checked against the signal.
        const ASIOBufferInfo* info = nullptr;
        for (const ASIOBufferInfo& candidate : infos_) {
            if (candidate.isInput && candidate.channelNum == 0) {
                info = &candidate;
            }
        }
        // DSD input is not checked.
        if (info == nullptr || source_ == nullptr || dsd_) {
            return;
        }
        const auto* half = static_cast<const uint8_t*>(info->buffers[index & 1]);
        sim::TestSignal signal(sourceFormat_.bits);
        const int32_t firstValue = sim::readSample(half, sourceFormat_);
        // Where the half should start. After the first lock it is the previous start plus one
        // half. Before that it is the frames just recorded minus one half, clamped at 0. Example:
        // produced 1000, frames 256 gives 744.
        const uint64_t expected = haveInput_ ? firstInputFrame_ + static_cast<uint64_t>(frames_)
                                             : produced - std::min<uint64_t>(produced, static_cast<uint64_t>(frames_));
        // A negative result means the first value was not found near the expected frame.
        const int64_t located = signal.locate(firstValue, expected);
        bool intact = located >= 0;
        // Every remaining frame of the half must match the signal, counting on from the located
        // frame.
        for (long frame = 0; intact && frame < frames_; ++frame) {
            intact = sim::readSample(half + frame * sourceFormat_.subslotBytes, sourceFormat_) ==
                     signal.sample(static_cast<uint64_t>(located + frame), 0);
        }
        // Only once input has locked does a mismatch or a shifted start count as an input glitch.
        if (haveInput_ && (!intact || static_cast<uint64_t>(located) != expected)) {
            ++inputGlitches_;
        }
        // Silence before the first recorded sound is the ring's start, not a glitch.
        if (intact) {
            haveInput_ = true;
            firstInputFrame_ = static_cast<uint64_t>(located);
        } else if (haveInput_) {
            firstInputFrame_ = expected;
        }
    }

    DriverSession& session_;
    std::vector<ASIOBufferInfo> infos_;
    long frames_;
    bool dsd_;
    sim::IsoSink* sink_ = nullptr;
    sim::IsoSource* source_ = nullptr;
    sim::SinkStats baseline_{};
    sim::StreamFormat sinkFormat_{};
    sim::StreamFormat sourceFormat_{};
    // Atomic because runOneSize sets these from its own thread while onSwitch reads them on the
    // driver's worker thread.
    std::atomic<bool> finished_{false};
    std::atomic<LONGLONG> startedAt_{-1};
    uint64_t nextOutput_ = 0;
    uint64_t switches_ = 0;
    bool haveInput_ = false;
    uint64_t firstInputFrame_ = 0;
    uint64_t inputGlitches_ = 0;
    Spread output_;
    Spread input_;
};

std::string asioErrorName(ASIOError error)
{
    switch (error) {
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    // Codes not listed print as their number.
    default: return "ASIO error " + std::to_string(error);
    }
}

std::string sampleTypeName(long type)
{
    switch (type) {
    case ASIOSTInt16LSB: return "Int16LSB";
    case ASIOSTInt24LSB: return "Int24LSB";
    case ASIOSTInt32LSB: return "Int32LSB";
    case ASIOSTDSDInt8MSB1: return "DSDInt8MSB1";
    default: return "type " + std::to_string(type);
    }
}

// A second client of the private interface, as another host's control panel: it picks
// the latency whose buffer size the run then uses, and puts the user's back afterwards.
class LatencyPanel {
public:
    // Opens the first present device of the private interface without sharing, and remembers the
    // current latency index so the destructor can put it back.
    LatencyPanel()
    {
        std::string path = platform::firstPresentInterfacePath(GUID_NXASIOPrivateInterface);
        if (!path.empty()) {
            file_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        }
        AsioLatencyList list{};
        DWORD bytes = 0;
        if (file_ != INVALID_HANDLE_VALUE &&
            DeviceIoControl(file_, IOCTL_ASIO_GET_LATENCY_LIST, nullptr, 0, &list, sizeof(list), &bytes, nullptr)) {
            original_ = list.current;
        }
    }
    ~LatencyPanel()
    {
        // Restores only when a list was actually read, because original_ stays at
        // ASIO_LATENCY_COUNT otherwise.
        if (original_ < ASIO_LATENCY_COUNT) {
            set(original_);
        }
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
        }
    }
    LatencyPanel(const LatencyPanel&) = delete;
    LatencyPanel& operator=(const LatencyPanel&) = delete;

    // Returns false when no interface was opened or the device refuses the index.
    bool set(ULONG index)
    {
        DWORD bytes = 0;
        return file_ != INVALID_HANDLE_VALUE &&
               DeviceIoControl(file_, IOCTL_ASIO_SET_LATENCY, &index, sizeof(index), nullptr, 0, &bytes, nullptr);
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    ULONG original_ = ASIO_LATENCY_COUNT;  // none read: nothing to put back
};

AsioRunRow runOneSize(DriverSession& session, host::AsioHost& host, long frames, double seconds, bool dsd,
                      long inputs, long outputs)
{
    IASIO* driver = host.driver();
    AsioRunRow row;
    row.frames = frames;
    std::vector<ASIOBufferInfo> infos;
    // Outputs come first, then inputs. Every channel the driver reports gets a buffer.
    for (LONG channel = 0; channel < outputs; ++channel) {
        infos.push_back(ASIOBufferInfo{ASIOFalse, channel, {nullptr, nullptr}});
    }
    for (LONG channel = 0; channel < inputs; ++channel) {
        infos.push_back(ASIOBufferInfo{ASIOTrue, channel, {nullptr, nullptr}});
    }
    // Every channel must describe itself before buffers are made; any failure ends the row with an
    // error.
    for (const ASIOBufferInfo& info : infos) {
        ASIOChannelInfo channel{};
        channel.channel = info.channelNum;
        channel.isInput = info.isInput;
        if (driver->getChannelInfo(&channel) != ASE_OK) {
            row.error = "getChannelInfo failed";
            return row;
        }
    }
    // Read before createBuffers so streamPoolBytes counts only what the run holds on top of it.
    const int64_t poolBeforeBuffers = session.outstandingPoolBytes();
    ASIOError created = driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), frames, host.callbacks());
    if (created != ASE_OK) {
        // The error lists the sizes the driver offers, to show why the requested size was refused.
        LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
        row.error = "createBuffers failed: " + asioErrorName(created) + " (the driver offers " +
                    std::to_string(minimum) + " to " + std::to_string(maximum) + " in steps of " +
                    std::to_string(granularity) + ")";
        return row;
    }
    LONG reportedInput = 0;
    LONG reportedOutput = 0;
    // Read after createBuffers because the reported latencies depend on the buffer size.
    driver->getLatencies(&reportedInput, &reportedOutput);
    row.reportedInput = reportedInput;
    row.reportedOutput = reportedOutput;

    // DSD sizes are counted in ASIO samples, while the pump counts 64-sample units. Example: 2048
    // becomes 32.
    const long hostFrames = dsd ? frames / 64 : frames;
    // The callback holds its own shared reference, so the pump outlives any switch still running.
    auto pump = std::make_shared<SignalPump>(session, infos, hostFrames, dsd);
    host.onSwitch([pump](long index, const ASIOTime*) { pump->onSwitch(index); });
    platform::Machine& machine = platform::Machine::current();
    ASIOError started = driver->start();
    if (started != ASE_OK) {
        row.error = "start failed: " + asioErrorName(started);
    } else {
        // The warm-up and the latency samples are timed from this moment.
        pump->started(machine.now());
        // Converts seconds to 100 ns units. Example: 2.5 s gives 25,000,000.
        machine.runFor(static_cast<LONGLONG>(seconds * 10'000'000));
        row.seconds = seconds;
        // Sampled while the stream still runs, before stop releases anything.
        row.streamPoolBytes = session.outstandingPoolBytes() - poolBeforeBuffers;
        driver->stop();
    }
    // A switch already running when stop returned may still finish.
    machine.runFor(200'000);
    // Finishing before clearing the callback makes a late switch return at once without touching
    // the buffers.
    pump->finish();
    host.onSwitch(nullptr);

    const sim::SinkStats played = pump->sinkSince();
    const uint64_t leadingSilence = played.leadingSilence;
    row.outputGlitches = played.glitches;
    row.framesPlayed = played.framesBitExact;
    row.inputGlitches = pump->inputGlitches();
    row.glitches = row.outputGlitches + row.inputGlitches;
    row.switches = pump->switches();
    // Device frames in ASIO samples: a DSD word carries 32 of them.
    const double samplesPerDeviceFrame = dsd ? 32.0 : 1.0;
    // Silence the sink saw before the signal adds to the output latency. The sum is then scaled to
    // ASIO samples, ×32 for DSD.
    row.measuredOutput = (pump->output().mean() + static_cast<double>(leadingSilence)) * samplesPerDeviceFrame;
    row.outputSpread = pump->output().range() * samplesPerDeviceFrame;
    row.measuredInput = pump->input().mean();
    // With no input sample, inputMeasured is false: the text shows dashes and the JSON shows null.
    row.inputMeasured = pump->input().count > 0;
    row.inputSpread = pump->input().range();
    // Buffers are disposed for every row that created them, including a row whose start failed.
    driver->disposeBuffers();
    return row;
}

} // namespace

AsioRunReport runAsioHost(DriverSession& session, const AsioRunRequest& request)
{
    AsioRunReport report;
    {
        // Clock offset and drift are set once, under the device lock, before the driver is
        // registered.
        auto lock = session.port().lockDevice();
        if (sim::StreamingEndpoints* endpoints = session.deviceEndpoints()) {
            endpoints->clock().setOffsetPpm(request.devicePpm);
            endpoints->clock().setDrift(request.deviceDrift);
        }
    }
    platform::UserProcess process;
    platform::ProcessScope scope(process);
    // A failed registration returns before CoInitialize, so no CoUninitialize is owed.
    if (host::registerAsioServer(TRV_ASIO_DRIVER_PATH) != 0) {
        report.error = "the driver did not register (DllRegisterServer failed)";
        return report;
    }
    CoInitialize(nullptr);
    const host::InstalledAsioDriver* ours = nullptr;
    std::vector<host::InstalledAsioDriver> installed = host::installedAsioDrivers();
    for (const host::InstalledAsioDriver& driver : installed) {
        report.installed.push_back(driver.name);
        if (driver.name == kDriverName) {
            // Points into installed, which lives until the function returns. If several entries
            // match, the last one wins.
            ours = &driver;
        }
    }
    {
        host::AsioHost host;
        IASIO* driver = nullptr;
        if (ours == nullptr) {
            report.error = std::string("\"") + kDriverName + "\" is not among the installed ASIO drivers";
        } else if (FAILED(host.create(ours->clsid)) || (driver = host.driver()) == nullptr) {
            report.error = "CoCreateInstance of the driver failed";
        } else if (driver->init(nullptr) != ASIOTrue) {
            char text[128] = {};
            driver->getErrorMessage(text);
            report.error = std::string("init failed: ") + text;
            // Explains the failure when the kernel driver offers no private interface at all.
            if (platform::firstPresentInterfacePath(GUID_NXASIOPrivateInterface).empty()) {
                report.error += " (the device has no ASIO-capable stream, so the kernel driver offers no ASIO "
                                "interface)";
            }
        }
        if (report.error.empty()) {
            char name[32] = {};
            driver->getDriverName(name);
            report.driverName = name;
            LONG inputs = 0;
            LONG outputs = 0;
            ASIOIoFormat dsdFormat{};
            dsdFormat.FormatType = kASIODSDFormat;
            // The DSD format is set before setSampleRate. Without --rate the DSD run asks for
            // 2822400 Hz, and PCM for 48000.
            if (request.dsd && driver->future(kAsioSetIoFormat, &dsdFormat) != ASE_SUCCESS) {
                report.error = "the device does not switch to DSD (every stream ASIO serves must carry DSD, "
                               "and this device has one without it)";
            }
            const uint32_t rate = request.rate.value_or(request.dsd ? 2822400 : 48000);
            report.rate = rate;
            if (report.error.empty() && driver->setSampleRate(rate) != ASE_OK) {
                report.error = "the device has no " + std::to_string(rate) + " Hz";
            }
            if (report.error.empty() && driver->getChannels(&inputs, &outputs) != ASE_OK) {
                report.error = "getChannels failed";
            }
            report.inputs = inputs;
            report.outputs = outputs;
            if (report.error.empty() && outputs > 0) {
                // A zeroed request asks about output channel 0, whose type names the sample format
                // shown in the report.
                ASIOChannelInfo info{};
                driver->getChannelInfo(&info);
                report.sampleType = sampleTypeName(info.type);
            }
            // The buffer sizes the driver offers: the preferred size of every latency its
            // panel offers, smallest first (DSD leaves the 2 ms one out).
            LatencyPanel panel;
            // Steps through the latency indices smallest first, stopping at the first error. DSD
            // starts at index 1.
            for (ULONG index = request.dsd ? 1 : 0; report.error.empty() && index < ASIO_LATENCY_COUNT; ++index) {
                if (!panel.set(index)) {
                    report.error = "the latency could not be set";
                    break;
                }
                LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
                driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
                // With --frames, only an index whose preferred size equals it is run.
                if (request.frames && *request.frames != preferred) {
                    continue;
                }
                report.rows.push_back(runOneSize(session, host, preferred, request.seconds, request.dsd, inputs,
                                                 outputs));
            }
            // When no offered size matched, the requested size is run once anyway and
            // createBuffers decides whether it is accepted.
            if (request.frames && report.rows.empty() && report.error.empty()) {
                report.rows.push_back(runOneSize(session, host, *request.frames, request.seconds, request.dsd,
                                                 inputs, outputs));
            }
        }
    }  // the host releases the driver
    // Reached after the host's scope has closed and released the driver, so COM is shut down last.
    CoUninitialize();
    return report;
}

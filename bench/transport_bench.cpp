// The driver's cost on the isochronous transfer path: per URB the packet schedule, the
// fill notification to the client, the submission, and the completion that resubmits.
// The USB stack below is a queue that completes transfers in submission order at
// DISPATCH_LEVEL and costs next to nothing, so the figure is the driver's own.
//
// Each benchmark iteration is one URB completion at DISPATCH_LEVEL with the fill and the
// resubmission it triggers, timed on its own: a DPC latency tool judges a driver by its
// longest DPCs, not by its mean.
//
// A DPC is not preempted by threads, but this benchmark is, on a machine shared with other
// work, and a preemption inside one timed completion would pass for driver time. The
// completions therefore run in rounds of the same length, whose work repeats from round
// to round (the packet schedule's period divides the round); each completion's time is
// the shortest it took in any round, so a preemption must hit the same completion in
// every round to count. The thread's CPU clock would be the other way out, but reading
// it costs microseconds here, more than the completion itself.
//
// Counters: us_per_ms_audio (microseconds of one core per millisecond of audio, from the
// mean), p999_us and max_us (99.9th percentile and maximum time of one completion, taken
// as above), raw_max_us (the longest single measurement, preemptions included), and
// pool_allocations (pool allocations during the timed loop; the steady state makes none).
#include <benchmark/benchmark.h>

#include <platform/machine.h>
#include <platform/pool.h>
#include <sim/descriptors/descriptor_builder.h>
#include <usb/usbaudio.h>
#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "usbstream/USBStream10.h"

namespace {

// Holds the stream's transfers; the benchmark completes them one by one.
class QueueDevice : public IUSBDevice {
public:
    explicit QueueDevice(std::vector<UCHAR> config) : config_(std::move(config)) {}
    std::deque<PIRP> pending;

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        *ppv = static_cast<IUSBDevice*>(this);
        return IsEqualGUID(riid, IID_IUSBDevice) || IsEqualGUID(riid, IID_IUnknown) ? STATUS_SUCCESS
                                                                                      : STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override
    {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return &config_; }
    UCHAR GetControlInterfaceNumber() override { return 0; }
    NTSTATUS SetDevicePresent(UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS CallLowerDriver(PIRP irp) override
    {
        IoSetNextIrpStackLocation(irp);
        IoMarkIrpPending(irp);
        pending.push_back(irp);
        return STATUS_PENDING;
    }
    NTSTATUS SubmitUrb(PURB urb) override
    {
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE) {
            USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
            info.NumberOfPipes = info.AlternateSetting == 0 ? 0 : 1;
            info.Pipes[0].EndpointAddress = 0x01;
            info.Pipes[0].PipeHandle = reinterpret_cast<PVOID>(0x1001);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetBusFrame(PULONG frame) override
    {
        *frame = 1000;
        return STATUS_SUCCESS;
    }
    PIRP AllocateIrp() override { return IoAllocateIrp(2, FALSE); }
    NTSTATUS FreeIrp(PIRP irp) override
    {
        IoFreeIrp(irp);
        return STATUS_SUCCESS;
    }
    UCHAR IsHighSpeed() override { return highSpeed ? 1 : 0; }
    BOOLEAN CheckConnection(ULONG) override { return FALSE; }
    BOOLEAN CyclePort() override { return TRUE; }
    PDEVICE_OBJECT GetLowerDevice() override { return nullptr; }
    LONG BeginStreaming() override { return 1; }
    LONG EndStreaming() override { return 0; }

    bool highSpeed = false;

private:
    std::vector<UCHAR> config_;
};

std::vector<UCHAR> PlaybackConfiguration(bool highSpeed, UCHAR channels, UCHAR bytesPerSample)
{
    sim::DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E7E;
    d.highSpeed = highSpeed;
    d.function.audioClass = sim::AudioClass::Uac1;
    d.function.entities = {
        sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        sim::OutputTerminal{.id = 2, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 1},
    };
    d.function.streams = {sim::StreamingInterface{
        .terminalLink = 1,
        .formats = {{.channels = channels,
                     .subslotBytes = bytesPerSample,
                     .bitResolution = static_cast<uint8_t>(8 * bytesPerSample),
                     .sampleRates = {44100, 48000, 96000, 192000}}}}};
    return sim::buildDescriptors(d).configuration;
}

// The client a wave stream would be: copies its data into every render buffer.
struct Source {
    std::vector<UCHAR> data = std::vector<UCHAR>(65536, 0x5A);
    static VOID Callback(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<Source*>(context);
        auto* n = static_cast<PStreamNotification>(argument1);
        if (n->ulCode == STREAM_NOTIFY_RENDER_FILL) {
            std::memcpy(n->Data.pvBuffer, self->data.data(), std::min<size_t>(n->Data.ulByteCount, self->data.size()));
        }
    }
};

std::size_t PoolAllocations()
{
    std::size_t total = 0;
    for (const auto& usage : platform::Machine::current().pool().usage()) {
        total += usage.allocations;
    }
    return total;
}

constexpr std::size_t kCompletionsPerRound = 4000;
constexpr std::size_t kRounds = 7;

// Per completion of a round, the shortest time over all rounds, sorted.
std::vector<double> BestOfRounds(const std::vector<double>& nanos)
{
    std::vector<double> best(nanos.begin(), nanos.begin() + std::min(nanos.size(), kCompletionsPerRound));
    for (std::size_t i = best.size(); i < nanos.size(); ++i) {
        best[i % kCompletionsPerRound] = std::min(best[i % kCompletionsPerRound], nanos[i]);
    }
    std::sort(best.begin(), best.end());
    return best;
}

// Arguments: sample rate, high speed (0/1), channels, bytes per sample.
void BM_RenderTransferPath(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const ULONG ulRate = static_cast<ULONG>(state.range(0));
    const bool highSpeed = state.range(1) != 0;
    const WORD wChannels = static_cast<WORD>(state.range(2));
    const WORD wBytes = static_cast<WORD>(state.range(3));
    platform::Machine machine;
    QueueDevice device(PlaybackConfiguration(highSpeed, static_cast<UCHAR>(wChannels), static_cast<UCHAR>(wBytes)));
    device.highSpeed = highSpeed;
    auto* stream = new (NonPagedPoolNx, 'UAC1') CUSBStream10Render(nullptr, 1);
    stream->AddRef();
    stream->InitCyclicControl(FALSE, &device);
    WAVEFORMATEXTENSIBLE format{};
    const WORD wBlockAlign = static_cast<WORD>(wChannels * wBytes);
    format.Format = {WAVE_FORMAT_EXTENSIBLE, wChannels, ulRate, ulRate * wBlockAlign, wBlockAlign,
                     static_cast<WORD>(8 * wBytes), 22};
    format.Samples.wValidBitsPerSample = static_cast<WORD>(8 * wBytes);
    format.dwChannelMask = wChannels == 2 ? 0x3 : 0x63F;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    stream->AddFormat(&format, 1);
    Source source;
    PStreamClient client = nullptr;
    stream->RegisterClient(USBSTREAM_KEY_WAVE, &format, 5, 3, Source::Callback, &source, &client);
    ULONG ulFramesPerUrb = 0, ulFrame = 0;
    stream->AcquireClient(client->pvRegistration, &ulFramesPerUrb, &ulFrame);
    stream->StartClient(client->pvRegistration, ulFrame + 2, &ulFramesPerUrb);
    if (device.pending.empty()) {
        // The timed loop then does not run, and the stream is still taken down below.
        state.SkipWithError("the stream submitted no transfer for this format");
    }

    std::vector<double> nanos;
    nanos.reserve(static_cast<std::size_t>(state.max_iterations));
    const std::size_t allocationsBefore = PoolAllocations();
    std::size_t urbs = 0;
    for (auto _ : state) {
        PIRP irp = device.pending.front();
        device.pending.pop_front();
        irp->IoStatus.Status = STATUS_SUCCESS;
        const auto start = Clock::now();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // the completion resubmits the next URB
        KeLowerIrql(old);
        nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        ++urbs;
    }
    const std::size_t allocations = PoolAllocations() - allocationsBefore;
    state.counters["us_per_ms_audio"] = benchmark::Counter(
        static_cast<double>(urbs * ulFramesPerUrb) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["pool_allocations"] = static_cast<double>(allocations);
    if (!nanos.empty()) {
        const std::vector<double> best = BestOfRounds(nanos);
        state.counters["p999_us"] = best[std::min(best.size() - 1, best.size() * 999 / 1000)] * 1e-3;
        state.counters["max_us"] = best.back() * 1e-3;
        state.counters["raw_max_us"] = *std::max_element(nanos.begin(), nanos.end()) * 1e-3;
    }
    state.SetItemsProcessed(static_cast<int64_t>(urbs));
    state.SetLabel(std::to_string(ulRate / 1000) + " kHz " + std::to_string(wChannels) + "ch " +
                   std::to_string(8 * wBytes) + "-bit" + (highSpeed ? " high speed" : " full speed"));

    // Stop without a thread to complete: drain by hand after the state leaves running.
    while (!device.pending.empty()) {
        PIRP irp = device.pending.front();
        device.pending.pop_front();
        irp->IoStatus.Status = STATUS_CANCELLED;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
    stream->StopClient(client->pvRegistration);
    stream->ReleaseClient(client->pvRegistration);
    stream->UnregisterClient(client->pvRegistration);
    stream->Release();
}
BENCHMARK(BM_RenderTransferPath)
    ->Args({48000, 0, 2, 2})
    ->Args({44100, 0, 2, 2})
    ->Args({96000, 1, 2, 2})
    ->Args({192000, 1, 8, 4})
    ->Iterations(kCompletionsPerRound * kRounds)
    ->Unit(benchmark::kMicrosecond);

} // namespace

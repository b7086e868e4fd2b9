// The class 1.0 streams against a USB stack that holds their transfers: the packet
// schedule, client arbitration by key, stopping and cancellation, and capture delivery.
#include <platform/machine.h>
#include <platform/pool.h>

#include <algorithm>
#include <string>

#include "usbstream/stream_fixture.h"

namespace usbstream_test {
namespace {

// A rate and bus speed, together with the packet window over which the per-packet frame counts
// must add up exactly to the rate, and the bounds on any single packet.
struct ScheduleCase {
    ULONG rate;
    bool highSpeed;
    ULONG packets;   // a window of this many packets ...
    ULONG frames;    // ... carries exactly this many sample frames
    ULONG smallest;
    ULONG largest;
};

class PacketSchedule : public StreamTest, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(PacketSchedule, CarriesTheExactRate)
{
    const ScheduleCase& c = GetParam();
    // The second argument carries the case's bus speed, which sets how many packets fit in one
    // transfer.
    auto* stream = make<CUSBStream10Render>(false, c.highSpeed);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(c.rate, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    // Five frames per transfer give 5 packets at full speed and 40 at high speed, one per
    // microframe.
    EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.NumberOfPackets,
              5u * (c.highSpeed ? 8u : 1u));
    // Every window of `packets` consecutive packets, across URBs, sums to the rate.
    std::vector<ULONG> frames = renderPackets(*device_, 4 * c.packets, 4);
    // The windows are aligned: they start at packet 0 and step by a whole window, and each one
    // must hold the exact frame count.
    for (std::size_t start = 0; start + c.packets <= frames.size(); start += c.packets) {
        ULONG sum = 0;
        for (std::size_t i = start; i < start + c.packets; ++i) {
            sum += frames[i];
            EXPECT_GE(frames[i], c.smallest);
            EXPECT_LE(frames[i], c.largest);
        }
        EXPECT_EQ(sum, c.frames) << "from packet " << start;
    }
    // The device was programmed with the nominal rate, not with a per-packet value.
    EXPECT_EQ(device_->sampleRates.back(), c.rate);
}

// At 44.1 kHz and 1000 packets per second, a packet needs 44.1 frames: nine packets of 44 and one
// of 45 make 441. At high speed, 8000 packets per second give 5.5125 frames per packet, so 80
// packets mix 5s and 6s to 441. 96 kHz over 8 microframes is exactly 12 each, and 48 kHz at full
// speed is exactly 48.
INSTANTIATE_TEST_SUITE_P(StreamTest, PacketSchedule,
                         testing::Values(ScheduleCase{44100, false, 10, 441, 44, 45},  // one 45 in ten
                                         ScheduleCase{44100, true, 80, 441, 5, 6},     // microframes
                                         ScheduleCase{96000, true, 8, 96, 12, 12},
                                         ScheduleCase{48000, false, 5, 240, 48, 48}),
                         [](const testing::TestParamInfo<ScheduleCase>& info) {
                             // Gives names such as 44100FullSpeed and 96000HighSpeed.
                             return std::to_string(info.param.rate) + (info.param.highSpeed ? "HighSpeed" : "FullSpeed");
                         });

// At 47990 Hz over 8000 packets per second, each packet needs 5.99875 frames. Over 1600 packets
// that is 9598 frames, which is 1600 × 6 − 2, so exactly two packets carry 5 frames. At 4 bytes
// per frame the byte total is (9600 − 2) × 4.
TEST_F(StreamTest, ScheduleAccumulatorGoesNegativeBelowTheNominalRate)
{
    // A measured rate 10 Hz below 48 kHz at 8000 packets per second: one packet in 800
    // carries 5 frames instead of 6.
    auto* stream = make<CUSBStream10Render>(false, true);
    // The client is only acquired, never started, so `SchedulePackets` is driven directly with a
    // measured rate in place of the nominal one.
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 1, 1);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(1600);
    ULONG bytes = stream->SchedulePackets(packets.data(), 1600, 47990);
    EXPECT_EQ(bytes, (1600u * 6u - 2u) * 4u);
    ULONG fives = 0;
    for (const auto& p : packets) {
        fives += p.Length == 5 * 4 ? 1 : 0;
    }
    EXPECT_EQ(fives, 2u);
}

TEST_F(StreamTest, ClientsArbitrateByKey)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
    Listener* twin = client(USBSTREAM_KEY_WAVE, pcmFormat(44100, 16), 5, 3);
    Listener* asio = client(USBSTREAM_KEY_ASIO, pcmFormat(96000, 24), 1, 2);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    // Keys are unique per stream: a second client with the wave key is refused, even with a
    // different format.
    EXPECT_EQ(stream->AcquireClient(id(twin), &framesPerUrb, &frame), STATUS_INVALID_PARAMETER) << "duplicate key";
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    EXPECT_EQ(device_->pendingCount(), 3u);
    // Alternate setting 1 carries the 16-bit format; 2 carries the 24-bit one.
    EXPECT_EQ(device_->selected.back(), 1);

    // The ASIO client takes over: the wave client's transfers come back, the stream is
    // closed, reopened with the ASIO format and restarted.
    device_->startBus();
    // Sets the frame before the takeover, so that the restart frames that follow are
    // deterministic.
    device_->frame = 2000;
    // With the bus running, the wave client's transfers can come back while the higher key closes
    // and reopens the stream.
    ASSERT_EQ(stream->AcquireClient(id(asio), &framesPerUrb, &frame), STATUS_SUCCESS);
    EXPECT_EQ(device_->selected.back(), 2) << "24-bit alternate setting";
    EXPECT_EQ(device_->sampleRates.back(), 96000u);
    ASSERT_EQ(stream->StartClient(id(asio), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetCurrentClient(), asio->self);
    // The ASIO client asked for two transfers in flight, and the stream now uses its shape instead
    // of the wave client's three.
    EXPECT_EQ(device_->pendingCount(), 2u);
    const std::vector<Heard> waveHeard = wave->heard();
    const bool waveToldOfAsio = std::any_of(waveHeard.begin(), waveHeard.end(), [&](const Heard& h) {
        return h.code == STREAM_NOTIFY_CLIENT_CHANGE && h.client == asio->self;
    });
    EXPECT_TRUE(waveToldOfAsio) << "every client hears who streams now";
    // Each completion resubmits, so the count in flight holds at two while the bus runs.
    machine().runFor(10 * platform::kMillisecond);  // the ASIO transfers circulate
    EXPECT_EQ(device_->pendingCount(), 2u);

    // It stops: StopClient returns only after its two transfers came back; the wave
    // client's format returns and streaming restarts at frame + 5.
    device_->frame = 3000;
    // Counted before the stop, so the stop's own bytes-moved reports can be isolated.
    const std::size_t asioMoved = asio->of(STREAM_NOTIFY_BYTES_MOVED).size();
    ASSERT_EQ(stream->StopClient(id(asio)), STATUS_SUCCESS);
    // Each of the two returning transfers reports its bytes once before `StopClient` returns.
    EXPECT_EQ(asio->of(STREAM_NOTIFY_BYTES_MOVED).size(), asioMoved + 2);
    EXPECT_EQ(stream->GetCurrentClient(), wave->self);
    EXPECT_EQ(device_->selected.back(), 1);
    ASSERT_EQ(device_->pendingCount(), 3u);
    // With the device at frame 3000, the wave client's restarted circulation begins at 3005.
    EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.StartFrame, 3005u);
    const auto changes = wave->of(STREAM_NOTIFY_CLIENT_CHANGE);
    ASSERT_FALSE(changes.empty());
    // The wave client is told that its stream was restarted, not only that the current client
    // changed.
    EXPECT_TRUE(changes.back().value & STREAM_CHANGE_RESTARTED);
    EXPECT_EQ(stream->ReleaseClient(id(asio)), STATUS_SUCCESS);
    // Releasing the ASIO client, which is already stopped, leaves the wave client's streaming
    // untouched.
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_RUNNING)) << "the wave client still plays";

    // The last client stops: nothing is resubmitted and the stream stays open; released,
    // it closes at alternate setting 0.
    ASSERT_EQ(stream->StopClient(id(wave)), STATUS_SUCCESS);
    // The last client stopping leaves no transfer in flight and no outstanding count, yet the
    // stream stays open until it is released.
    EXPECT_EQ(device_->pendingCount(), 0u);
    EXPECT_EQ(stream->GetOutstandingCount(), 0);
    machine().runFor(10 * platform::kMillisecond);
    // Stray completions after the stop must not revive the circulation.
    EXPECT_EQ(device_->pendingCount(), 0u) << "completions after StopStream resubmit nothing";
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_OPEN));
    EXPECT_EQ(stream->ReleaseClient(id(wave)), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_CLOSED));
    // Closing drops to alternate setting 0 and clears the device's streaming flag.
    EXPECT_EQ(device_->selected.back(), 0);
    EXPECT_EQ(device_->streaming, 0);
}

TEST_F(StreamTest, ALowerKeyArrivingWhileAHigherKeyPlaysLeavesItPlaying)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    Listener* asio = client(USBSTREAM_KEY_ASIO, pcmFormat(96000, 24), 1, 2);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(asio), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(asio), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    ASSERT_EQ(device_->pendingCount(), 2u);
    const std::size_t selections = device_->selected.size();
    const std::size_t rates = device_->sampleRates.size();
    // The ASIO transfers already circulate on the bus, so any stop or reselect caused by the wave
    // client would show up as transfers coming back.
    device_->startBus();  // the ASIO transfers circulate, and a wrongful stop would return

    // The wave client comes and goes below it: the interface is neither reselected nor
    // restarted, and the ASIO transfers go on.
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    // An acquire below the current owner reports the open client's one frame per transfer, not the
    // five that the wave client asked for.
    EXPECT_EQ(framesPerUrb, 1u) << "the open client's shape";
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    EXPECT_EQ(framesPerUrb, 1u) << "the current client's shape";
    EXPECT_EQ(stream->GetCurrentClient(), asio->self);
    EXPECT_EQ(device_->selected.size(), selections);
    EXPECT_EQ(device_->sampleRates.size(), rates);
    // The lower key gets no client-change notification of its own, but its last notification names
    // the ASIO client as the one streaming.
    EXPECT_TRUE(wave->of(STREAM_NOTIFY_CLIENT_CHANGE).empty()) << "nothing is said about the wave client itself";
    const std::vector<Heard> waveHeard = wave->heard();
    ASSERT_FALSE(waveHeard.empty());
    EXPECT_EQ(waveHeard.back().client, asio->self) << "it hears who streams";

    const std::size_t asioMoved = asio->of(STREAM_NOTIFY_BYTES_MOVED).size();
    machine().runFor(10 * platform::kMillisecond);
    // One-frame transfers over 10 ms of bus time give at least ten bytes-moved reports to the ASIO
    // client, and none to the wave client.
    EXPECT_GE(asio->of(STREAM_NOTIFY_BYTES_MOVED).size(), asioMoved + 10) << "1 ms transfers, one per frame";
    EXPECT_TRUE(wave->of(STREAM_NOTIFY_BYTES_MOVED).empty());
    const auto asioChanges = asio->of(STREAM_NOTIFY_CLIENT_CHANGE);
    // The restart bit appears once, from the ASIO start: the wave client's arrival and departure
    // caused no restart.
    EXPECT_EQ(std::count_if(asioChanges.begin(), asioChanges.end(),
                            [](const Heard& h) { return (h.value & STREAM_CHANGE_RESTARTED) != 0; }),
              1)
        << "started once, never restarted";

    ASSERT_EQ(stream->StopClient(id(wave)), STATUS_SUCCESS);
    ASSERT_EQ(stream->ReleaseClient(id(wave)), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_RUNNING));
    EXPECT_EQ(stream->GetCurrentClient(), asio->self);
    EXPECT_EQ(device_->selected.size(), selections);
    // With the bus stopped, no transfer is caught mid-completion, so all of the ASIO client's
    // transfers are counted in flight.
    device_->stopBus();  // a transfer the bus is completing is back in flight once its DPC ends
    EXPECT_EQ(device_->pendingCount(), 2u);
}

// 44.1 kHz at high speed gives a fractional packet schedule, and 200 completions with resubmission
// must not touch the pool.
TEST_F(StreamTest, SteadyStateAllocatesNothing)
{
    auto* stream = make<CUSBStream10Render>(false, true);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(44100, 24), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    auto allocations = [] {
        std::size_t total = 0;
        // Adds up the allocation counters of every pool tag, so an allocation under any tag shows.
        for (const auto& usage : platform::Machine::current().pool().usage()) total += usage.allocations;
        return total;
    };
    const std::size_t before = allocations();
    for (int i = 0; i < 200; ++i) {
        device_->completeNext();
    }
    EXPECT_EQ(allocations(), before);
    EXPECT_EQ(device_->pendingCount(), 3u);
}

// A software control attached to the engine: it sees every frame of every transfer as
// channel buffers, and hears when the stream has stopped.
class CountingProcessor final : public IStreamProcessor {
public:
    // Hands out the processor interface for IStreamProcessor and IUnknown only, and adds a
    // reference for the caller on success.
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (!IsEqualGUID(riid, IID_IStreamProcessor) && !IsEqualGUID(riid, IID_IUnknown)) {
            return STATUS_INVALID_PARAMETER;
        }
        *ppv = static_cast<IStreamProcessor*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // The reference count is only counted, never acted on, because the object lives on the test's
    // stack; the final check compares it with its starting value.
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
    // `data` arrives as an array of per-channel float buffers of `frames` frames each. Every
    // chunk's first frame is marked in each channel, and the frames are summed.
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override
    {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "inside the transfer path";
        channels = format->Format.nChannels;
        auto** buffers = static_cast<FLOAT**>(data);
        for (ULONG c = 0; c < channels; ++c) {
            // Half scale becomes 16384 in a 16-bit sample, which the test reads back from the
            // transfer buffer.
            buffers[c][0] = 0.5f;  // each chunk's first frame, at half scale
        }
        framesProcessed += frames;
        return STATUS_SUCCESS;
    }
    // Returning FALSE keeps the engine from skipping `Process` for any format.
    BOOLEAN PassesThrough(const WAVEFORMATEXTENSIBLE*) override { return FALSE; }  // it marks every chunk
    NTSTATUS StreamStopped() override
    {
        ++stops;
        return STATUS_SUCCESS;
    }

    // Starts at 1, the test's own hold, so a balanced engine leaves it back at 1.
    long references = 1;
    ULONG channels = 0;
    ULONG framesProcessed = 0;
    int stops = 0;
};

TEST_F(StreamTest, AttachedProcessorsRunOnEveryTransferAndHearTheStop)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    CountingProcessor processor;
    ASSERT_EQ(stream->AttachEntity(&processor), STATUS_SUCCESS);
    ASSERT_EQ(stream->PrepareProcessing(), STATUS_SUCCESS);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    // At 48 kHz, five 1 ms frames per transfer make 240 frames per transfer, and three transfers
    // are filled before the start returns.
    EXPECT_EQ(processor.framesProcessed, 3u * 240u) << "the three transfers in flight";
    EXPECT_EQ(processor.channels, 2u);
    const auto* urb = FakeUsbDevice::urbOf(device_->front());
    auto* samples = static_cast<const SHORT*>(urb->UrbIsochronousTransfer.TransferBuffer);
    // Both channels of the first frame carry the processor's 0.5, converted into the 16-bit
    // transfer buffer.
    EXPECT_EQ(samples[0], 16384) << "what the processor wrote reached the transfer";
    EXPECT_EQ(samples[1], 16384);
    device_->completeNext();
    // A completion resubmits one transfer, and that transfer is processed again: 960 frames.
    EXPECT_EQ(processor.framesProcessed, 4u * 240u) << "and the one that follows a completion";

    EXPECT_EQ(processor.stops, 0);
    device_->startBus();
    // The bus must run so that the stop can collect its transfers; it is stopped again so that no
    // further completions occur before `stops` is read.
    EXPECT_EQ(stream->StopClient(id(wave)), STATUS_SUCCESS);
    device_->stopBus();
    EXPECT_EQ(processor.stops, 1) << "the stop reaches every attached processor once";
    release();
    EXPECT_EQ(processor.references, 1) << "the engine let go of the processor";
}

TEST_F(StreamTest, CancelledCompletionNeitherResubmitsNorRecovers)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    // A cancelled completion is not resubmitted, so three in flight become two, and recovery is
    // not triggered.
    device_->completeNext(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    EXPECT_EQ(device_->pendingCount(), 2u);
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_IDLE);
    device_->completeNext();
    // A good completion resubmits, so the count stays at two.
    EXPECT_EQ(device_->pendingCount(), 2u) << "a good completion resubmits";

    // A failed packet stops the circulation and hands over to recovery.
    device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS,
                          [](_URB_ISOCH_TRANSFER& iso) { iso.IsoPacket[2].Status = USBD_STATUS_ISO_TD_ERROR; });
    // A successful URB is still treated as a failure when one of its packets carries an error, and
    // it marks the stream for recovery.
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_ERROR);
}

// The client asks for one frame per transfer and three transfers, which is only 3 ms in flight;
// capture raises the count to ten, which is 10 ms at one frame each.
TEST_F(StreamTest, CaptureRaisesItsUrbCountToTenMilliseconds)
{
    auto* stream = make<CUSBStream10Capture>(true, false);
    Listener* rec = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 1, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(rec), &framesPerUrb, &frame), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetUrbsInFlight(), 10u);
    EXPECT_EQ(rec->self->ulUrbsInFlight, 10u) << "written back into the client";
}

TEST_F(StreamTest, CaptureDeliversSilenceForEmptyPacketsAndSplitsAtTheRingEnd)
{
    auto* stream = make<CUSBStream10Capture>(true, false);
    Listener* rec = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 1, 10);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(rec), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(rec), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    // 7680 bytes is 40 × 192, forty milliseconds of 48 kHz 16-bit stereo.
    ASSERT_EQ(stream->GetStagingSize(), 7680u);

    // An empty packet stands for 49 frames of silence.
    device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& iso) {
        // Every packet of the transfer comes back empty.
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Length = 0;
        }
    });
    // The empty transfer yields a single delivery of 49 frames, 196 bytes, all of them zero.
    auto data = rec->of(STREAM_NOTIFY_CAPTURE_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].value, 49u * 4u);
    const auto* bytes = static_cast<const UCHAR*>(data[0].buffer);
    EXPECT_TRUE(std::all_of(bytes, bytes + data[0].value, [](UCHAR b) { return b == 0; }));

    // 48-frame packets until the ring wraps: 196 + n × 192 bytes first passes 7680 at
    // n = 39, whose delivery is 188 bytes up to the end and 4 from the start.
    rec->clear();
    // After the first 196 bytes, 38 packets of 192 reach 7492. The 39th would end at 7684, so it
    // splits into 188 bytes up to the ring end and 4 bytes from the start.
    for (int n = 0; n < 39; ++n) {
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& iso) {
            iso.IsoPacket[0].Length = 192;
        });
    }
    const std::vector<Heard> last = rec->heard();
    ASSERT_GE(last.size(), 3u);
    // A split delivery appears as two capture-data notifications followed by one bytes-moved total
    // for the whole packet.
    const Heard& first = last[last.size() - 3];
    const Heard& second = last[last.size() - 2];
    const Heard& total = last[last.size() - 1];
    EXPECT_EQ(first.code, ULONG(STREAM_NOTIFY_CAPTURE_DATA));
    EXPECT_EQ(second.code, ULONG(STREAM_NOTIFY_CAPTURE_DATA));
    EXPECT_EQ(total.code, ULONG(STREAM_NOTIFY_BYTES_MOVED));
    EXPECT_EQ(first.value, 188u);
    EXPECT_EQ(second.value, 4u);
    EXPECT_EQ(total.value, 192u);
    // Rearranged, this says the second piece starts at `first.buffer + 188 − 7680`, the start of
    // the ring.
    EXPECT_EQ(static_cast<PUCHAR>(second.buffer) + second.value,
              static_cast<PUCHAR>(first.buffer) + first.value - 7680 + second.value);
}

// Keeps a copy of every chunk of recorded data handed to its client, in order: the ring
// the chunks point into is written over later.
struct RecordedBytes {
    // Filled in by `RegisterClient`. Notifications for other clients are ignored, so a shared
    // callback context would not mix streams.
    PStreamClient self = nullptr;
    std::vector<UCHAR> bytes;
    std::vector<ULONG> codes;  // of its own notifications, in order
    // `context` is the tap given at registration, and `argument1` is the notification.
    static VOID callback(PVOID context, PVOID argument1, PVOID)
    {
        auto* tap = static_cast<RecordedBytes*>(context);
        auto* n = static_cast<PStreamNotification>(argument1);
        if (n->pClient != tap->self) {
            return;
        }
        tap->codes.push_back(n->ulCode);
        if (n->ulCode == STREAM_NOTIFY_CAPTURE_DATA) {
            const auto* data = static_cast<const UCHAR*>(n->Data.pvBuffer);
            // Copied at once, because the ring slot is overwritten by later packets.
            tap->bytes.insert(tap->bytes.end(), data, data + n->Data.ulByteCount);
        }
    }
};

// Byte k of what the device sends; 251 is prime, so a piece out of place shows.
UCHAR sentByte(std::size_t k) { return static_cast<UCHAR>(k % 251); }

TEST_F(StreamTest, CapturePacketsAcrossTheRingEndArriveByteForByteInOrder)
{
    auto* stream = make<CUSBStream10Capture>(true, false);
    RecordedBytes tap;
    WAVEFORMATEXTENSIBLE format = pcmFormat(48000, 16);
    // Registers directly, with the tap as callback context, instead of going through the fixture's
    // listener helper: 1 frame per transfer, 10 transfers in flight.
    ASSERT_EQ(stream->RegisterClient(USBSTREAM_KEY_WAVE, &format, 1, 10, RecordedBytes::callback, &tap, &tap.self),
              STATUS_SUCCESS);
    // An empty listener holding only the client handle, so that the fixture unregisters this
    // client at teardown.
    listeners_.push_back(std::make_unique<Listener>());
    listeners_.back()->self = tap.self;  // the fixture lets it go at the end
    ULONG framesPerUrb = 0, frame = 0;
    // The registration handle, not the client record, is what Acquire and Start take.
    ASSERT_EQ(stream->AcquireClient(tap.self->pvRegistration, &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(tap.self->pvRegistration, frame + 2, &framesPerUrb), STATUS_SUCCESS);
    ASSERT_EQ(stream->GetStagingSize(), 7680u);

    // 49-frame packets never meet the end of the 7680-byte ring on a packet boundary, so
    // in 100 of them several straddle it.
    constexpr ULONG kPacket = 49 * 4;
    // `sent` is the running byte index. Each completion writes the next 196 bytes of the pattern
    // into packet 0 at that packet's own offset.
    std::size_t sent = 0;
    for (int n = 0; n < 100; ++n) {
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](_URB_ISOCH_TRANSFER& iso) {
            auto* data = static_cast<UCHAR*>(iso.TransferBuffer) + iso.IsoPacket[0].Offset;
            for (ULONG i = 0; i < kPacket; ++i) {
                data[i] = sentByte(sent + i);
            }
            iso.IsoPacket[0].Length = kPacket;
            sent += kPacket;
        });
    }
    // 100 packets are 19600 bytes, more than twice the 7680-byte ring. Every byte must arrive once
    // and in order, across each wrap.
    ASSERT_EQ(tap.bytes.size(), sent);
    for (std::size_t k = 0; k < sent; ++k) {
        ASSERT_EQ(tap.bytes[k], sentByte(k)) << "byte " << k;
    }
    const std::vector<ULONG> split = {STREAM_NOTIFY_CAPTURE_DATA, STREAM_NOTIFY_CAPTURE_DATA, STREAM_NOTIFY_BYTES_MOVED};
    // At least one packet must have been delivered as two pieces plus a total.
    EXPECT_NE(std::search(tap.codes.begin(), tap.codes.end(), split.begin(), split.end()), tap.codes.end())
        << "a delivery split at the ring end";
    // The release happens while `tap` is still alive, because the stream still holds a pointer to
    // it as callback context.
    release();  // the client leaves while its tap is still here
}

// A capture endpoint whose wMaxPacketSize is `maxPacketSize` on every alternate setting.
std::vector<uint8_t> withCaptureMaxPacket(std::vector<uint8_t> configuration, uint16_t maxPacketSize)
{
    // Walks descriptors by their length byte and stops at a length below 2. An isochronous IN
    // endpoint has the 0x80 direction bit in its address and type bits 0–1 in its attributes.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        const bool isoIn = configuration[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && (configuration[at + 2] & 0x80) &&
                           (configuration[at + 3] & 0x03) == USB_ENDPOINT_TYPE_ISOCHRONOUS;
        if (isoIn) {
            // wMaxPacketSize is stored little-endian, low byte first.
            configuration[at + 4] = static_cast<uint8_t>(maxPacketSize);
            configuration[at + 5] = static_cast<uint8_t>(maxPacketSize >> 8);
        }
    }
    return configuration;
}

// At high speed, bits 11–12 of wMaxPacketSize add transactions per microframe: (1 << 11) | 200
// allows 2 × 200 = 400 bytes, and (2 << 11) | 200 allows 600. At full speed only the low 11 bits
// count, 200.
TEST_F(StreamTest, ACapturePacketSlotHoldsEveryHighBandwidthTransaction)
{
    struct Case {
        uint16_t maxPacketSize;
        bool highSpeed;
        ULONG slotBytes;
    };
    const Case cases[] = {
        {200, true, 200},
        {(1 << 11) | 200, true, 400},  // one additional transaction per microframe
        {(2 << 11) | 200, true, 600},  // two
        {(1 << 11) | 200, false, 200}, // the bits are reserved at full speed
    };
    for (const Case& c : cases) {
        // Each case rebuilds the simulated device from descriptors patched with its packet size.
        sim::DescriptorSet descriptors = sim::buildDescriptors(streaming_test::duplexDescription(c.highSpeed));
        descriptors.configuration = withCaptureMaxPacket(descriptors.configuration, c.maxPacketSize);
        sim_.emplace(descriptors);
        device_ = std::make_unique<FakeUsbDevice>(*sim_, c.highSpeed);
        auto* stream = adopt(new (NonPagedPoolNx, 'UAC1') CUSBStream10Capture(nullptr, 2), true);
        RecordedBytes tap;
        WAVEFORMATEXTENSIBLE format = pcmFormat(48000, 16);
        // Two frames per transfer, so that even at full speed it has a second packet slot.
        ASSERT_EQ(stream->RegisterClient(USBSTREAM_KEY_WAVE, &format, 2, 5, RecordedBytes::callback, &tap, &tap.self),
                  STATUS_SUCCESS);
        listeners_.push_back(std::make_unique<Listener>());
        listeners_.back()->self = tap.self;
        ULONG framesPerUrb = 0, frame = 0;
        ASSERT_EQ(stream->AcquireClient(tap.self->pvRegistration, &framesPerUrb, &frame), STATUS_SUCCESS);
        ASSERT_EQ(stream->StartClient(tap.self->pvRegistration, frame + 2, &framesPerUrb), STATUS_SUCCESS);
        // The slot is measured in 4-byte frames, so samples per packet times 4 must equal the
        // whole high-bandwidth payload.
        EXPECT_EQ(stream->GetSamplesPerPacket() * 4, c.slotBytes) << c.maxPacketSize;

        // A packet as long as the endpoint allows arrives whole.
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](_URB_ISOCH_TRANSFER& iso) {
            // The second packet starts right after a full-size first slot, so the first slot can
            // hold the largest packet.
            EXPECT_EQ(iso.IsoPacket[1].Offset, c.slotBytes) << c.maxPacketSize;
            auto* data = static_cast<UCHAR*>(iso.TransferBuffer);
            for (ULONG i = 0; i < c.slotBytes; ++i) {
                // The pattern starts at 1, so that a zeroed or silent region cannot pass for data.
                data[i] = sentByte(i + 1);
            }
            iso.IsoPacket[0].Length = c.slotBytes;
        });
        // The whole full-size packet must reach the client, none of it cut to the
        // single-transaction size.
        ASSERT_GE(tap.bytes.size(), c.slotBytes) << c.maxPacketSize;
        for (ULONG k = 0; k < c.slotBytes; ++k) {
            ASSERT_EQ(tap.bytes[k], sentByte(k + 1)) << c.maxPacketSize << " byte " << k;
        }
        release();
    }
}

TEST_F(StreamTest, CheckFormatAcceptsPlainAndExactExtensibleFormats)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    // A plain PCM format with its derived fields left zero: 2 channels, 48 kHz, 16 bits.
    WAVEFORMATEX plain{WAVE_FORMAT_PCM, 2, 48000, 0, 0, 16, 0};
    ASSERT_EQ(stream->CheckFormat(&plain), STATUS_SUCCESS);
    EXPECT_EQ(plain.wFormatTag, WAVE_FORMAT_PCM);
    // The derived fields are filled in: block alignment 2 × 16 / 8 = 4, and 48000 × 4 = 192000
    // bytes per second.
    EXPECT_EQ(plain.nBlockAlign, 4);
    EXPECT_EQ(plain.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(plain.cbSize, 0);
    WAVEFORMATEX odd{WAVE_FORMAT_PCM, 2, 32000, 0, 0, 16, 0};
    // 32 kHz is refused with STATUS_NO_MATCH rather than a generic error.
    EXPECT_EQ(stream->CheckFormat(&odd), STATUS_NO_MATCH);
    WAVEFORMATEXTENSIBLE exact = pcmFormat(96000, 24);
    EXPECT_EQ(stream->CheckFormat(&exact.Format), STATUS_SUCCESS);
    exact.dwChannelMask = 0x33;
    // An extensible format must match exactly, so changing only the channel mask makes it refused.
    EXPECT_EQ(stream->CheckFormat(&exact.Format), STATUS_NO_MATCH);
}

} // namespace
} // namespace usbstream_test

// The class 1.0 streams against a USB stack that holds their transfers: the packet
// schedule, client arbitration by key, stopping and cancellation, and capture delivery.
#include <platform/machine.h>
#include <platform/pool.h>

#include <algorithm>
#include <string>

#include "usbstream/stream_fixture.h"

namespace usbstream_test {
namespace {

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
    auto* stream = make<CUSBStream10Render>(false, c.highSpeed);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(c.rate, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.NumberOfPackets,
              5u * (c.highSpeed ? 8u : 1u));
    // Every window of `packets` consecutive packets, across URBs, sums to the rate.
    std::vector<ULONG> frames = renderPackets(*device_, 4 * c.packets, 4);
    for (std::size_t start = 0; start + c.packets <= frames.size(); start += c.packets) {
        ULONG sum = 0;
        for (std::size_t i = start; i < start + c.packets; ++i) {
            sum += frames[i];
            EXPECT_GE(frames[i], c.smallest);
            EXPECT_LE(frames[i], c.largest);
        }
        EXPECT_EQ(sum, c.frames) << "from packet " << start;
    }
    EXPECT_EQ(device_->sampleRates.back(), c.rate);
}

INSTANTIATE_TEST_SUITE_P(StreamTest, PacketSchedule,
                         testing::Values(ScheduleCase{44100, false, 10, 441, 44, 45},  // one 45 in ten
                                         ScheduleCase{44100, true, 80, 441, 5, 6},     // microframes
                                         ScheduleCase{96000, true, 8, 96, 12, 12},
                                         ScheduleCase{48000, false, 5, 240, 48, 48}),
                         [](const testing::TestParamInfo<ScheduleCase>& info) {
                             return std::to_string(info.param.rate) + (info.param.highSpeed ? "HighSpeed" : "FullSpeed");
                         });

TEST_F(StreamTest, ScheduleAccumulatorGoesNegativeBelowTheNominalRate)
{
    // A measured rate 10 Hz below 48 kHz at 8000 packets per second: one packet in 800
    // carries 5 frames instead of 6.
    auto* stream = make<CUSBStream10Render>(false, true);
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
    EXPECT_EQ(stream->AcquireClient(id(twin), &framesPerUrb, &frame), STATUS_INVALID_PARAMETER) << "duplicate key";
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    EXPECT_EQ(device_->pendingCount(), 3u);
    EXPECT_EQ(device_->selected.back(), 1);

    // The ASIO client takes over: the wave client's transfers come back, the stream is
    // closed, reopened with the ASIO format and restarted.
    device_->startBus();
    device_->frame = 2000;
    ASSERT_EQ(stream->AcquireClient(id(asio), &framesPerUrb, &frame), STATUS_SUCCESS);
    EXPECT_EQ(device_->selected.back(), 2) << "24-bit alternate setting";
    EXPECT_EQ(device_->sampleRates.back(), 96000u);
    ASSERT_EQ(stream->StartClient(id(asio), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetCurrentClient(), asio->self);
    EXPECT_EQ(device_->pendingCount(), 2u);
    const bool waveToldOfAsio = std::any_of(wave->heard.begin(), wave->heard.end(), [&](const Heard& h) {
        return h.code == STREAM_NOTIFY_CLIENT_CHANGE && h.client == asio->self;
    });
    EXPECT_TRUE(waveToldOfAsio) << "every client hears who streams now";
    machine().runFor(10 * platform::kMillisecond);  // the ASIO transfers circulate
    EXPECT_EQ(device_->pendingCount(), 2u);

    // It stops: StopClient returns only after its two transfers came back; the wave
    // client's format returns and streaming restarts at frame + 5.
    device_->frame = 3000;
    const std::size_t asioMoved = asio->of(STREAM_NOTIFY_BYTES_MOVED).size();
    ASSERT_EQ(stream->StopClient(id(asio)), STATUS_SUCCESS);
    EXPECT_EQ(asio->of(STREAM_NOTIFY_BYTES_MOVED).size(), asioMoved + 2);
    EXPECT_EQ(stream->GetCurrentClient(), wave->self);
    EXPECT_EQ(device_->selected.back(), 1);
    ASSERT_EQ(device_->pendingCount(), 3u);
    EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.StartFrame, 3005u);
    const auto changes = wave->of(STREAM_NOTIFY_CLIENT_CHANGE);
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(changes.back().value & STREAM_CHANGE_RESTARTED);
    EXPECT_EQ(stream->ReleaseClient(id(asio)), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_RUNNING)) << "the wave client still plays";

    // The last client stops: nothing is resubmitted and the stream stays open; released,
    // it closes at alternate setting 0.
    ASSERT_EQ(stream->StopClient(id(wave)), STATUS_SUCCESS);
    EXPECT_EQ(device_->pendingCount(), 0u);
    EXPECT_EQ(stream->GetOutstandingCount(), 0);
    machine().runFor(10 * platform::kMillisecond);
    EXPECT_EQ(device_->pendingCount(), 0u) << "completions after StopStream resubmit nothing";
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_OPEN));
    EXPECT_EQ(stream->ReleaseClient(id(wave)), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_CLOSED));
    EXPECT_EQ(device_->selected.back(), 0);
    EXPECT_EQ(device_->streaming, 0);
}

TEST_F(StreamTest, SteadyStateAllocatesNothing)
{
    auto* stream = make<CUSBStream10Render>(false, true);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(44100, 24), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    auto allocations = [] {
        std::size_t total = 0;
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
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (!IsEqualGUID(riid, IID_IStreamProcessor) && !IsEqualGUID(riid, IID_IUnknown)) {
            return STATUS_INVALID_PARAMETER;
        }
        *ppv = static_cast<IStreamProcessor*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override
    {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "inside the transfer path";
        channels = format->Format.nChannels;
        auto** buffers = static_cast<FLOAT**>(data);
        for (ULONG c = 0; c < channels; ++c) {
            buffers[c][0] = 0.5f;  // each chunk's first frame, at half scale
        }
        framesProcessed += frames;
        return STATUS_SUCCESS;
    }
    NTSTATUS StreamStopped() override
    {
        ++stops;
        return STATUS_SUCCESS;
    }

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
    EXPECT_EQ(processor.framesProcessed, 3u * 240u) << "the three transfers in flight";
    EXPECT_EQ(processor.channels, 2u);
    const auto* urb = FakeUsbDevice::urbOf(device_->front());
    auto* samples = static_cast<const SHORT*>(urb->UrbIsochronousTransfer.TransferBuffer);
    EXPECT_EQ(samples[0], 16384) << "what the processor wrote reached the transfer";
    EXPECT_EQ(samples[1], 16384);
    device_->completeNext();
    EXPECT_EQ(processor.framesProcessed, 4u * 240u) << "and the one that follows a completion";

    EXPECT_EQ(processor.stops, 0);
    device_->startBus();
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
    device_->completeNext(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    EXPECT_EQ(device_->pendingCount(), 2u);
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_IDLE);
    device_->completeNext();
    EXPECT_EQ(device_->pendingCount(), 2u) << "a good completion resubmits";

    // A failed packet stops the circulation and hands over to recovery.
    device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS,
                          [](_URB_ISOCH_TRANSFER& iso) { iso.IsoPacket[2].Status = USBD_STATUS_ISO_TD_ERROR; });
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_ERROR);
}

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
    ASSERT_EQ(stream->GetStagingSize(), 7680u);

    // An empty packet stands for 49 frames of silence.
    device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& iso) {
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Length = 0;
        }
    });
    auto data = rec->of(STREAM_NOTIFY_CAPTURE_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].value, 49u * 4u);
    const auto* bytes = static_cast<const UCHAR*>(data[0].buffer);
    EXPECT_TRUE(std::all_of(bytes, bytes + data[0].value, [](UCHAR b) { return b == 0; }));

    // 48-frame packets until the ring wraps: 196 + n × 192 bytes first passes 7680 at
    // n = 39, whose delivery is 188 bytes up to the end and 4 from the start.
    rec->heard.clear();
    for (int n = 0; n < 39; ++n) {
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& iso) {
            iso.IsoPacket[0].Length = 192;
        });
    }
    const auto& last = rec->heard;
    ASSERT_GE(last.size(), 3u);
    const Heard& first = last[last.size() - 3];
    const Heard& second = last[last.size() - 2];
    const Heard& total = last[last.size() - 1];
    EXPECT_EQ(first.code, ULONG(STREAM_NOTIFY_CAPTURE_DATA));
    EXPECT_EQ(second.code, ULONG(STREAM_NOTIFY_CAPTURE_DATA));
    EXPECT_EQ(total.code, ULONG(STREAM_NOTIFY_BYTES_MOVED));
    EXPECT_EQ(first.value, 188u);
    EXPECT_EQ(second.value, 4u);
    EXPECT_EQ(total.value, 192u);
    EXPECT_EQ(static_cast<PUCHAR>(second.buffer) + second.value,
              static_cast<PUCHAR>(first.buffer) + first.value - 7680 + second.value);
}

TEST_F(StreamTest, CheckFormatAcceptsPlainAndExactExtensibleFormats)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    WAVEFORMATEX plain{WAVE_FORMAT_PCM, 2, 48000, 0, 0, 16, 0};
    ASSERT_EQ(stream->CheckFormat(&plain), STATUS_SUCCESS);
    EXPECT_EQ(plain.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(plain.nBlockAlign, 4);
    EXPECT_EQ(plain.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(plain.cbSize, 0);
    WAVEFORMATEX odd{WAVE_FORMAT_PCM, 2, 32000, 0, 0, 16, 0};
    EXPECT_EQ(stream->CheckFormat(&odd), STATUS_NO_MATCH);
    WAVEFORMATEXTENSIBLE exact = pcmFormat(96000, 24);
    EXPECT_EQ(stream->CheckFormat(&exact.Format), STATUS_SUCCESS);
    exact.dwChannelMask = 0x33;
    EXPECT_EQ(stream->CheckFormat(&exact.Format), STATUS_NO_MATCH);
}

} // namespace
} // namespace usbstream_test

// The wave stream on a real USB render stream: what the transfers carry out of the cyclic
// buffer, the position the port sees, and the buffer rules.
#include <platform/machine.h>

#include <cstring>
#include <span>

#include "sim/streaming/iso_sink.h"
#include "wave/wave_fixture.h"

namespace wave_test {
namespace {

constexpr ULONG kBuffer48k16 = 9600;  // 50 ms of 48 kHz 16-bit stereo
constexpr ULONG kUrbBytes = 960;      // 5 ms

// Fills the cyclic buffer with bytes that tell their own offset.
void markBuffer(PDMACHANNEL dma)
{
    auto* bytes = static_cast<UCHAR*>(dma->SystemAddress());
    for (ULONG i = 0; i < dma->AllocatedBufferSize(); ++i) {
        bytes[i] = static_cast<UCHAR>(i * 7 + i / 256);
    }
}

bool carries(const UCHAR* urb, ULONG length, PDMACHANNEL dma, ULONG from)
{
    const auto* buffer = static_cast<const UCHAR*>(dma->SystemAddress());
    return std::memcmp(urb, buffer + from, length) == 0;
}

TEST_F(WaveTest, RunStartsTheFillAtTheBufferTailSoTheFourthUrbReadsFromZero)
{
    OpenStream& s = open(pcmFormat(48000, 16));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(s.dma->AllocatedBufferSize(), kBuffer48k16);
    markBuffer(s.dma);
    run(s.stream);

    // 9600 - 48 * 4 * 5 * 3 = 6720: the three URBs submitted at the start carry the last
    // 2880 bytes.
    ASSERT_EQ(device_->pendingCount(), 3u);
    for (ULONG urb = 0; urb < 3; ++urb) {
        PIRP irp = device_->front();
        ASSERT_EQ(urbLength(irp), kUrbBytes);
        EXPECT_TRUE(carries(urbBytes(irp), kUrbBytes, s.dma, 6720 + urb * kUrbBytes)) << "URB " << urb;
        device_->completeNext();
    }
    ASSERT_EQ(device_->pendingCount(), 3u);
    // The three completions each submitted the next URB; the first of them reads from 0.
    EXPECT_TRUE(carries(urbBytes(device_->front()), kUrbBytes, s.dma, 0));
    EXPECT_EQ(port_.notifies, 3u);
    ULONG position = 0;
    EXPECT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 3 * kUrbBytes);
}

TEST_F(WaveTest, PositionBetweenCompletionsNeverPassesTheCurrentSegment)
{
    OpenStream& s = open(pcmFormat(48000, 16));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    run(s.stream);
    device_->completeNext();  // completed 960, the next 960 are playing
    ULONG position = 0;
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, kUrbBytes);

    machine().runFor(25 * platform::kMillisecond / 10);  // half the segment's time
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, kUrbBytes + kUrbBytes / 2);

    machine().runFor(100 * platform::kMillisecond);  // the device stalls: no completion
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 2 * kUrbBytes) << "at most the segment now playing";

    // Paused, the position stays where the completions left it.
    device_->startBus();
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ULONG paused = 0;
    ASSERT_EQ(s.stream->GetPosition(&paused), STATUS_SUCCESS);
    machine().runFor(20 * platform::kMillisecond);
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, paused);
}

TEST_F(WaveTest, BufferSizeRules)
{
    OpenStream& s = open(pcmFormat(48000, 16));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.dma->MaximumBufferSize(), 307200u);
    struct Case {
        ULONG set;
        ULONG expected;
    };
    for (const Case& c : {Case{kBuffer48k16, kBuffer48k16}, Case{20000, kBuffer48k16}, Case{4800, 4800}}) {
        s.dma->SetBufferSize(c.set);
        EXPECT_EQ(s.dma->BufferSize(), c.expected) << "SetBufferSize(" << c.set << ")";
    }
    EXPECT_EQ(s.dma->AllocatedBufferSize(), kBuffer48k16);

    // Copies and silence touch the cyclic buffer only inside it.
    auto* buffer = static_cast<UCHAR*>(s.dma->SystemAddress());
    std::vector<UCHAR> source(16, 0xAB);
    s.dma->CopyTo(buffer + kBuffer48k16 - 8, source.data(), 16);
    EXPECT_EQ(buffer[kBuffer48k16 - 8], 0) << "would run past the end";
    s.dma->CopyTo(buffer + kBuffer48k16 - 16, source.data(), 16);
    EXPECT_EQ(buffer[kBuffer48k16 - 1], 0xAB);
    s.stream->Silence(buffer + kBuffer48k16 - 16, 16);
    EXPECT_EQ(buffer[kBuffer48k16 - 1], 0);

    // Run needs a buffer.
    s.dma->FreeBuffer();
    ASSERT_EQ(s.stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device_->pendingCount(), 0u);
}

// The port's part: keeps the buffer filled with the test signal up to `lead` bytes ahead
// of the play position (a whole buffer unless told), as the WaveCyclic port does from its
// service routine.
class SignalWriter {
public:
    SignalWriter(PMINIPORTWAVECYCLICSTREAM stream, PDMACHANNEL dma, ULONG lead = 0)
        : stream_(stream), dma_(dma), signal_(16), lead_(lead != 0 ? lead : dma->AllocatedBufferSize())
    {
    }

    void fillUpToPosition()
    {
        ULONG position = 0;
        stream_->GetPosition(&position);
        const ULONG size = dma_->AllocatedBufferSize();
        played_ += (position + size - lastPosition_) % size;
        lastPosition_ = position;
        auto* buffer = static_cast<UCHAR*>(dma_->SystemAddress());
        while (written_ + 4 <= played_ + lead_) {
            int16_t frame[2] = {static_cast<int16_t>(signal_.sample(frames_, 0)),
                                static_cast<int16_t>(signal_.sample(frames_, 1))};
            dma_->CopyTo(buffer + written_ % size, frame, sizeof(frame));
            written_ += 4;
            ++frames_;
        }
    }

private:
    PMINIPORTWAVECYCLICSTREAM stream_;
    PDMACHANNEL dma_;
    sim::TestSignal signal_;
    ULONG lead_;
    uint64_t written_ = 0;
    uint64_t played_ = 0;
    ULONG lastPosition_ = 0;
    uint64_t frames_ = 0;
};

TEST_F(WaveTest, ASecondOfPlaybackArrivesBitExact)
{
    OpenStream& s = open(pcmFormat(48000, 16));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    SignalWriter port(s.stream, s.dma);
    port.fillUpToPosition();
    run(s.stream);

    sim::IsoSink sink(sim::StreamFormat{.channels = 2, .subslotBytes = 2, .bits = 16, .rates = {}}, 48000);
    // The three URBs of the start carry the buffer's tail, written as the signal's end of
    // the first buffer; the device hears the stream from the fourth URB on.
    for (int urb = 0; urb < 3; ++urb) {
        device_->completeNext();
    }
    for (int urb = 0; urb < 200; ++urb) {
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](_URB_ISOCH_TRANSFER& iso) {
            const auto* bytes = static_cast<const uint8_t*>(iso.TransferBuffer);
            for (ULONG p = 0; p < iso.NumberOfPackets; ++p) {
                sink.consume(std::span(bytes + iso.IsoPacket[p].Offset, iso.IsoPacket[p].Length), platform::kMillisecond);
            }
        });
        port.fillUpToPosition();
    }
    const sim::SinkStats& stats = sink.stats();
    EXPECT_EQ(stats.framesReceived, 48000u);
    EXPECT_EQ(stats.framesBitExact, stats.framesReceived);
    EXPECT_EQ(stats.glitches, 0u);
    EXPECT_EQ(port_.notifies, 203u);
}

TEST_F(WaveTest, RunAfterPauseCarriesOnWhereThePauseLeftOff)
{
    OpenStream& s = open(pcmFormat(48000, 16));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    SignalWriter port(s.stream, s.dma, 3840);  // 20 ms ahead, as the audio engine keeps
    sim::IsoSink sink(sim::StreamFormat{.channels = 2, .subslotBytes = 2, .bits = 16, .rates = {}}, 48000);
    device_->onComplete = [&](_URB_ISOCH_TRANSFER& iso) {
        const auto* bytes = static_cast<const uint8_t*>(iso.TransferBuffer);
        for (ULONG p = 0; p < iso.NumberOfPackets; ++p) {
            sink.consume(std::span(bytes + iso.IsoPacket[p].Offset, iso.IsoPacket[p].Length), platform::kMillisecond);
        }
    };
    auto play = [&](int urbs) {
        for (int urb = 0; urb < urbs; ++urb) {
            device_->completeNext();
            port.fillUpToPosition();
        }
    };
    port.fillUpToPosition();
    run(s.stream);
    play(40);

    // Pausing waits for the three transfers in flight (the bus brings them back); the
    // position counts them.
    device_->startBus();
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    device_->stopBus();
    ULONG paused = 0;
    ASSERT_EQ(s.stream->GetPosition(&paused), STATUS_SUCCESS);
    EXPECT_EQ(paused, 43 * kUrbBytes % kBuffer48k16);
    port.fillUpToPosition();
    machine().runFor(200 * platform::kMillisecond);
    ULONG position = 0;
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, paused);

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, paused) << "the position carries on, it does not start again";
    play(60);
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, (paused + 60 * kUrbBytes) % kBuffer48k16);

    // Every frame reached the device once and in order; only the first start's three
    // transfers carried the silent tail of the buffer.
    const sim::SinkStats& stats = sink.stats();
    EXPECT_EQ(stats.framesReceived, 103u * 240u);
    EXPECT_EQ(stats.leadingSilence, 3u * 240u);
    EXPECT_EQ(stats.framesBitExact, stats.framesReceived - stats.leadingSilence);
    EXPECT_EQ(stats.glitches, 0u);
}

TEST_F(WaveTest, RecordingRunAfterPauseCarriesOnWhereThePauseLeftOff)
{
    makeEngine(true);
    OpenStream& s = open(pcmFormat(48000, 16), 0, TRUE);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // The device sends a running byte count (mod 251, a prime), 48 frames a packet, on
    // every transfer however it completes.
    ULONG sent = 0;
    device_->onComplete = [&](_URB_ISOCH_TRANSFER& iso) {
        for (ULONG p = 0; p < iso.NumberOfPackets; ++p) {
            auto* data = static_cast<UCHAR*>(iso.TransferBuffer) + iso.IsoPacket[p].Offset;
            for (ULONG i = 0; i < 192; ++i, ++sent) {
                data[i] = static_cast<UCHAR>(sent % 251);
            }
            iso.IsoPacket[p].Length = 192;
        }
    };
    run(s.stream);
    for (int urb = 0; urb < 10; ++urb) {
        device_->completeNext();
    }
    device_->startBus();
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    device_->stopBus();
    ULONG paused = 0;
    ASSERT_EQ(s.stream->GetPosition(&paused), STATUS_SUCCESS);
    EXPECT_EQ(paused, sent % kBuffer48k16) << "everything recorded is behind the position";
    machine().runFor(200 * platform::kMillisecond);

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ULONG position = 0;
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, paused) << "the position carries on, it does not start again";
    for (int urb = 0; urb < 10; ++urb) {
        device_->completeNext();
    }
    machine().runFor(10 * platform::kMillisecond);
    ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, sent % kBuffer48k16);
    // The buffer holds the last buffer's worth of the stream, each byte at its place.
    const auto* buffer = static_cast<const UCHAR*>(s.dma->SystemAddress());
    for (ULONG k = sent - kBuffer48k16; k < sent; ++k) {
        ASSERT_EQ(buffer[k % kBuffer48k16], k % 251) << "byte " << k;
    }
}

// A client with the higher key that takes the engine's USB stream over in its own format
// (5 ms transfers, 3 in flight) and hands it back. The bus stands still in between: the
// test completes the transfers.
struct ForeignOwner {
    usbstream_test::Listener listener;
    PUSBSTREAM usb = nullptr;
    PVOID handle = nullptr;

    void takeOver(CUSBStream* engine, FakeUsbDevice& device, WAVEFORMATEXTENSIBLE format)
    {
        ASSERT_EQ(engine->QueryInterface(IID_IUSBStream, reinterpret_cast<PVOID*>(&usb)), STATUS_SUCCESS);
        ASSERT_EQ(usb->RegisterClient(USBSTREAM_KEY_ASIO, &format, 5, 3, usbstream_test::Listener::callback,
                                      &listener, &listener.self),
                  STATUS_SUCCESS);
        handle = listener.self->pvRegistration;
        ULONG framesPerUrb = 0, frame = 0;
        device.startBus();  // the wave client's transfers come back
        ASSERT_EQ(usb->AcquireClient(handle, &framesPerUrb, &frame), STATUS_SUCCESS);
        ASSERT_EQ(usb->StartClient(handle, frame + 2, &framesPerUrb), STATUS_SUCCESS);
        device.stopBus();
    }
    void handBack(FakeUsbDevice& device)
    {
        device.startBus();
        EXPECT_EQ(usb->StopClient(handle), STATUS_SUCCESS);
        EXPECT_EQ(usb->ReleaseClient(handle), STATUS_SUCCESS);
        EXPECT_EQ(usb->UnregisterClient(handle), STATUS_SUCCESS);
        usb->Release();
    }
};

TEST_F(WaveTest, RecordingWhileAClientAtAnotherRateOwnsTheStreamWritesItsLengthOfSilence)
{
    makeEngine(true);
    OpenStream& s = open(pcmFormat(48000, 16), 0, TRUE);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    run(s.stream);

    // A 96 kHz client with the higher key takes the stream over.
    ForeignOwner other;
    ASSERT_NO_FATAL_FAILURE(other.takeOver(engine_, *device_, pcmFormat(96000, 16)));
    machine().runFor(10 * platform::kMillisecond);  // the position reaches what completed

    ULONG before = 0;
    ASSERT_EQ(s.stream->GetPosition(&before), STATUS_SUCCESS);
    auto* buffer = static_cast<UCHAR*>(s.dma->SystemAddress());
    const ULONG size = s.dma->AllocatedBufferSize();
    std::memset(buffer, 0xEE, size);
    // Four 5 ms transfers of 96 kHz audio are 20 ms: 3840 bytes at 48 kHz.
    for (int urb = 0; urb < 4; ++urb) {
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& iso) {
            for (ULONG p = 0; p < iso.NumberOfPackets; ++p) {
                iso.IsoPacket[p].Length = 96 * 4;
                std::memset(static_cast<UCHAR*>(iso.TransferBuffer) + iso.IsoPacket[p].Offset, 0x5A, 96 * 4);
            }
        });
    }
    machine().runFor(10 * platform::kMillisecond);
    ULONG after = 0;
    ASSERT_EQ(s.stream->GetPosition(&after), STATUS_SUCCESS);
    EXPECT_EQ((after + size - before) % size, 3840u);
    for (ULONG k = 0; k < 3840; ++k) {
        ASSERT_EQ(buffer[(before + k) % size], 0) << "byte " << k << " behind the record position";
    }
    EXPECT_EQ(buffer[after], 0xEE) << "nothing past it";

    other.handBack(*device_);
}

TEST_F(WaveTest, PlaybackPositionFollowsTheTimeWhileAClientAtAnotherRateOwnsTheStream)
{
    OpenStream& s = open(pcmFormat(48000, 16));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    run(s.stream);

    // A 44.1 kHz client with the higher key takes the stream over: its 5 ms transfers are
    // 220 or 221 frames, never a whole number of this stream's milliseconds.
    ForeignOwner other;
    ASSERT_NO_FATAL_FAILURE(other.takeOver(engine_, *device_, pcmFormat(44100, 16)));

    // A second of the other client's transfers is a second of this stream's bytes; the
    // position is read right after completions, so it stands at what completed.
    const ULONG size = s.dma->AllocatedBufferSize();
    ULONG last = 0;
    ASSERT_EQ(s.stream->GetPosition(&last), STATUS_SUCCESS);
    ULONG foreignBytes = 0;
    ULONG advanced = 0;
    for (int urb = 1; urb <= 200; ++urb) {
        foreignBytes += urbLength(device_->front());
        device_->completeNext();
        if (urb % 4 == 0) {  // 20 ms at a time, well inside the 50 ms buffer
            ULONG position = 0;
            ASSERT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
            advanced += (position + size - last) % size;
            last = position;
        }
    }
    ASSERT_EQ(foreignBytes, 176400u);
    EXPECT_NEAR(static_cast<double>(advanced), 192000.0, 192.0) << "within a millisecond of the time played";

    other.handBack(*device_);
}

} // namespace
} // namespace wave_test

// Wave pins: intersection (the miniport's or the port's default), creation through
// NewStream, state stepping, position at DISPATCH_LEVEL, service-group wakeups and what
// closing releases.
#include "portcls/portcls_fixture.h"

namespace {

using fakes::FakeWave;

// Builds a client range with a GUID_NULL subformat, minimums of 8 bits and 8000 Hz, and the given
// maximums. The range is intersected against the wave pins' PCM range.
KSDATARANGE_AUDIO clientRange(ULONG channels, ULONG maxBits, ULONG maxRate)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = GUID_NULL;  // any
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// Reads the WAVEFORMATEX that follows the KSDATAFORMAT header. The vector must hold at least a
// KSDATAFORMAT_WAVEFORMATEX.
const WAVEFORMATEX& waveOf(const std::vector<BYTE>& format)
{
    return *reinterpret_cast<const WAVEFORMATEX*>(format.data() + sizeof(KSDATAFORMAT));
}

class PortClsPinTest : public PortClsTest {
protected:
    // Every pin test starts the device and opens the wave filter as filter.
    void SetUp() override
    {
        PortClsTest::SetUp();
        startAndOpen(u"Wave");
    }

};

TEST_F(PortClsPinTest, ThePortIntersectsWhereTheMiniportLeavesItToThePort)
{
    struct Case { KSDATARANGE_AUDIO client; WORD tag; WORD channels; WORD container; DWORD rate; };
    // The pin allows 2 channels, 16 to 24 bits and 44100 to 48000 Hz, and each case expects the
    // smaller of the client's and the pin's maximums. So the 8-channel, 32-bit, 96 kHz client gets
    // 2 channels, 24 bits and 48000 Hz, and above 16 bits the tag becomes WAVE_FORMAT_EXTENSIBLE.
    const Case cases[] = {
        {clientRange(2, 16, 48000), WAVE_FORMAT_PCM, 2, 16, 48000},
        {clientRange(8, 32, 96000), WAVE_FORMAT_EXTENSIBLE, 2, 24, 48000},  // the pin's limits win
        {clientRange(1, 16, 44100), WAVE_FORMAT_PCM, 1, 16, 44100},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> format;
        ASSERT_EQ(filter->intersect(FakeWave::kRender, c.client.DataRange, &format), STATUS_SUCCESS);
        const WAVEFORMATEX& wave = waveOf(format);
        EXPECT_EQ(wave.wFormatTag, c.tag);
        EXPECT_EQ(wave.nChannels, c.channels);
        EXPECT_EQ(wave.wBitsPerSample, c.container);
        EXPECT_EQ(wave.nSamplesPerSec, c.rate);
        // Block align is channels times container bytes. The second case gives 2 * 24 / 8 = 6.
        EXPECT_EQ(wave.nBlockAlign, c.channels * c.container / 8);
        // The header's FormatSize must agree with the number of bytes the port returned.
        EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT*>(format.data())->FormatSize, format.size());
    }
    std::vector<BYTE> format;
    // The client's maximum of 22050 Hz lies below the pin's minimum of 44100 Hz.
    EXPECT_EQ(filter->intersect(FakeWave::kRender, clientRange(2, 16, 22050).DataRange, &format), STATUS_NO_MATCH)
        << "no rate in common";
    // LeftToPort still logs the length before returning, so the first entry shows the port's
    // opening size query.
    EXPECT_EQ(wave->intersectionLengths.front(), 0u) << "the miniport is first asked for the size";
}

TEST_F(PortClsPinTest, APinOpensWithTheMiniportsIntersectionThroughNewStream)
{
    // With OwnFormat the miniport answers, so the pin gets its 44.1 kHz choice even though the
    // client allowed 48000 Hz.
    wave->intersection = FakeWave::Intersection::OwnFormat;
    std::unique_ptr<platform::KsPin> pin;
    ASSERT_EQ(filter->createPin(FakeWave::kCapture, clientRange(2, 24, 48000), &pin), STATUS_SUCCESS);
    // Two calls: a size query with 0, then a call with exactly the size the first one reported.
    EXPECT_EQ(wave->intersectionLengths, (std::vector<ULONG>{0, sizeof(KSDATAFORMAT_WAVEFORMATEX)}));
    ASSERT_NE(wave->stream, nullptr);
    EXPECT_EQ(wave->stream->pin, FakeWave::kCapture);
    EXPECT_TRUE(wave->stream->capture) << "a sink pin whose data flows out captures";
    EXPECT_EQ(waveOf(wave->lastFormat).nSamplesPerSec, 44100u);
    EXPECT_EQ(pin->format(), wave->lastFormat);
    // The notification interval the port set on the stream matches what the pin reports.
    EXPECT_EQ(wave->stream->notificationInterval, 10u);
    EXPECT_EQ(pin->notificationInterval(), 10u);
    // The size comes from the FakeDmaChannel that NewStream created.
    EXPECT_EQ(pin->bufferSize(), FakeWave::kBufferSize);
}

TEST_F(PortClsPinTest, PinsTheFilterCannotStreamAreRefused)
{
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    struct Case { const char* what; ULONG pin; WAVEFORMATEX wave; NTSTATUS expected; };
    // A bridge pin and an id past the last pin are refused as device requests. Formats outside the
    // range give STATUS_NO_MATCH, since 96000 Hz exceeds 48000 Hz and 6 channels exceed 2.
    const Case cases[] = {
        {"bridge pin", FakeWave::kBridge, {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0}, STATUS_INVALID_DEVICE_REQUEST},
        {"pin beyond the filter", 3, {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0}, STATUS_INVALID_DEVICE_REQUEST},
        {"rate outside the range", FakeWave::kRender, {WAVE_FORMAT_PCM, 2, 96000, 384000, 4, 16, 0}, STATUS_NO_MATCH},
        {"too many channels", FakeWave::kRender, {WAVE_FORMAT_PCM, 6, 48000, 576000, 12, 16, 0}, STATUS_NO_MATCH},
    };
    for (const Case& c : cases) {
        format.WaveFormatEx = c.wave;
        std::unique_ptr<platform::KsPin> pin;
        EXPECT_EQ(filter->createPin(c.pin, format.DataFormat, &pin), c.expected) << c.what;
        // NewStream always sets stream, so null here means the miniport was never asked.
        EXPECT_EQ(wave->stream, nullptr) << c.what << ": the miniport made a stream";
    }
    // Topology pin 0 is a bridge pin too, so the topology filter refuses it the same way.
    std::unique_ptr<platform::KsFilter> topologyFilter = openFilter(u"Topology");
    std::unique_ptr<platform::KsPin> pin;
    EXPECT_EQ(topologyFilter->createPin(0, clientRange(2, 16, 48000), &pin), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PortClsPinTest, StatesStepOneAtATimeAndAFailingStepStopsTheWalk)
{
    std::unique_ptr<platform::KsPin> pin;
    ASSERT_EQ(filter->createPin(FakeWave::kRender, clientRange(2, 16, 48000), &pin), STATUS_SUCCESS);
    fakes::FakeStream* stream = wave->stream;
    // From STOP, the pin walks one state at a time: ACQUIRE, PAUSE, RUN. Going back to ACQUIRE
    // passes through PAUSE first.
    EXPECT_EQ(pin->setState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pin->setState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(stream->states,
              (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE}));

    // With RUN refused, the walk from ACQUIRE reaches PAUSE and stops there.
    stream->failState = KSSTATE_RUN;
    EXPECT_EQ(pin->setState(KSSTATE_RUN), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(pin->state(), KSSTATE_PAUSE);
    // Cleared so that closing the pin can step down without a refusal.
    stream->failState.reset();
    stream->states.clear();

    // Dropping the pin must release the last reference to the stream.
    pin.reset();
    EXPECT_EQ(wave->streamsDestroyed, 1u) << "closing released the stream";
}

TEST_F(PortClsPinTest, ClosingStepsDownAndLeavesTheServiceGroup)
{
    std::unique_ptr<platform::KsPin> pin;
    ASSERT_EQ(filter->createPin(FakeWave::kRender, clientRange(2, 16, 48000), &pin), STATUS_SUCCESS);
    fakes::FakeStream* stream = wave->stream;
    // The extra reference keeps the stream alive after the pin closes, so its states and advance
    // stay usable. The Release at the end gives it back.
    stream->AddRef();  // to look at it after the pin has gone
    ASSERT_EQ(pin->setState(KSSTATE_RUN), STATUS_SUCCESS);
    int wakeups = 0;
    pin->setServiceCallback([&] { ++wakeups; });
    // advance notifies the service group at DISPATCH_LEVEL, which should run the pin's callback
    // once.
    stream->advance(192);
    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(pin->serviceRequests(), 1u);

    stream->states.clear();
    pin.reset();
    // Closing from RUN steps down through PAUSE and ACQUIRE to STOP.
    EXPECT_EQ(stream->states, (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    // The stream still notifies its group, but the closed pin must no longer be woken.
    stream->advance(192);
    EXPECT_EQ(wakeups, 1) << "a closed pin was serviced";
    stream->Release();
}

TEST_F(PortClsPinTest, PositionIsReadAndTheBufferCopiedAtDispatchLevel)
{
    std::unique_ptr<platform::KsPin> pin;
    ASSERT_EQ(filter->createPin(FakeWave::kRender, clientRange(2, 16, 48000), &pin), STATUS_SUCCESS);
    fakes::FakeStream* stream = wave->stream;
    // Set directly on the fake, so the port must return it unchanged.
    stream->position = 1000;
    ULONG position = 0;
    ASSERT_EQ(pin->position(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 1000u);
    // The port reads the position at DISPATCH_LEVEL and returns the caller to PASSIVE_LEVEL.
    EXPECT_EQ(stream->positionIrqls, std::vector<KIRQL>{DISPATCH_LEVEL});
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A copy across the end of the cyclic buffer wraps to its start.
    std::vector<BYTE> data(8);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i + 1);
    }
    // Starts 4 bytes before the end of the 1920-byte buffer. Bytes 1 to 4 land at offsets 1916 to
    // 1919 and bytes 5 to 8 at offsets 0 to 3.
    pin->writeBuffer(FakeWave::kBufferSize - 4, data.data(), 8);
    std::vector<BYTE> back(8);
    pin->readBuffer(FakeWave::kBufferSize - 4, back.data(), 8);
    EXPECT_EQ(back, data);
    // The cast assumes dmaChannel returns the FakeDmaChannel the miniport created. Every copy must
    // have run at DISPATCH_LEVEL.
    for (KIRQL irql : reinterpret_cast<fakes::FakeDmaChannel*>(pin->dmaChannel())->copyIrqls) {
        EXPECT_EQ(irql, DISPATCH_LEVEL);
    }
}

} // namespace

namespace {

// A subdevice unregistered under open handles (a jack pulled while a stream plays) keeps
// its miniport for them; the port lets it go when the last of them closes.
TEST_F(PortClsPinTest, AnUnregisteredSubdeviceKeepsItsMiniportUntilItsLastHandleCloses)
{
    std::unique_ptr<platform::KsPin> render;
    ASSERT_EQ(filter->createPin(FakeWave::kRender, clientRange(2, 16, 48000), &render), STATUS_SUCCESS);
    ASSERT_EQ(render->setState(KSSTATE_RUN), STATUS_SUCCESS);
    fakes::FakeStream* renderStream = wave->stream;
    FakeWave* miniport = wave;
    miniport->AddRef();  // the test's own: when it is the last one, everyone else let go
    PPORT port = wavePort;
    port->AddRef();  // the subdevice's reference goes with the registration
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
    // The filter and the running render pin stay open past this point.
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo(), port), STATUS_SUCCESS);
    unregister->Release();

    std::unique_ptr<platform::KsPin> capture;
    EXPECT_EQ(filter->createPin(FakeWave::kCapture, clientRange(2, 16, 48000), &capture), STATUS_SUCCESS)
        << "the open filter lost its miniport";
    // The render stream must still be reachable to step it down.
    EXPECT_EQ(render->setState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(renderStream->states.back(), KSSTATE_STOP);

    // Handles close in turn. wave is cleared because the miniport may be gone after the final
    // Release below.
    capture.reset();
    render.reset();
    filter.reset();
    wave = nullptr;
    // Gives back the port reference taken above.
    port->Release();
    // 0 means the test's own reference was the last one left.
    EXPECT_EQ(miniport->Release(), 0u) << "the port kept the miniport after its last handle closed";
}

} // namespace

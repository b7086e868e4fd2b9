// The class 2.0 streams over a class 2.0 duplex device: the clock entity gets the rate
// before the interface is selected, the device says which alternate settings are valid,
// the schedule follows the rate the feedback transfers bring (and the feedback pipe is
// aborted too), and recording hands over exactly each transfer's bytes.
#include <algorithm>
#include <array>
#include <string>

#include "usbstream/USBStream20.h"
#include "usbstream/stream_fixture.h"

namespace usbstream_test {
namespace {

using streaming_test::kUac2ClockId;

// A clock source entity that records each frequency it is given, with how many alternate
// settings the device had seen selected at that moment.
class FakeClock final : public IAudioElement, public IClockSource {
public:
    struct Set {
        ULONG frequency;
        std::size_t selectedBefore;
    };
    explicit FakeClock(const std::vector<UCHAR>& selected) : selected_(selected) {}

    NTSTATUS answer = STATUS_SUCCESS;
    std::vector<Set> sets;

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IClockSource)) {
            *ppv = static_cast<IClockSource*>(this);
            return STATUS_SUCCESS;
        }
        if (IsEqualGUID(riid, IID_IAudioElement) || IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<IAudioElement*>(this);
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    // IAudioElement: a clock source has no sources and no nodes of interest here.
    LONG GetId() override { return kUac2ClockId; }
    LONG GetKind() override { return 10; }
    ULONG GetSourceCount() override { return 0; }
    NTSTATUS GetSources(PULONG, PLONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Apply() override { return STATUS_SUCCESS; }
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }
    NTSTATUS SetSources(ULONG, const LONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS InitFromDescriptor(PVOID, PAUDIOHAL) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS HandleInterrupt(ULONG, ULONG, PLONG) override { return STATUS_UNSUCCESSFUL; }

    // IClockSource
    NTSTATUS GetFrequencies(PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetFrequencyCount(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetFrequency(ULONG frequency) override
    {
        sets.push_back({frequency, selected_.size()});
        return answer;
    }
    NTSTATUS GetFrequency(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetClockValid(PUCHAR) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetFrequencyList(ULONG, const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }

private:
    const std::vector<UCHAR>& selected_;
};

// The HAL's entity list, holding the clock (or nothing).
class FakeGraph final : public IAudioGraph {
public:
    PAUDIOELEMENT clock = nullptr;

    NTSTATUS AddNode(PAUDIOELEMENT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AddEntity(PAUDIOELEMENT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS FindEntity(LONG lId, PAUDIOELEMENT* ppEntity) override
    {
        *ppEntity = clock != nullptr && clock->GetId() == lId ? clock : nullptr;
        return *ppEntity != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    ULONG GetAudioEntityCount() override { return clock != nullptr ? 1 : 0; }
    PAUDIOELEMENT GetAudioEntityAt(ULONG) override { return clock; }
    ULONG GetPoolTag() override { return 'UAC2'; }
};

class Stream20Test : public StreamTest {
protected:
    // Interface 2 of the same device records, on the same clock.
    CUSBStream20Capture* makeCapture20()
    {
        sim_.emplace(streaming_test::uac2DuplexDevice(true));
        device_ = std::make_unique<FakeUsbDevice>(*sim_, true);
        clock_ = std::make_unique<FakeClock>(device_->selected);
        graph_.clock = clock_.get();
        return adopt(new (NonPagedPoolNx, 'UAC2') CUSBStream20Capture(nullptr, 2, 4, kUac2ClockId, &graph_), true);
    }
    // Interface 1 of the class 2.0 duplex device, terminal 1, clocked by clock source 5.
    CUSBStream20Render* make20(bool highSpeed, bool feedback = true)
    {
        sim_.emplace(streaming_test::uac2DuplexDevice(highSpeed, feedback));
        device_ = std::make_unique<FakeUsbDevice>(*sim_, highSpeed);
        clock_ = std::make_unique<FakeClock>(device_->selected);
        graph_.clock = clock_.get();
        return adopt(new (NonPagedPoolNx, 'UAC2') CUSBStream20Render(nullptr, 1, 1, kUac2ClockId, &graph_), false);
    }
    // Registers and acquires a wave client: the stream opens for its format.
    NTSTATUS open(WAVEFORMATEXTENSIBLE format, ULONG framesPerUrb = 5, ULONG urbs = 3)
    {
        wave_ = client(USBSTREAM_KEY_WAVE, format, framesPerUrb, urbs);
        ULONG frames = 0;
        return stream_->AcquireClient(id(wave_), &frames, &frame_);
    }

    std::unique_ptr<FakeClock> clock_;
    FakeGraph graph_;
    Listener* wave_ = nullptr;
    ULONG frame_ = 0;
};

TEST_F(Stream20Test, OpenSetsTheClockBeforeSelectingTheAlternateSetting)
{
    auto* stream = make20(true);
    ASSERT_EQ(open(pcmFormat(96000, 24)), STATUS_SUCCESS);
    ASSERT_EQ(clock_->sets.size(), 1u);
    EXPECT_EQ(clock_->sets[0].frequency, 96000u);
    EXPECT_EQ(clock_->sets[0].selectedBefore, 0u) << "the clock runs at the rate before the interface is selected";
    EXPECT_EQ(device_->selected, std::vector<UCHAR>{2});
    EXPECT_TRUE(device_->sampleRates.empty()) << "class 2.0 sends no sampling-frequency request";
    EXPECT_TRUE(stream->HasFeedbackPipe());
    EXPECT_EQ(stream->GetCurrentRate(), 96000u);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_OPEN));
}

struct ClockFailure {
    const char* name;
    bool clockListed;
    NTSTATUS clockAnswer;
    NTSTATUS expected;
};

class RefusedClock : public Stream20Test, public testing::WithParamInterface<ClockFailure> {};

// The stream stays closed, nothing is selected, and everything OpenStream built (the
// feedback contexts too) is given back: the machine reports any pool left behind.
TEST_P(RefusedClock, FailsOpenStream)
{
    const ClockFailure& c = GetParam();
    auto* stream = make20(false);
    clock_->answer = c.clockAnswer;
    if (!c.clockListed) {
        graph_.clock = nullptr;
    }
    EXPECT_EQ(open(pcmFormat(48000, 16)), c.expected);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_CLOSED));
    EXPECT_TRUE(device_->selected.empty());
    EXPECT_EQ(device_->streaming, 0);
}

INSTANTIATE_TEST_SUITE_P(Stream20Test, RefusedClock,
                         testing::Values(ClockFailure{"RateRefused", true, STATUS_INVALID_DEVICE_REQUEST,
                                                      STATUS_INVALID_DEVICE_REQUEST},
                                         ClockFailure{"NoSuchClock", false, STATUS_SUCCESS, STATUS_UNSUCCESSFUL}),
                         [](const testing::TestParamInfo<ClockFailure>& info) { return std::string(info.param.name); });

struct ValidityCase {
    const char* name;
    UCHAR setting;
    NTSTATUS requestStatus;
    std::array<UCHAR, 5> reply;  // bControlSize, then the bitmap
    bool valid;
};

class AlternateSettingValidity : public Stream20Test, public testing::WithParamInterface<ValidityCase> {};

TEST_P(AlternateSettingValidity, FollowsTheDevicesBitmap)
{
    const ValidityCase& c = GetParam();
    auto* stream = make20(true);
    device_->classInterface = [&](_URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request) {
        auto* data = static_cast<PUCHAR>(request.TransferBuffer);
        std::copy(c.reply.begin(), c.reply.begin() + request.TransferBufferLength, data);
        return c.requestStatus;
    };
    EXPECT_EQ(stream->IsAlternateSettingValid(c.setting), c.valid ? TRUE : FALSE);
    ASSERT_EQ(device_->classInterfaceRequests.size(), 1u);
    const auto& request = device_->classInterfaceRequests[0];
    EXPECT_EQ(request.TransferFlags & USBD_TRANSFER_DIRECTION_IN, ULONG(USBD_TRANSFER_DIRECTION_IN));
    EXPECT_EQ(request.Request, 0x01);
    EXPECT_EQ(request.Value, 0x0200);
    EXPECT_EQ(request.Index, 1) << "the interface number";
    EXPECT_EQ(request.TransferBufferLength, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Stream20Test, AlternateSettingValidity,
    testing::Values(ValidityCase{"BitSet", 2, STATUS_SUCCESS, {1, 0x04, 0, 0, 0}, true},
                    ValidityCase{"BitClear", 2, STATUS_SUCCESS, {1, 0xFB, 0, 0, 0}, false},
                    ValidityCase{"BitSetInSecondByte", 9, STATUS_SUCCESS, {2, 0, 0x02, 0, 0}, true},
                    ValidityCase{"ControlSizeTooSmall", 9, STATUS_SUCCESS, {1, 0xFF, 0x02, 0, 0}, false},
                    ValidityCase{"RequestFails", 1, STATUS_UNSUCCESSFUL, {1, 0xFF, 0, 0, 0}, false}),
    [](const testing::TestParamInfo<ValidityCase>& info) { return std::string(info.param.name); });

TEST_F(Stream20Test, ZeroBandwidthSettingIsValidWithoutAsking)
{
    auto* stream = make20(true);
    EXPECT_TRUE(stream->IsAlternateSettingValid(0));
    EXPECT_TRUE(device_->classInterfaceRequests.empty());
}

TEST_F(Stream20Test, ScheduleFollowsTheCurrentRateBelowNominal)
{
    // 48 kHz at 8000 packets per second: 6 frames a packet. A measured rate 10 Hz below
    // drives the accumulator negative, and one packet in 800 carries 5.
    auto* stream = make20(true);
    ASSERT_EQ(open(pcmFormat(48000, 16)), STATUS_SUCCESS);
    stream->SetCurrentRate(47990);
    ULONG framesPerUrb = 0;
    ASSERT_EQ(stream->StartClient(id(wave_), frame_ + 2, &framesPerUrb), STATUS_SUCCESS);
    const std::vector<ULONG> frames = renderPackets(*device_, 1600, 4);
    ULONG fives = 0, sum = 0;
    for (ULONG f : frames) {
        EXPECT_TRUE(f == 5 || f == 6) << f;
        fives += f == 5 ? 1 : 0;
        sum += f;
    }
    EXPECT_EQ(fives, 2u);
    EXPECT_EQ(sum, 1600u * 6u - 2u);

    // Opening again starts over at the nominal rate.
    device_->startBus();
    ASSERT_EQ(stream->StopClient(id(wave_)), STATUS_SUCCESS);
    ASSERT_EQ(stream->ReleaseClient(id(wave_)), STATUS_SUCCESS);
    ULONG frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave_), &framesPerUrb, &frame), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetCurrentRate(), 48000u);
    device_->stopBus();
}

struct AbortCase {
    const char* name;
    bool feedback;
    NTSTATUS dataAbort;
    std::vector<UCHAR> aborted;  // endpoint addresses, in order
};

class AbortPipes : public Stream20Test, public testing::WithParamInterface<AbortCase> {};

TEST_P(AbortPipes, FeedbackPipeFollowsTheDataPipe)
{
    const AbortCase& c = GetParam();
    auto* stream = make20(true, c.feedback);
    ASSERT_EQ(open(pcmFormat(48000, 16)), STATUS_SUCCESS);
    EXPECT_EQ(stream->HasFeedbackPipe(), c.feedback ? TRUE : FALSE);
    device_->abortStatus = c.dataAbort;
    EXPECT_EQ(stream->AbortStreamPipes(), c.dataAbort);
    device_->abortStatus = STATUS_SUCCESS;
    // The fake device's pipe handles are 0x1000 + the endpoint address.
    std::vector<UCHAR> aborted;
    for (USBD_PIPE_HANDLE pipe : device_->abortedPipes) {
        aborted.push_back(static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(pipe) - 0x1000));
    }
    EXPECT_EQ(aborted, c.aborted);
}

// The builder numbers the playback data endpoint 1 (OUT) and its feedback endpoint 2 (IN).
INSTANTIATE_TEST_SUITE_P(Stream20Test, AbortPipes,
                         testing::Values(AbortCase{"DataThenFeedback", true, STATUS_SUCCESS, {0x01, 0x82}},
                                         AbortCase{"NoFeedbackPipe", false, STATUS_SUCCESS, {0x01}},
                                         AbortCase{"DataAbortFails", true, STATUS_UNSUCCESSFUL, {0x01}}),
                         [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

// One feedback transfer as the device completes it: each value in `valueSize` bytes,
// little-endian, in a packet of that length (or empty).
class FeedbackUrb {
public:
    FeedbackUrb(const std::vector<ULONG>& values, ULONG valueSize, bool empty = false)
        : storage_((sizeof(_URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * values.size()) / 8 + 1),
          bytes_(values.size() * valueSize)
    {
        _URB_ISOCH_TRANSFER& iso = get();
        iso.NumberOfPackets = static_cast<ULONG>(values.size());
        iso.TransferBufferLength = static_cast<ULONG>(bytes_.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            iso.IsoPacket[i].Offset = static_cast<ULONG>(i * valueSize);
            iso.IsoPacket[i].Length = empty ? 0 : valueSize;
            for (ULONG b = 0; b < valueSize; ++b) bytes_[i * valueSize + b] = static_cast<UCHAR>(values[i] >> (8 * b));
        }
    }
    _URB_ISOCH_TRANSFER& get() { return *reinterpret_cast<_URB_ISOCH_TRANSFER*>(storage_.data()); }
    const UCHAR* values() const { return bytes_.data(); }

private:
    std::vector<ULONGLONG> storage_;
    std::vector<UCHAR> bytes_;
};

struct FeedbackCase {
    const char* name;
    bool highSpeed;
    ULONG nominal;
    ULONG before;                 // the schedule's rate before the transfer
    std::vector<ULONG> values;    // as sent: 16.16 in 4 bytes, 10.14 in 3
    bool empty;                   // packets that came back without a value
    ULONG after;
};

class FeedbackValues : public Stream20Test, public testing::WithParamInterface<FeedbackCase> {};

TEST_P(FeedbackValues, MoveTheScheduleRate)
{
    const FeedbackCase& c = GetParam();
    auto* stream = make20(c.highSpeed);
    ASSERT_EQ(open(pcmFormat(c.nominal, 16), 5), STATUS_SUCCESS);
    stream->SetCurrentRate(c.before);
    const ULONG valueSize = c.highSpeed ? 4 : 3;
    FeedbackUrb urb(c.values, valueSize, c.empty);
    stream->ApplyFeedback(urb.get(), urb.values(), valueSize);
    EXPECT_EQ(stream->GetCurrentRate(), c.after);
}

// 48 kHz at high speed is 8000 packets a second; 0x60334 reads as 48100 and 0x6032C as
// 48099. Full-speed values travel as 10.14 (0xB0640 is 0x2C1900 once shifted).
INSTANTIATE_TEST_SUITE_P(
    Stream20Test, FeedbackValues,
    testing::Values(
        FeedbackCase{"SixSamplesPerMicroframeIs48000", true, 48000, 48005, {0x60000, 0x60000, 0x60000, 0x60000, 0x60000}, false, 48000},
        FeedbackCase{"FractionGives48001", true, 48000, 48000, {0x6000A, 0x6000A, 0x6000A, 0x6000A, 0x6000A}, false, 48001},
        FeedbackCase{"AllOutsideTheWindowLeaveTheRate", true, 48000, 48005, {0x70000, 0x50000, 0x70000, 0x50000, 0x70000}, false, 48005},
        FeedbackCase{"OutliersAreLeftOutOfTheAverage", true, 48000, 48000, {0x6000A, 0x70000, 0x6000A, 0x10000, 0x6000A}, false, 48001},
        FeedbackCase{"HalfAMillisecondPerUrbOffIsPushedFurther", true, 48000, 48000, {0x60334, 0x60334, 0x60334, 0x60334, 0x60334}, false, 48200},
        FeedbackCase{"OneHertzLessIsTakenAsItIs", true, 48000, 48000, {0x6032C, 0x6032C, 0x6032C, 0x6032C, 0x6032C}, false, 48099},
        FeedbackCase{"InexactHighSpeed44100IsMadeExact", true, 44100, 44000, {0x58380, 0x58380, 0x58380, 0x58380, 0x58380}, false, 44100},
        FeedbackCase{"InexactFullSpeed44100IsMadeExact", false, 44100, 44050, {0xB0640, 0xB0640, 0xB0640, 0xB0640, 0xB0640}, false, 44100},
        FeedbackCase{"SilentFeedbackKeepsTheLastGoodRate", true, 48000, 48003, {0x60000, 0x60000, 0x60000, 0x60000, 0x60000}, true, 48003}),
    [](const testing::TestParamInfo<FeedbackCase>& info) { return std::string(info.param.name); });

struct FastClockCase {
    const char* name;
    bool highSpeed;
    ULONG nominal;
};

class FastDeviceClock : public Stream20Test, public testing::WithParamInterface<FastClockCase> {};

// The fastest rate the feedback window admits still fits every transfer buffer: at full
// speed a 44.1 kHz stream measured at 45.1 kHz carries 46 frames in some packets.
TEST_P(FastDeviceClock, TransfersFitTheirBuffers)
{
    const FastClockCase& c = GetParam();
    auto* stream = make20(c.highSpeed);
    ASSERT_EQ(open(pcmFormat(c.nominal, 24), 5), STATUS_SUCCESS);
    stream->SetCurrentRate(c.nominal + 1000);
    ULONG framesPerUrb = 0;
    ASSERT_EQ(stream->StartClient(id(wave_), frame_ + 2, &framesPerUrb), STATUS_SUCCESS);
    ULONG largest = 0;
    for (int urbs = 0; urbs < 400;) {
        const _URB_ISOCH_TRANSFER& iso = FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer;
        if ((iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
            largest = std::max(largest, iso.TransferBufferLength);
            ++urbs;
        }
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& done) {
            if (done.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
                for (ULONG i = 0; i < done.NumberOfPackets; ++i) done.IsoPacket[i].Length = 0;
            }
        });
    }
    EXPECT_LE(largest, stream->GetTransferBufferSize());
    EXPECT_GT(largest, (c.nominal * 5 / 1000 + 1) * 6) << "the schedule ran at the fast rate";
}

INSTANTIATE_TEST_SUITE_P(Stream20Test, FastDeviceClock,
                         testing::Values(FastClockCase{"FullSpeed44100", false, 44100},
                                         FastClockCase{"FullSpeed96000", false, 96000},
                                         FastClockCase{"HighSpeed44100", true, 44100}),
                         [](const testing::TestParamInfo<FastClockCase>& info) { return std::string(info.param.name); });

class FeedbackTransfer : public Stream20Test, public testing::WithParamInterface<bool> {};

// Every data transfer is preceded by one feedback transfer on the IN pipe: one value per
// frame of the data transfer, 4 bytes at high speed and 3 at full speed; what it brings
// back moves the schedule.
TEST_P(FeedbackTransfer, PrecedesEachDataTransfer)
{
    const bool highSpeed = GetParam();
    auto* stream = make20(highSpeed);
    ASSERT_EQ(open(pcmFormat(48000, 16), 5), STATUS_SUCCESS);
    ULONG framesPerUrb = 0;
    ASSERT_EQ(stream->StartClient(id(wave_), frame_ + 2, &framesPerUrb), STATUS_SUCCESS);
    const ULONG valueSize = highSpeed ? 4 : 3;
    const _URB_ISOCH_TRANSFER& feedback = FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer;
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(feedback.PipeHandle), 0x1000u + 0x82u);
    EXPECT_EQ(feedback.TransferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP));
    ASSERT_EQ(feedback.NumberOfPackets, 5u);
    EXPECT_EQ(feedback.TransferBufferLength, 5 * valueSize);
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(feedback.IsoPacket[i].Offset, i * valueSize);
        EXPECT_EQ(feedback.IsoPacket[i].Length, valueSize);
    }
    // 48001 Hz: 0x6000A per microframe, or 48.001 per frame in 10.14 (0xC0011).
    const ULONG value = highSpeed ? 0x6000A : 0xC0011;
    device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](_URB_ISOCH_TRANSFER& iso) {
        auto* bytes = static_cast<PUCHAR>(iso.TransferBuffer);
        for (ULONG i = 0; i < iso.NumberOfPackets * valueSize; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * (i % valueSize)));
    });
    EXPECT_EQ(stream->GetCurrentRate(), 48001u);
    const _URB_ISOCH_TRANSFER& data = FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer;
    EXPECT_EQ(data.TransferFlags & USBD_TRANSFER_DIRECTION_IN, 0u) << "the data transfer follows its feedback transfer";
}

INSTANTIATE_TEST_SUITE_P(Stream20Test, FeedbackTransfer, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "HighSpeed" : "FullSpeed"; });

// Recording: the clock is set on open, and each completed transfer hands its client
// exactly the bytes it brought, empty packets as silence, nothing held back for later.
TEST_F(Stream20Test, CaptureDeliversExactlyOneTransfersBytes)
{
    auto* stream = makeCapture20();
    Listener* recorder = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(recorder), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(clock_->sets.size(), 1u);
    EXPECT_EQ(clock_->sets[0].frequency, 48000u);
    ASSERT_EQ(stream->StartClient(id(recorder), frame + 2, &framesPerUrb), STATUS_SUCCESS);

    // 40 microframes: 6 frames each, one empty packet (silence of 48000 / 8 / 1000 + 1 = 7
    // frames) and one that ends mid-frame.
    const ULONG slot = 4 * stream->GetSamplesPerPacket();
    std::vector<ULONG> lengths(40, 24);
    lengths[1] = 0;
    lengths[2] = 26;
    ULONG expected = 0;
    for (ULONG length : lengths) expected += length == 0 ? 28 : length;
    for (int urb = 0; urb < 2; ++urb) {
        recorder->clear();
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](_URB_ISOCH_TRANSFER& iso) {
            ASSERT_EQ(iso.NumberOfPackets, lengths.size());
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                EXPECT_EQ(iso.IsoPacket[i].Offset, i * slot);
                iso.IsoPacket[i].Length = lengths[i];
            }
        });
        ULONG delivered = 0;
        for (const Heard& h : recorder->of(STREAM_NOTIFY_CAPTURE_DATA)) delivered += h.value;
        const std::vector<Heard> moved = recorder->of(STREAM_NOTIFY_BYTES_MOVED);
        EXPECT_EQ(delivered, expected) << "transfer " << urb;
        ASSERT_EQ(moved.size(), 1u) << "transfer " << urb;
        EXPECT_EQ(moved[0].value, expected) << "transfer " << urb;
    }
}

struct Recovery20Case {
    const char* name;
    bool failFeedback;       // the feedback transfer fails instead of the data transfer
    NTSTATUS resetStatus;
    std::size_t resets;      // pipes reset
    std::size_t resubmitted; // transfers in flight afterwards (a feedback one per data one)
};

class Recovery20 : public Stream20Test, public testing::WithParamInterface<Recovery20Case> {};

// The asynchronous endpoint keeps its alternate setting: both pipes are reset and three
// data transfers go out two frames ahead, with no notification and no port cycle. A
// feedback error recovers exactly like a data error; a refused reset resubmits nothing.
TEST_P(Recovery20, ResetsThePipesAndResumesTwoFramesAhead)
{
    const Recovery20Case& c = GetParam();
    auto* stream = make20(true);
    ASSERT_EQ(open(pcmFormat(48000, 16), 5), STATUS_SUCCESS);
    ULONG framesPerUrb = 0;
    ASSERT_EQ(stream->StartClient(id(wave_), frame_ + 2, &framesPerUrb), STATUS_SUCCESS);
    const std::size_t changesBefore = wave_->of(STREAM_NOTIFY_CLIENT_CHANGE).size();
    device_->resetStatus = c.resetStatus;
    device_->frame = 9000;
    if (!c.failFeedback) {
        device_->completeNext();  // the first feedback transfer comes back well
    }
    device_->completeNext(STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
    device_->completePending();
    machine().runFor(100 * platform::kMillisecond);

    const std::vector<USBD_PIPE_HANDLE> bothPipes{reinterpret_cast<PVOID>(0x1001), reinterpret_cast<PVOID>(0x1082)};
    EXPECT_EQ(device_->resetPipes, std::vector<USBD_PIPE_HANDLE>(bothPipes.begin(), bothPipes.begin() + c.resets));
    EXPECT_EQ(device_->selected, std::vector<UCHAR>{1}) << "no alternate setting is selected";
    EXPECT_EQ(wave_->of(STREAM_NOTIFY_CLIENT_CHANGE).size(), changesBefore) << "no notification";
    EXPECT_EQ(device_->cycles, 0u);
    ASSERT_EQ(device_->pendingCount(), c.resubmitted);
    if (c.resubmitted != 0) {
        device_->completeNext();  // the feedback transfer ahead of the first data transfer
        EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.StartFrame, 9002u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stream20Test, Recovery20,
                         testing::Values(Recovery20Case{"DataError", false, STATUS_SUCCESS, 2, 6},
                                         Recovery20Case{"FeedbackError", true, STATUS_SUCCESS, 2, 6},
                                         Recovery20Case{"ResetRefused", false, STATUS_UNSUCCESSFUL, 1, 0}),
                         [](const testing::TestParamInfo<Recovery20Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace usbstream_test

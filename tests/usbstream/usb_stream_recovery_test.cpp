// Recovery of the class 1.0 render and the capture streams after a failed transfer: the
// worker waits for every transfer, zeroes the bandwidth (retrying for up to five seconds),
// tells the clients, and restarts on the current format two frames ahead of the bus.
#include <platform/machine.h>

#include <string>

#include "usbstream/stream_fixture.h"

namespace usbstream_test {
namespace {

// The bus frame the fake device reports when the failure arrives; a recovered stream must start
// its transfers at this frame plus two, 7002.
constexpr ULONG kRecoveryFrame = 7000;

// One instantiation per stream class: `capture` picks the class, and the two traces are log lines
// expected after a restart and after a port cycle.
struct Family {
    const char* name;
    bool capture;
    const char* restartTrace;
    const char* cycleTrace;
};

class Recovery : public StreamTest, public testing::WithParamInterface<Family> {
protected:
    // Builds the render or capture stream, then registers, acquires and starts one wave client two
    // frames ahead of the bus. The number of transfers in flight right after the start becomes the
    // baseline that a recovered circulation must reach again.
    CUSBStream* start()
    {
        const bool capture = GetParam().capture;
        CUSBStream* stream = capture ? static_cast<CUSBStream*>(make<CUSBStream10Capture>(true, false))
                                     : static_cast<CUSBStream*>(make<CUSBStream10Render>(false, false));
        wave_ = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
        ULONG framesPerUrb = 0, frame = 0;
        EXPECT_EQ(stream->AcquireClient(id(wave_), &framesPerUrb, &frame), STATUS_SUCCESS);
        EXPECT_EQ(stream->StartClient(id(wave_), frame + 2, &framesPerUrb), STATUS_SUCCESS);
        urbs_ = static_cast<ULONG>(device_->pendingCount());
        return stream;
    }
    // The first pending transfer fails; the others come back well; the worker gets time.
    void failOneAndLetTheRestReturn(LONGLONG recoveryTime = platform::kSecond)
    {
        device_->frame = kRecoveryFrame;
        // Only the first transfer fails. `completePending` then returns the rest, because the
        // worker waits for every transfer before it zeroes the bandwidth.
        device_->completeNext(STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
        device_->completePending();
        machine().runFor(recoveryTime);
    }
    // Keeps only the client-change notifications that carry the restart bit; the first start
    // yields one as well, so callers count relative to a baseline.
    std::vector<Heard> restarts() const
    {
        std::vector<Heard> out;
        for (const Heard& h : wave_->of(STREAM_NOTIFY_CLIENT_CHANGE)) {
            if (h.value & STREAM_CHANGE_RESTARTED) {
                out.push_back(h);
            }
        }
        return out;
    }

    Listener* wave_ = nullptr;
    ULONG urbs_ = 0;
};

TEST_P(Recovery, OneFailedTransferRestartsTheStreamTwoFramesAhead)
{
    CUSBStream* stream = start();
    const std::size_t restartsBefore = restarts().size();
    failOneAndLetTheRestReturn();

    // The alternate setting goes 1 at the start, 0 while the bandwidth is zeroed, and then 1 again
    // for the same 16-bit format.
    EXPECT_EQ(device_->selected, (std::vector<UCHAR>{1, 0, 1})) << "zero bandwidth, then the format's setting";
    ASSERT_EQ(restarts().size(), restartsBefore + 1);
    EXPECT_EQ(restarts().back().value, 5u | STREAM_CHANGE_RESTARTED);
    ASSERT_EQ(device_->pendingCount(), urbs_) << "the circulation runs again";
    EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.StartFrame, kRecoveryFrame + 2);
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_IDLE);
    EXPECT_TRUE(machine().log().contains(GetParam().restartTrace));
    // The zero-bandwidth request succeeded on its first try, so the port is never cycled.
    EXPECT_EQ(device_->cycles, 0u);
}

TEST_P(Recovery, TwoErrorsBeforeTheWorkerRunsGiveOneRecovery)
{
    start();
    device_->frame = kRecoveryFrame;
    {
        // Both completions happen before the worker can act on the first.
        KIRQL old;
        // At DISPATCH_LEVEL the worker cannot run between the two completions. The second one has
        // a good NTSTATUS but a failed USBD status, and must not start a second recovery.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        device_->completeNext(STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
        device_->completeNext(STATUS_SUCCESS, USBD_STATUS_ISOCH_REQUEST_FAILED);
        KeLowerIrql(old);
    }
    device_->completePending();
    machine().runFor(platform::kSecond);
    EXPECT_EQ(device_->selected, (std::vector<UCHAR>{1, 0, 1}));
    // Two restart notifications: one from `start()` and exactly one from the recovery.
    EXPECT_EQ(restarts().size(), 2u) << "the start and one recovery";
    EXPECT_EQ(device_->pendingCount(), urbs_);
}

// `count` is how many zero-bandwidth requests the fake device refuses; `cycles` is the expected
// number of port cycles.
struct Refusals {
    ULONG count;
    ULONG cycles;
    ULONG pendingAfter;  // 0: nothing in flight until a client restarts the stream
};

TEST_P(Recovery, RefusedZeroBandwidthIsRetriedForFiveSecondsThenThePortCycles)
{
    // At 100 ms per retry, 49 refusals (4.9 s) still fit in the five-second window: the 50th
    // attempt succeeds and transfers circulate again. With 50 refusals the window runs out, so the
    // port cycles once and nothing stays in flight.
    for (Refusals r : {Refusals{49, 0, 1}, Refusals{50, 1, 0}}) {
        SCOPED_TRACE(r.count);
        CUSBStream* stream = start();
        device_->refuseZeroBandwidth = r.count;
        machine().log().clear();
        const LONGLONG before = machine().now();
        // Six seconds of machine time leaves room for the whole five-second retry window.
        failOneAndLetTheRestReturn(6 * platform::kSecond);
        EXPECT_EQ(device_->cycles, r.cycles);
        EXPECT_EQ(device_->pendingCount() != 0, r.pendingAfter != 0);
        EXPECT_EQ(machine().log().contains(GetParam().cycleTrace), r.cycles != 0);
        EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_RUNNING)) << "the stream stays running for its client";
        // Every refusal costs at least 100 ms, so 49 refusals take at least 4.9 s and 50 take at
        // least 5 s.
        EXPECT_GE(machine().now() - before, LONGLONG(r.count) * 100 * platform::kMillisecond);
        release();
    }
}

// The name lambda makes the test names end in Render and Capture.
INSTANTIATE_TEST_SUITE_P(
    StreamTest, Recovery,
    testing::Values(Family{"Render", false, "Render RecoverStart = 0", "Render ReCyclicPort lCount == 50"},
                    Family{"Capture", true, "CUSBStream::RecoverFromError Capture RecoverStart = 0",
                           "CUSBStream::RecoverFromError Capture ReCyclicPort lCount == 50"}),
    [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

} // namespace
} // namespace usbstream_test

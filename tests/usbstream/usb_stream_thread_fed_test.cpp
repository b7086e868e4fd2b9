// A stream that takes the base completion leaves the next transfers to its cyclic thread:
// a good completion asks the thread to submit (recovery flag 0 to 1), the thread refills
// every free context in one pass, and a failed completion sends it into recovery instead.
#include <platform/machine.h>

#include <algorithm>

#include "usbstream/stream_fixture.h"

namespace usbstream_test {
namespace {

constexpr ULONG kRecoveryFrame = 7000;

// Class 1.0 render whose completions go through the base; it counts the transfers built
// at PASSIVE_LEVEL, where only the start and the cyclic thread build them.
class CThreadFedRender : public CUSBStream10Render {
public:
    // Not inlined, as no stream constructor is: the members the constructor leaves alone
    // keep the zeroes of the pool block only when the compiler cannot see both at once.
    [[gnu::noinline]] CThreadFedRender(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber)
        : CUSBStream10Render(pUnknownOuter, ucInterfaceNumber)
    {
    }
    ~CThreadFedRender() override { ShutdownStream(); }

    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext) override
    {
        return CUSBStream::CompleteStreamUrb(pDeviceObject, pIrp, pContext);
    }
    NTSTATUS SendStreamUrb() override
    {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
            ++passiveSends;
        }
        return CUSBStream10Render::SendStreamUrb();
    }
    // Holding the stream lock keeps the thread from acting on what it was woken for.
    void holdThread() { AcquireStreamLock(); }
    void releaseThread() { ReleaseStreamLock(); }

    ULONG passiveSends = 0;
};

class ThreadFed : public StreamTest {
protected:
    CThreadFedRender* start()
    {
        CThreadFedRender* stream = make<CThreadFedRender>(false, false);
        wave_ = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
        ULONG framesPerUrb = 0, frame = 0;
        EXPECT_EQ(stream->AcquireClient(id(wave_), &framesPerUrb, &frame), STATUS_SUCCESS);
        EXPECT_EQ(stream->StartClient(id(wave_), frame + 2, &framesPerUrb), STATUS_SUCCESS);
        EXPECT_EQ(device_->pendingCount(), 3u);
        stream->passiveSends = 0;
        return stream;
    }
    Listener* wave_ = nullptr;
};

TEST_F(ThreadFed, CompletionsBeforeTheThreadRunsAreRefilledInOnePass)
{
    CThreadFedRender* stream = start();
    stream->holdThread();
    device_->completeNext();
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_PENDING);
    device_->completeNext();
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_PENDING);
    EXPECT_EQ(device_->pendingCount(), 1u) << "no completion resubmits by itself";
    EXPECT_EQ(stream->passiveSends, 0u);
    stream->releaseThread();
    machine().runFor(platform::kMillisecond);

    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_IDLE);
    EXPECT_EQ(device_->pendingCount(), 3u);
    EXPECT_EQ(stream->passiveSends, 3u) << "one pass: two transfers, then no free context";
}

TEST_F(ThreadFed, TheCirculationKeepsItsCountWhileTheBusRuns)
{
    CThreadFedRender* stream = start();
    std::size_t completed = 0;
    LONG mostOutstanding = 0;
    device_->onComplete = [&](_URB_ISOCH_TRANSFER&) {
        ++completed;
        mostOutstanding = std::max(mostOutstanding, stream->GetOutstandingCount());
    };
    device_->startBus();
    machine().runFor(200 * platform::kMillisecond);
    device_->stopBus();
    machine().runFor(platform::kMillisecond);

    EXPECT_GE(completed, 200u * 3 / 2) << "the thread refills between the bus's frames";
    EXPECT_EQ(mostOutstanding, 3);
    EXPECT_EQ(device_->pendingCount(), 3u);
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_IDLE);
    EXPECT_EQ(device_->selected, (std::vector<UCHAR>{1})) << "no recovery on the way";
    EXPECT_GE(wave_->of(STREAM_NOTIFY_RENDER_FILL).size(), completed) << "every refill asks the client for data";
    // The teardown's stop completes the transfers still pending; the counters it would
    // update live on this test's stack.
    device_->onComplete = nullptr;
}

// A good completion has asked for a submission; the failure after it wins, and the thread
// recovers: zero bandwidth, the format's setting again, three transfers at bus frame + 2.
TEST_F(ThreadFed, AFailedTransferSendsTheThreadIntoRecovery)
{
    CThreadFedRender* stream = start();
    device_->frame = kRecoveryFrame;
    stream->holdThread();
    device_->completeNext();
    device_->completeNext(STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_ERROR);
    device_->completeNext();
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_ERROR) << "a good transfer does not undo the error";
    stream->releaseThread();
    machine().runFor(platform::kSecond);

    EXPECT_EQ(device_->selected, (std::vector<UCHAR>{1, 0, 1}));
    ASSERT_EQ(device_->pendingCount(), 3u);
    EXPECT_EQ(FakeUsbDevice::urbOf(device_->front())->UrbIsochronousTransfer.StartFrame, kRecoveryFrame + 2);
    EXPECT_EQ(stream->GetRecoveryFlag(), USBSTREAM_RECOVERY_IDLE);
    EXPECT_TRUE(machine().log().contains("Render RecoverStart = 0"));
}

// The device is gone: the completion marks it, recovery finds it, and the thread ends.
TEST_F(ThreadFed, AGoneDeviceEndsTheThread)
{
    CThreadFedRender* stream = start();
    device_->present = false;
    device_->completeNext(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    device_->completePending();
    machine().runFor(platform::kSecond);

    EXPECT_EQ(stream->GetDeviceGone(), 1);
    EXPECT_FALSE(stream->IsCyclicThreadRunning());
    EXPECT_EQ(device_->pendingCount(), 0u);
}

} // namespace
} // namespace usbstream_test

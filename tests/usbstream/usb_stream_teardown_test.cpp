// A class 1.0 stream at the end of its life: destroyed while its transfers are in flight,
// and a worker woken after the device is gone.
#include <platform/machine.h>

#include "usbstream/stream_fixture.h"

namespace usbstream_test {
namespace {

TEST_F(StreamTest, AStreamDestroyedWhileRunningTakesItsTransfersBackFirst)
{
    // Its owner drove it directly and lets go without stopping it. The transfers in flight
    // must complete into the class that sent them, before its destructor has run.
    for (bool capture : {false, true}) {
        CUSBStream* stream = capture ? static_cast<CUSBStream*>(make<CUSBStream10Capture>(true, false))
                                     : static_cast<CUSBStream*>(make<CUSBStream10Render>(false, false));
        StreamClient owner{};
        owner.Format = pcmFormat(48000, 16);
        owner.ulFramesPerUrb = 5;
        owner.ulUrbsInFlight = 3;
        ULONG frame = 0;
        ASSERT_EQ(stream->OpenStream(&owner, &frame), STATUS_SUCCESS);
        ASSERT_EQ(stream->StartStream(frame + 2, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(device_->pendingCount(), 3u);
        device_->startBus();
        stream_ = nullptr;
        stream->Release();
        EXPECT_EQ(device_->pendingCount(), 0u) << (capture ? "capture" : "render");
        release();
    }
}

TEST_F(StreamTest, AStreamDestroyedWithClientsStillRegisteredEndsAndFreesTheirRecords)
{
    // Owners that never unregistered (one only registered, one running, one acquired
    // behind it): the stream goes anyway, and the verifier finds no record left behind.
    auto* stream = make<CUSBStream10Render>(false, false);
    client(USBSTREAM_KEY_WAVE, pcmFormat(44100, 16), 5, 3);
    Listener* running = client(USBSTREAM_KEY_ASIO, pcmFormat(48000, 16), 1, 3);
    Listener* waiting = client(USBSTREAM_KEY_WAVE + 1, pcmFormat(48000, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(running), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(running), frame + 2, &framesPerUrb), STATUS_SUCCESS);
    ASSERT_EQ(stream->AcquireClient(id(waiting), &framesPerUrb, &frame), STATUS_SUCCESS);
    device_->startBus();
    stream_ = nullptr;  // the owners never unregister
    stream->Release();
    EXPECT_EQ(device_->pendingCount(), 0u);
}

TEST_F(StreamTest, AStreamWhoseDeviceIsGoneSendsNothingAndItsWorkerEnds)
{
    auto* stream = make<CUSBStream10Render>(false, false);
    Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
    ULONG framesPerUrb = 0, frame = 0;
    ASSERT_EQ(stream->AcquireClient(id(wave), &framesPerUrb, &frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(id(wave), frame + 2, &framesPerUrb), STATUS_SUCCESS);

    // The device is unplugged: a transfer says so, and the worker's recovery finds the
    // port empty.
    device_->present = false;
    device_->completeNext(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    machine().runFor(5 * platform::kMillisecond);
    ASSERT_EQ(stream->GetDeviceGone(), 1);
    EXPECT_EQ(device_->pendingCount(), 2u);

    // Whoever submits until the contexts run out (the worker, a restart) must see a
    // failure, or it would call again forever with the stream lock held.
    EXPECT_EQ(stream->SendStreamUrb(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device_->pendingCount(), 2u) << "nothing is sent";
    // The stream lock is free: the client can leave, and the stream closes.
    device_->startBus();
    EXPECT_EQ(stream->StopClient(id(wave)), STATUS_SUCCESS);
    // The worker runs on by itself to its end; the bus is quiet meanwhile, so that the worker
    // moving the clock as it leaves runs none of the bus's DPCs.
    device_->stopBus();
    machine().runFor(platform::kMillisecond);
    EXPECT_FALSE(stream->IsCyclicThreadRunning()) << "the worker ended when its recovery found the device gone";
    device_->startBus();
    EXPECT_EQ(stream->ReleaseClient(id(wave)), STATUS_SUCCESS);
    EXPECT_EQ(stream->GetState(), ULONG(USBSTREAM_CLOSED));
    EXPECT_EQ(device_->pendingCount(), 0u);
}

} // namespace
} // namespace usbstream_test

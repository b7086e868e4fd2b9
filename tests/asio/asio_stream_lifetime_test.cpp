// The low-latency path keeps every USB stream it registered on valid until it lets go of it
// itself. A HAL that drops a stream and builds another in its place, before the owner
// starts or while it streams, leaves start, stop, dispose and close safe with a clear
// status, frees the old stream once the owner is done, and the new stream serves the
// next owner.
#include <um/windows.h>

#include <platform/user_process.h>

#include "asio/asio_private_host.h"
#include "support/machine_fixture.h"

namespace trvtest {
namespace {

class AsioStreamLifetime : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        sim_.emplace(streaming_test::duplexDevice(true));
        device_ = std::make_unique<usbstream_test::FakeUsbDevice>(*sim_, true);
        device_->startBus();  // stopping a stream waits for its transfers
        hal_ = std::make_unique<StreamsHal>(*device_);
        hal_->addStream(false);
        host_ = std::make_unique<FakeAsioHost>(*hal_, *device_);
        private_ = new (NonPagedPool, 'USBd') CAsioPrivate(nullptr, host_.get());
        private_->NonDelegatingAddRef();
        ASSERT_EQ(private_->Init(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        private_->NonDelegatingRelease();
        hal_.reset();
        device_.reset();
        process_.reset();
        MachineTest::TearDown();
    }

    PFILE_OBJECT file(int n) { return reinterpret_cast<PFILE_OBJECT>(&files_[n]); }

    // The calls below run in the owner's process (the test holds its scope).
    NTSTATUS createBuffers(PFILE_OBJECT owner)
    {
        AsioCreateBuffersRequest request{.totalSize = sizeof(request), .channelCount = 1, .bufferFrames = 480,
                                         .channels = {{0, 0}}};
        AsioUserAddress64 address = 0;
        ULONG length = sizeof(address);
        return private_->CreateBuffers(owner, &request, sizeof(request), &address, &length);
    }
    NTSTATUS start(PFILE_OBJECT owner)
    {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return private_->StartStreaming(owner, &event);
    }

    std::optional<sim::UsbDevice> sim_;
    std::unique_ptr<usbstream_test::FakeUsbDevice> device_;
    std::unique_ptr<StreamsHal> hal_;
    std::unique_ptr<FakeAsioHost> host_;
    std::unique_ptr<platform::UserProcess> process_ = std::make_unique<platform::UserProcess>(false);
    CAsioPrivate* private_ = nullptr;
    char files_[2] = {};
};

TEST_F(AsioStreamLifetime, AStreamTheHalRebuildsStaysTheOwnersUntilItDisposes)
{
    struct Case {
        const char* when;
        bool startBeforeRebuild;
        NTSTATUS startStatus;
    };
    platform::ProcessScope scope(*process_);
    for (const Case& c : {Case{"rebuilt before the start", false, STATUS_INVALID_DEVICE_STATE},
                          Case{"rebuilt while streaming", true, STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.when);
        ASSERT_EQ(private_->OpenClient(file(0)), STATUS_SUCCESS);
        ASSERT_EQ(createBuffers(file(0)), STATUS_SUCCESS);
        if (c.startBeforeRebuild) {
            ASSERT_EQ(start(file(0)), STATUS_SUCCESS);
            machine().runFor(10 * platform::kMillisecond);
        }
        hal_->rebuildStream(0);
        if (!c.startBeforeRebuild) {
            // The buffers belong to a stream the HAL no longer has: the owner must make new ones.
            EXPECT_EQ(start(file(0)), c.startStatus);
        }
        machine().runFor(10 * platform::kMillisecond);
        EXPECT_EQ(private_->StopStreaming(file(0), nullptr), STATUS_SUCCESS);
        EXPECT_EQ(private_->DisposeBuffers(file(0)), STATUS_SUCCESS);
        EXPECT_EQ(private_->CloseClient(file(0)), STATUS_SUCCESS);
        EXPECT_EQ(process_->liveViews(), 0u);
        EXPECT_EQ(hal_->stream(0)->GetCurrentClient(), nullptr) << "the owner never touched the new stream";

        // The next owner plays on the stream the HAL has now.
        ASSERT_EQ(private_->OpenClient(file(1)), STATUS_SUCCESS);
        ASSERT_EQ(createBuffers(file(1)), STATUS_SUCCESS);
        ASSERT_EQ(start(file(1)), STATUS_SUCCESS);
        machine().runFor(10 * platform::kMillisecond);
        ASSERT_NE(hal_->stream(0)->GetCurrentClient(), nullptr);
        EXPECT_EQ(hal_->stream(0)->GetCurrentClient()->ulKey, ULONG{USBSTREAM_KEY_ASIO});
        EXPECT_EQ(private_->CloseClient(file(1)), STATUS_SUCCESS);
        EXPECT_EQ(hal_->stream(0)->GetState(), ULONG{USBSTREAM_CLOSED});
    }
}

} // namespace
} // namespace trvtest

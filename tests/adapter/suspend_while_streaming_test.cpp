// A stream still running when its device's port suspends (the system sleeps with audio
// playing): the hub ends the transfers in flight at once and no audio reaches the
// sleeping device; the driver treats them as failed transfers and recovers or stops as
// its recovery says; after the wake the audio moves again, and removal leaves no thread,
// IRP or pool block behind.
#include <platform/dispatcher.h>

#include <string>

#include "adapter/adapter_fixture.h"
#include "support/usb_stream_client.h"

namespace {

struct Family {
    const char* profile;
    // Class 1.0 recovery retries zero bandwidth for five seconds and so outlives a short
    // sleep; class 2.0 recovery resets the pipes once, which a sleeping device refuses,
    // and leaves the restart to the client.
    bool resumesByItself;
};

class SuspendWhileStreaming : public AdapterTest, public testing::WithParamInterface<Family> {
protected:
    void TearDown() override
    {
        client_.reset();
        AdapterTest::TearDown();
    }

    void startPlaying()
    {
        threadsBefore_ = machine().dispatcher().attachedCount();
        port_ = &addDevice(sim::makeAudioDevice(*sim::findProfile(GetParam().profile)));
        ASSERT_EQ(system().startDevice(*port_), STATUS_SUCCESS);
        fdo_ = system().functionalDevice(*port_);
        const auto formats = trvtest::UsbStreamClient::formats(fdo_, false);
        ASSERT_FALSE(formats.empty());
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        client_ = trvtest::UsbStreamClient::open(
            fdo_, false, formats.front(), {[](std::span<uint8_t> urb) { std::fill(urb.begin(), urb.end(), 0x5A); }, {}},
            &status);
        ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
        ASSERT_TRUE(NT_SUCCESS(client_->start()));
        system().goIdle(100 * platform::kMillisecond);
        ASSERT_GT(client_->bytesMoved(), 0u);
    }
    // Whether the audio moves over the next stretch of time.
    bool audioMoves()
    {
        const uint64_t before = client_->bytesMoved();
        const std::size_t carried = port_->isochronous().completed();
        system().goIdle(100 * platform::kMillisecond);
        return client_->bytesMoved() > before && port_->isochronous().completed() > carried;
    }

    std::size_t threadsBefore_ = 0;
    host::UsbPort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<trvtest::UsbStreamClient> client_;
};

TEST_P(SuspendWhileStreaming, TheTransfersEndAtTheSuspendAndTheAudioResumesAfterTheWake)
{
    startPlaying();
    system().sleep();
    ASSERT_TRUE(port_->suspended());
    EXPECT_EQ(port_->isochronous().pending(), 0u) << "the suspend ended every transfer in flight";
    EXPECT_FALSE(audioMoves()) << "nothing is carried to a sleeping device";
    EXPECT_EQ(port_->isochronous().pending(), 0u);
    EXPECT_EQ(port_->cycleCount(), 0u);

    system().wake();
    system().goIdle(200 * platform::kMillisecond);
    EXPECT_EQ(audioMoves(), GetParam().resumesByItself);
    if (!GetParam().resumesByItself) {
        client_->stop();
        ASSERT_TRUE(NT_SUCCESS(client_->start())) << "the client runs its stream again after the wake";
    }
    EXPECT_TRUE(audioMoves());
    EXPECT_EQ(port_->cycleCount(), 0u);

    client_.reset();
    ASSERT_EQ(system().remove(*port_), STATUS_SUCCESS);
    EXPECT_EQ(port_->isochronous().pending(), 0u);
    EXPECT_EQ(machine().dispatcher().attachedCount(), threadsBefore_) << "no stream or polling thread is left";
}

INSTANTIATE_TEST_SUITE_P(AdapterTest, SuspendWhileStreaming,
                         testing::Values(Family{"headphone-amp", true}, Family{"t1aa", false}),
                         [](const testing::TestParamInfo<Family>& info) {
                             std::string name = info.param.profile;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace

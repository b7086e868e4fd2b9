// What happens to an owner's buffers when the device changes under them: a jack pulled and
// plugged (the wave subdevices registered anew from the status report) leaves the buffers
// streaming; a device pulled out leaves the owner a clear failure and a clean close, and
// the device plugged in again serves the next owner.
#include "asio_fixture.h"

namespace trvtest {
namespace {

constexpr uint8_t kHeadphones = 2;  // the output terminal of the first engine

class AsioDeviceChanges : public AsioDeviceTest {
protected:
    void startWithStatusEndpoint()
    {
        sim::DeviceDescription description = asioDeviceDescription({EngineSpec{}}, "Headphone Amp");
        description.function.statusEndpoint = sim::InterruptEndpoint{.maxPacketSize = 2};
        sim::UsbDevice device(sim::buildDescriptors(description));
        model_ = sim::attachAudioModel(device, asioChip());
        startDevice(std::move(device));
    }
    bool streams(AsioApp& owner, const std::vector<AsioBufferHeader*>& blocks)
    {
        HANDLE period = owner.createEvent();
        if (owner.sendHandle(IOCTL_ASIO_START, period).status != STATUS_SUCCESS) {
            return false;
        }
        uint32_t before = blocks[0]->periodCount;
        machine().runFor(20 * platform::kMillisecond);
        return blocks[0]->periodCount > before + 3 && owner.eventSignalled(period);
    }
};

TEST_F(AsioDeviceChanges, BuffersOutliveTheSubdevicesBeingRegisteredAgain)
{
    startWithStatusEndpoint();
    for (bool streamingDuringChange : {false, true}) {
        SCOPED_TRACE(streamingDuringChange ? "while streaming" : "before the start");
        AsioApp& owner = app();
        platform::IoResult created = owner.createBuffers(96, {{0, 0}, {0, 1}}, owner.addressBytes());
        ASSERT_EQ(created.status, STATUS_SUCCESS);
        std::vector<AsioBufferHeader*> blocks = AsioApp::blocksOf(created, owner.addressBytes());
        if (streamingDuringChange) {
            ASSERT_TRUE(streams(owner, blocks));
        }
        system_->pullJack(*port_, kHeadphones);
        machine().runFor(20 * platform::kMillisecond);
        system_->plugJack(*port_, kHeadphones);
        machine().runFor(20 * platform::kMillisecond);
        if (streamingDuringChange) {
            uint32_t before = blocks[0]->periodCount;
            machine().runFor(10 * platform::kMillisecond);
            EXPECT_GT(blocks[0]->periodCount, before);
        } else {
            EXPECT_TRUE(streams(owner, blocks));
        }
        EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
        EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
        EXPECT_TRUE(owner.close());
        EXPECT_EQ(owner.process().liveViews(), 0u);
    }
}

// As on Windows, the removal of a pulled-out device waits for the owner's close, so the
// owner's views go in its own process (the verifier reports an unmap from another process
// and a view left mapped when the process ends).
TEST_F(AsioDeviceChanges, AnOwnerWhoseDeviceWasPulledOutClosesCleanlyAndTheReplugPlays)
{
    startWithStatusEndpoint();
    AsioApp& owner = app();
    platform::IoResult created = owner.createBuffers(96, {{0, 0}, {0, 1}}, owner.addressBytes());
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    ASSERT_TRUE(streams(owner, AsioApp::blocksOf(created, owner.addressBytes())));

    system_->unplug(*port_);
    const PDEVICE_OBJECT pulledOut = port_->physicalDeviceObject();
    EXPECT_TRUE(machine().io().removalPending(pulledOut)) << "the removal waits for the owner's close";
    std::vector<AsioBufferHeader*> blocks = AsioApp::blocksOf(created, owner.addressBytes());
    const uint32_t periods = blocks[0]->periodCount;
    machine().runFor(20 * platform::kMillisecond);
    EXPECT_EQ(blocks[0]->periodCount, periods) << "nothing streams from a device that is gone";
    EXPECT_NE(owner.sendHandle(IOCTL_ASIO_START, owner.createEvent()).status, STATUS_SUCCESS);
    EXPECT_TRUE(owner.close());
    EXPECT_EQ(owner.process().liveViews(), 0u);
    EXPECT_FALSE(machine().io().removalPending(pulledOut));

    port_ = &system_->replug(*port_);
    AsioApp& next = app();
    created = next.createBuffers(96, {{0, 0}, {0, 1}}, next.addressBytes());
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    EXPECT_TRUE(streams(next, AsioApp::blocksOf(created, next.addressBytes())));
    EXPECT_EQ(next.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
}

} // namespace
} // namespace trvtest

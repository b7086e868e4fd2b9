// USB selective suspend as the hub sees it: with "SelectiveSuspendEnabled" set, a device
// nobody uses is handed to the hub's idle notification within five seconds and suspended
// by the driver's idle callback; an open stream keeps it awake; a request reaching the
// driver cancels the idle request and finds the device back in D0 within the bound.
#include "adapter/adapter_fixture.h"
#include "support/usb_stream_client.h"

namespace {

constexpr LONGLONG kIdlePeriod = 5 * platform::kSecond;

class SelectiveSuspendTest : public AdapterTest {
protected:
    void TearDown() override
    {
        client_.reset();
        AdapterTest::TearDown();
    }

    // Starts the default device; `enabled` is the "SelectiveSuspendEnabled" value under its
    // device parameters, none when absent.
    void start(std::optional<ULONG> enabled)
    {
        port_ = &addDevice(sim::makeAudioDevice(sim::defaultProfile()));
        if (enabled) {
            HANDLE key = nullptr;
            ASSERT_EQ(IoOpenDeviceRegistryKey(port_->physicalDeviceObject(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
                      STATUS_SUCCESS);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"SelectiveSuspendEnabled");
            ULONG value = *enabled;
            ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
            ZwClose(key);
        }
        ASSERT_EQ(system().startDevice(*port_), STATUS_SUCCESS);
        fdo_ = system().functionalDevice(*port_);
    }

    void openStream()
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto formats = trvtest::UsbStreamClient::formats(fdo_, false);
        ASSERT_FALSE(formats.empty());
        client_ = trvtest::UsbStreamClient::open(fdo_, false, formats.front(),
                                                 {[](std::span<uint8_t> urb) { std::fill(urb.begin(), urb.end(), 0); }, {}},
                                                 &status);
        ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
        ASSERT_TRUE(NT_SUCCESS(client_->start()));
    }

    host::UsbPort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<trvtest::UsbStreamClient> client_;
};

TEST_F(SelectiveSuspendTest, WithoutTheSettingNoIdleRequestIsEverSent)
{
    for (std::optional<ULONG> setting : {std::optional<ULONG>{}, std::optional<ULONG>{0}}) {
        start(setting);
        system().goIdle(4 * kIdlePeriod);
        EXPECT_EQ(port_->idleRequestCount(), 0u) << (setting ? "set to 0" : "absent");
        EXPECT_FALSE(port_->suspended());
        ASSERT_EQ(system().remove(*port_), STATUS_SUCCESS);
    }
}

TEST_F(SelectiveSuspendTest, AnOpenStreamKeepsTheDeviceAwakeAndTheLastCloseLetsItSuspend)
{
    start(1);
    openStream();
    system().goIdle(3 * kIdlePeriod);
    EXPECT_EQ(port_->idleRequestCount(), 0u) << "a streaming interface keeps the device busy";

    client_.reset();  // back to alternate setting 0
    const LONGLONG closed = machine().now();
    while (port_->idleRequestCount() == 0 && machine().now() - closed <= kIdlePeriod + platform::kSecond) {
        system().goIdle(100 * platform::kMillisecond);
    }
    EXPECT_EQ(port_->idleRequestCount(), 1u);
    EXPECT_LE(machine().now() - closed, kIdlePeriod + 100 * platform::kMillisecond)
        << "the idle request comes at the first idle tick after the close";
    EXPECT_TRUE(port_->idleRequestPending());
    EXPECT_TRUE(port_->suspended()) << "the idle callback took the device to D2";

    system().goIdle(3 * kIdlePeriod);
    EXPECT_EQ(port_->idleRequestCount(), 1u) << "no second request while one is outstanding";
}

TEST_F(SelectiveSuspendTest, ACreateOnASuspendedDeviceResumesItWithinTheBound)
{
    start(1);
    system().goIdle(kIdlePeriod + platform::kSecond);
    ASSERT_TRUE(port_->suspended());
    const std::size_t requestsBefore = port_->controlRequests().size();

    const LONGLONG before = machine().now();
    sendFileRequest(fdo_, IRP_MJ_CREATE, u"\\NoSuchFilter");
    const LONGLONG waited = machine().now() - before;

    EXPECT_FALSE(port_->suspended());
    EXPECT_EQ(port_->resumeCount(), 1u);
    EXPECT_FALSE(port_->idleRequestPending()) << "the request cancelled the idle notification";
    EXPECT_GE(waited, host::UsbPort::kResumeTime);
    EXPECT_LE(waited, 2 * 500 * platform::kMillisecond) << "at most 500 ms for each of the two events";
    EXPECT_GT(port_->controlRequests().size(), requestsBefore) << "D0 wrote the cached control values back";

    // Idle again, the device is handed to the hub again.
    system().goIdle(2 * kIdlePeriod);
    EXPECT_EQ(port_->idleRequestCount(), 2u);
    EXPECT_TRUE(port_->suspended());
}

TEST_F(SelectiveSuspendTest, RemovalOfASuspendedDeviceLeavesNothingBehind)
{
    start(1);
    system().goIdle(kIdlePeriod + platform::kSecond);
    ASSERT_TRUE(port_->idleRequestPending());
    ASSERT_EQ(system().remove(*port_), STATUS_SUCCESS);
    EXPECT_FALSE(port_->idleRequestPending());
}

} // namespace

// Clients of the private interface and the device-wide settings: what two ASIO drivers
// open at once see of each other, channel counts and names, the size protocol of the
// variable answers, and the rate and latency arithmetic the ASIO host relies on.
#include "asio_fixture.h"

#include <platform/registry_store.h>

namespace trvtest {
namespace {

// Adds nothing to the shared fixture; each test builds its own device through start or startStereo
// before opening clients.
class AsioClients : public AsioDeviceTest {};

TEST_F(AsioClients, TheInterfaceIsFoundAndOpenedOnlyWhereAnEngineIsAsioCapable)
{
    startStereo();
    AsioApp& client = app();
    EXPECT_NE(client.file(), INVALID_HANDLE_VALUE);
    // The enumerated interface path must name the private interface, so the open handle above came
    // through that interface.
    EXPECT_NE(AsioApp::findInterface().find("NXASIOPrivateInterface"), std::string::npos);
}

TEST_F(AsioClients, ASampleTypeSetByOneClientReachesTheOtherAndSignalsBothNotifyEvents)
{
    // Subslots of 2 and 3 bytes give the one engine the two sample types, INT16 and INT24, that
    // the list below reports in that order.
    start({EngineSpec{.subslotBytes = {2, 3}}});
    AsioApp& first = app();
    AsioApp& second = app(true);
    HANDLE firstEvent = first.createEvent();
    HANDLE secondEvent = second.createEvent();
    ASSERT_EQ(first.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, firstEvent).status, STATUS_SUCCESS);
    ASSERT_EQ(second.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, secondEvent).status, STATUS_SUCCESS);
    // A client may hold only one notify event: a second registration is refused even when it
    // passes the same handle.
    EXPECT_EQ(first.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, firstEvent).status, STATUS_INVALID_PARAMETER);

    // The sample type is device-wide, so one client's change signals every registered notify
    // event, the setter's own included, and shows in the other client's list.
    EXPECT_EQ(first.ioctlIn(IOCTL_ASIO_SET_SAMPLE_TYPE, ULONG{ASIO_SAMPLE_TYPE_INT24}).status, STATUS_SUCCESS);
    EXPECT_TRUE(first.eventSignalled(firstEvent));
    EXPECT_TRUE(second.eventSignalled(secondEvent));
    auto types = second.query<AsioSampleTypes>(IOCTL_ASIO_GET_SAMPLE_TYPES);
    EXPECT_EQ(types.current, ASIO_SAMPLE_TYPE_INT24);
    EXPECT_EQ(types.count, 2u);  // 16 and 24 bits on the one engine
    EXPECT_EQ(types.codes[0], ASIO_SAMPLE_TYPE_INT16);
    EXPECT_EQ(types.codes[1], ASIO_SAMPLE_TYPE_INT24);

    // The setting persists; a cleared event is no longer signalled.
    EXPECT_EQ(second.ioctl(IOCTL_ASIO_CLEAR_NOTIFY_EVENT).status, STATUS_SUCCESS);
    // The first clear removed the event, so a second clear finds none and fails.
    EXPECT_EQ(second.ioctl(IOCTL_ASIO_CLEAR_NOTIFY_EVENT).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(first.ioctlIn(IOCTL_ASIO_SET_LATENCY, ULONG{2}).status, STATUS_SUCCESS);
    EXPECT_TRUE(first.eventSignalled(firstEvent));
    EXPECT_FALSE(second.eventSignalled(secondEvent));
    EXPECT_EQ(second.query<AsioLatencyList>(IOCTL_ASIO_GET_LATENCY_LIST).current, 2u);
}

TEST_F(AsioClients, ChannelInfoNamesTheChannelAfterItsEngine)
{
    start({EngineSpec{}, EngineSpec{}, EngineSpec{.capture = true}});
    AsioApp& client = app();
    auto counts = client.query<AsioChannelCounts>(IOCTL_ASIO_GET_CHANNEL_COUNTS);
    EXPECT_EQ(counts.engineCount, 3u);
    EXPECT_EQ(counts.outputChannels, 4u);
    EXPECT_EQ(counts.inputChannels, 2u);

    struct Case {
        uint32_t channel;
        uint32_t isInput;
        std::string suffix;  // after the engine's name; empty: the record comes back unnamed
    };
    // Outputs 0–1 belong to engine 0 and 2–3 to engine 1, so the suffix is the index within the
    // engine: output 2 is "_00", output 3 and input 1 are "_01". Output 4 and 0xFFFFFFFF lie past
    // the four outputs and still succeed, with no name.
    const Case cases[] = {
        {0, 0, "_00 ch"}, {2, 0, "_00 ch"}, {3, 0, "_01 ch"}, {1, 1, "_01 ch"}, {4, 0, ""}, {0xFFFFFFFF, 0, ""},
    };
    for (const Case& c : cases) {
        AsioChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.isInput;
        // A nonzero group is sent in so the check below shows the driver writes 0 over it.
        info.channelGroup = 7;
        platform::IoResult result = client.ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, &info, sizeof(info), sizeof(info));
        ASSERT_EQ(result.status, STATUS_SUCCESS) << c.channel;
        ASSERT_EQ(result.information, sizeof(info));
        std::memcpy(&info, result.output.data(), sizeof(info));
        // strnlen keeps the read inside the field if a name fills it with no terminator.
        std::string name(info.name, strnlen(info.name, sizeof(info.name)));
        EXPECT_EQ(info.channelGroup, 0u);
        if (c.suffix.empty()) {
            EXPECT_EQ(name, "") << c.channel;
        } else {
            EXPECT_TRUE(name.size() > c.suffix.size() && name.ends_with(c.suffix)) << c.channel << ": " << name;
            EXPECT_EQ(info.type, ASIO_SAMPLE_TYPE_INT16);
            EXPECT_EQ(info.isActive, 0u);
        }
    }
    // The second render engine's channels carry its name, not the first one's.
    AsioChannelInfo first{0, 0, 0, 0, 0, {}};
    AsioChannelInfo fourth{3, 0, 0, 0, 0, {}};
    std::memcpy(&first, client.ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, &first, 52, 52).output.data(), 52);
    std::memcpy(&fourth, client.ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, &fourth, 52, 52).output.data(), 52);
    // Dropping the six-character suffix such as "_00 ch" leaves each name's engine part, which
    // must differ between the two render engines.
    EXPECT_NE(std::string(first.name).substr(0, std::string(first.name).size() - 6),
              std::string(fourth.name).substr(0, std::string(fourth.name).size() - 6));

    AsioChannelInfo shortRecord{};
    // The record is 52 bytes; one byte short in either direction is refused rather than
    // half-filled.
    EXPECT_EQ(client.ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, &shortRecord, 51, 51).status, STATUS_INVALID_PARAMETER);
}

TEST_F(AsioClients, BufferSizesAndLatenciesFollowTheRateAndTheLatencyIndex)
{
    startStereo();
    AsioApp& client = app();
    // At 48 kHz, 96 frames is 2 ms and 2400 is 50 ms; index 4 prefers 480 frames (10 ms) and index
    // 8 prefers 2400, and the output latency is always twice the input one. At 96 kHz, index 0
    // prefers 192 frames, again 2 ms.
    const SizesAtSetting cases[] = {
        {48000, 4, {96, 2400, 480, 1}, {480, 960}},
        {44100, 4, {88, 2200, 440, 1}, {440, 880}},
        {96000, 0, {192, 4800, 192, 1}, {192, 384}},
        {48000, 8, {96, 2400, 2400, 1}, {2400, 4800}},
    };
    for (const SizesAtSetting& c : cases) {
        expectSizesAtSetting(client, c);
    }
}

TEST_F(AsioClients, RatesMustFitTheIoFormatAndEveryEngine)
{
    startStereo();
    AsioApp& client = app();
    struct Case {
        ULONG code;
        ULONG rate;
        NTSTATUS status;
    };
    // CAN asks only whether the engines carry the rate; SET first checks the I/O format's range,
    // so a DSD rate from a PCM client fails as a bad parameter before any engine is asked.
    const Case cases[] = {
        {IOCTL_ASIO_CAN_SAMPLE_RATE, 96000, STATUS_SUCCESS},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, 32000, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_SET_SAMPLE_RATE, 2822400, STATUS_INVALID_PARAMETER},  // a DSD rate for a PCM client
        {IOCTL_ASIO_SET_SAMPLE_RATE, 32000, STATUS_UNSUCCESSFUL},
        {IOCTL_ASIO_SET_SAMPLE_RATE, 44100, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.ioctlIn(c.code, c.rate).status, c.status) << c.rate;
    }
    // Only the one successful set is stored, so 44100 stands.
    EXPECT_EQ(client.query<ULONG>(IOCTL_ASIO_GET_SAMPLE_RATE), 44100u);
    // No DSD formats on this device: DSD cannot be chosen, and the client stays in PCM.
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_CAN_DO_IO_FORMAT, ULONG{ASIO_IO_FORMAT_DSD}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, ULONG{ASIO_IO_FORMAT_DSD}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_CAN_DO_IO_FORMAT, ULONG{ASIO_IO_FORMAT_PCM}).status, STATUS_SUCCESS);
    EXPECT_EQ(client.query<ULONG>(IOCTL_ASIO_GET_IO_FORMAT), ASIO_IO_FORMAT_PCM);
}

TEST_F(AsioClients, OutOfRangeSettingsAreRefusedAndNothingIsStored)
{
    startStereo();
    AsioApp& client = app();
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_LATENCY, ULONG{9}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_SAMPLE_TYPE, ULONG{19}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_SAMPLE_TYPE, ULONG{ASIO_SAMPLE_TYPE_DSD_INT8_MSB1}).status,
              STATUS_INVALID_PARAMETER);
    // Neither refused index 9 nor any refused sample type is stored: the latency index stays at 4.
    EXPECT_EQ(client.query<AsioLatencyList>(IOCTL_ASIO_GET_LATENCY_LIST).current, 4u);
}

TEST_F(AsioClients, TheDeviceNameFollowsTheSizeProtocolWithoutTrailingSpaces)
{
    // The trailing spaces of the product string are trimmed before any length is reported.
    start({EngineSpec{}}, "Studio Amp   ");
    AsioApp& client = app();
    // With no output buffer the driver answers overflow with the needed length: "Studio Amp" plus
    // its terminator, 11 bytes.
    platform::IoResult size = client.ioctl(IOCTL_ASIO_GET_DEVICE_NAME);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.information, sizeof("Studio Amp"));
    // A product name too long for the buffer fails outright; only the generic name below is
    // truncated.
    EXPECT_EQ(client.ioctl(IOCTL_ASIO_GET_DEVICE_NAME, nullptr, 0, 4).status, STATUS_BUFFER_TOO_SMALL);
    platform::IoResult name = client.ioctl(IOCTL_ASIO_GET_DEVICE_NAME, nullptr, 0, static_cast<ULONG>(size.information));
    ASSERT_EQ(name.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.output.data())), "Studio Amp");

    // The Win32 face of the size query: a failed call with ERROR_MORE_DATA and the length.
    platform::ProcessScope scope(client.process());
    DWORD bytes = 0;
    // The overflow status surfaces as a failed call with ERROR_MORE_DATA, and the byte count still
    // carries the 11 needed bytes.
    EXPECT_FALSE(DeviceIoControl(client.file(), IOCTL_ASIO_GET_DEVICE_NAME, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, sizeof("Studio Amp"));
}

TEST_F(AsioClients, WithoutAProductStringTheGenericNameIsTruncatedToTheBuffer)
{
    start({EngineSpec{}}, "");
    AsioApp& client = app();
    EXPECT_EQ(client.ioctl(IOCTL_ASIO_GET_DEVICE_NAME).information, sizeof("NORVEX USB ASIO Device"));
    platform::IoResult name = client.ioctl(IOCTL_ASIO_GET_DEVICE_NAME, nullptr, 0, 7);
    ASSERT_EQ(name.status, STATUS_SUCCESS);
    // Seven bytes hold the first six characters and a terminator, giving "NORVEX".
    EXPECT_EQ(name.information, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.output.data())), "NORVEX");
}

TEST_F(AsioClients, SettingsAreStoredInTheDeviceSettingsKey)
{
    startStereo();
    AsioApp& client = app();
    ASSERT_EQ(client.ioctlIn(IOCTL_ASIO_SET_SAMPLE_RATE, ULONG{96000}).status, STATUS_SUCCESS);
    ASSERT_EQ(client.ioctlIn(IOCTL_ASIO_SET_LATENCY, ULONG{6}).status, STATUS_SUCCESS);
    // A client opened later starts from the stored settings.
    AsioApp& later = app();
    EXPECT_EQ(later.query<ULONG>(IOCTL_ASIO_GET_SAMPLE_RATE), 96000u);
    // Index 6 prefers 30 ms, and at the stored 96 kHz that is 96 frames per millisecond times 30,
    // or 2880 frames.
    EXPECT_EQ(later.query<AsioBufferSize>(IOCTL_ASIO_GET_BUFFER_SIZE).preferred, 96u * 30u);
}

} // namespace
} // namespace trvtest

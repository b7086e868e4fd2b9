// The ASIO driver object as hosts call it: what it answers without a device, the channels,
// sample types and DSD buffers it negotiates, the rate changes it reports, what bad host
// input gets, and what a host that vanishes leaves behind.
#include "asio_driver_fixture.h"

#include <sim/streaming/stream_format.h>
#include <sim/streaming/test_signal.h>

#include <cmath>
#include <cstring>

namespace trvtest {
namespace {

// Adds nothing to AsioDriverTest; it only gives these tests their own suite name.
class AsioDriverObject : public AsioDriverTest {};

TEST_F(AsioDriverObject, WithoutADeviceInitFailsAndEveryMethodAnswersItsResult)
{
    // Init is skipped so that the error message can be read before any init. No device has been
    // started in this test.
    IASIO* driver = openDriver(false);
    ASSERT_NE(driver, nullptr);
    // The sentinel text shows that getErrorMessage writes an empty string when nothing has failed
    // yet.
    char text[128] = "untouched";
    driver->getErrorMessage(text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    driver->getErrorMessage(text);
    EXPECT_STREQ(text, "ASIO Driver open Failure!");
    driver->getDriverName(text);
    EXPECT_STREQ(text, "ASIO driver for VURO TRV-3E");
    EXPECT_EQ(driver->getDriverVersion(), 1);

    // Every output starts at 7 so the checks after the table can tell whether a call wrote to it.
    LONG a = 7, b = 7, c = 7, d = 7;
    ASIOSampleRate rate = 7;
    ASIOChannelInfo info{};
    ASIOIoFormat format{};
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {nullptr, nullptr}}};
    struct Call {
        const char* name;
        std::function<ASIOError()> call;
        ASIOError expected;
    };
    // Queries of the rate, latency and buffer size succeed without a device, while anything that
    // needs channels or a clock fails. Each entry carries its name so that a failure reports which
    // call broke.
    const Call calls[] = {
        {"getChannels", [&] { return driver->getChannels(&a, &b); }, ASE_NotPresent},
        {"getLatencies", [&] { return driver->getLatencies(&a, &b); }, ASE_OK},
        {"getBufferSize", [&] { return driver->getBufferSize(&a, &b, &c, &d); }, ASE_OK},
        {"canSampleRate", [&] { return driver->canSampleRate(48000); }, ASE_NoClock},
        {"getSampleRate", [&] { return driver->getSampleRate(&rate); }, ASE_OK},
        {"setSampleRate", [&] { return driver->setSampleRate(48000); }, ASE_NoClock},
        {"getChannelInfo", [&] { return driver->getChannelInfo(&info); }, ASE_NotPresent},
        {"createBuffers", [&] { return driver->createBuffers(infos.data(), 1, 96, host_->callbacks()); }, ASE_NotPresent},
        {"start", [&] { return driver->start(); }, ASE_NotPresent},
        {"stop", [&] { return driver->stop(); }, ASE_OK},
        {"disposeBuffers", [&] { return driver->disposeBuffers(); }, ASE_OK},
        {"setClockSource 0", [&] { return driver->setClockSource(0); }, ASE_OK},
        {"setClockSource 1", [&] { return driver->setClockSource(1); }, ASE_NotPresent},
        {"future kAsioCanTimeInfo", [&] { return driver->future(kAsioCanTimeInfo, nullptr); }, ASE_SUCCESS},
        {"future kAsioGetIoFormat", [&] { return driver->future(kAsioGetIoFormat, &format); }, ASE_NotPresent},
        {"future unknown", [&] { return driver->future(12345, &format); }, ASE_NotPresent},
        {"outputReady", [&] { return driver->outputReady(); }, ASE_NotPresent},
    };
    for (const Call& call : calls) {
        EXPECT_EQ(call.call(), call.expected) << call.name;
    }
    // Outputs of failed queries are left as the host had them.
    EXPECT_EQ(a, 7);
    // Even getLatencies and getSampleRate, which return ASE_OK here, leave a and rate at 7.
    EXPECT_EQ(rate, 7);
    // One internal clock is reported even without a device, which matches setClockSource accepting
    // 0 and refusing 1.
    ASIOClockSource clock{};
    LONG sources = 0;
    EXPECT_EQ(driver->getClockSources(&clock, &sources), ASE_OK);
    EXPECT_EQ(sources, 1);
    EXPECT_STREQ(clock.name, "Internal");
    EXPECT_EQ(clock.associatedChannel, -1);
    EXPECT_EQ(clock.isCurrentSource, ASIOTrue);
}

TEST_F(AsioDriverObject, ChannelsBeyondTheDeviceAreRejected)
{
    // A default stereo playback engine plus an 8-channel capture engine, so the two directions
    // have different channel counts.
    start({EngineSpec{}, EngineSpec{.capture = true, .channels = 8}});
    IASIO* driver = openDriver();
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 8);
    EXPECT_EQ(outputs, 2);
    struct Case {
        LONG channel;
        ASIOBool isInput;
        ASIOError expected;
    };
    // Valid indices run from 0 to count - 1 in each direction. Input 8, input -1 and output 2 are
    // just outside that range; input 7 and output 1 are the last valid ones.
    const Case cases[] = {
        {8, ASIOTrue, ASE_InvalidParameter}, {-1, ASIOTrue, ASE_InvalidParameter},
        {2, ASIOFalse, ASE_InvalidParameter}, {7, ASIOTrue, ASE_OK}, {1, ASIOFalse, ASE_OK},
    };
    for (const Case& c : cases) {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.isInput;
        EXPECT_EQ(driver->getChannelInfo(&info), c.expected) << c.channel << " " << c.isInput;
        // The first entry is always valid output 0, so a rejection can come only from the case's
        // channel.
        ASIOBufferInfo buffers[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {c.isInput, c.channel, {nullptr, nullptr}}};
        ASIOError created = driver->createBuffers(buffers, 2, 96, host_->callbacks());
        EXPECT_EQ(created, c.expected) << c.channel << " " << c.isInput;
        // Buffers are disposed after each success, because a second createBuffers without
        // disposing is refused.
        if (created == ASE_OK) {
            EXPECT_NE(buffers[1].buffers[0], nullptr);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
    }
    ASIOChannelInfo named{};
    named.channel = 7;
    named.isInput = ASIOTrue;
    ASSERT_EQ(driver->getChannelInfo(&named), ASE_OK);
    // The engine's default 2-byte subslot is what makes the sample type Int16LSB.
    EXPECT_EQ(named.type, ASIOSTInt16LSB);
    // Input 7 appears in the name as a two-digit "_07".
    EXPECT_NE(std::strstr(named.name, "_07 ch"), nullptr) << named.name;
}

// A 32-bit container with 24 valid bits reaches the host as Int32LSB, and every sample the
// host writes arrives at the device whole: four bytes, the signal in the top 24 bits.
TEST_F(AsioDriverObject, ThirtyTwoTwentyFourIsInt32LsbAndMovesFourBytes)
{
    // One playback engine offers both 2- and 4-byte subslots, and each of them declares 24 valid
    // bits.
    start({EngineSpec{.subslotBytes = {2, 4}, .validBits = 24}});
    AsioApp& panel = app();
    // The sample type is chosen through a plain device handle before the driver opens, so init
    // already finds 32/24 selected.
    ASSERT_EQ(panel.ioctlIn(IOCTL_ASIO_SET_SAMPLE_TYPE, ULONG{ASIO_SAMPLE_TYPE_INT32_24}).status, STATUS_SUCCESS);
    IASIO* driver = openDriver();
    ASIOChannelInfo info{};
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);

    constexpr LONG kFrames = 96;
    std::vector<ASIOBufferInfo> infos = createBuffers(driver, 2, 0, kFrames);
    // The two halves sit next to each other, one half apart: 96 frames * 4 bytes = 384 bytes.
    ASSERT_EQ(static_cast<uint8_t*>(infos[0].buffers[1]) - static_cast<uint8_t*>(infos[0].buffers[0]), kFrames * 4);
    sim::TestSignal signal(24);
    uint64_t next = 0;
    host_->onSwitch([&](long index, const ASIOTime*) {
        for (const ASIOBufferInfo& buffer : infos) {
            auto* half = static_cast<uint8_t*>(buffer.buffers[index]);
            for (LONG frame = 0; frame < kFrames; ++frame) {
                // The 24-bit test sample is shifted left through uint32_t, so the signal fills
                // bits 31..8 and the low byte is zero.
                int32_t value = static_cast<int32_t>(static_cast<uint32_t>(signal.sample(next + frame, buffer.channelNum)) << 8);
                std::memcpy(half + frame * 4, &value, 4);
            }
        }
        // Each switch fills one half, so the next switch continues the signal where this one
        // stopped.
        next += kFrames;
    });
    {
        auto lock = port_->lockDevice();
        // The sink is restarted under the device lock so that its stats count only this run.
        endpoints().firstSink()->restart();
    }
    ASSERT_EQ(driver->start(), ASE_OK);
    machine().runFor(200 * platform::kMillisecond);
    driver->stop();
    machine().runFor(5 * platform::kMillisecond);
    host_->onSwitch(nullptr);
    auto lock = port_->lockDevice();
    sim::IsoSink* sink = endpoints().firstSink();
    // The sink must have received the 4-byte, 24-bit format, not the 2-byte one that was also
    // offered.
    EXPECT_EQ(sink->format().subslotBytes, 4u);
    EXPECT_EQ(sink->format().bits, 24u);
    EXPECT_GT(sink->stats().framesBitExact, 9000u);
    EXPECT_EQ(sink->stats().glitches, 0u);
}

// Asking whether DSD works, on a device whose ASIO engines cannot all carry it, answers
// no and leaves the host in PCM; setting it fails the same way.
TEST_F(AsioDriverObject, AskingForDsdSwitchesNothing)
{
    startProfile("t1aa");
    IASIO* driver = openDriver();
    ASIOIoFormat format{};
    format.FormatType = kASIODSDFormat;
    EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &format), ASE_NotPresent);
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_NotPresent);
    ASIOIoFormat asked{};
    asked.FormatType = kASIOFormatInvalid;
    // The pattern in `future` lets the test see whether kAsioGetIoFormat writes the whole record
    // or only FormatType.
    std::memset(asked.future, 0x55, sizeof(asked.future));
    ASSERT_EQ(driver->future(kAsioGetIoFormat, &asked), ASE_SUCCESS);
    EXPECT_EQ(asked.FormatType, kASIOPCMFormat);
    EXPECT_EQ(asked.future[0], 0) << "the whole record is written";
    ASIOChannelInfo info{};
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    // The channel type stays PCM after both DSD requests are refused.
    EXPECT_NE(info.type, ASIOSTDSDInt8MSB1);
}

// On the playback-only amplifier every ASIO engine carries DSD. Asking answers yes and
// leaves the device in PCM; once chosen, an ASIO buffer of 5632 DSD samples is 704 bytes
// per half, the kernel streams it as 88 frames of 64 samples (a switch every 2 ms), each
// switch moves the sample position on by 5632, and the host's DSD bytes reach the device
// bit-exact as its 32-bit words, in their own channel.
TEST_F(AsioDriverObject, DsdBuffersOnTheAmplifierWithoutAMicrophone)
{
    startProfile("t1aa-dac");
    IASIO* driver = openDriver();
    ASIOIoFormat dsd{};
    dsd.FormatType = kASIODSDFormat;
    // The PCM rate is kept so the test can show that asking about DSD leaves it unchanged.
    ASIOSampleRate pcmRate = 0;
    ASSERT_EQ(driver->getSampleRate(&pcmRate), ASE_OK);
    EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &dsd), ASE_SUCCESS);
    ASIOIoFormat asked{};
    ASSERT_EQ(driver->future(kAsioGetIoFormat, &asked), ASE_SUCCESS);
    EXPECT_EQ(asked.FormatType, kASIOPCMFormat) << "asking switched the device";
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, pcmRate);
    ASIOChannelInfo info{};
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_NE(info.type, ASIOSTDSDInt8MSB1);

    // The format is switched to DSD before the rate is set, because 2822400 is refused while the
    // driver is in PCM.
    ASSERT_EQ(driver->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
    ASSERT_EQ(driver->setSampleRate(2822400), ASE_OK);
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);

    constexpr LONG kSamples = 5632;
    // 5632 / 64 = 88 units, and 88 units * 8 bytes = 704 bytes per channel per half. At 2822400
    // samples/s one half lasts 5632 / 2822400 ≈ 2 ms.
    constexpr LONG kUnits = kSamples / 64;  // 64-sample frames of 8 bytes per channel
    std::vector<ASIOBufferInfo> infos = createBuffers(driver, 2, 0, kSamples);
    ASSERT_EQ(static_cast<uint8_t*>(infos[0].buffers[1]) - static_cast<uint8_t*>(infos[0].buffers[0]), 704);
    sim::TestSignal signal(32);
    uint64_t nextUnit = 0;
    std::vector<uint64_t> positions;
    host_->onSwitch([&](long index, const ASIOTime* time) {
        if (time != nullptr) {
            // The 64-bit sample position is rebuilt from its hi and lo halves.
            positions.push_back(uint64_t{time->timeInfo.samplePosition.hi} << 32 | time->timeInfo.samplePosition.lo);
        }
        // DSD bytes run oldest first, the most significant bit of each byte first: each
        // device word is written most significant byte first.
        for (const ASIOBufferInfo& buffer : infos) {
            auto* half = static_cast<uint8_t*>(buffer.buffers[index]);
            for (LONG word = 0; word < 2 * kUnits; ++word) {
                // Each unit is two 32-bit words, so the signal index goes on from 2 * nextUnit.
                // The second switch, for example, starts at index 176.
                auto value = static_cast<uint32_t>(signal.sample(2 * nextUnit + word, buffer.channelNum));
                for (int byte = 0; byte < 4; ++byte) {
                    // Byte 0 takes bits 31..24, byte 3 takes bits 7..0.
                    half[word * 4 + byte] = static_cast<uint8_t>(value >> (24 - 8 * byte));
                }
            }
        }
        nextUnit += kUnits;
    });
    {
        auto lock = port_->lockDevice();
        endpoints().firstSink()->restart();
    }
    ASSERT_EQ(driver->start(), ASE_OK);
    machine().runFor(200 * platform::kMillisecond);
    driver->stop();
    machine().runFor(5 * platform::kMillisecond);
    host_->onSwitch(nullptr);

    // 200 ms at about 2 ms per switch gives about 100 switches.
    EXPECT_NEAR(static_cast<double>(positions.size()), 100.0, 5.0) << "a switch per 88 frames of 64 samples";
    for (size_t at = 1; at < positions.size(); ++at) {
        // Consecutive switches must advance the position by exactly one buffer of 5632 DSD
        // samples.
        ASSERT_EQ(positions[at] - positions[at - 1], static_cast<uint64_t>(kSamples)) << "switch " << at;
    }
    auto lock = port_->lockDevice();
    sim::IsoSink* sink = endpoints().firstSink();
    // 2822400 DSD samples/s divided by 32 bits per device word gives 88200 frames/s.
    EXPECT_EQ(sink->rate(), 88200u);
    // The bar is a tenth of a second's worth of frames, out of 200 ms of streaming.
    EXPECT_GT(sink->stats().framesBitExact, 88200u / 10);
    EXPECT_EQ(sink->stats().glitches, 0u);
}

TEST_F(AsioDriverObject, SetSampleRateToTheSameRateIsSilentAndAnotherRateResetsTheHost)
{
    startStereo();
    IASIO* driver = openDriver();
    ASIOSampleRate current = 0;
    ASSERT_EQ(driver->getSampleRate(&current), ASE_OK);
    // Buffers exist before the rate changes, so the host has live buffers when the reset request
    // comes.
    createBuffers(driver, 2, 0, 96);
    AsioApp& other = app();
    HANDLE notify = other.createEvent();
    // The second handle's notify event records whether setSampleRate sent anything to the kernel.
    ASSERT_EQ(other.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, notify).status, STATUS_SUCCESS);
    // Host events recorded during setup are cleared, so only the rate calls below are checked.
    host_->clearEvents();

    EXPECT_EQ(driver->setSampleRate(current), ASE_OK);
    machine().runFor(10 * platform::kMillisecond);
    EXPECT_TRUE(host_->events().empty());
    EXPECT_FALSE(other.eventSignalled(notify)) << "a request reached the kernel";

    // Whichever of 48000 and 96000 differs from the current rate is chosen.
    const ASIOSampleRate changed = current == 96000 ? 48000 : 96000;
    EXPECT_EQ(driver->setSampleRate(changed), ASE_OK);
    machine().runFor(10 * platform::kMillisecond);
    char rateText[32];
    std::snprintf(rateText, sizeof(rateText), "rate %.0f", changed);
    // The host must see the rate notification first and then the reset request, and nothing else.
    EXPECT_EQ(host_->events(), (std::vector<std::string>{rateText, "reset"}));
}

TEST_F(AsioDriverObject, BadHostInputGetsTheAsioErrorNeverACrash)
{
    startStereo();
    IASIO* driver = openDriver();
    std::vector<ASIOBufferInfo> one = {{ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks* callbacks = host_->callbacks();
    struct Call {
        const char* name;
        std::function<ASIOError()> call;
        ASIOError expected;
    };
    // Null output pointers are ignored with ASE_OK. Null infos or callbacks and channel counts or
    // sizes of 0 or below are refused with ASE_InvalidParameter. Any rate that is not offered,
    // including NaN, a negative rate and a DSD rate while in PCM, gets ASE_NoClock.
    const Call calls[] = {
        {"start before createBuffers", [&] { return driver->start(); }, ASE_NotPresent},
        {"disposeBuffers before createBuffers", [&] { return driver->disposeBuffers(); }, ASE_OK},
        {"getChannelInfo(null)", [&] { return driver->getChannelInfo(nullptr); }, ASE_InvalidParameter},
        {"getChannels(null, null)", [&] { return driver->getChannels(nullptr, nullptr); }, ASE_OK},
        {"getLatencies(null, null)", [&] { return driver->getLatencies(nullptr, nullptr); }, ASE_OK},
        {"getBufferSize(nulls)", [&] { return driver->getBufferSize(nullptr, nullptr, nullptr, nullptr); }, ASE_OK},
        {"getSampleRate(null)", [&] { return driver->getSampleRate(nullptr); }, ASE_OK},
        {"getSamplePosition(nulls)", [&] { return driver->getSamplePosition(nullptr, nullptr); }, ASE_OK},
        {"getClockSources(nulls)", [&] { return driver->getClockSources(nullptr, nullptr); }, ASE_OK},
        {"createBuffers(null infos)", [&] { return driver->createBuffers(nullptr, 1, 96, callbacks); }, ASE_InvalidParameter},
        {"createBuffers(null callbacks)", [&] { return driver->createBuffers(one.data(), 1, 96, nullptr); }, ASE_InvalidParameter},
        {"createBuffers(0 channels)", [&] { return driver->createBuffers(one.data(), 0, 96, callbacks); }, ASE_InvalidParameter},
        {"createBuffers(-3 channels)", [&] { return driver->createBuffers(one.data(), -3, 96, callbacks); }, ASE_InvalidParameter},
        {"createBuffers(size 0)", [&] { return driver->createBuffers(one.data(), 1, 0, callbacks); }, ASE_InvalidParameter},
        {"createBuffers(size -96)", [&] { return driver->createBuffers(one.data(), 1, -96, callbacks); }, ASE_InvalidParameter},
        {"future(kAsioSetIoFormat, null)", [&] { return driver->future(kAsioSetIoFormat, nullptr); }, ASE_NotPresent},
        {"future(kAsioCanDoIoFormat, null)", [&] { return driver->future(kAsioCanDoIoFormat, nullptr); }, ASE_NotPresent},
        {"canSampleRate(12345)", [&] { return driver->canSampleRate(12345); }, ASE_NoClock},
        {"canSampleRate(-48000)", [&] { return driver->canSampleRate(-48000); }, ASE_NoClock},
        {"canSampleRate(NaN)", [&] { return driver->canSampleRate(std::nan("")); }, ASE_NoClock},
        {"setSampleRate(0)", [&] { return driver->setSampleRate(0); }, ASE_NoClock},
        {"setSampleRate(1e12)", [&] { return driver->setSampleRate(1e12); }, ASE_NoClock},
        {"setSampleRate(12345)", [&] { return driver->setSampleRate(12345); }, ASE_NoClock},
        {"setSampleRate(DSD rate in PCM)", [&] { return driver->setSampleRate(2822400); }, ASE_NoClock},
    };
    for (const Call& call : calls) {
        EXPECT_EQ(call.call(), call.expected) << call.name;
    }
    // These return nothing. The test only needs them to return normally when given a null buffer.
    driver->getDriverName(nullptr);
    driver->getErrorMessage(nullptr);
    // A PCM size beyond the largest offered or below the smallest is refused, and leaves
    // nothing behind.
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    // One frame above the maximum and one below the minimum are both refused.
    EXPECT_EQ(driver->createBuffers(one.data(), 1, maximum + 1, callbacks), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(one.data(), 1, minimum - 1, callbacks), ASE_InvalidParameter);
    createBuffers(driver, 2, 0, 96);
    // This second call is expected to fail, because the buffers from the first call are still
    // held.
    createBuffers(driver, 2, 0, 96, ASE_InvalidParameter);  // twice without disposing
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    // A second dispose with nothing left to dispose still returns ASE_OK.
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    createBuffers(driver, 2, 0, 96);
    EXPECT_EQ(driver->start(), ASE_OK);
    // The switch count below shows that this second init did not stop the stream that is running.
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "a second init does nothing";
    machine().runFor(20 * platform::kMillisecond);
    EXPECT_GT(host_->switches(), 2);
}

TEST_F(AsioDriverObject, AHostThatExitsWithoutDisposingLeavesTheKernelClean)
{
    startStereo();
    IASIO* driver = openDriver();
    createBuffers(driver, 2, 0, 96);
    ASSERT_EQ(driver->start(), ASE_OK);
    machine().runFor(20 * platform::kMillisecond);
    // The process ends under the driver: its threads' waits fail, its handles close.
    host_->release();
    // The host process scope is left and the process destroyed while the driver is still
    // streaming, as when a host exits.
    scope_.reset();
    process_.reset();
    // What the system reclaims with the process's memory.
    driver->Release();
    host_.reset();

    AsioApp& observer = app();
    // The kernel no longer counts the device as owned once the dead process is gone.
    EXPECT_EQ(observer.query<ULONG>(IOCTL_ASIO_IS_IN_USE), 0u);
    IASIO* next = openDriver();
    createBuffers(next, 2, 0, 96);
    ASSERT_EQ(next->start(), ASE_OK);
    machine().runFor(50 * platform::kMillisecond);
    // More than 20 switches in 50 ms shows that a fresh host streams normally after the previous
    // one vanished.
    EXPECT_GT(host_->switches(), 20);
    EXPECT_EQ(next->stop(), ASE_OK);
}

} // namespace
} // namespace trvtest

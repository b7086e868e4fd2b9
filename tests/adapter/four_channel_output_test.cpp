// A class 1.0 device whose one output carries four channels and nothing narrower. Behind
// a headphone terminal the driver publishes only the stereo formats of an endpoint; with
// none to publish, the endpoint's own formats stand, so the device starts and its wave
// filter takes a pin in the four-channel format it offers.
#include <host/report/engine_report.h>
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <usb/usbaudio.h>

#include "adapter_fixture.h"
#include "wave/wave_fixture.h"

namespace {

// Builds a class 1.0 profile in which a four-channel USB streaming input terminal feeds an output
// terminal of the given type. Its one streaming interface offers a single 16-bit, four-channel PCM
// format at 48000 Hz with adaptive sync.
sim::Profile fourChannelOutput(uint16_t terminalType)
{
    sim::DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E05;
    d.manufacturer = "Norvex Audio";
    d.product = "Four-channel output";
    d.highSpeed = true;
    d.function.audioClass = sim::AudioClass::Uac1;
    d.function.entities = {
        sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = 4, .channelConfig = 0x33},
        sim::OutputTerminal{.id = 2, .terminalType = terminalType, .sourceId = 1},
    };
    d.function.streams = {sim::StreamingInterface{
        .terminalLink = 1,
        .formats = {sim::PcmFormat{.channels = 4, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {48000}}},
        .sync = sim::SyncType::Adaptive}};
    return {"four-channel", sim::AudioClass::Uac1, "four channels only", std::move(d), std::nullopt, {}};
}

// Parameterised by the output terminal type, so the same test runs behind a headphone terminal and
// behind a speaker terminal.
class FourChannelOutput : public AdapterTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(FourChannelOutput, StartsAndOpensAPinInItsFourChannelFormat)
{
    host::UsbPort& port = system().plug(sim::makeAudioDevice(fourChannelOutput(GetParam())));
    ASSERT_EQ(system().addAndStart(port), STATUS_SUCCESS);
    std::vector<host::StreamingSetting> settings;
    {
        // The streaming settings are read while the device lock is held. The lock is released at
        // the end of the block, before the engines are described.
        auto lock = port.lockDevice();
        settings = host::streamingSettings(port.device());
    }
    PDEVICE_OBJECT fdo = system().functionalDevice(port);
    const std::vector<host::EngineReport> engines = host::describeEngines(fdo, settings);
    ASSERT_EQ(engines.size(), 1u);
    // Exactly one format must be reported, so the four-channel format is the one that stands, and
    // nothing narrower appears.
    ASSERT_EQ(engines[0].formats.size(), 1u);
    const WAVEFORMATEXTENSIBLE& format = engines[0].formats[0].wave;
    EXPECT_EQ(format.Format.nChannels, 4);

    std::unique_ptr<platform::KsFilter> filter;
    // Each wave-cyclic subdevice found is opened into filter, so the last one is kept. If there is
    // none, the check below fails.
    for (const platform::PortClsSubdevice& subdevice : platform::portClsSubdevices(fdo)) {
        if (subdevice.kind == platform::SubdeviceKind::WaveCyclic) {
            ASSERT_EQ(platform::KsFilter::open(fdo, subdevice.name, &filter), STATUS_SUCCESS);
        }
    }
    ASSERT_NE(filter, nullptr);
    // The pin request is built from the format the driver itself reported, so pin 0 must accept
    // exactly what was published.
    const wave_test::WaveDataFormat request = wave_test::dataFormat(format);
    std::unique_ptr<platform::KsPin> pin;
    EXPECT_EQ(filter->createPin(0, request.header, &pin), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Terminals, FourChannelOutput, testing::Values(UAC_TERMINAL_HEADPHONES, UAC_TERMINAL_SPEAKER),
                         [](const testing::TestParamInfo<uint16_t>& info) {
                             // Gives the two instances readable names instead of numeric suffixes.
                             return info.param == UAC_TERMINAL_HEADPHONES ? std::string("Headphones")
                                                                          : std::string("Speaker");
                         });

} // namespace

// The device's own changes, reported on its AudioControl interrupt endpoint, reach a
// kernel-streaming client: a control changed on the device is one control-change event on
// its node, a jack plugged or pulled registers or unregisters the endpoint's wave filter,
// and reports that are not the driver's to act on change nothing.
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <sim/audio/audio_device.h>
#include <sim/profiles/profiles.h>
#include <usb/usbaudio.h>

#include <algorithm>

#include "adapter/adapter_fixture.h"

namespace {

// Entity numbers of the class 2.0 capture feature unit and microphone terminal, and the
// AudioControl interface number that class 2.0 reports carry in their index.
constexpr uint8_t kUac2CaptureUnit = 6, kUac2Microphone = 5, kUac2Interface = 0;
// Entity numbers of the class 1.0 feature unit and headphone terminal that the class 1.0 tests
// turn and unplug.
constexpr uint8_t kUac1VolumeUnit = 2, kUac1Headphones = 3;

// Class 1.0 amplifier whose status endpoint sends 2-byte status words, with a feature unit
// of one control (a unit of several controls names no single node to announce).
sim::Profile classOneWithStatus()
{
    sim::Profile profile = *sim::findProfile("headphone-amp");
    // Two bytes is one class 1.0 status word: the originator byte and then the entity number, the
    // layout sendReport is given below.
    profile.description.function.statusEndpoint = sim::InterruptEndpoint{.maxPacketSize = 2};
    for (sim::AudioEntity& entity : profile.description.function.entities) {
        if (auto* unit = std::get_if<sim::FeatureUnit>(&entity)) {
            // A single entry leaves volume on the master channel only, so a change on this unit
            // names exactly one node.
            unit->controls = {sim::controlBit(UAC_FU_VOLUME)};
        }
    }
    return profile;
}

// Class 2.0 duplex device; its capture unit has the one control.
sim::Profile classTwoWithStatus()
{
    sim::Profile profile = *sim::findProfile("t1aa");
    for (sim::AudioEntity& entity : profile.description.function.entities) {
        // Only the capture unit is narrowed; the profile's other feature units keep their
        // controls.
        if (auto* unit = std::get_if<sim::FeatureUnit>(&entity); unit != nullptr && unit->id == kUac2CaptureUnit) {
            unit->controls = {sim::controlBit(UAC_FU_VOLUME)};
        }
    }
    return profile;
}

class StatusPollingTest : public AdapterTest {
protected:
    // The event subscriptions and the filter handle are closed before AdapterTest::TearDown runs,
    // so none of them is still open when the machine is taken down.
    void TearDown() override
    {
        subscriptions_.clear();
        topology_.reset();
        AdapterTest::TearDown();
    }

    void start(const sim::Profile& profile)
    {
        port_ = &addDevice(sim::makeAudioDevice(profile));
        ASSERT_EQ(system().startDevice(*port_), STATUS_SUCCESS);
        fdo_ = system().functionalDevice(*port_);
        settle();  // the thread's first refresh of every entity is over before a client listens
        for (const auto& subdevice : platform::portClsSubdevices(fdo_)) {
            if (subdevice.kind == platform::SubdeviceKind::Topology) {
                ASSERT_EQ(platform::KsFilter::open(fdo_, subdevice.name, &topology_), STATUS_SUCCESS);
            }
        }
        ASSERT_NE(topology_, nullptr);
        // A client listens on every volume node of the topology filter.
        const PCFILTER_DESCRIPTOR& descriptor = topology_->descriptor();
        for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
            // Node descriptors lie NodeSize bytes apart, so the address is stepped in bytes. The
            // loop index i is also the node number the event is enabled on.
            auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Nodes) +
                                                                    i * descriptor.NodeSize);
            if (node->Type != nullptr && IsEqualGUID(*node->Type, KSNODETYPE_VOLUME)) {
                std::unique_ptr<platform::KsEventSubscription> subscription;
                ASSERT_EQ(topology_->enableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, i,
                                                 &subscription),
                          STATUS_SUCCESS);
                subscriptions_.push_back(std::move(subscription));
            }
        }
        // Every test counts volume events, so a topology without a volume node would leave those
        // counts unable to show anything.
        ASSERT_FALSE(subscriptions_.empty());
        ASSERT_EQ(port_->interrupts().pending(), 1u) << "the status thread keeps one transfer pending";
    }

    // Twenty simulated milliseconds. The tests call this after each device action, so the status
    // thread has handled the report before anything is checked.
    void settle() { machine().runFor(20 * platform::kMillisecond); }

    // Signals are summed over all volume-node subscriptions, so an event counts the same whichever
    // volume node it lands on.
    ULONG volumeEvents() const
    {
        ULONG total = 0;
        for (const auto& subscription : subscriptions_) {
            total += subscription->signals();
        }
        return total;
    }

    // The wave filter of the engine named so (its subdevice carries the engine's name).
    bool waveFilterRegistered(std::u16string_view engine) const
    {
        // Names are matched by prefix, so an engine name such as HPOut00 finds a subdevice whose
        // name only begins with it.
        auto subdevices = platform::portClsSubdevices(fdo_);
        return std::any_of(subdevices.begin(), subdevices.end(), [&](const auto& s) {
            return s.kind == platform::SubdeviceKind::WaveCyclic && s.name.starts_with(engine);
        });
    }

    void sendReport(std::vector<uint8_t> bytes)
    {
        {
            // The device lock is held only while the report is queued. It is released before
            // settle lets simulated time run.
            auto lock = port_->lockDevice();
            sim::audioDeviceOf(port_->device())->sendStatusReport(std::move(bytes));
        }
        settle();
    }

    host::UsbPort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<platform::KsFilter> topology_;
    std::vector<std::unique_ptr<platform::KsEventSubscription>> subscriptions_;
};

TEST_F(StatusPollingTest, AVolumeTurnedOnAClassOneDeviceIsOneEventAndForeignWordsAreIgnored)
{
    start(classOneWithStatus());
    // -10 * 256 is -10 dB in the 1/256 dB units of a class 1.0 volume control.
    system().turnKnob(*port_, kUac1VolumeUnit, -10 * 256);
    settle();
    EXPECT_EQ(volumeEvents(), 1u);

    struct Ignored {
        const char* what;
        std::vector<uint8_t> report;
    };
    // The driver must drop each of these: a nonzero originator type, a word shorter than two
    // bytes, or an entity the device lacks. After each one the count stays at one and a new
    // transfer is armed.
    for (const Ignored& c : {Ignored{"originator type 1 (an AudioStreaming interface)", {0x01, kUac1VolumeUnit}},
                             Ignored{"originator type 2 (an endpoint)", {0x02, kUac1VolumeUnit}},
                             Ignored{"a short word", {0x00}},
                             Ignored{"an entity the device does not have", {0x00, 0x7E}}}) {
        sendReport(c.report);
        EXPECT_EQ(volumeEvents(), 1u) << c.what;
        EXPECT_EQ(port_->interrupts().pending(), 1u) << c.what << ": the transfer is armed again";
    }
    // The status word's high bit (interrupt pending) does not hide the originator.
    sendReport({0x80, kUac1VolumeUnit});
    // This is the same unit as the turned knob, with bit 7 set. The word is still read as a change
    // on that unit, and the count rises to two.
    EXPECT_EQ(volumeEvents(), 2u);
}

TEST_F(StatusPollingTest, AClassOneJackPulledAndPluggedUnregistersAndRegistersTheWaveFilter)
{
    start(classOneWithStatus());
    // HPOut00 is present while the headphones are in. Pulling the jack must remove it and plugging
    // must bring it back.
    ASSERT_TRUE(waveFilterRegistered(u"HPOut00"));
    system().pullJack(*port_, kUac1Headphones);
    settle();
    EXPECT_FALSE(waveFilterRegistered(u"HPOut00"));
    system().plugJack(*port_, kUac1Headphones);
    settle();
    EXPECT_TRUE(waveFilterRegistered(u"HPOut00"));
    EXPECT_EQ(volumeEvents(), 0u) << "a terminal change is not a control change";
}

TEST_F(StatusPollingTest, AClassTwoControlChangeIsOneEventAndReportsNotAboutOurControlsAreIgnored)
{
    start(classTwoWithStatus());
    // Channel 0 is the master, the one channel carrying the capture unit's remaining control; -6 *
    // 256 is -6 dB.
    system().changeControl(*port_, kUac2CaptureUnit, UAC_FU_VOLUME, 0, -6 * 256);
    settle();
    EXPECT_EQ(volumeEvents(), 1u);

    // Builds the six-byte class 2.0 interrupt message: bInfo, bAttribute, then wValue with channel
    // 0 low and the control selector high, then wIndex with the interface low and the entity high.
    auto message = [](uint8_t info, uint8_t attribute, uint8_t selector, uint8_t entity, uint8_t interface) {
        return std::vector<uint8_t>{info, attribute, 0x00, selector, interface, entity};
    };
    struct Ignored {
        const char* what;
        std::vector<uint8_t> report;
    };
    // Each case changes one field of a valid CUR change on the capture unit's volume (attribute 1
    // is CUR). The last case is five bytes, one short of a full message.
    for (const Ignored& c :
         {Ignored{"another interface", message(0, 1, UAC_FU_VOLUME, kUac2CaptureUnit, kUac2Interface + 1)},
          Ignored{"attribute RANGE", message(0, 2, UAC_FU_VOLUME, kUac2CaptureUnit, kUac2Interface)},
          Ignored{"vendor-specific", message(1, 1, UAC_FU_VOLUME, kUac2CaptureUnit, kUac2Interface)},
          Ignored{"originated by an endpoint", message(2, 1, UAC_FU_VOLUME, kUac2CaptureUnit, kUac2Interface)},
          Ignored{"a short report", {0x00, 0x01, 0x00, UAC_FU_VOLUME, kUac2Interface}}}) {
        sendReport(c.report);
        EXPECT_EQ(volumeEvents(), 1u) << c.what;
        EXPECT_EQ(port_->interrupts().pending(), 1u) << c.what << ": the transfer is armed again";
    }
}

TEST_F(StatusPollingTest, AClassTwoConnectorChangeRegistersTheSubdevicesAgain)
{
    start(classTwoWithStatus());
    // MicIn00 is present while the microphone jack is in, and it follows the jack in both
    // directions.
    ASSERT_TRUE(waveFilterRegistered(u"MicIn00"));
    system().pullJack(*port_, kUac2Microphone);
    settle();
    EXPECT_FALSE(waveFilterRegistered(u"MicIn00"));
    system().plugJack(*port_, kUac2Microphone);
    settle();
    EXPECT_TRUE(waveFilterRegistered(u"MicIn00"));
}

TEST_F(StatusPollingTest, SleepStopsPollingWakeRestartsItAndRemovalLeavesNothingPending)
{
    start(classTwoWithStatus());
    // After sleep no interrupt transfer is left pending and the port is suspended, so the report
    // thread is idle.
    system().sleep();
    EXPECT_EQ(port_->interrupts().pending(), 0u) << "D3 stops the status thread";
    EXPECT_TRUE(port_->suspended());
    // A jack pulled while the host slept is found when the engines register again in D0.
    system().pullJack(*port_, kUac2Microphone);
    system().wake();
    settle();
    EXPECT_FALSE(port_->suspended());
    EXPECT_FALSE(waveFilterRegistered(u"MicIn00"));
    EXPECT_EQ(port_->interrupts().pending(), 1u);
    // Counting from the value after wake keeps the check to the single change made below.
    const ULONG afterWake = volumeEvents();
    system().changeControl(*port_, kUac2CaptureUnit, UAC_FU_VOLUME, 0, -12 * 256);
    settle();
    EXPECT_EQ(volumeEvents(), afterWake + 1);

    // The client's subscriptions and filter are closed before removal. Removal must then leave no
    // interrupt transfer pending on the port.
    subscriptions_.clear();
    topology_.reset();
    ASSERT_EQ(system().remove(*port_), STATUS_SUCCESS);
    EXPECT_EQ(port_->interrupts().pending(), 0u);
}

} // namespace

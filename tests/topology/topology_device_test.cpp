// The topology miniport over a started device: the HAL the adapter built from the
// simulated device's descriptors, the control requests the device receives, the HAL's
// callback object carrying control changes, output-type selection on the device, and
// pin names from the device's Settings key.
#include <platform/portcls_host.h>
#include <sim/profiles/profiles.h>
#include <usb/usbaudio.h>

#include "config/Settings.h"
#include "hal/AudioHal.h"
#include "hal/started_hal.h"
#include "topology/topology_support.h"

namespace {

using namespace trvtest;
using namespace trvtest::topo;

constexpr ULONG F = KSFILTER_NODE;

// Keeps the adapter of the HAL built at start (its IAudioHal, one reference): the start
// itself stops at the wave subdevices until the wave miniport exists, and the topology
// needs only the HAL.
class AdapterGrab {
public:
    // Creates or opens the named callback object and registers onBuilt; it must exist before
    // start(), which is why SetUp emplaces it right after the base setup and before any test
    // starts the device.
    AdapterGrab()
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, AUDIO_HAL_BUILT_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        EXPECT_EQ(ExCreateCallback(&object_, &attributes, TRUE, TRUE), STATUS_SUCCESS);
        registration_ = ExRegisterCallback(object_, &AdapterGrab::onBuilt, this);
    }
    ~AdapterGrab()
    {
        release();
        ExUnregisterCallback(registration_);
        // Drops the reference ExCreateCallback returned, after the registration that used it is
        // gone.
        ObDereferenceObject(object_);
    }
    void release()
    {
        if (adapter_ != nullptr) adapter_->Release();
        adapter_ = nullptr;
    }
    PAUDIOHAL adapter() const { return adapter_; }

private:
    static VOID onBuilt(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<AdapterGrab*>(context);
        // argument1 carries the HAL as IAudioHalInfo; the cast reaches its QueryInterface, whose
        // result is the reference adapter() hands out.
        auto* hal = static_cast<CAudioHal*>(static_cast<IAudioHalInfo*>(argument1));
        // A later build notification replaces the adapter, so the earlier reference is dropped
        // first and at most one is held.
        self->release();
        // The HAL is aggregated: its QueryInterface answers with the adapter's IAudioHal.
        EXPECT_EQ(hal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&self->adapter_)), STATUS_SUCCESS);
    }

    PCALLBACK_OBJECT object_ = nullptr;
    PVOID registration_ = nullptr;
    PAUDIOHAL adapter_ = nullptr;
};

class TopologyOnDevice : public StartedHalTest {
protected:
    void SetUp() override
    {
        StartedHalTest::SetUp();
        grabAdapter_.emplace();
    }
    void TearDown() override
    {
        // Miniport before the port it is bound to, both before the grab releases the HAL, all
        // before the base teardown, so no reference is left over when the base fixture checks.
        miniport_.reset();
        fakePort_.reset();
        grabAdapter_.reset();
        StartedHalTest::TearDown();
    }
    // The device's adapter (its IAudioHal), as PortCls hands it to Init.
    PUNKNOWN adapter()
    {
        // Null when no HAL has been built; the EXPECT fails the test, but the null pointer is
        // still returned to the caller.
        PAUDIOHAL hal = grabAdapter_->adapter();
        EXPECT_NE(hal, nullptr) << "no HAL was built";
        return hal;
    }
    // A miniport of our own over the device's HAL, bound to a fake port.
    TopologyUnderTest& build()
    {
        // The old miniport goes before the port it is bound to is replaced, so build can be called
        // repeatedly and each call reads the device and settings afresh.
        miniport_.reset();
        fakePort_.emplace();
        miniport_.emplace();
        EXPECT_EQ(miniport_->init(adapter(), &*fakePort_), STATUS_SUCCESS);
        return *miniport_;
    }
    // What the HAL announces when the device reports a control change.
    void notifyThroughTheHal(LONG nodeId)
    {
        PMINIPORTUPDATE update = nullptr;
        ASSERT_EQ(adapter()->QueryInterface(IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&update)), STATUS_SUCCESS);
        PCALLBACK_OBJECT object = nullptr;
        ASSERT_EQ(update->GetCallbackObject(&object), STATUS_SUCCESS);
        update->Release();
        HalNotification notification{};
        notification.ulOne = 1;
        notification.ulType = 1;
        // The notification carries the HAL's element ID; the event the port sees names the filter
        // node index, as the test below checks.
        notification.ulNodeId = static_cast<ULONG>(nodeId);
        ExNotifyCallback(object, &notification, nullptr);
    }
    FakeTopologyPort& port() { return *fakePort_; }
    // The element ID of a node of the filter (the HAL's node numbering).
    LONG idOfNode(ULONG node) const
    {
        PAUDIOELEMENT element = nullptr;
        // Maps a filter node index back to its element; -1 is returned when the lookup fails.
        auto* filter = miniport_->query<ITopologyFilter>(IID_ITopologyFilter);
        EXPECT_EQ(filter->GetNodeElement(node, &element), STATUS_SUCCESS);
        filter->Release();
        return element != nullptr ? element->GetId() : -1;
    }

    std::optional<AdapterGrab> grabAdapter_;
    std::optional<FakeTopologyPort> fakePort_;
    std::optional<TopologyUnderTest> miniport_;
};

sim::VendorData twoHeadphoneJacks()
{
    // A copy of the profile's vendor data; the two jacks are placed on terminal 3, and
    // presenceMask marks the first as connected, the second not.
    sim::VendorData vendor = *sim::findProfile("headphone-amp")->vendor;
    vendor.terminals[3].jacks = {{0x1, 0x00011000}, {0x2, 0x02011000}};
    vendor.terminals[3].presenceMask = 0x1;  // the left jack is plugged
    return vendor;
}

TEST_F(TopologyOnDevice, TheHeadphoneAmplifierIsAFeatureUnitChain)
{
    const sim::Profile& amp = *sim::findProfile("headphone-amp");
    plug(sim::makeDevice(amp), twoHeadphoneJacks());
    start();
    TopologyUnderTest& miniport = build();
    const PCFILTER_DESCRIPTOR* d = miniport.descriptor();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->PinCount, 2u);
    EXPECT_EQ(*d->Pins[0].KsPinDescriptor.Category, KSCATEGORY_AUDIO);
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSNODETYPE_HEADPHONES);
    EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    ASSERT_EQ(d->NodeCount, 2u);
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_MUTE);
    EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_VOLUME);
    EXPECT_EQ(miniport.connections(),
              (std::vector<PCCONNECTION_DESCRIPTOR>{{F, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, F, 1}}));
}

TEST_F(TopologyOnDevice, AVolumeSetReachesTheDeviceQuantisedAndIsKeptAsAsked)
{
    plugAndStart(sim::findProfile("headphone-amp")->description, sim::findProfile("headphone-amp")->vendor);  // 1 dB steps, -60 .. 0 dB
    TopologyUnderTest& miniport = build();
    const ULONG volume = miniport.nodeOfType(KSNODETYPE_VOLUME).value_or(~0u);
    struct Case {
        LONG requested;
        int16_t received;  // 1/256 dB
        LONG kept;
    };
    // With 1 dB steps, both -10.3 and -10.7 dB reach the device as -10 dB (-2560 in 1/256 dB), and
    // 100 dB is clamped to 0; a later get still returns the value as asked.
    const Case cases[] = {{dB(100), 0, 0}, {dB(-10.3), -10 * 256, dB(-10.3)}, {dB(-10.7), -10 * 256, dB(-10.7)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        const ULONG requested = static_cast<ULONG>(c.requested);
        EXPECT_EQ(miniport.set(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, requested).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(model_->current(2, UAC_FU_VOLUME, 2), c.received);  // logical channel 1 is channel 2
        EXPECT_EQ(miniport.get(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, 4).at<LONG>(), c.kept);
    }
}

TEST_F(TopologyOnDevice, JackDescriptionsComeFromTheTerminal)
{
    plug(sim::makeDevice(*sim::findProfile("headphone-amp")), twoHeadphoneJacks());
    start();
    TopologyUnderTest& miniport = build();
    // A zero-size request fails with STATUS_BUFFER_OVERFLOW and reports the 64 bytes needed: 8
    // bytes of header then two 28-byte KSJACK_DESCRIPTIONs, the first at offset 8 and the second
    // at 36; the instance value 1 selects pin 1, the headphones.
    PropertyResult r = miniport.get(F, KSPROPSETID_VendorTopology, 4, 1, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.valueSize, 64u);
    r = miniport.get(F, KSPROPSETID_VendorTopology, 4, 1, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.at<ULONG>(4), 2u);
    auto left = r.at<KSJACK_DESCRIPTION>(8);
    auto right = r.at<KSJACK_DESCRIPTION>(36);
    EXPECT_EQ(left.ChannelMapping, 0x1u);
    EXPECT_EQ(left.Color, 0x000000u);  // colour index 1
    EXPECT_EQ(left.ConnectionType, 1u);
    EXPECT_EQ(right.GeoLocation, 2u);
    EXPECT_EQ(left.IsConnected, 1u);
    EXPECT_EQ(right.IsConnected, 0u);
    // The streaming pin has no jacks.
    EXPECT_EQ(miniport.get(F, KSPROPSETID_VendorTopology, 4, 0, 64).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(TopologyOnDevice, AControlChangeTheHalAnnouncesIsOneEventForItsNode)
{
    plugAndStart(sim::findProfile("headphone-amp")->description, sim::findProfile("headphone-amp")->vendor);
    TopologyUnderTest& miniport = build();
    const ULONG volume = miniport.nodeOfType(KSNODETYPE_VOLUME).value_or(~0u);
    // The HAL's announcement for the volume element becomes exactly one change event, for the
    // volume's filter node.
    notifyThroughTheHal(idOfNode(volume));
    EXPECT_EQ(port().changedNodes(), (std::vector<ULONG>{volume}));
    // A pin's ID names no node.
    port().generated.clear();
    LONG pinId = 0;
    auto* info = miniport.query<IMiniportInfo>(IID_IMiniportInfo);
    // Probes element IDs from 0 up to 16 for the first that MapPin accepts, that is, an element
    // that is a pin.
    while (pinId < 16) {
        LONG probe = pinId;
        if (NT_SUCCESS(info->MapPin(&probe))) break;
        ++pinId;
    }
    info->Release();
    notifyThroughTheHal(pinId);
    EXPECT_TRUE(port().generated.empty());
}

// Streaming in (four channels, or two for headphones) -> FU2 (mute on four channels) ->
// OT3 speaker or headphones.
sim::DeviceDescription selectableOutput()
{
    sim::DeviceDescription d = sim::findProfile("headphone-amp")->description;
    d.productId = 0x3E7E;
    uint32_t mute = sim::controlBit(UAC_FU_MUTE);
    // Four channels, each with its own mute (the first controls entry is the master channel); the
    // format list lets the stream carry four or two channels.
    d.function.entities = {
        sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = 4, .channelConfig = 0x33},
        sim::FeatureUnit{.id = 2, .sourceId = 1, .controls = {0, mute, mute, mute, mute}},
        sim::OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_SPEAKER, .sourceId = 2},
    };
    d.function.streams = {sim::StreamingInterface{
        .terminalLink = 1,
        .formats = {sim::PcmFormat{.channels = 4, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {48000}},
                    sim::PcmFormat{.channels = 2, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {48000}}}}};
    return d;
}

TEST_F(TopologyOnDevice, SelectingHeadphonesLimitsTheMuteToTwoChannelsAndAnnouncesIt)
{
    sim::VendorData vendor;
    // Terminal 3 may switch between speaker and headphones; it starts as speaker, read back below
    // as 1.
    vendor.terminals[3].selectableTypes = {UAC_TERMINAL_SPEAKER, UAC_TERMINAL_HEADPHONES};
    plugAndStart(selectableOutput(), vendor);
    TopologyUnderTest& miniport = build();
    const ULONG mute = miniport.nodeOfType(KSNODETYPE_MUTE).value_or(~0u);
    const auto select = miniport.nodeOfType(KSNODETYPE_DEV_SPECIFIC, 0, &NODENAME_OUTPUT_TYPE_SELECT);
    ASSERT_TRUE(select.has_value());
    EXPECT_EQ(miniport.get(*select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 4).at<ULONG>(), 1u);  // speaker
    // The basic-support size grows by 16 bytes per channel on a 56-byte base: four channels give
    // 120 bytes, two give 88.
    EXPECT_EQ(miniport.basicSupport(mute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0).valueSize, 16u * 4 + 56);

    // Writing 2 to the selector node switches terminal 3 to headphones, as activeType confirms on
    // the device.
    PropertyResult r = miniport.set(*select, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, std::nullopt, 2);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(model_->activeType(3), UAC_TERMINAL_HEADPHONES);
    EXPECT_EQ(miniport.get(*select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 4).at<ULONG>(), 2u);
    r = miniport.basicSupport(mute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0);
    // Called with a zero-size buffer, so it reports the new size with STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.valueSize, 16u * 2 + 56);
    // The mute took the headphones' values and said so.
    EXPECT_EQ(port().changedNodes(), (std::vector<ULONG>{mute}));
    // The endpoint's wave filter was registered again, under the name it had.
    std::vector<std::u16string> waves;
    // Only wave-cyclic subdevices are collected; after the switch there must be exactly one, under
    // its earlier name.
    for (const auto& subdevice : platform::portClsSubdevices(fdo())) {
        if (subdevice.kind == platform::SubdeviceKind::WaveCyclic) {
            waves.push_back(subdevice.name);
        }
    }
    EXPECT_EQ(waves, (std::vector<std::u16string>{u"SPKOut00Wave"}));
}

// Streaming in -> S/PDIF out; S/PDIF in and line in -> selector -> streaming out.
sim::DeviceDescription namedPins()
{
    sim::DeviceDescription d = sim::findProfile("headphone-amp")->description;
    d.productId = 0x3E7D;
    d.function.entities = {
        sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        sim::OutputTerminal{.id = 2, .terminalType = UAC_TERMINAL_SPDIF_INTERFACE, .sourceId = 1},
        sim::InputTerminal{.id = 3, .terminalType = UAC_TERMINAL_SPDIF_INTERFACE},
        sim::InputTerminal{.id = 4, .terminalType = UAC_TERMINAL_LINE_CONNECTOR},
        sim::SelectorUnit{.id = 5, .sourceIds = {3, 4}},
        sim::OutputTerminal{.id = 6, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 5},
    };
    d.function.streams = {
        sim::StreamingInterface{.terminalLink = 1, .formats = {sim::PcmFormat{.sampleRates = {48000}}}},
        sim::StreamingInterface{.terminalLink = 6, .formats = {sim::PcmFormat{.sampleRates = {48000}}}},
    };
    return d;
}

TEST_F(TopologyOnDevice, SpdifAndLineInPinsTakeTheirNamesFromTheSettingsKey)
{
    plugAndStart(namedPins());
    // First without values: the defaults, and no name for the line input.
    TopologyUnderTest& first = build();
    const PCFILTER_DESCRIPTOR* d = first.descriptor();
    ASSERT_NE(d, nullptr);
    std::optional<ULONG> spdifIn, spdifOut, lineIn;
    for (ULONG pin = 0; pin < d->PinCount; ++pin) {
        const KSPIN_DESCRIPTOR& ks = d->Pins[pin].KsPinDescriptor;
        bool in = ks.DataFlow == KSPIN_DATAFLOW_IN;
        if (*ks.Category == KSNODETYPE_SPDIF_INTERFACE) (in ? spdifIn : spdifOut) = pin;
        if (*ks.Category == KSNODETYPE_LINE_CONNECTOR && in) lineIn = pin;
    }
    ASSERT_TRUE(spdifIn && spdifOut && lineIn);
    EXPECT_EQ(*d->Pins[*spdifIn].KsPinDescriptor.Name, PINNAME_SPDIF_IN_DEFAULT);
    EXPECT_EQ(*d->Pins[*spdifOut].KsPinDescriptor.Name, PINNAME_SPDIF_OUT_DEFAULT);
    EXPECT_EQ(d->Pins[*lineIn].KsPinDescriptor.Name, nullptr);

    // Then with values named after the pins' indexes (and one that names another pin, and
    // a short one that does not count).
    const GUID outName = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID inName = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID otherName = {0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto write = [&](std::u16string name, const void* data, ULONG size) {
        ASSERT_EQ(SettingsAccess(fdo(), SETTINGS_WRITE, nullptr, name.c_str(), REG_BINARY, const_cast<void*>(data), size),
                  STATUS_SUCCESS);
    };
    // Appends "_" and two decimal digits: pin 3 gives "SpdifInName_03".
    auto indexed = [](const char16_t* base, ULONG pin) {
        std::u16string name(base);
        name += u"_";
        name += static_cast<char16_t>(u'0' + pin / 10);
        name += static_cast<char16_t>(u'0' + pin % 10);
        return name;
    };
    // SpdifOutName is written without an index, yet the output pin takes it; the SpdifInName value
    // written at the output pin's index leaves that pin alone.
    write(u"SpdifOutName", &outName, sizeof(GUID));
    write(indexed(u"SpdifInName", *spdifIn), &inName, sizeof(GUID));
    write(indexed(u"SpdifInName", *spdifOut), &otherName, sizeof(GUID));
    // Fifteen bytes, shorter than a GUID, so the line input stays without a name until the
    // full-size value is written below.
    write(indexed(u"LineInName", *lineIn), &otherName, 15);
    // A new miniport is built because pin names are read from the Settings key during init.
    TopologyUnderTest& second = build();
    d = second.descriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d->Pins[*spdifOut].KsPinDescriptor.Name, outName);
    EXPECT_EQ(*d->Pins[*spdifIn].KsPinDescriptor.Name, inName);
    EXPECT_EQ(d->Pins[*lineIn].KsPinDescriptor.Name, nullptr);

    write(indexed(u"LineInName", *lineIn), &otherName, sizeof(GUID));
    d = build().descriptor();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->Pins[*lineIn].KsPinDescriptor.Name, nullptr);
    EXPECT_EQ(*d->Pins[*lineIn].KsPinDescriptor.Name, otherName);
}

} // namespace

// Terminals of the headset: the selectable output types become pins and a type
// selection, and USB-streaming terminals never send a vendor request.
#include <usb/usbaudio.h>
#include <sim/profiles/profiles.h>

#include <algorithm>

#include "hal/started_hal.h"
#include "model/element_sources.h"

namespace {

using namespace trvtest;

class Terminals : public StartedHalTest {
protected:
    std::vector<LONG> kindsOfNodes() const
    {
        std::vector<LONG> kinds;
        for (PAUDIOELEMENT node : graph().nodes()) kinds.push_back(node->GetKind());
        return kinds;
    }
};

TEST_F(Terminals, SelectableOutputTypesGiveOnePinEachAndATypeSelection)
{
    struct Case {
        const char* what;
        std::optional<std::vector<uint16_t>> types;  // none: a device without vendor data
        std::size_t pins;
    };
    const Case cases[] = {
        {"headphones and line", std::vector<uint16_t>{UAC_TERMINAL_HEADPHONES, UAC_TERMINAL_LINE_CONNECTOR}, 2},
        {"headphones only", std::vector<uint16_t>{UAC_TERMINAL_HEADPHONES}, 1},
        {"no vendor data", std::nullopt, 1},
    };
    const sim::Profile& headset = *sim::findProfile("headset");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<sim::VendorData> vendor;
        if (c.types) {
            vendor = headset.vendor;
            vendor->terminals[3].selectableTypes = *c.types;
        }
        grab_.reset();
        system_.reset();
        plug(sim::makeDevice(headset), vendor);
        start();
        ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
        // OT3's nodes follow FU2's mute (1) and volume (2).
        const auto kinds = kindsOfNodes();
        const auto& nodes = graph().nodes();
        for (std::size_t i = 0; i < c.pins; ++i) {
            EXPECT_EQ(kinds[3 + i], NodeKindOutputPin);
            EXPECT_EQ(sourcesOf(nodes[3 + i]).front(), i == 0 ? 2 : 3);  // later pins hang off the first
        }
        const bool selects = c.pins > 1;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), NodeKindOutputTypeSelect), selects ? 1 : 0);
        if (!selects) continue;
        PAUDIOELEMENT selectNode = nodes[3 + c.pins];
        EXPECT_EQ(selectNode->GetKind(), NodeKindOutputTypeSelect);
        EXPECT_EQ(sourcesOf(selectNode), std::vector<int32_t>{3});
        auto* select = graph().query<IOutputTypeSelect>(selectNode, IID_IOutputTypeSelect);
        ASSERT_NE(select, nullptr);
        ULONG offered[5] = {};
        EXPECT_EQ(select->GetKindCount(), 2u);
        EXPECT_EQ(select->GetKinds(5, offered), STATUS_SUCCESS);
        EXPECT_EQ(offered[0], 2u);  // headphones
        EXPECT_EQ(offered[1], 6u);  // line connector
        EXPECT_EQ(select->GetCurrentKind(), 2u);
        select->Release();
        // The walk tried each type for its jacks and left the device on the current one.
        EXPECT_EQ(model_->activeType(3), UAC_TERMINAL_HEADPHONES);
    }
}

TEST_F(Terminals, UsbStreamingTerminalsSendNoVendorRequest)
{
    const sim::Profile& headset = *sim::findProfile("headset");
    plug(sim::makeDevice(headset), headset.vendor);
    start();
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    std::vector<int> vendorTargets;
    for (const sim::SetupPacket& setup : port_->controlRequests()) {
        if (setup.type() == sim::RequestType::Vendor && setup.recipient() == sim::RequestRecipient::Interface) {
            vendorTargets.push_back(setup.index >> 8);
        }
    }
    // IT1 and OT8 stream over USB; the microphone IT4 and the jack terminal OT3 do ask.
    EXPECT_EQ(std::count(vendorTargets.begin(), vendorTargets.end(), 1), 0);
    EXPECT_EQ(std::count(vendorTargets.begin(), vendorTargets.end(), 8), 0);
    EXPECT_GT(std::count(vendorTargets.begin(), vendorTargets.end(), 4), 0);
    EXPECT_GT(std::count(vendorTargets.begin(), vendorTargets.end(), 3), 0);
}

} // namespace

// Values persisted in the Settings key replace what the device reports when the nodes
// are created, and reach the device when the HAL applies its nodes.
#include <sim/profiles/profiles.h>
#include <usb/usbaudio.h>

#include "config/Settings.h"
#include "hal/started_hal.h"

namespace {

using namespace trvtest;

class PersistedValues : public StartedHalTest {};

// Headset nodes: 1 mute of FU2 (master), 2 volume of FU2 (channels 1 and 2), 11 the
// selector of SU7.
TEST_F(PersistedValues, ReplaceDeviceValuesAtCreation)
{
    const sim::Profile& headset = *sim::findProfile("headset");
    plug(sim::makeDevice(headset), headset.vendor);

    LONG left = -30 << 16, right = -6 << 16;
    UCHAR mute = 1;
    ULONG input = 2;
    ASSERT_EQ(SettingsAccess(fdo(), SETTINGS_WRITE, nullptr, u"Unit02_ 0_0", REG_BINARY, &left, sizeof(left)), STATUS_SUCCESS);
    ASSERT_EQ(SettingsAccess(fdo(), SETTINGS_WRITE, nullptr, u"Unit02_ 0_1", REG_BINARY, &right, sizeof(right)), STATUS_SUCCESS);
    ASSERT_EQ(SettingsAccess(fdo(), SETTINGS_WRITE, nullptr, u"Unit01_ 0_0", REG_BINARY, &mute, sizeof(mute)), STATUS_SUCCESS);
    ASSERT_EQ(SettingsAccess(fdo(), SETTINGS_WRITE, nullptr, u"Unit11_", REG_BINARY, &input, sizeof(input)), STATUS_SUCCESS);
    start();
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    ASSERT_GE(graph().nodes().size(), 12u);

    auto* volume = graph().query<ILevelControl>(graph().nodes()[2], IID_ILevelControl);
    ASSERT_NE(volume, nullptr);
    LONG value = 0;
    EXPECT_EQ(volume->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, left);
    EXPECT_EQ(volume->GetValue(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, right);
    volume->Release();

    auto* muteNode = graph().query<ISwitchControl>(graph().nodes()[1], IID_ISwitchControl);
    ASSERT_NE(muteNode, nullptr);
    UCHAR muted = 0;
    EXPECT_EQ(muteNode->GetValue(0, &muted), STATUS_SUCCESS);
    EXPECT_EQ(muted, 1);
    muteNode->Release();

    auto* selector = graph().query<ISelectorControl>(graph().nodes()[11], IID_ISelectorControl);
    ASSERT_NE(selector, nullptr);
    ULONG selected = 0;
    EXPECT_EQ(selector->GetSelection(&selected), STATUS_SUCCESS);
    EXPECT_EQ(selected, 2u);
    selector->Release();

    // The device (which started at -20 dB, unmuted, input 1) now holds the stored values.
    EXPECT_EQ(model_->current(2, UAC_FU_VOLUME, 1), -30 * 256);
    EXPECT_EQ(model_->current(2, UAC_FU_VOLUME, 2), -6 * 256);
    EXPECT_EQ(model_->current(2, UAC_FU_MUTE, 0), 1);
    EXPECT_EQ(model_->selectorInput(7), 2);
}

} // namespace

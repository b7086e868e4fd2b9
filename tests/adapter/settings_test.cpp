// Reading and writing the device's settings: sizes, stored types and refused types.
#include <platform/registry_store.h>

#include "adapter_fixture.h"
#include "config/Settings.h"

namespace {

// Tests SettingsAccess and SettingsAccessIndexed on the simulated registry below the device's
// driver key. Each test writes or reads named values through the functional device. It then checks
// the status, the bytes that land in the caller's buffer, the key and value name that were used,
// and that a refused type opens no handle. SetUp adds the default device and keeps its port and
// functional object for these calls.
class Settings : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        port_ = &addDevice();
        fdo_ = system().functionalDevice(*port_);
    }
    host::UsbPort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};

TEST_F(Settings, ReadsCopyWhatIsStoredUpToTheRequestedSize)
{
    ULONG dword = 0x12345678;
    ASSERT_TRUE(NT_SUCCESS(SettingsAccess(fdo_, SETTINGS_WRITE, nullptr, u"Four", REG_DWORD, &dword, 4)));
    UCHAR one = 0x5A;
    ASSERT_TRUE(NT_SUCCESS(SettingsAccess(fdo_, SETTINGS_WRITE, nullptr, u"One", REG_BINARY, &one, 1)));

    ULONG value = 0xAAAAAAAA;
    // The read type need not match the stored one: a DWORD read as four REG_BINARY bytes comes
    // back whole.
    EXPECT_TRUE(NT_SUCCESS(SettingsAccess(fdo_, SETTINGS_READ, nullptr, u"Four", REG_BINARY, &value, 4)));
    EXPECT_EQ(value, 0x12345678u);

    UCHAR small = 0x77;
    // Four stored bytes do not fit into one, so the read fails instead of truncating.
    EXPECT_EQ(SettingsAccess(fdo_, SETTINGS_READ, nullptr, u"Four", REG_BINARY, &small, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(small, 0x77);  // the caller's default stays

    // 0x5A replaces byte 0 of 0xAAAAAA00, the low byte on a little-endian layout, so 0xAAAAAA5A
    // shows that exactly one byte was copied.
    value = 0xAAAAAA00;
    EXPECT_TRUE(NT_SUCCESS(SettingsAccess(fdo_, SETTINGS_READ, nullptr, u"One", REG_BINARY, &value, 4)));
    EXPECT_EQ(value, 0xAAAAAA5Au);  // low byte from the store, the rest as preset

    EXPECT_EQ(SettingsAccess(fdo_, SETTINGS_READ, nullptr, u"Absent", REG_BINARY, &value, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Settings, SubkeysAndIndexedNamesLandWhereTheyShould)
{
    ULONG value = 7;
    // A subkey name puts the value under Settings\Sub instead of Settings itself.
    ASSERT_TRUE(NT_SUCCESS(SettingsAccess(fdo_, SETTINGS_WRITE, u"Sub", u"Name", REG_BINARY, &value, 4)));
    // The index is appended to the base name in decimal, so Unit and 12 give the value name
    // Unit12.
    ASSERT_TRUE(NT_SUCCESS(SettingsAccessIndexed(fdo_, SETTINGS_WRITE, &value, 4, u"Unit", 12)));
    const auto& driverKey = machine().io().node(port_->physicalDeviceObject())->driverKey;
    EXPECT_TRUE(machine().registry().value(driverKey + u"\\Settings\\Sub", u"Name").has_value());
    EXPECT_TRUE(machine().registry().value(driverKey + u"\\Settings", u"Unit12").has_value());
}

TEST_F(Settings, AnUnsupportedTypeIsRefusedBeforeAnyKeyIsOpened)
{
    ULONG value = 1;
    // The handle count is taken first; an equal count afterwards shows that no key was opened,
    // even briefly.
    std::size_t handles = machine().handles().size();
    EXPECT_EQ(SettingsAccess(fdo_, SETTINGS_WRITE, nullptr, u"Expand", REG_EXPAND_SZ, &value, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine().handles().size(), handles);
    const auto& driverKey = machine().io().node(port_->physicalDeviceObject())->driverKey;
    // The Settings key was never created either.
    EXPECT_FALSE(machine().registry().keyExists(driverKey + u"\\Settings"));
}

} // namespace

// A device node with chosen hardware IDs (answered by a minimal bus driver), a state
// folder whose \SystemRoot\ holds the INI file, and access to the device's Settings key.
#pragma once
#include "registry/state_machine_fixture.h"

#include <platform/io_manager.h>
#include <platform/pool.h>
#include <platform/registry_store.h>

#include <config/IniImport.h>

#include <portcls.h>

#include <fstream>
#include <string>
#include <vector>

namespace trvtest {

// Each test gets a fresh device stack: a bus driver whose PnP handler answers ID queries from
// hardwareIds_, a PDO created on that driver, and an adapter driver added through PortCls whose
// single device object is the FDO that import() passes to ImportIniFile. The constructor plugs the
// default IDs and the destructor unplugs, so a test that wants other IDs calls unplug() and then
// plug() itself.
class IniDeviceTest : public StateMachineTest {
protected:
    // busPnp returns these, in this order, as the multi-string answer to the hardware ID query.
    static constexpr const char16_t* kDefaultHardwareIds[] = {u"USB\\VID_1D6B&PID_3E01&REV_0100", u"USB\\VID_1D6B&PID_3E01"};

    IniDeviceTest() { plug({std::begin(kDefaultHardwareIds), std::end(kDefaultHardwareIds)}); }
    ~IniDeviceTest() override { unplug(); }

    void plug(std::vector<std::u16string> hardwareIds)
    {
        hardwareIds_ = std::move(hardwareIds);
        // busPnp is a static callback with no fixture pointer, so it reaches the IDs through
        // current_; this must be set before enumerate() sends the ID queries, and only one fixture
        // can be live at a time.
        current_ = this;
        bus_ = machine().io().createDriver(u"\\Driver\\IniTestBus", &IniDeviceTest::busEntry);
        // An ASSERT failure returns from plug() alone, leaving later handles null; unplug() checks
        // each one, so a half-built stack is still torn down.
        ASSERT_NE(bus_, nullptr);
        ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        ASSERT_NE(machine().io().enumerate(pdo_), nullptr);
        // The driver's own device object sits on the PDO through PortCls, as the adapter's does.
        adapter_ = machine().io().createDriver(u"\\Driver\\IniTestAdapter", &IniDeviceTest::adapterEntry);
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(machine().io().addDevice(adapter_, pdo_), STATUS_SUCCESS);
        auto devices = machine().io().devicesOf(adapter_);
        ASSERT_EQ(devices.size(), 1u);
        fdo_ = devices[0];
    }
    void unplug()
    {
        // Teardown runs in reverse: remove the adapter's stack from the PDO, delete the PDO, then
        // unload the adapter before the bus driver it sits on.
        if (fdo_ != nullptr) machine().io().removeDevice(pdo_);
        if (pdo_ != nullptr) IoDeleteDevice(pdo_);
        if (adapter_ != nullptr) machine().io().unloadDriver(adapter_);
        if (bus_ != nullptr) machine().io().unloadDriver(bus_);
        fdo_ = pdo_ = nullptr;
        adapter_ = bus_ = nullptr;
    }

    void writeIni(const std::string& text, const std::string& fileName = "TRV-3E.INI")
    {
        // Binary mode keeps CR LF exactly as the test wrote them, and trunc drops any tail left by
        // a longer file from an earlier write.
        std::ofstream(machine().systemRoot() / fileName, std::ios::binary | std::ios::trunc) << text;
    }
    void import() { ImportIniFile(fdo_); }

    std::u16string settingsPath(std::u16string_view subKey = {})
    {
        // Settings lies under the PDO node's driver key; for example, settingsPath(u"Sub") yields
        // the driver key followed by \Settings\Sub.
        std::u16string path = machine().io().node(pdo_)->driverKey + u"\\Settings";
        if (!subKey.empty()) {
            path += u"\\";
            path += subKey;
        }
        return path;
    }
    std::optional<platform::RegistryValue> setting(std::u16string_view name, std::u16string_view subKey = {})
    {
        return machine().registry().value(settingsPath(subKey), name);
    }
    std::vector<std::u16string> settingNames(std::u16string_view subKey = {})
    {
        return machine().registry().valueNames(settingsPath(subKey));
    }
    void presetSetting(std::u16string_view name, platform::RegistryValue value)
    {
        // The key is created first so a value can be preset before any import has made it.
        machine().registry().createKey(settingsPath());
        machine().registry().setValue(settingsPath(), name, std::move(value));
    }

private:
    static NTSTATUS adapterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
    {
        return PcInitializeAdapterDriver(driver, registryPath, &IniDeviceTest::addDevice);
    }
    static NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        return PcAddAdapterDevice(driver, pdo, &IniDeviceTest::startDevice, 1, 0);
    }
    // Succeeds without touching resources, so the adapter device starts with nothing to set up.
    static NTSTATUS startDevice(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

    static NTSTATUS busEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        driver->MajorFunction[IRP_MJ_PNP] = &IniDeviceTest::busPnp;
        return STATUS_SUCCESS;
    }
    static NTSTATUS busPnp(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Any IRP this handler does not answer is completed with the status it came in with.
        NTSTATUS status = irp->IoStatus.Status;
        if (stack->MinorFunction == IRP_MN_QUERY_ID) {
            // Argument1 holds the query type: 1 asks for hardware IDs, 0 for the device ID, 3 for
            // the instance ID; other types are left unanswered.
            auto type = reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument1);
            std::u16string multiSz;
            if (type == 1) {
                // Each ID keeps its own NUL terminator.
                for (const auto& id : current_->hardwareIds_) multiSz += id + u'\0';
            } else if (type == 0 || type == 3) {
                multiSz = (type == 0 ? u"USB\\VID_1D6B&PID_3E01" : u"1") + std::u16string(1, u'\0');
            }
            if (!multiSz.empty()) {
                // A final NUL closes the multi-string, so IDs {A, B} become "A\0B\0\0".
                multiSz += u'\0';
                // Two bytes per char16_t; the buffer goes back through IoStatus.Information, and
                // under the PnP rules the requester frees it.
                auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, multiSz.size() * 2, 0x42757354));
                std::copy(multiSz.begin(), multiSz.end(), buffer);
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
                status = STATUS_SUCCESS;
            }
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static inline IniDeviceTest* current_ = nullptr;
    std::vector<std::u16string> hardwareIds_;
    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT adapter_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};

inline platform::RegistryValue binary(std::vector<uint8_t> data) { return {REG_BINARY, std::move(data)}; }

inline platform::RegistryValue wideText(std::string_view text)
{
    // Each char becomes two bytes, low byte first and a zero high byte, with no terminator added:
    // "Hi" gives 'H',0,'i',0; callers append '\0' themselves when they need one.
    platform::RegistryValue value{REG_SZ, {}};
    for (char c : text) {
        value.data.push_back(static_cast<uint8_t>(c));
        value.data.push_back(0);
    }
    return value;
}

// Joins lines with CR LF, as the file format wants.
inline std::string crlf(std::initializer_list<std::string_view> lines)
{
    // A CR LF follows every line, the last included: {"a", "b"} gives "a\r\nb\r\n".
    std::string text;
    for (std::string_view line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

} // namespace trvtest

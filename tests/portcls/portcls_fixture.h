// A device whose adapter driver is a few lines of test code: its StartDevice creates a
// topology and a wave port over the fake miniports, registers them as "Topology" and
// "Wave" and connects wave pin 1 to topology pin 0, as an audio adapter does.
#pragma once
#include <host/pnp/system.h>
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <sim/profiles/profiles.h>

#include <functional>
#include <optional>

#include "portcls/fake_miniports.h"
#include "support/machine_fixture.h"

class PortClsTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the device and starts it; start (default: startFilters) runs as StartDevice.
    NTSTATUS startDevice(std::function<NTSTATUS(PDEVICE_OBJECT)> start = {});
    NTSTATUS startFilters(PDEVICE_OBJECT fdo);
    void removeDevice();

    PDEVICE_OBJECT fdo() const { return fdo_; }
    PDEVICE_OBJECT pdo() const { return usbPort_->physicalDeviceObject(); }
    std::unique_ptr<platform::KsFilter> openFilter(std::u16string_view name);
    // Starts the device and opens the named filter as `filter`; closed at tear-down.
    void startAndOpen(std::u16string_view name);

    std::unique_ptr<platform::KsFilter> filter;

    fakes::FakeTopology* topology = nullptr;  // valid until the device is removed
    fakes::FakeWave* wave = nullptr;
    PPORT topologyPort = nullptr;             // not referenced: the subdevice holds the port
    PPORT wavePort = nullptr;

private:
    std::optional<host::System> system_;
    host::UsbPort* usbPort_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};

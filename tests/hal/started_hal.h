// A device started through the whole PnP path, with the HAL's entities and nodes held
// (one reference each) while the test talks to them, and the device's audio model and
// bus port at hand.
#pragma once
#include <host/pnp/system.h>
#include "support/hal_report.h"
#include <sim/audio/audio_device.h>
#include <sim/descriptors/descriptor_builder.h>

#include <memory>
#include <optional>
#include <vector>

#include "kernel/model/ModelInterfaces.h"
#include "support/machine_fixture.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace trvtest {

// Registered on the HAL's "built" notification: keeps the entities and nodes alive.
class HalGraphGrab {
public:
    HalGraphGrab();
    ~HalGraphGrab();
    HalGraphGrab(const HalGraphGrab&) = delete;
    HalGraphGrab& operator=(const HalGraphGrab&) = delete;

    void release();
    NTSTATUS buildStatus() const { return buildStatus_; }
    const std::vector<PAUDIOELEMENT>& entities() const { return entities_; }
    const std::vector<PAUDIOELEMENT>& nodes() const { return nodes_; }
    PAUDIOELEMENT entity(LONG id) const;

    // A node or entity's interface, released by the caller.
    template <class T>
    T* query(PAUDIOELEMENT element, REFIID iid) const
    {
        void* p = nullptr;
        return element != nullptr && NT_SUCCESS(element->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
    }

private:
    static void onBuilt(void* context, void* argument1, void* argument2);

    NTSTATUS buildStatus_ = STATUS_PENDING;
    std::vector<PAUDIOELEMENT> entities_;
    std::vector<PAUDIOELEMENT> nodes_;
    trvtest::HalBuiltListener listener_{&HalGraphGrab::onBuilt, this};
};

class StartedHalTest : public MachineTest {
protected:
    void TearDown() override
    {
        grab_.reset();  // the references go before the driver unloads
        system_.reset();
        MachineTest::TearDown();
    }

    // Plugs the device and adds it; start() then starts it.
    void plug(sim::UsbDevice device, std::optional<sim::VendorData> vendor = std::nullopt)
    {
        model_ = sim::attachAudioModel(device, std::move(vendor));
        system_.emplace();
        ASSERT_TRUE(system_->loadDriver(&DriverEntry));
        port_ = &system_->plug(std::move(device));
        ASSERT_EQ(system_->addDevice(*port_), STATUS_SUCCESS);
    }
    void start()
    {
        grab_.emplace();
        system_->startDevice(*port_);
    }
    void plugAndStart(const sim::DeviceDescription& description, std::optional<sim::VendorData> vendor = std::nullopt)
    {
        plug(sim::UsbDevice(sim::buildDescriptors(description)), std::move(vendor));
        start();
    }
    PDEVICE_OBJECT fdo() { return system_->functionalDevice(*port_); }
    const HalGraphGrab& graph() const { return *grab_; }
    std::vector<sim::SetupPacket> requestsSince(std::size_t first) const;

    std::optional<host::System> system_;
    host::UsbPort* port_ = nullptr;
    std::shared_ptr<sim::Uac1DeviceModel> model_;
    std::optional<HalGraphGrab> grab_;
};

} // namespace trvtest

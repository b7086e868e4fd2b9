// The driver loaded by the host on the default simulated device: entry, version gates,
// where the start stops, and routing of requests that arrive before a start.
#include <host/pnp/system.h>
#include <platform/pool.h>
#include <platform/portcls_host.h>
#include <sim/profiles/profiles.h>

#include "support/machine_fixture.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

class DriverStart : public MachineTest {};

TEST_F(DriverStart, OperatingSystemAndPortClassVersionsGateTheDriver)
{
    struct Case { ULONG os; DWORD portcls; bool loads; bool createsAdapter; };
    const Case cases[] = {
        {0x05000000, kVersionWin10, false, false},  // older than XP: DriverEntry refuses
        {0x0A000000, 10, true, false},              // port class 10: the start fails before the adapter
        {0x0A000000, 11, true, true},               // port class 11: the adapter is built and initialised
    };
    for (const Case& c : cases) {
        machine_.reset();
        expectVerifierSilent();
        machine_.emplace(platform::MachineOptions{});
        machine().setOsVersion(c.os);
        platform::setPortClsVersion(c.portcls);
        {
            host::System system;
            ASSERT_EQ(system.loadDriver(&DriverEntry), c.loads) << std::hex << c.os;
            if (c.loads) {
                host::UsbPort& port = system.plug(sim::makeDevice(*sim::findProfile("headphone-amp")));
                NTSTATUS status = system.addAndStart(port);
                if (!c.createsAdapter) {
                    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
                }
                std::size_t adapters = 0;
                for (const auto& usage : machine().pool().usage()) {
                    adapters += usage.tag == 'PcCr' ? usage.allocations : 0;
                }
                EXPECT_EQ(adapters != 0, c.createsAdapter) << c.portcls;
                EXPECT_EQ(machine().log().contains("port class older than version 11"), !c.createsAdapter) << c.portcls;
            }
        }
        platform::setPortClsVersion(kVersionWin10);
    }
}

TEST_F(DriverStart, RequestsBeforeStartGoToThePortClass)
{
    host::System system;
    ASSERT_TRUE(system.loadDriver(&DriverEntry));
    host::UsbPort& port = system.plug(sim::makeDevice(*sim::findProfile("headphone-amp")));
    ASSERT_TRUE(NT_SUCCESS(system.addDevice(port)));
    PDEVICE_OBJECT fdo = system.functionalDevice(port);
    ASSERT_NE(fdo, nullptr);
    // Both private interfaces are registered at AddDevice and enabled only by a start.
    int registered = 0;
    for (const auto& i : machine().io().interfaces()) {
        registered += i.referenceString == u"NXASIOPrivateInterface" || i.referenceString == u"NXEnumPrivateInterface";
        EXPECT_FALSE(i.enabled);
    }
    EXPECT_EQ(registered, 2);
    platform::IoResult result;
    machine().io().sendPnp(port.physicalDeviceObject(), IRP_MN_QUERY_CAPABILITIES, &result);
    auto requests = platform::portClsRequests(fdo);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().major, IRP_MJ_PNP);
    EXPECT_EQ(requests.back().minor, IRP_MN_QUERY_CAPABILITIES);
}

} // namespace

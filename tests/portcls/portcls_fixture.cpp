/*
 * Wires an adapter driver made of test code into the simulated system. driverEntry and addDevice
 * call the port class's entry points, and StartDevice forwards to whatever function the fixture
 * stored in gStartDevice. The default start installs the topology and wave subdevices over fresh
 * fake miniports, then links the wave bridge pin to the topology line-in pin.
 */
#include "portcls/portcls_fixture.h"

namespace {

// Global because StartDevice is passed as a plain function. PortClsTest::startDevice sets it, and
// TearDown clears it.
std::function<NTSTATUS(PDEVICE_OBJECT)> gStartDevice;

NTSTATUS startDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST) { return gStartDevice(fdo); }

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // 4 is the maximum number of subdevices and 0 the device extension size.
    return PcAddAdapterDevice(driver, pdo, startDevice, 4, 0);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, addDevice);
}

// Creates the port, binds the miniport and registers the subdevice; the subdevice keeps
// the only reference to the port, as in an adapter that releases its own.
NTSTATUS installSubdevice(PDEVICE_OBJECT fdo, const GUID& portClass, PUNKNOWN miniport, PWSTR name, PPORT* port)
{
    NTSTATUS status = PcNewPort(port, portClass);
    if (NT_SUCCESS(status)) {
        status = (*port)->Init(fdo, nullptr, miniport, nullptr, nullptr);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(fdo, name, *port);
    }
    // Both references are dropped whether or not the steps succeeded. On success the registered
    // subdevice holds the port, and the port holds the miniport.
    miniport->Release();
    if (*port != nullptr) {
        (*port)->Release();
    }
    return status;
}

} // namespace

void PortClsTest::SetUp()
{
    MachineTest::SetUp();
    system_.emplace();
    ASSERT_TRUE(system_->loadDriver(&driverEntry)) << system_->error();
    usbPort_ = &system_->plug(sim::makeDevice(*sim::findProfile("headphone-amp")));
}

void PortClsTest::TearDown()
{
    // The filter handle is closed before the system it belongs to is destroyed.
    filter.reset();
    system_.reset();
    gStartDevice = nullptr;
    MachineTest::TearDown();
}

NTSTATUS PortClsTest::startDevice(std::function<NTSTATUS(PDEVICE_OBJECT)> start)
{
    // An empty start falls back to startFilters.
    gStartDevice = start ? std::move(start) : [this](PDEVICE_OBJECT fdo) { return startFilters(fdo); };
    NTSTATUS status = system_->addAndStart(*usbPort_);
    fdo_ = system_->functionalDevice(*usbPort_);
    return status;
}

NTSTATUS PortClsTest::startFilters(PDEVICE_OBJECT fdo)
{
    topology = new fakes::FakeTopology;
    wave = new fakes::FakeWave;
    // Topology is installed first. The physical connection is made only once both ports exist.
    NTSTATUS status = installSubdevice(fdo, CLSID_PortTopology, static_cast<IMiniportTopology*>(topology), const_cast<PWSTR>(u"Topology"),
                                       &topologyPort);
    if (NT_SUCCESS(status)) {
        status = installSubdevice(fdo, CLSID_PortWaveCyclic, wave, const_cast<PWSTR>(u"Wave"), &wavePort);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterPhysicalConnection(fdo, wavePort, fakes::FakeWave::kBridge, topologyPort,
                                              fakes::FakeTopology::kLineIn);
    }
    return status;
}

void PortClsTest::removeDevice()
{
    system_->remove(*usbPort_);
    fdo_ = nullptr;
    topology = nullptr;
    wave = nullptr;
}

std::unique_ptr<platform::KsFilter> PortClsTest::openFilter(std::u16string_view name)
{
    std::unique_ptr<platform::KsFilter> filter;
    EXPECT_EQ(platform::KsFilter::open(fdo_, name, &filter), STATUS_SUCCESS);
    return filter;
}

void PortClsTest::startAndOpen(std::u16string_view name)
{
    ASSERT_EQ(startDevice(), STATUS_SUCCESS);
    filter = openFilter(name);
    ASSERT_NE(filter, nullptr);
}

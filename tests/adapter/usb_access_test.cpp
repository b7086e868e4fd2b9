// The adapter's USB access on the simulated bus: configuration selection, URBs after a
// disconnection or without completion, connection checks and port cycling.
#include "adapter/UsbAudioAdapter.h"
#include <platform/pool.h>
#include "adapter_fixture.h"
#include "raw_descriptors.h"

namespace {

// Exercises CUSBAudioAdapter's USB side on simulated ports. Each test plugs a device, allocates an
// adapter from the pool under tag PcCr and runs Init on the device's stack. It then drives
// SubmitUrb, CheckConnection, CyclePort or the owned-object calls and checks the port's counters,
// the elapsed simulated time and pool usage. descriptorRequest builds a device-descriptor GET URB
// in storage the fixture owns, so the URB stays valid during the call. The fixture holds one
// adapter reference, which TearDown releases. Loops that create several adapters release each one
// and null the pointer, so TearDown does not release twice.
class UsbAccess : public AdapterTest {
protected:
    // An adapter initialised on the device's stack, as StartDevice does it; Init may stop
    // at the HAL (this fixture looks only at the USB access).
    NTSTATUS initAdapter(host::UsbPort& port)
    {
        fdo_ = system().functionalDevice(port);
        // Allocated from non-paged pool under tag PcCr, which the last test expects to end with
        // zero blocks.
        adapter_ = new (NonPagedPool, 'PcCr') CUSBAudioAdapter(nullptr);
        // This is the fixture's reference, dropped in TearDown or by tests that replace the
        // adapter.
        adapter_->AddRef();
        return adapter_->Init(nullptr, fdo_, port.physicalDeviceObject(), port.physicalDeviceObject());
    }
    void TearDown() override
    {
        if (adapter_ != nullptr) {
            adapter_->Release();
        }
        AdapterTest::TearDown();
    }
    PURB descriptorRequest(USHORT length)
    {
        // The storage is held in members, so the URB and its buffer outlive this call until
        // SubmitUrb finishes with them.
        urb_.resize(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        buffer_.assign(length, 0);
        auto* urb = reinterpret_cast<PURB>(urb_.data());
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     buffer_.data(), nullptr, length, nullptr);
        return urb;
    }
    // The clock counts 100 ns units, so dividing by 10000 gives milliseconds: 5,000,000 units are
    // 500 ms.
    double elapsedMs(LONGLONG since) const { return static_cast<double>(machine_->now() - since) / 10000.0; }

    PDEVICE_OBJECT fdo_ = nullptr;
    CUSBAudioAdapter* adapter_ = nullptr;
    std::vector<uint8_t> urb_;
    std::vector<uint8_t> buffer_;
};

TEST_F(UsbAccess, InterfacesAreSelectedInNumberOrder)
{
    // Listed out of order, with an alternate setting in between.
    auto config = configuration({interfaceDescriptor(2, 0, 0xFF, 0), interfaceDescriptor(0, 0, 0xFF, 0),
                                 interfaceDescriptor(0, 1, 0xFF, 0), interfaceDescriptor(1, 0, 0xFF, 0)});
    host::UsbPort& port = addDevice(rawDevice(config));
    EXPECT_EQ(initAdapter(port), STATUS_UNSUCCESSFUL);  // no AudioControl interface: no HAL
    // Interface numbers 0, 1 and 2 give three entries; the alternate setting of interface 0 adds
    // none.
    ASSERT_EQ(adapter_->GetInterfaceCount(), 3u);
    for (ULONG i = 0; i < 3; ++i) {
        // Entry i holds interface number i, although the descriptors list interface 2 before 0 and
        // 1.
        EXPECT_EQ(adapter_->GetInterfaceInformation(i)->InterfaceNumber, i);
    }
    EXPECT_NE(adapter_->GetConfigurationHandle(), nullptr);
}

TEST_F(UsbAccess, MalformedConfigurationsFailTheSelectionCleanly)
{
    struct Case { const char* what; std::vector<uint8_t> config; };
    // Each configuration is broken in a different way; selection must fail and leave the interface
    // count at zero.
    const Case cases[] = {
        {"fewer interfaces than announced",
         configuration({interfaceDescriptor(0, 0, 1, 1), interfaceDescriptor(1, 0, 1, 2)}, 3)},
        {"longer than the device returns", configuration({interfaceDescriptor(0, 0, 1, 1)}, 1, 200)},
        {"shorter than its header", configuration({}, 0, 4)},
        {"a header alone", std::vector<uint8_t>{9, 2}},
        {"a descriptor of length zero", [] {
             auto c = configuration({interfaceDescriptor(0, 0, 1, 1)});
             // Offset 9 is the first byte after the nine-byte configuration header, the length
             // field of the interface descriptor.
             c[9] = 0;
             return c;
         }()},
        {"a descriptor running past the end", [] {
             auto c = configuration({interfaceDescriptor(0, 0, 1, 1)});
             // A length of 40 makes the descriptor run past the end of the data.
             c[9] = 40;
             return c;
         }()},
    };
    for (const Case& c : cases) {
        host::UsbPort& port = addDevice(brokenDevice(c.config));
        NTSTATUS status = initAdapter(port);
        EXPECT_FALSE(NT_SUCCESS(status)) << c.what;
        EXPECT_EQ(adapter_->GetInterfaceCount(), 0u) << c.what;
        // Released per case, so the next initAdapter gets a fresh adapter and TearDown sees a null
        // pointer.
        adapter_->Release();
        adapter_ = nullptr;
    }
}

TEST_F(UsbAccess, NoRequestReachesTheBusAfterADisconnection)
{
    host::UsbPort& port = addDevice();
    initAdapter(port);
    // With the device marked absent, SubmitUrb must fail before it builds any IRP or sends any
    // request.
    adapter_->SetDevicePresent(0);
    std::size_t requests = port.controlRequests().size();
    std::size_t irps = machine().io().liveIrps();
    EXPECT_EQ(adapter_->SubmitUrb(descriptorRequest(18)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port.controlRequests().size(), requests);
    EXPECT_EQ(machine().io().liveIrps(), irps);
}

TEST_F(UsbAccess, AControlRequestThatNeverCompletesIsCancelledAfter500Ms)
{
    host::UsbPort& port = addDevice();
    initAdapter(port);
    port.injectControlFault(host::ControlFault::NeverComplete);
    LONGLONG start = machine().now();
    EXPECT_EQ(adapter_->SubmitUrb(descriptorRequest(18)), STATUS_CANCELLED);
    // Simulated time shows the cancel came at the 500 ms limit, less than 2 ms late.
    EXPECT_GE(elapsedMs(start), 500.0);
    EXPECT_LT(elapsedMs(start), 502.0);
    EXPECT_EQ(port.pendingControlRequests(), 0u);
    // The device stays present: a cancelled request says nothing about the connection.
    EXPECT_TRUE(NT_SUCCESS(adapter_->SubmitUrb(descriptorRequest(18))));
}

TEST_F(UsbAccess, DeviceNotConnectedMarksTheDeviceAbsent)
{
    host::UsbPort& port = addDevice();
    initAdapter(port);
    port.setDeviceGone(true);
    EXPECT_EQ(adapter_->SubmitUrb(descriptorRequest(18)), STATUS_DEVICE_NOT_CONNECTED);
    // TRUE here means gone: the not-connected failure just above already recorded the device as
    // absent.
    EXPECT_TRUE(adapter_->CheckConnection(PowerDeviceD3));  // already known gone: no request
}

TEST_F(UsbAccess, ConnectionChecksRetryThenResetOrCycle)
{
    // gone is CheckConnection's result; ms is the simulated time the check takes, retries
    // included.
    struct Case { std::size_t failures; bool connected; bool gone; std::size_t resets; std::size_t cycles; double ms; };
    // Three failed status requests cost about 300 ms. Eleven failures cap at about 1000 ms, and
    // then the port is cycled instead of reset.
    const Case cases[] = {
        {0, true, false, 0, 0, 0},      // connected at once
        {0, false, true, 0, 0, 0},      // port status without the connected bit
        {3, true, false, 1, 0, 300},    // third retry answers: reset the port
        {3, false, true, 0, 0, 300},    // third retry answers disconnected
        {11, true, true, 0, 1, 1000},   // every retry fails: the port is cycled
    };
    for (const Case& c : cases) {
        host::UsbPort& port = addDevice();
        initAdapter(port);
        port.setPortConnected(c.connected);
        port.failNextPortStatusRequests(c.failures);
        LONGLONG start = machine().now();
        // Comparing with FALSE turns the result into a bool that can be matched against gone.
        EXPECT_EQ(adapter_->CheckConnection(PowerDeviceD3) != FALSE, c.gone) << c.failures << c.connected;
        EXPECT_EQ(port.resetCount(), c.resets) << c.failures;
        EXPECT_EQ(port.cycleCount(), c.cycles) << c.failures;
        EXPECT_NEAR(elapsedMs(start), c.ms, 5.0) << c.failures;
        adapter_->Release();
        adapter_ = nullptr;
    }
}

TEST_F(UsbAccess, OnlyTheFirstCyclePortSendsARequest)
{
    host::UsbPort& port = addDevice();
    initAdapter(port);
    // Both calls report success, yet only the first reaches the port.
    EXPECT_TRUE(adapter_->CyclePort());
    EXPECT_TRUE(adapter_->CyclePort());
    EXPECT_EQ(port.cycleCount(), 1u);
}

} // namespace

namespace {

// A minimal IUnknown whose count is a plain field. Release never frees the object, so it can live
// on the stack.
class Counted : public IUnknown {
public:
    long references = 1;
    NTSTATUS QueryInterface(REFIID, PVOID* object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
};

TEST_F(UsbAccess, TheAdapterReleasesWhatItOwnsWhenItGoes)
{
    host::UsbPort& port = addDevice();
    initAdapter(port);
    Counted object;
    // Adding the object takes one reference, raising the count from 1 to 2.
    ASSERT_TRUE(NT_SUCCESS(adapter_->AddOwnedObject(&object)));
    EXPECT_EQ(object.references, 2);
    EXPECT_NE(adapter_->AllocateOwnedBlock(NonPagedPool, 64, 'Blk1'), nullptr);
    EXPECT_NE(adapter_->AllocateOwnedBlock(PagedPool, 16, 'Blk2'), nullptr);
    // This drops the fixture's reference; the checks below show that the adapter gave back the
    // object's reference and freed its blocks.
    adapter_->Release();
    adapter_ = nullptr;
    EXPECT_EQ(object.references, 1);
    for (const auto& usage : machine().pool().usage()) {
        // PcCr covers the adapter's own allocation, so zero blocks under that tag show the adapter
        // itself was freed.
        if (usage.tag == 'Blk1' || usage.tag == 'Blk2' || usage.tag == 'PcCr') {
            EXPECT_EQ(usage.blocks, 0u) << platform::PoolTracker::tagText(usage.tag);
        }
    }
}

} // namespace

// Which requests the driver takes for its private interface and which go to the port
// class, and what removal does to the private interfaces.
#include <platform/io_manager.h>
#include <platform/ks_client.h>

#include "adapter_fixture.h"
#include "public/VendorPropertySets.h"

namespace {

// Tests decide which file requests on a device's functional object the driver answers itself and
// which it passes to the port class. SetUp adds a device and keeps its port and functional object.
// attachAdapter optionally puts a FakeAdapter in the device extension; the tests then read its
// counters (waitDeviceReady, references, stops) and set its grantPrivate switch. Requests are sent
// by file name, and portClsSaw reports whether the port class received them. The removal test
// enables both interface links, then surprise-removes and removes the device. The last test swaps
// the driver's device-control entry for a spy that records the control codes a kernel-streaming
// property request brings.
class Routing : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // addDevice returns a reference; keeping its address lets later calls to functionalDevice,
        // surpriseRemove and remove name the same port.
        port_ = &addDevice();
        fdo_ = system().functionalDevice(*port_);
        // Every test reaches the extension or sends requests through fdo_, so a missing functional
        // object stops the fixture here.
        ASSERT_NE(fdo_, nullptr);
    }
    void attachAdapter()
    {
        // The extension gets its own reference before the pointer is stored; the removal test
        // expects references back at 1 once removal drops this one.
        adapter_.AddRef();  // the extension's reference
        extensionOf(fdo_)->pAdapter = &adapter_;
    }
    host::UsbPort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    // The adapter lives in the fixture, so its counters can still be read after the driver lets go
    // of it.
    FakeAdapter adapter_;
};

TEST_F(Routing, RequestsBeforeStartGoToThePortClassWithoutWaiting)
{
    // attachAdapter is not called here, so the extension has no adapter: even the private name
    // goes to the port class, and waitDeviceReady stays 0.
    sendFileRequest(fdo_, IRP_MJ_CREATE, u"\\NXASIOPrivateInterface");
    sendFileRequest(fdo_, IRP_MJ_DEVICE_CONTROL, u"\\NXASIOPrivateInterface", 0x222000);
    EXPECT_TRUE(portClsSaw(fdo_, IRP_MJ_CREATE, u"\\NXASIOPrivateInterface"));
    EXPECT_TRUE(portClsSaw(fdo_, IRP_MJ_DEVICE_CONTROL, u"\\NXASIOPrivateInterface"));
    EXPECT_EQ(adapter_.waitDeviceReady, 0);
}

TEST_F(Routing, ThePrivateFileNameIsComparedWithoutRegardToCase)
{
    attachAdapter();
    struct Case {
        UCHAR major;
        std::u16string name;
        bool toPortCls;
        NTSTATUS status;  // when the driver answers itself (no private interface yet)
    };
    // The first four names differ from the private name only in letter case, and the driver
    // answers them. The last name only adds a suffix and is still passed on, so the whole name
    // must match.
    const Case cases[] = {
        {IRP_MJ_CREATE, u"\\NXASIOPrivateInterface", false, STATUS_UNSUCCESSFUL},
        {IRP_MJ_CREATE, u"\\nxasioprivateINTERFACE", false, STATUS_UNSUCCESSFUL},
        {IRP_MJ_CLOSE, u"\\NxAsioPrivateInterface", false, STATUS_UNSUCCESSFUL},
        {IRP_MJ_DEVICE_CONTROL, u"\\NXASIOPRIVATEINTERFACE", false, STATUS_INVALID_PARAMETER},
        {IRP_MJ_CREATE, u"\\NXEnumPrivateInterface", true, 0},  // the enumeration interface is not intercepted
        {IRP_MJ_CREATE, u"\\Topology", true, 0},                 // filters go to the port class
        {IRP_MJ_CREATE, u"\\NXASIOPrivateInterfaceX", true, 0},
    };
    for (const Case& c : cases) {
        // Every case, whether answered or passed on, waits for device readiness exactly once, so
        // the count rises by one per request.
        int waitsBefore = adapter_.waitDeviceReady;
        NTSTATUS status = sendFileRequest(fdo_, c.major, c.name, 0x222000);
        // Copying each UTF-16 unit into a char is enough for these ASCII names, which only label
        // failures.
        std::string label(c.name.begin(), c.name.end());
        EXPECT_EQ(portClsSaw(fdo_, c.major, c.name), c.toPortCls) << label;
        EXPECT_EQ(adapter_.waitDeviceReady, waitsBefore + 1) << label;
        // The status is checked only for answered requests; for a passed-on request it comes from
        // the port class.
        if (!c.toPortCls) {
            EXPECT_EQ(status, c.status) << label;
        }
    }
}

TEST_F(Routing, AGrantedPrivateInterfaceAnswersUnknownControlCodesAsNotSupported)
{
    attachAdapter();
    adapter_.grantPrivate = true;
    // The count is taken after granting, so an equal count afterwards shows the request's acquire
    // and release balanced.
    long references = adapter_.references;
    EXPECT_EQ(sendFileRequest(fdo_, IRP_MJ_DEVICE_CONTROL, u"\\NXASIOPrivateInterface", 0x222FFC), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(adapter_.references, references);  // the interface was released again
}

TEST_F(Routing, OpensThroughAnInterfacePathCarryTheReferenceStringAsFileName)
{
    attachAdapter();
    PTRV_DEVICE_EXTENSION extension = extensionOf(fdo_);
    ASSERT_TRUE(NT_SUCCESS(IoSetDeviceInterfaceState(&extension->usEnumSymbolicLink, TRUE)));
    extension->bEnumEnabled = TRUE;
    // Length counts bytes, so halving it gives the number of UTF-16 units.
    std::u16string link(extension->usEnumSymbolicLink.Buffer, extension->usEnumSymbolicLink.Length / 2);
    // User mode spells the same path with \\?\ in front.
    std::u16string userPath = u"\\\\?\\" + link.substr(4);
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(machine().io().openFile(userPath, &file), STATUS_OBJECT_NAME_NOT_FOUND);  // the port class has no such filter
    // The driver forwards the open with the interface's reference string as the file name, which
    // is how portClsSaw finds it.
    EXPECT_TRUE(portClsSaw(fdo_, IRP_MJ_CREATE, u"\\NXEnumPrivateInterface"));
    EXPECT_EQ(adapter_.waitDeviceReady, 1);
}

TEST_F(Routing, SurpriseRemovalThenRemovalDisableEachInterfaceOnceAndStopTwice)
{
    attachAdapter();
    PTRV_DEVICE_EXTENSION extension = extensionOf(fdo_);
    ASSERT_TRUE(extension->bAsioLinkAllocated && extension->bEnumLinkAllocated);
    std::u16string asioLink(extension->usAsioSymbolicLink.Buffer, extension->usAsioSymbolicLink.Length / 2);
    std::u16string enumLink(extension->usEnumSymbolicLink.Buffer, extension->usEnumSymbolicLink.Length / 2);
    ASSERT_TRUE(NT_SUCCESS(IoSetDeviceInterfaceState(&extension->usAsioSymbolicLink, TRUE)));
    ASSERT_TRUE(NT_SUCCESS(IoSetDeviceInterfaceState(&extension->usEnumSymbolicLink, TRUE)));
    // The flags mirror the enabled state, so the driver's removal code treats both interfaces as
    // on.
    extension->bAsioEnabled = extension->bEnumEnabled = TRUE;
    auto& io = machine().io();
    // Baselines make the checks below count only the state changes caused by removal.
    std::size_t asioChanges = io.interfaceStateChanges(asioLink);
    std::size_t enumChanges = io.interfaceStateChanges(enumLink);

    EXPECT_TRUE(NT_SUCCESS(system().surpriseRemove(*port_)));
    EXPECT_EQ(adapter_.stops, 1);
    EXPECT_FALSE(io.interfaceByLink(asioLink)->enabled);
    EXPECT_FALSE(io.interfaceByLink(enumLink)->enabled);
    EXPECT_TRUE(extension->bAsioLinkAllocated);  // links stay until removal

    EXPECT_TRUE(NT_SUCCESS(system().remove(*port_)));
    // The final removal stops the adapter a second time.
    EXPECT_EQ(adapter_.stops, 2);
    // One change per link across both steps means the disable happened at surprise removal and
    // removal did not toggle the links again.
    EXPECT_EQ(io.interfaceStateChanges(asioLink), asioChanges + 1);
    EXPECT_EQ(io.interfaceStateChanges(enumLink), enumChanges + 1);
    EXPECT_EQ(adapter_.references, 1);  // the extension's reference was released
}

// Kernel streaming takes the path Windows gives it: the I/O manager sends the property
// IRP to the driver's own device-control routine, which hands it to the port class.
PDRIVER_DISPATCH g_DriverDeviceControl = nullptr;
// Globals, because SpyDeviceControl must fit the PDRIVER_DISPATCH signature and cannot carry state
// of its own.
std::vector<ULONG> g_ControlCodesSeen;

NTSTATUS SpyDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // The code is recorded before forwarding, so the driver's own routing still runs unchanged
    // behind the spy.
    g_ControlCodesSeen.push_back(IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
    return g_DriverDeviceControl(DeviceObject, Irp);
}

TEST_F(Routing, AKsPropertyIrpPassesThroughTheDriversDeviceControlRouting)
{
    host::UsbPort& audio = system().plug(sim::makeAudioDevice(sim::defaultProfile()));
    ASSERT_EQ(system().addAndStart(audio), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = system().functionalDevice(audio);
    PDRIVER_OBJECT driver = fdo->DriverObject;
    g_DriverDeviceControl = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    // If the entry were the port class dispatcher itself, the spy would show nothing about the
    // driver's own routing.
    ASSERT_NE(g_DriverDeviceControl, &PcDispatchIrp) << "the driver does not route device control itself";
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SpyDeviceControl;
    g_ControlCodesSeen.clear();

    const auto links = machine().io().interfaceLinks(KSCATEGORY_TOPOLOGY, audio.physicalDeviceObject(), false);
    ASSERT_FALSE(links.empty());
    std::unique_ptr<platform::KsFilter> filter;
    ASSERT_EQ(platform::KsFilter::open(links.front(), &filter), STATUS_SUCCESS);
    ULONG ulVersion = 0;
    const auto answer = filter->property(
        {KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_VERSION, KSPROPERTY_TYPE_GET, KSFILTER_NODE, {}},
        &ulVersion, sizeof(ulVersion));
    // The entry is restored right after the single property call, so later requests and teardown
    // use the driver's own routine.
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = g_DriverDeviceControl;

    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(ulVersion, static_cast<ULONG>(VENDOR_TOPOLOGY_VERSION));
    // Exactly one device-control request reached the driver, the property request itself.
    EXPECT_EQ(g_ControlCodesSeen, std::vector<ULONG>{IOCTL_KS_PROPERTY});
    // The port class received that request under the filter's file name.
    EXPECT_TRUE(portClsSaw(fdo, IRP_MJ_DEVICE_CONTROL, u"\\" + filter->name()));
}

} // namespace

// A machine with the bus and the driver loaded in-process; helpers to reach the driver's
// device extension and to send file requests with any file name.
#pragma once
#include <host/pnp/system.h>
#include <platform/portcls_host.h>
#include <sim/profiles/profiles.h>

#include <optional>

#include "adapter/DeviceExtension.h"
#include "support/machine_fixture.h"

// Declared with C linkage so that the test can pass the driver's own entry point to loadDriver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

class AdapterTest : public MachineTest {
protected:
    // The machine is set up first, and then the system is built and the driver loaded into it. If
    // loading fails, the test stops and prints the system's error text.
    void SetUp() override
    {
        MachineTest::SetUp();
        system_.emplace();
        ASSERT_TRUE(system_->loadDriver(&DriverEntry)) << system_->error();
    }
    // Teardown runs in reverse order: the system is destroyed before the machine it runs on is
    // torn down.
    void TearDown() override
    {
        system_.reset();
        MachineTest::TearDown();
    }

    host::System& system() { return *system_; }

    // Plugs the device in and runs AddDevice (no start).
    host::UsbPort& addDevice(sim::UsbDevice device = sim::makeDevice(*sim::findProfile("headphone-amp")))
    {
        // The default device comes from the headphone-amp profile, and the findProfile result is
        // dereferenced without a check. Because the check is EXPECT rather than ASSERT, the port
        // is still returned when AddDevice fails.
        host::UsbPort& port = system().plug(std::move(device));
        EXPECT_TRUE(NT_SUCCESS(system().addDevice(port)));
        return port;
    }

    static PTRV_DEVICE_EXTENSION extensionOf(PDEVICE_OBJECT fdo) { return GetTrvExtension(fdo); }

    // Sends create, close or device control with the given file name to the device stack.
    static NTSTATUS sendFileRequest(PDEVICE_OBJECT fdo, UCHAR major, const std::u16string& fileName, ULONG code = 0)
    {
        FILE_OBJECT file{};
        file.Type = 5;
        file.Size = sizeof(FILE_OBJECT);
        file.DeviceObject = fdo;
        // The name is copied into a local string because FileName.Buffer points into it for the
        // whole request. Length is in bytes and does not count a terminator.
        std::u16string name = fileName;
        file.FileName.Buffer = name.data();
        file.FileName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        file.FileName.MaximumLength = file.FileName.Length;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Device control requests are built with no input or output buffers, and every other major
        // function goes through the FSD builder. Both builders tie the IRP to event and iosb.
        PIRP irp = major == IRP_MJ_DEVICE_CONTROL
                       ? IoBuildDeviceIoControlRequest(code, fdo, nullptr, 0, nullptr, 0, FALSE, &event, &iosb)
                       : IoBuildSynchronousFsdRequest(major, fdo, nullptr, 0, nullptr, &event, &iosb);
        // The file object goes on the next stack location, because that is the location the
        // driver's dispatch routine reads once IoCallDriver runs.
        IoGetNextIrpStackLocation(irp)->FileObject = &file;
        NTSTATUS status = IoCallDriver(fdo, irp);
        // If the request is still pending, the test waits for the event. The final status is then
        // taken from iosb, not from the IoCallDriver return value.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    // Scans the requests that the platform layer recorded as passed to the port class driver for
    // this device, matching on both major function and file name.
    static bool portClsSaw(PDEVICE_OBJECT fdo, UCHAR major, const std::u16string& fileName)
    {
        for (const auto& request : platform::portClsRequests(fdo)) {
            if (request.major == major && request.fileName == fileName) {
                return true;
            }
        }
        return false;
    }

    // Held in an optional so that SetUp can build it and TearDown can destroy it at a chosen
    // point.
    std::optional<host::System> system_;
};

// An adapter stand-in with what the dispatch routines use: it counts the calls and
// refuses or grants the private interface.
class FakeAdapter : public IAudioHal {
public:
    // When set, QueryInterface also grants IID_IAsioPrivate; otherwise only IUnknown and IAudioHal
    // are granted.
    bool grantPrivate = false;
    int waitDeviceReady = 0;
    int stops = 0;
    // Starts at 1, and AddRef and Release only count references; nothing is freed when the count
    // reaches zero.
    long references = 1;

    // Every granted interface returns this same object and takes a reference. Any other IID clears
    // *object and returns STATUS_INVALID_PARAMETER.
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioHal) ||
            (grantPrivate && IsEqualGUID(riid, IID_IAsioPrivate))) {
            *object = static_cast<IAudioHal*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
    NTSTATUS GetStreamInfo(ULONG, PStreamCapsRecord) override { return STATUS_SUCCESS; }
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_SUCCESS; }
    ULONG GetStreamEngineCount() override { return 0; }
    NTSTATUS GetStreamEngine(ULONG, PSTREAMENGINE*) override { return STATUS_INVALID_PARAMETER; }
    ULONG GetEntityCount() override { return 0; }
    NTSTATUS GetEntity(ULONG, PUNKNOWN*) override { return STATUS_INVALID_PARAMETER; }
    PDEVICE_OBJECT GetDeviceObject() override { return nullptr; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override
    {
        // Counts calls so that tests can check how often the driver stopped the adapter.
        ++stops;
        return STATUS_SUCCESS;
    }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS WaitDeviceReady() override
    {
        // Counts calls so that tests can check that the driver waited for the device.
        ++waitDeviceReady;
        return STATUS_SUCCESS;
    }
    NTSTATUS BuildFunction() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStreamCaps(ULONG, ULONG, PStreamCapsRecord) override { return STATUS_SUCCESS; }
};

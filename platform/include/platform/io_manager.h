// The I/O and PnP manager: driver and device objects, device nodes with their registry
// keys, IRP bookkeeping (leaks, double completion), device interfaces, and the requests
// Windows sends to a driver: PnP (start, stop, removal) and file opens, device controls
// and closes on a device-interface path.
#pragma once
#include <km/wdm.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

// The PnP manager's record of a physical device object.
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string deviceId;     // USB\VID_1D6B&PID_3E01
    std::u16string instanceId;   // serial or bus-assigned part
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string instancePath() const { return deviceId + u"\\" + instanceId; }
    std::u16string enumKey() const;    // \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instance path>
    std::u16string driverKey;          // \Registry\Machine\SYSTEM\CurrentControlSet\Control\Class\{...}\0000
};

struct DeviceInterface {
    std::u16string symbolicLink;  // \??\USB#VID_...#...#{guid}\Ref
    GUID classGuid;
    std::u16string referenceString;
    PDEVICE_OBJECT pdo;
    std::u16string registryKey;   // the interface instance key (…\#Ref)
    bool enabled = false;
};

struct IoResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;
};

class IoManager {
public:
    IoManager();
    ~IoManager();

    // Drivers. A driver living in the host is created from its initialisation routine;
    // the kernel driver module is loaded from a shared object and entered at DriverEntry.
    PDRIVER_OBJECT createDriver(const std::u16string& name, PDRIVER_INITIALIZE init, NTSTATUS* status = nullptr);
    PDRIVER_OBJECT loadDriverModule(const std::string& path, const std::u16string& serviceName, NTSTATUS* status,
                                    std::string* error);
    void unloadDriver(PDRIVER_OBJECT driver);  // calls DriverUnload, frees the object; reports leaks

    // Device nodes: the bus driver's PDO becomes a device node (IDs from IRP_MN_QUERY_ID,
    // registry keys created); then the function driver's AddDevice runs.
    DeviceNode* enumerate(PDEVICE_OBJECT pdo);
    DeviceNode* node(PDEVICE_OBJECT pdo);
    NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    NTSTATUS startDevice(PDEVICE_OBJECT pdo);
    NTSTATUS stopDevice(PDEVICE_OBJECT pdo);
    NTSTATUS surpriseRemoveDevice(PDEVICE_OBJECT pdo);
    // After a surprise removal, IRP_MN_REMOVE_DEVICE waits, as on Windows, until the last
    // file opened on the device is closed: the request is then sent on the closing thread,
    // outside the closer's process, and this returns STATUS_PENDING.
    NTSTATUS removeDevice(PDEVICE_OBJECT pdo);
    bool removalPending(PDEVICE_OBJECT pdo) const;
    // Sends a waiting removal now, whatever is still open (the machine shutting down).
    NTSTATUS finishPendingRemoval(PDEVICE_OBJECT pdo);
    NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minor, IoResult* result = nullptr);  // to the top of the stack

    // Files on device interfaces, as CreateFile/DeviceIoControl/CloseHandle reach them.
    NTSTATUS openFile(const std::u16string& path, PFILE_OBJECT* file);
    // A file opened relative to another on the same device (a kernel-streaming pin on its
    // filter's handle); the name is passed to the driver as it is.
    NTSTATUS openRelativeFile(PFILE_OBJECT related, const std::u16string& name, PFILE_OBJECT* file);
    IoResult deviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, ULONG outputLength);
    // The same with the caller's output buffer, which the driver also reads (the value of
    // a kernel-streaming property set travels in it).
    NTSTATUS deviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information);
    NTSTATUS closeFile(PFILE_OBJECT file);

    // Device interfaces.
    std::vector<DeviceInterface> interfaces() const;
    std::optional<DeviceInterface> interfaceByLink(const std::u16string& link) const;
    NTSTATUS registerInterface(PDEVICE_OBJECT pdo, const GUID& classGuid, const std::u16string& reference,
                               std::u16string* link);
    NTSTATUS setInterfaceState(const std::u16string& link, bool enable);
    std::vector<std::u16string> interfaceLinks(const GUID& classGuid, PDEVICE_OBJECT pdo, bool includeInactive) const;
    std::size_t interfaceStateChanges(const std::u16string& link) const;

    // IRP bookkeeping used by the Io* routines.
    void trackIrp(PIRP irp, bool threaded);
    bool irpTracked(PIRP irp) const;
    void untrackIrp(PIRP irp);
    bool markCompleted(PIRP irp);  // false when it was completed already
    void resetCompleted(PIRP irp);
    bool isThreaded(PIRP irp) const;
    void setBufferedOutput(PIRP irp, void* userOutput, ULONG length);
    void finishThreadedIrp(PIRP irp);  // I/O completion of an IRP the I/O manager built
    std::size_t liveIrps() const;
    void reportLeakedIrps(const char* when) const;

    std::vector<PDEVICE_OBJECT> devicesOf(PDRIVER_OBJECT driver) const;

private:
    NTSTATUS sendCreate(PDEVICE_OBJECT pdo, const std::u16string& fileName, PFILE_OBJECT related, PFILE_OBJECT* file);

    struct IrpInfo {
        bool threaded = false;
        bool completed = false;
        void* userOutput = nullptr;
        ULONG outputLength = 0;
    };
    mutable std::mutex mutex_;
    std::map<PIRP, IrpInfo> irps_;
    std::map<PDEVICE_OBJECT, DeviceNode> nodes_;
    std::map<std::u16string, DeviceInterface> interfaces_;  // key: upper-cased link
    std::map<std::u16string, std::size_t> stateChanges_;
    std::vector<void*> modules_;
    int nextInstance_ = 1;
    std::map<PDEVICE_OBJECT, std::size_t> openFiles_;  // key: the physical device object
    std::set<PDEVICE_OBJECT> surpriseRemoved_;
    std::set<PDEVICE_OBJECT> removalsWaiting_;

    NTSTATUS sendRemove(PDEVICE_OBJECT pdo);
};

std::u16string guidText(const GUID& guid, bool upperCase);
std::u16string upperCase(std::u16string text);

} // namespace platform

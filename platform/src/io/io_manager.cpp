/*
 * Holds the platform's I/O manager state: loaded driver modules, a device node per enumerated
 * bottom device, interface registrations, open-file counts per device and records for
 * platform-allocated IRPs. Enumeration queries IDs from the PDO and writes the Enum, hardware
 * profile and class keys into the registry store. Interfaces are written under DeviceClasses,
 * while their enabled state lives only in memory. Files open through an enabled interface link
 * with IRP_MJ_CREATE, take device controls and close with cleanup then close IRPs. After a
 * surprise removal, a remove waits until the last open file closes. One mutex guards the maps and
 * is dropped before IRPs are sent.
 */
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/registry_store.h>
#include <platform/user_process.h>
#include <platform/verifier.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
constexpr ULONG kBufferTag = 0x66754249;  // 'IBuf'
const std::u16string kEnumRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
const std::u16string kClassRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
const std::u16string kDeviceClassesRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
const std::u16string kMediaClass = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

// Encodes strings as little-endian UTF-16, each followed by a null, then a final null. {"A"} gives
// 6 bytes; an empty vector gives only the closing 2 bytes.
RegistryValue multiSz(const std::vector<std::u16string>& strings)
{
    RegistryValue value{REG_MULTI_SZ, {}};
    for (const auto& s : strings) {
        for (char16_t c : s) {
            value.data.push_back(static_cast<uint8_t>(c & 0xFF));
            value.data.push_back(static_cast<uint8_t>(c >> 8));
        }
        value.data.push_back(0);
        value.data.push_back(0);
    }
    value.data.push_back(0);
    value.data.push_back(0);
    return value;
}

// Same encoding for one string with a single terminator. "AB" gives 6 bytes.
RegistryValue sz(const std::u16string& text)
{
    RegistryValue value{REG_SZ, {}};
    for (char16_t c : text) {
        value.data.push_back(static_cast<uint8_t>(c & 0xFF));
        value.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    return value;
}

// Splits a MULTI_SZ buffer, stopping at the empty string that ends it or after maxChars
// characters. An unterminated last string cut off at maxChars is still added.
std::vector<std::u16string> splitMultiSz(const WCHAR* buffer, std::size_t maxChars)
{
    std::vector<std::u16string> result;
    std::size_t i = 0;
    while (i < maxChars && buffer[i] != 0) {
        std::u16string item;
        while (i < maxChars && buffer[i] != 0) {
            item += buffer[i++];
        }
        // Steps past the null that ended this string.
        ++i;
        result.push_back(item);
    }
    return result;
}

} // namespace

// Formats the GUID in braced, hyphenated form: 38 characters plus a null, which fits the 40-byte
// buffer. upper selects uppercase hex digits.
std::u16string guidText(const GUID& guid, bool upper)
{
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer),
                  upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                        : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return toU16(buffer);
}

// Upper-cases each character. The interface and state maps are keyed by this form, so link lookups
// ignore case.
std::u16string upperCase(std::u16string text)
{
    for (auto& c : text) {
        c = RtlUpcaseUnicodeChar(c);
    }
    return text;
}

std::u16string DeviceNode::enumKey() const { return kEnumRoot + instancePath(); }

IoManager::IoManager() = default;

IoManager::~IoManager()
{
    // IRPs still allocated were reported as leaks; the machine reclaims them.
    for (auto& [irp, info] : irps_) {
        // Tracked IRPs were allocated with malloc-style storage, so they are released with
        // std::free.
        std::free(irp);
    }
    for (void* module : modules_) {
        dlclose(module);
    }
}

// ---- drivers ----
PDRIVER_OBJECT IoManager::createDriver(const std::u16string& name, PDRIVER_INITIALIZE init, NTSTATUS* status)
{
    // One allocation holds the DRIVER_OBJECT, then the DRIVER_EXTENSION, then the name characters
    // and their null. That is 2 bytes per character plus 2.
    auto* driver = createObject<DRIVER_OBJECT>(ObjectType::Driver, sizeof(DRIVER_EXTENSION) + name.size() * 2 + 2);
    RtlZeroMemory(driver, sizeof(DRIVER_OBJECT));
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    RtlZeroMemory(extension, sizeof(DRIVER_EXTENSION));
    extension->DriverObject = driver;
    driver->DriverExtension = extension;
    auto* nameBuffer = reinterpret_cast<PWSTR>(extension + 1);
    std::copy(name.begin(), name.end(), nameBuffer);
    nameBuffer[name.size()] = 0;
    RtlInitUnicodeString(&driver->DriverName, nameBuffer);
    // Each major function defaults to a handler that completes the IRP with
    // STATUS_INVALID_DEVICE_REQUEST. An unhandled major therefore completes instead of being left
    // outstanding.
    for (auto& entry : driver->MajorFunction) {
        entry = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_REQUEST;
        };
    }
    driver->DriverInit = init;
    // The service key is named after the last path element: "\Driver\Foo" becomes Services\Foo.
    // With no backslash, rfind's npos plus one is 0 and the whole name is used.
    std::u16string registryPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" +
                                  name.substr(name.rfind(u'\\') + 1);
    Machine::current().registry().createKey(registryPath);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, registryPath.c_str());
    // DriverEntry runs with the service key already created. On failure the driver object is
    // dropped and null is returned, with the status still passed back.
    NTSTATUS result = init(driver, &path);
    if (status != nullptr) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        dereferenceObject(driver);
        return nullptr;
    }
    return driver;
}

PDRIVER_OBJECT IoManager::loadDriverModule(const std::string& path, const std::u16string& serviceName,
                                           NTSTATUS* status, std::string* error)
{
    // RTLD_NOW resolves every symbol at load, so missing imports fail here. RTLD_LOCAL keeps this
    // module's symbols from resolving other modules' references.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        if (error != nullptr) {
            *error = dlerror();
        }
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (entry == nullptr) {
        if (error != nullptr) {
            *error = "the module has no DriverEntry";
        }
        dlclose(module);
        return nullptr;
    }
    // The module is kept until the destructor, even if DriverEntry then fails.
    modules_.push_back(module);
    return createDriver(u"\\Driver\\" + serviceName, entry, status);
}

void IoManager::unloadDriver(PDRIVER_OBJECT driver)
{
    if (driver == nullptr) {
        return;
    }
    // Every device object still on the driver's list is reported. The driver is unloaded
    // regardless.
    for (PDEVICE_OBJECT device : devicesOf(driver)) {
        verifierReport("device", "driver %s unloads with device object %p still present",
                       toUtf8(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2)).c_str(),
                       static_cast<void*>(device));
    }
    if (driver->DriverUnload != nullptr) {
        driver->DriverUnload(driver);
    }
    dereferenceObject(driver);
}

// Returns a copy of the driver's device list, so callers can iterate while devices are deleted.
std::vector<PDEVICE_OBJECT> IoManager::devicesOf(PDRIVER_OBJECT driver) const
{
    std::vector<PDEVICE_OBJECT> result;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        result.push_back(device);
    }
    return result;
}

// ---- device nodes and PnP ----
DeviceNode* IoManager::node(PDEVICE_OBJECT pdo)
{
    // The returned pointer into nodes_ is used after the lock is released.
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(pdo);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Sends IRP_MN_QUERY_ID to the PDO itself, not the top of the stack. Argument1 carries the ID
// type. The driver's pool buffer returned in Information is split, capped at 4096 characters, and
// freed here. A single-string ID becomes a one-element list.
static NTSTATUS queryId(PDEVICE_OBJECT pdo, ULONG idType, std::vector<std::u16string>* result)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(idType));
    NTSTATUS status = IofCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (NT_SUCCESS(status) && iosb.Information != 0) {
        auto* buffer = reinterpret_cast<PWSTR>(iosb.Information);
        *result = splitMultiSz(buffer, 4096);
        ExFreePool(buffer);
    }
    return status;
}

DeviceNode* IoManager::enumerate(PDEVICE_OBJECT pdo)
{
    DeviceNode node;
    node.pdo = pdo;
    std::vector<std::u16string> ids;
    if (NT_SUCCESS(queryId(pdo, 0 /*BusQueryDeviceID*/, &ids)) && !ids.empty()) {
        node.deviceId = ids[0];
    }
    ids.clear();
    if (NT_SUCCESS(queryId(pdo, 1 /*BusQueryHardwareIDs*/, &ids))) {
        node.hardwareIds = ids;
    }
    ids.clear();
    if (NT_SUCCESS(queryId(pdo, 2 /*BusQueryCompatibleIDs*/, &ids))) {
        node.compatibleIds = ids;
    }
    ids.clear();
    if (NT_SUCCESS(queryId(pdo, 3 /*BusQueryInstanceID*/, &ids)) && !ids.empty()) {
        node.instanceId = ids[0];
    }
    // Fallback IDs apply when the bus driver answers nothing, so the registry paths below are
    // never built from empty parts.
    if (node.deviceId.empty()) {
        node.deviceId = u"ROOT\\UNKNOWN";
    }
    if (node.instanceId.empty()) {
        node.instanceId = u"0000";
    }

    // The keys Windows keeps for the device: its instance key under Enum (which setup
    // fills from the INF) and its driver (software) key under the media class.
    RegistryStore& registry = Machine::current().registry();
    std::u16string enumKey = node.enumKey();
    registry.createKey(enumKey);
    registry.createKey(enumKey + u"\\Device Parameters");
    registry.createKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
                       u"CurrentControlSet\\Enum\\" + node.instancePath());
    registry.setValue(enumKey, u"HardwareID", multiSz(node.hardwareIds));
    if (!node.compatibleIds.empty()) {
        registry.setValue(enumKey, u"CompatibleIDs", multiSz(node.compatibleIds));
    }
    // DeviceDesc is written only when absent, so a value already stored is kept.
    if (!registry.value(enumKey, u"DeviceDesc")) {
        registry.setValue(enumKey, u"DeviceDesc", sz(u"TRV-3E USB Audio Device"));
    }
    std::u16string driverValue;
    // Decodes an existing REG_SZ Driver value up to its first null. Reusing it keeps the same
    // class subkey across runs.
    if (auto existing = registry.value(enumKey, u"Driver"); existing && existing->type == REG_SZ) {
        for (std::size_t i = 0; i + 1 < existing->data.size(); i += 2) {
            char16_t c = static_cast<char16_t>(existing->data[i] | (existing->data[i + 1] << 8));
            if (c == 0) {
                break;
            }
            driverValue += c;
        }
    }
    // Picks the first free class index. If {class}\0000 and \0001 exist, the device gets \0002,
    // which is saved as its Driver value.
    if (driverValue.empty()) {
        int index = 0;
        std::u16string candidate;
        do {
            char buffer[16];
            std::snprintf(buffer, sizeof(buffer), "%04d", index++);
            candidate = kMediaClass + u"\\" + toU16(buffer);
        } while (registry.keyExists(kClassRoot + candidate));
        driverValue = candidate;
        registry.setValue(enumKey, u"Driver", sz(driverValue));
    }
    node.driverKey = kClassRoot + driverValue;
    registry.createKey(node.driverKey);

    std::lock_guard lock(mutex_);
    // Re-enumerating a PDO replaces its earlier node.
    auto [it, inserted] = nodes_.insert_or_assign(pdo, node);
    return &it->second;
}

NTSTATUS IoManager::addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // The PDO is enumerated once, before AddDevice, so IoGetDeviceProperty and
    // IoOpenDeviceRegistryKey find its node.
    if (node(pdo) == nullptr) {
        enumerate(pdo);
    }
    if (driver->DriverExtension->AddDevice == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return driver->DriverExtension->AddDevice(driver, pdo);
}

NTSTATUS IoManager::sendPnp(PDEVICE_OBJECT pdo, UCHAR minor, IoResult* result)
{
    // Sent to the top of the stack, with that device referenced until the IRP finishes. The status
    // starts as STATUS_NOT_SUPPORTED, so an IRP no driver handles reports that.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
    NTSTATUS status = IofCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (result != nullptr) {
        result->status = status;
        result->information = iosb.Information;
    }
    ObDereferenceObject(top);
    return status;
}

NTSTATUS IoManager::startDevice(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_START_DEVICE); }

NTSTATUS IoManager::stopDevice(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = sendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
    // STATUS_NOT_SUPPORTED means no driver handled the query, so the stop proceeds. Any other
    // failure vetoes it.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
        return status;
    }
    return sendPnp(pdo, IRP_MN_STOP_DEVICE);
}

NTSTATUS IoManager::surpriseRemoveDevice(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard lock(mutex_);
        // Recorded before the IRP is sent, so removeDevice can tell this device was
        // surprise-removed.
        surpriseRemoved_.insert(pdo);
    }
    return sendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
}

NTSTATUS IoManager::removeDevice(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard lock(mutex_);
        auto open = openFiles_.find(pdo);
        // After a surprise removal with files still open, the remove is deferred and
        // STATUS_PENDING returned. closeFile sends it at the last close, or finishPendingRemoval
        // sends it sooner.
        if (surpriseRemoved_.count(pdo) != 0 && open != openFiles_.end() && open->second != 0) {
            removalsWaiting_.insert(pdo);
            return STATUS_PENDING;
        }
    }
    return sendRemove(pdo);
}

bool IoManager::removalPending(PDEVICE_OBJECT pdo) const
{
    std::lock_guard lock(mutex_);
    return removalsWaiting_.count(pdo) != 0;
}

NTSTATUS IoManager::finishPendingRemoval(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard lock(mutex_);
        // Nothing waiting means the remove was already sent, so this returns success without a
        // second remove.
        if (removalsWaiting_.erase(pdo) == 0) {
            return STATUS_SUCCESS;
        }
    }
    return sendRemove(pdo);
}

NTSTATUS IoManager::sendRemove(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard lock(mutex_);
        surpriseRemoved_.erase(pdo);
    }
    // The PnP manager's own thread: no user process is current, whoever closed last.
    SystemContextScope systemContext;
    NTSTATUS status = sendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    // Every interface of a removed device ends up disabled, whoever forgot to.
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : interfaces_) {
        if (entry.pdo == pdo) {
            entry.enabled = false;
        }
    }
    return status;
}

// ---- device interfaces ----
NTSTATUS IoManager::registerInterface(PDEVICE_OBJECT pdo, const GUID& classGuid, const std::u16string& reference,
                                      std::u16string* link)
{
    DeviceNode* deviceNode = node(pdo);
    if (deviceNode == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string instance = deviceNode->instancePath();
    for (auto& c : instance) {
        if (c == u'\\') {
            c = u'#';
        }
    }
    std::u16string guid = guidText(classGuid, false);
    std::u16string symbolicLink = u"\\??\\" + instance + u"#" + guid;
    if (!reference.empty()) {
        symbolicLink += u"\\" + reference;
    }
    std::u16string key = kDeviceClassesRoot + guid + u"\\##?#" + instance + u"#" + guid + u"\\#" + reference;
    RegistryStore& registry = Machine::current().registry();
    registry.createKey(key + u"\\Device Parameters");
    // DeviceInstance on the instance key is what interfaceLinks matches to filter by PDO.
    registry.setValue(kDeviceClassesRoot + guid + u"\\##?#" + instance + u"#" + guid, u"DeviceInstance",
                      sz(deviceNode->instancePath()));
    registry.setValue(key, u"SymbolicLink", sz(symbolicLink));

    std::lock_guard lock(mutex_);
    auto& entry = interfaces_[upperCase(symbolicLink)];
    // Re-registration keeps the enabled state only for the same PDO. A link now claimed by another
    // PDO starts disabled.
    bool enabled = entry.enabled && entry.pdo == pdo;
    entry = DeviceInterface{symbolicLink, classGuid, reference, pdo, key, enabled};
    *link = symbolicLink;
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::setInterfaceState(const std::u16string& link, bool enable)
{
    std::lock_guard lock(mutex_);
    auto it = interfaces_.find(upperCase(link));
    if (it == interfaces_.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A repeated call is counted like a real change, so interfaceStateChanges counts every call
    // for the link.
    if (it->second.enabled == enable) {
        // Windows answers a repeated change with a warning-free success; count it so tests
        // can see a double disable.
        stateChanges_[it->first]++;
        return STATUS_SUCCESS;
    }
    it->second.enabled = enable;
    stateChanges_[it->first]++;
    return STATUS_SUCCESS;
}

std::size_t IoManager::interfaceStateChanges(const std::u16string& link) const
{
    std::lock_guard lock(mutex_);
    auto it = stateChanges_.find(upperCase(link));
    return it == stateChanges_.end() ? 0 : it->second;
}

std::vector<DeviceInterface> IoManager::interfaces() const
{
    std::lock_guard lock(mutex_);
    std::vector<DeviceInterface> result;
    for (const auto& [key, entry] : interfaces_) {
        result.push_back(entry);
    }
    return result;
}

std::optional<DeviceInterface> IoManager::interfaceByLink(const std::u16string& link) const
{
    std::lock_guard lock(mutex_);
    auto it = interfaces_.find(upperCase(link));
    if (it == interfaces_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Returns nothing for a PDO that was never enumerated. Otherwise it walks the class key in the
// registry, so links from earlier runs appear and count as inactive.
std::vector<std::u16string> IoManager::interfaceLinks(const GUID& classGuid, PDEVICE_OBJECT pdo,
                                                      bool includeInactive) const
{
    // Registrations persist in the registry across runs; enabled state lives only in memory.
    std::vector<std::u16string> result;
    std::u16string instanceFilter;
    {
        std::lock_guard lock(mutex_);
        if (pdo != nullptr) {
            auto it = nodes_.find(pdo);
            if (it == nodes_.end()) {
                return result;
            }
            instanceFilter = upperCase(it->second.instancePath());
        }
    }
    RegistryStore& registry = Machine::current().registry();
    std::u16string classKey = kDeviceClassesRoot + guidText(classGuid, false);
    for (const auto& instanceKey : registry.subKeys(classKey)) {
        std::u16string instancePath = classKey + u"\\" + instanceKey;
        auto deviceInstance = registry.value(instancePath, u"DeviceInstance");
        // When filtering, an instance key with no DeviceInstance decodes to empty text and is
        // skipped.
        if (!instanceFilter.empty()) {
            std::u16string text;
            if (deviceInstance) {
                for (std::size_t i = 0; i + 1 < deviceInstance->data.size(); i += 2) {
                    char16_t c = static_cast<char16_t>(deviceInstance->data[i] | (deviceInstance->data[i + 1] << 8));
                    if (c == 0) {
                        break;
                    }
                    text += c;
                }
            }
            if (upperCase(text) != instanceFilter) {
                continue;
            }
        }
        for (const auto& referenceKey : registry.subKeys(instancePath)) {
            auto linkValue = registry.value(instancePath + u"\\" + referenceKey, u"SymbolicLink");
            if (!linkValue) {
                continue;
            }
            std::u16string link;
            for (std::size_t i = 0; i + 1 < linkValue->data.size(); i += 2) {
                char16_t c = static_cast<char16_t>(linkValue->data[i] | (linkValue->data[i + 1] << 8));
                if (c == 0) {
                    break;
                }
                link += c;
            }
            bool enabled = false;
            {
                std::lock_guard lock(mutex_);
                auto it = interfaces_.find(upperCase(link));
                enabled = it != interfaces_.end() && it->second.enabled;
            }
            if (enabled || includeInactive) {
                result.push_back(link);
            }
        }
    }
    return result;
}

// ---- files ----
NTSTATUS IoManager::openFile(const std::u16string& path, PFILE_OBJECT* file)
{
    *file = nullptr;
    // Device-interface paths: \??\<instance>#{guid}[\Ref]; user mode spells them \\?\...
    std::u16string link = path;
    if (link.rfind(u"\\\\?\\", 0) == 0) {
        link = u"\\??\\" + link.substr(4);
    }
    std::optional<DeviceInterface> match;
    std::u16string remainder;
    {
        std::lock_guard lock(mutex_);
        std::u16string upper = upperCase(link);
        for (const auto& [key, entry] : interfaces_) {
            if (upper == key) {
                match = entry;
                break;
            }
        }
        if (!match) {
            // A path below an interface without a reference string: the rest is the file name.
            for (const auto& [key, entry] : interfaces_) {
                // Only interfaces without a reference string accept a trailing name. "<link>\pin0"
                // opens with file name "\pin0". upperCase keeps length, so key.size() splits the
                // original text correctly.
                if (entry.referenceString.empty() && upper.rfind(key + u"\\", 0) == 0) {
                    match = entry;
                    remainder = link.substr(key.size());
                    break;
                }
            }
        }
    }
    if (!match) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A disabled interface is reported exactly like an unknown one.
    if (!match->enabled) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // For an interface with a reference string, the driver sees "\" plus that reference as the
    // file name.
    std::u16string fileName = match->referenceString.empty() ? remainder : u"\\" + match->referenceString;
    return sendCreate(match->pdo, fileName, nullptr, file);
}

NTSTATUS IoManager::openRelativeFile(PFILE_OBJECT related, const std::u16string& name, PFILE_OBJECT* file)
{
    *file = nullptr;
    // related->DeviceObject holds the PDO, as sendCreate stores it, so the create goes to the same
    // stack.
    return sendCreate(related->DeviceObject, name, related, file);
}

NTSTATUS IoManager::sendCreate(PDEVICE_OBJECT pdo, const std::u16string& fileName, PFILE_OBJECT related,
                               PFILE_OBJECT* file)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    auto* fileObject = createObject<FILE_OBJECT>(ObjectType::File, (fileName.size() + 1) * sizeof(WCHAR));
    RtlZeroMemory(fileObject, sizeof(FILE_OBJECT));
    fileObject->Type = 5;
    fileObject->Size = sizeof(FILE_OBJECT);
    // The file records the PDO, not the top device. closeFile and deviceControl look the top up
    // again on each call.
    fileObject->DeviceObject = pdo;
    fileObject->RelatedFileObject = related;
    auto* nameBuffer = reinterpret_cast<PWSTR>(fileObject + 1);
    std::copy(fileName.begin(), fileName.end(), nameBuffer);
    nameBuffer[fileName.size()] = 0;
    fileObject->FileName.Buffer = nameBuffer;
    fileObject->FileName.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
    fileObject->FileName.MaximumLength = static_cast<USHORT>(fileObject->FileName.Length + sizeof(WCHAR));

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_CREATE, top, nullptr, 0, nullptr, &event, &iosb);
    // If no IRP could be built, the file object is freed through the failure path below.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->FileObject = fileObject;
        irp->Tail.Overlay.OriginalFileObject = fileObject;
        status = IofCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
    }
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status)) {
        dereferenceObject(fileObject);
        return status;
    }
    *file = fileObject;
    std::lock_guard lock(mutex_);
    // Counted only after a successful create. closeFile decrements the count and removeDevice
    // reads it.
    ++openFiles_[pdo];
    return status;
}

IoResult IoManager::deviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                  ULONG outputLength)
{
    IoResult result;
    result.output.resize(outputLength);
    result.status = deviceControl(file, code, input, inputLength, outputLength ? result.output.data() : nullptr,
                                  outputLength, &result.information);
    // Keeps only the reported bytes, capped at the buffer size. With outputLength 16 and
    // information 8, 8 bytes remain.
    result.output.resize(result.information <= outputLength ? result.information : outputLength);
    return result;
}

NTSTATUS IoManager::deviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                                  ULONG outputLength, ULONG_PTR* information)
{
    *information = 0;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, const_cast<void*>(input), inputLength, output, outputLength,
                                             FALSE, &event, &iosb);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Marks the request as coming from user mode, so drivers apply their user-mode checks.
    irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    NTSTATUS status = IofCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    *information = iosb.Information;
    return status;
}

NTSTATUS IoManager::closeFile(PFILE_OBJECT file)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    // Cleanup then close, each waited on. If an IRP cannot be built, the remaining ones are
    // skipped. The returned status is that of the last IRP sent.
    for (UCHAR major : {static_cast<UCHAR>(IRP_MJ_CLEANUP), static_cast<UCHAR>(IRP_MJ_CLOSE)}) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &iosb);
        if (irp == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        status = IofCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
    }
    ObDereferenceObject(top);
    // The PDO is read before the file object is released.
    PDEVICE_OBJECT pdo = file->DeviceObject;
    dereferenceObject(file);
    bool lastOfRemovedDevice = false;
    {
        std::lock_guard lock(mutex_);
        auto open = openFiles_.find(pdo);
        // Only the last close of a device sends a remove that removeDevice deferred.
        if (open != openFiles_.end() && --open->second == 0) {
            openFiles_.erase(open);
            lastOfRemovedDevice = removalsWaiting_.erase(pdo) != 0;
        }
    }
    if (lastOfRemovedDevice) {
        sendRemove(pdo);
    }
    return status;
}

// ---- IRP bookkeeping ----
void IoManager::trackIrp(PIRP irp, bool threaded)
{
    std::lock_guard lock(mutex_);
    // Starts the record as not completed, with no buffered output.
    irps_[irp] = IrpInfo{threaded, false, nullptr, 0};
}

bool IoManager::irpTracked(PIRP irp) const
{
    std::lock_guard lock(mutex_);
    return irps_.count(irp) != 0;
}

void IoManager::untrackIrp(PIRP irp)
{
    std::lock_guard lock(mutex_);
    irps_.erase(irp);
}

bool IoManager::markCompleted(PIRP irp)
{
    std::lock_guard lock(mutex_);
    auto it = irps_.find(irp);
    if (it == irps_.end()) {
        // A second completion of a tracked IRP returns false. Untracked IRPs always pass.
        return true;  // an IRP the platform did not allocate (a caller's own block)
    }
    if (it->second.completed) {
        return false;
    }
    it->second.completed = true;
    return true;
}

void IoManager::resetCompleted(PIRP irp)
{
    std::lock_guard lock(mutex_);
    auto it = irps_.find(irp);
    if (it != irps_.end()) {
        it->second.completed = false;
    }
}

bool IoManager::isThreaded(PIRP irp) const
{
    std::lock_guard lock(mutex_);
    auto it = irps_.find(irp);
    return it != irps_.end() && it->second.threaded;
}

void IoManager::setBufferedOutput(PIRP irp, void* userOutput, ULONG length)
{
    std::lock_guard lock(mutex_);
    // operator[] creates a record for an IRP not yet tracked. The IRP is then treated as threaded
    // and not completed.
    auto& info = irps_[irp];
    info.userOutput = userOutput;
    info.outputLength = length;
    info.threaded = true;
    info.completed = false;
    // Marks that SystemBuffer belongs to the I/O manager.
    irp->AllocationFlags |= 0x80;
}

void IoManager::finishThreadedIrp(PIRP irp)
{
    IrpInfo info;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so the buffer handling below runs unlocked.
        info = irps_[irp];
    }
    if ((irp->AllocationFlags & 0x80) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
        // Like Windows, warnings (STATUS_BUFFER_OVERFLOW) copy back too; errors do not.
        if (info.userOutput != nullptr && !NT_ERROR(irp->IoStatus.Status)) {
            ULONG_PTR count = irp->IoStatus.Information;
            if (count > info.outputLength) {
                verifierReport("irp", "IRP %p reports %lu bytes for a %u-byte output buffer", static_cast<void*>(irp),
                               static_cast<unsigned long>(count), info.outputLength);
                count = info.outputLength;
            }
            RtlCopyMemory(info.userOutput, irp->AssociatedIrp.SystemBuffer, count);
        }
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (irp->UserIosb != nullptr) {
        irp->UserIosb->Status = irp->IoStatus.Status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    // The event is read before IoFreeIrp and set after it, so a waiter wakes only once the IRP is
    // gone.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, 0, FALSE);
    }
}

std::size_t IoManager::liveIrps() const
{
    std::lock_guard lock(mutex_);
    return irps_.size();
}

void IoManager::reportLeakedIrps(const char* when) const
{
    std::lock_guard lock(mutex_);
    // Each IRP still tracked is reported with the caller's phrase describing when.
    for (const auto& [irp, info] : irps_) {
        verifierReport("irp-leak", "IRP %p still allocated %s", static_cast<void*>(irp), when);
    }
}

} // namespace platform

// A filter opened by a host client: a handle on one of the subdevice's device
// interfaces, with its property and event requests and the pins created relative to it.
#include <platform/io_manager.h>
#include <platform/ks_client.h>
#include <platform/machine.h>
#include <platform/objects.h>

#include "data_formats.h"
#include "device_context.h"
#include "filter_descriptor.h"
#include "ks_objects.h"

namespace platform {

using namespace portcls;

namespace {

// All counts are zero. descriptor() returns this when the port no longer has a descriptor, so
// callers never dereference null.
const PCFILTER_DESCRIPTOR kRemovedFilter{};

// Copies the value's raw bytes, padding included, onto the end of the vector.
template <typename T>
void appendBytes(std::vector<BYTE>* bytes, const T& value)
{
    const auto* first = reinterpret_cast<const BYTE*>(&value);
    bytes->insert(bytes->end(), first, first + sizeof(T));
}

} // namespace

// The header depends on the request. The topology flag wins and gives a KSNODEPROPERTY. Otherwise,
// if a pin is given, the header is a KSP_PIN with Reserved 0, as in pin 2 giving KSP_PIN{property,
// 2, 0}. Otherwise it is a bare KSPROPERTY. Any instance bytes follow the header. The result pairs
// the status with the byte count the call reported.
KsPropertyResult sendProperty(PFILE_OBJECT file, const KsPropertyRequest& request, std::optional<ULONG> pin,
                              void* value, ULONG valueSize)
{
    std::vector<BYTE> input;
    KSPROPERTY property{request.set, request.id, request.flags};
    if ((request.flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
        appendBytes(&input, KSNODEPROPERTY{property, request.node, 0});
    } else if (pin) {
        appendBytes(&input, KSP_PIN{property, *pin, 0});
    } else {
        appendBytes(&input, property);
    }
    input.insert(input.end(), request.instance.begin(), request.instance.end());
    ULONG_PTR information = 0;
    const NTSTATUS status = Machine::current().io().deviceControl(file, IOCTL_KS_PROPERTY, input.data(),
                                                                  static_cast<ULONG>(input.size()), value, valueSize,
                                                                  &information);
    return {status, static_cast<ULONG>(information)};
}

KsFilter::KsFilter(PFILE_OBJECT file, PortCore* port, std::u16string name)
    : file_(file), port_(port), name_(std::move(name))
{
}

KsFilter::~KsFilter() { Machine::current().io().closeFile(file_); }

NTSTATUS KsFilter::open(const std::u16string& interfacePath, std::unique_ptr<KsFilter>* filter)
{
    PAGED_CODE();
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = Machine::current().io().openFile(interfacePath, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only a file the port created and attached a filter object to passes this check; a pin handle
    // or a foreign file is closed again.
    KsObject* object = KsObject::of(file);
    if (object == nullptr || object->type() != KsObject::Type::Filter) {
        Machine::current().io().closeFile(file);
        return STATUS_OBJECT_TYPE_MISMATCH;  // the interface is not a kernel-streaming filter
    }
    // FileName.Length counts bytes, so it is divided by the character size. A leading backslash is
    // dropped from the stored name.
    std::u16string name(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    if (!name.empty() && name.front() == u'\\') {
        name.erase(0, 1);
    }
    filter->reset(new KsFilter(file, &object->port(), std::move(name)));
    return STATUS_SUCCESS;
}

// Subdevice names are compared without regard to case. A match with no interface link is skipped,
// and the first link of the first usable match is opened.
NTSTATUS KsFilter::open(PDEVICE_OBJECT fdo, std::u16string_view subdeviceName, std::unique_ptr<KsFilter>* filter)
{
    PAGED_CODE();
    for (const PortClsSubdevice& subdevice : portClsSubdevices(fdo)) {
        if (upperCase(subdevice.name) == upperCase(std::u16string(subdeviceName)) &&
            !subdevice.interfaceLinks.empty()) {
            return open(subdevice.interfaceLinks.front(), filter);
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

SubdeviceKind KsFilter::kind() const { return port_->kind(); }

const PCFILTER_DESCRIPTOR& KsFilter::descriptor() const
{
    return port_->descriptor() != nullptr ? *port_->descriptor() : kRemovedFilter;
}

KsPropertyResult KsFilter::property(const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    return sendProperty(file_, request, std::nullopt, value, valueSize);
}

// The pin id becomes a KSP_PIN header unless the request carries the topology flag, in which case
// sendProperty ignores the pin.
KsPropertyResult KsFilter::pinProperty(ULONG pinId, const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    return sendProperty(file_, request, pinId, value, valueSize);
}

// Ranges whose GUIDs cannot match are skipped; the miniport first tells the size of its
// answer, then fills a buffer of that size.
NTSTATUS KsFilter::intersect(ULONG pinId, const KSDATARANGE& clientRange, std::vector<BYTE>* format)
{
    PAGED_CODE();
    PUNKNOWN unknown = port_->miniport();
    if (unknown == nullptr) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCPIN_DESCRIPTOR* pin = pinDescriptorOf(descriptor(), pinId);
    if (pin == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* miniport = reinterpret_cast<IMiniport*>(unknown);
    auto* client = const_cast<PKSDATARANGE>(&clientRange);
    for (ULONG i = 0; i < pin->KsPinDescriptor.DataRangesCount; ++i) {
        PKSDATARANGE pinRange = pin->KsPinDescriptor.DataRanges[i];
        if (!guidsMatch(clientRange, *pinRange)) {
            continue;
        }
        ULONG size = 0;
        // The first call passes no buffer, only to learn the size the miniport needs.
        NTSTATUS status = miniport->DataRangeIntersection(pinId, client, pinRange, 0, nullptr, &size);
        // A miniport without its own intersection leaves the work to the port's default for this
        // pair of ranges.
        if (status == STATUS_NOT_IMPLEMENTED) {
            status = defaultIntersection(clientRange, *pinRange, format);
        } else if (status == STATUS_BUFFER_OVERFLOW && size != 0) {
            format->assign(size, 0);
            status = miniport->DataRangeIntersection(pinId, client, pinRange, size, format->data(), &size);
            // The buffer shrinks to the size the second call reports, but never grows past what
            // was allocated.
            format->resize(std::min<std::size_t>(size, format->size()));
        }
        // An answer shorter than a KSDATAFORMAT header is rejected and the next range is tried.
        // Only a success from every path leaves format non-empty.
        if (NT_SUCCESS(status) && format->size() >= sizeof(KSDATAFORMAT)) {
            return STATUS_SUCCESS;
        }
    }
    format->clear();
    return STATUS_NO_MATCH;
}

NTSTATUS KsFilter::createPin(ULONG pinId, const KSDATARANGE_AUDIO& clientRange, std::unique_ptr<KsPin>* pin)
{
    std::vector<BYTE> format;
    // The client's range is checked here only as a bare header. Only the "not a streaming pin" and
    // "device removed" results stop the call; a mismatch is left for the intersection to decide.
    NTSTATUS status = checkPinFormat(*port_, pinId, clientRange.DataRange, sizeof(KSDATAFORMAT));
    if (status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_DEVICE_REMOVED) {
        return status;  // no streaming pin there: nothing to intersect with
    }
    status = intersect(pinId, clientRange.DataRange, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A successful intersect leaves at least a KSDATAFORMAT header in format.
    return createPin(pinId, *reinterpret_cast<const KSDATAFORMAT*>(format.data()), pin);
}

// The create names the pin: "\<KSSTRING_Pin>\" and then, as raw bytes, the connection
// and the format, padded to whole characters.
NTSTATUS KsFilter::createPin(ULONG pinId, const KSDATAFORMAT& format, std::unique_ptr<KsPin>* pin)
{
    PAGED_CODE();
    if (format.FormatSize < sizeof(KSDATAFORMAT)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::vector<BYTE> tail;
    appendBytes(&tail, connect);
    const auto* formatBytes = reinterpret_cast<const BYTE*>(&format);
    tail.insert(tail.end(), formatBytes, formatBytes + format.FormatSize);
    // Rounds the tail up to an even byte count so that it fills whole UTF-16 characters; for
    // example, 75 bytes become 76, which is 38 characters.
    tail.resize((tail.size() + 1) & ~std::size_t{1});
    std::u16string name = u"\\" KSSTRING_Pin u"\\";
    name.resize(name.size() + tail.size() / sizeof(char16_t));
    // The new characters at the end of the name receive the raw tail bytes.
    RtlCopyMemory(name.data() + name.size() - tail.size() / sizeof(char16_t), tail.data(), tail.size());

    PFILE_OBJECT file = nullptr;
    // The open is made relative to the filter's handle, so the port's createPin parses this name.
    NTSTATUS status = Machine::current().io().openRelativeFile(file_, name, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The object behind the new file is the pin object the port attached when it created the pin.
    pin->reset(new KsPin(file, static_cast<PinObject*>(KsObject::of(file))));
    return STATUS_SUCCESS;
}

} // namespace platform

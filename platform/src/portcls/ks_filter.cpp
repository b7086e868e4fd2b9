// A filter opened by a host client: the subdevice's port, held by a reference, with
// its property requests and the pins created on it.
#include <platform/io_manager.h>
#include <platform/ks_client.h>

#include "data_formats.h"
#include "device_context.h"
#include "filter_descriptor.h"
#include "property_dispatch.h"

namespace platform {

using namespace portcls;

namespace {

const PCFILTER_DESCRIPTOR kRemovedFilter{};

// What follows the KSPROPERTY of a KSP_PIN: PinId, Reserved, then the caller's data.
std::vector<BYTE> pinAddressedInstance(ULONG pinId, const std::vector<BYTE>& tail)
{
    const ULONG head[] = {pinId, 0};
    static_assert(sizeof(head) == sizeof(KSP_PIN) - sizeof(KSPROPERTY));
    std::vector<BYTE> instance(sizeof(head) + tail.size());
    RtlCopyMemory(instance.data(), head, sizeof(head));
    std::copy(tail.begin(), tail.end(), instance.begin() + sizeof(head));
    return instance;
}

} // namespace

KsFilter::KsFilter(PortCore* port, std::u16string name) : port_(port), name_(std::move(name))
{
    port_->unknown()->AddRef();
}

KsFilter::~KsFilter() { port_->unknown()->Release(); }

NTSTATUS KsFilter::open(PDEVICE_OBJECT fdo, std::u16string_view subdeviceName, std::unique_ptr<KsFilter>* filter)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(fdo);
    if (context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(context->mutex);
    for (const SubdeviceRecord& subdevice : context->subdevices) {
        if (upperCase(subdevice.name) == upperCase(std::u16string(subdeviceName))) {
            filter->reset(new KsFilter(subdevice.port, subdevice.name));
            return STATUS_SUCCESS;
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
    return routeProperty(*port_, nullptr, std::nullopt, request, request.instance, value, valueSize);
}

KsPropertyResult KsFilter::pinProperty(ULONG pinId, const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    return routeProperty(*port_, nullptr, pinId, request, pinAddressedInstance(pinId, request.instance), value,
                         valueSize);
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
        NTSTATUS status = miniport->DataRangeIntersection(pinId, client, pinRange, 0, nullptr, &size);
        if (status == STATUS_NOT_IMPLEMENTED) {
            status = defaultIntersection(clientRange, *pinRange, format);
        } else if (status == STATUS_BUFFER_OVERFLOW && size != 0) {
            format->assign(size, 0);
            status = miniport->DataRangeIntersection(pinId, client, pinRange, size, format->data(), &size);
            format->resize(std::min<std::size_t>(size, format->size()));
        }
        if (NT_SUCCESS(status) && format->size() >= sizeof(KSDATAFORMAT)) {
            return STATUS_SUCCESS;
        }
    }
    format->clear();
    return STATUS_NO_MATCH;
}

// Only streaming pins (sink communication) of a wave filter are instantiated.
NTSTATUS KsFilter::streamingPin(ULONG pinId, const PCPIN_DESCRIPTOR** pin) const
{
    if (port_->kind() != SubdeviceKind::WaveCyclic) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (port_->miniport() == nullptr) {
        return STATUS_DEVICE_REMOVED;
    }
    *pin = pinDescriptorOf(descriptor(), pinId);
    if (*pin == nullptr || ((*pin)->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
                            (*pin)->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsFilter::createPin(ULONG pinId, const KSDATARANGE_AUDIO& clientRange, std::unique_ptr<KsPin>* pin)
{
    const PCPIN_DESCRIPTOR* descriptor = nullptr;
    NTSTATUS status = streamingPin(pinId, &descriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<BYTE> format;
    status = intersect(pinId, clientRange.DataRange, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return createPin(pinId, *reinterpret_cast<const KSDATAFORMAT*>(format.data()), pin);
}

// The format must lie within one of the pin's ranges before the miniport sees it.
NTSTATUS KsFilter::createPin(ULONG pinId, const KSDATAFORMAT& format, std::unique_ptr<KsPin>* pin)
{
    PAGED_CODE();
    const PCPIN_DESCRIPTOR* descriptor = nullptr;
    NTSTATUS status = streamingPin(pinId, &descriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (format.FormatSize < sizeof(KSDATAFORMAT)) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& ks = descriptor->KsPinDescriptor;
    const bool fits = std::any_of(ks.DataRanges, ks.DataRanges + ks.DataRangesCount,
                                  [&](PKSDATARANGE range) { return formatFitsRange(format, *range); });
    if (!fits) {
        return STATUS_NO_MATCH;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(&format);
    std::unique_ptr<KsPin> created(new KsPin(port_, pinId, ks.DataFlow == KSPIN_DATAFLOW_OUT,
                                             std::vector<BYTE>(bytes, bytes + format.FormatSize)));
    status = created->open();
    if (NT_SUCCESS(status)) {
        *pin = std::move(created);
    }
    return status;
}

} // namespace platform

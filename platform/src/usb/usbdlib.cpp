// USBD library routines over configuration descriptors. Every walk is bounded by the
// length the caller vouches for (wTotalLength for a configuration descriptor) and
// stops at the first descriptor that is malformed: a bLength below 2 would never
// advance, and one that reaches past the end would make its fields unreadable.
#include <km/ex.h>
#include <usb/usbdlib.h>

namespace {

// Pool tag for the URB allocated by USBD_CreateConfigurationRequestEx.
constexpr ULONG kPoolTagUsbd = 0x44425355;  // 'USBD' in a pool dump

// A half-open byte range [begin, end) that bounds every descriptor read.
struct DescriptorSpan {
    const UCHAR* begin;
    const UCHAR* end;

    // end itself lies outside, so a position just after the last byte counts as outside.
    bool contains(const void* position) const
    {
        const UCHAR* p = static_cast<const UCHAR*>(position);
        return p >= begin && p < end;
    }
    // The descriptor at p when its header and its whole bLength lie inside the span.
    const USB_COMMON_DESCRIPTOR* wellFormedAt(const UCHAR* p) const
    {
        // The two header bytes must be present before bLength is read. end - p is signed, so a p
        // at or past end also fails here.
        if (end - p < static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
            return nullptr;
        }
        const auto* pDescriptor = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
        // With 5 bytes left, a descriptor claiming bLength 9 is rejected, and so is any bLength of
        // 0 or 1.
        if (pDescriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || pDescriptor->bLength > end - p) {
            return nullptr;
        }
        return pDescriptor;
    }
};

// The span's length comes from the descriptor's own wTotalLength field.
DescriptorSpan configurationSpan(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration)
{
    const UCHAR* pBegin = reinterpret_cast<const UCHAR*>(pConfiguration);
    return {pBegin, pBegin + pConfiguration->wTotalLength};
}

// -1 is the wildcard: a criterion of -1 accepts any value, and 3 accepts only 3.
bool matches(LONG criterion, UCHAR value) { return criterion == -1 || criterion == value; }

} // namespace

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                        PVOID StartPosition, LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr || StartPosition == nullptr) {
        return nullptr;
    }
    const UCHAR* pBegin = static_cast<const UCHAR*>(DescriptorBuffer);
    DescriptorSpan span{pBegin, pBegin + TotalLength};
    // A StartPosition outside [DescriptorBuffer, DescriptorBuffer + TotalLength), including one
    // exactly at the end, returns null.
    if (!span.contains(StartPosition)) {
        return nullptr;
    }
    // The search includes the descriptor at StartPosition itself, so callers resume past a match
    // by starting at the byte after it.
    for (const UCHAR* p = static_cast<const UCHAR*>(StartPosition); p < span.end;) {
        const USB_COMMON_DESCRIPTOR* pDescriptor = span.wellFormedAt(p);
        if (pDescriptor == nullptr) {
            return nullptr;
        }
        if (pDescriptor->bDescriptorType == DescriptorType) {
            return const_cast<PUSB_COMMON_DESCRIPTOR>(pDescriptor);
        }
        p += pDescriptor->bLength;
    }
    return nullptr;
}

extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr) {
        return nullptr;
    }
    DescriptorSpan span = configurationSpan(ConfigurationDescriptor);
    // A null StartPosition skips the loop and returns null.
    PVOID pPosition = StartPosition;
    while (pPosition != nullptr) {
        auto* pCommon = USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                              pPosition, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (pCommon == nullptr) {
            return nullptr;
        }
        // Worked out before the length check, so skipped, short and non-matching interface
        // descriptors all advance by their own bLength.
        const UCHAR* pNext = reinterpret_cast<const UCHAR*>(pCommon) + pCommon->bLength;
        // A short interface descriptor has no fields to compare; skip it.
        if (pCommon->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* pInterface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(pCommon);
            if (matches(InterfaceNumber, pInterface->bInterfaceNumber) &&
                matches(AlternateSetting, pInterface->bAlternateSetting) &&
                matches(InterfaceClass, pInterface->bInterfaceClass) &&
                matches(InterfaceSubClass, pInterface->bInterfaceSubClass) &&
                matches(InterfaceProtocol, pInterface->bInterfaceProtocol)) {
                return pInterface;
            }
        }
        // The walk stops once the next descriptor would begin at or past wTotalLength.
        pPosition = span.contains(pNext) ? const_cast<UCHAR*>(pNext) : nullptr;
    }
    return nullptr;
}

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    // The list ends at the first entry whose InterfaceDescriptor is null, and it must hold at
    // least one interface.
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr ||
        InterfaceList[0].InterfaceDescriptor == nullptr) {
        return nullptr;
    }
    // The URB type already embeds one USBD_INTERFACE_INFORMATION, so that one is taken off. Each
    // listed interface then adds its full GET_USBD_INTERFACE_SIZE, which grows with bNumEndpoints.
    SIZE_T size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY pEntry = InterfaceList; pEntry->InterfaceDescriptor != nullptr; ++pEntry) {
        size += GET_USBD_INTERFACE_SIZE(pEntry->InterfaceDescriptor->bNumEndpoints);
    }
    if (size > MAXUSHORT) {
        return nullptr;  // UrbHeader.Length could not describe it
    }
    auto* pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTagUsbd));
    if (pUrb == nullptr) {
        return nullptr;
    }
    // Zeroing leaves every pipe field other than MaximumTransferSize at 0.
    RtlZeroMemory(pUrb, size);

    // The interface records are packed one after another, each advanced by its own Length.
    auto* pInformation = &pUrb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY pEntry = InterfaceList; pEntry->InterfaceDescriptor != nullptr; ++pEntry) {
        const USB_INTERFACE_DESCRIPTOR& interface = *pEntry->InterfaceDescriptor;
        pInformation->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(interface.bNumEndpoints));
        pInformation->InterfaceNumber = interface.bInterfaceNumber;
        pInformation->AlternateSetting = interface.bAlternateSetting;
        pInformation->NumberOfPipes = interface.bNumEndpoints;
        PUSBD_PIPE_INFORMATION pPipes = pInformation->Pipes;
        for (ULONG i = 0; i < interface.bNumEndpoints; ++i) {
            pPipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // Each list entry is pointed at its record inside the URB, so those pointers stay valid
        // only as long as the URB.
        pEntry->Interface = pInformation;
        pInformation = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(pInformation) +
                                                                    pInformation->Length);
    }
    // Builds the request header with the full size computed above.
    UsbBuildSelectConfigurationRequest(pUrb, size, ConfigurationDescriptor);
    return pUrb;
}

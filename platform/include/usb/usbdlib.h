// USBD library routines: walking configuration descriptors and building the
// select-configuration request. The request builders and size macros live in usb.h.
#pragma once
#include "usb.h"

extern "C" {

// Finds the first descriptor of DescriptorType at or after StartPosition inside
// [DescriptorBuffer, DescriptorBuffer + TotalLength). Null when there is none, when
// StartPosition lies outside the buffer, or when a malformed descriptor (bLength below
// 2 or reaching past the end) ends the walk. Never reads outside the buffer.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// Finds the first interface descriptor at or after StartPosition, within the
// configuration's wTotalLength, that matches every criterion not given as -1.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// Builds a select-configuration URB for the interfaces of InterfaceList (ended by an
// entry whose InterfaceDescriptor is null) and points each entry's Interface at its
// USBD_INTERFACE_INFORMATION inside the URB. The URB comes from non-paged pool; the
// caller frees it with ExFreePool. Null when the list is empty or pool runs out.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

} // extern "C"

// Choice of the HAL variant from the device's AudioControl interface.
#include "adapter/UsbAudioAdapter.h"

#include <usb/usbdlib.h>

NTSTATUS CreateHalVariant(CUSBAudioAdapter* pAdapter, PUNKNOWN* ppHalUnknown)
{
    PAGED_CODE();
    *ppHalUnknown = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = pAdapter->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR pControl =
        USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, -1, -1, 1, 1, -1);
    if (pControl == nullptr) {
        DbgPrint("HAL: no AudioControl interface\n");
        return STATUS_UNSUCCESSFUL;
    }
    pAdapter->SetControlInterfaceNumber(pControl->bInterfaceNumber);
    if (pControl->bInterfaceProtocol != 0 && pControl->bInterfaceProtocol != 0x20) {
        DbgPrint("HAL: unsupported AudioControl protocol %d\n", pControl->bInterfaceProtocol);
        return STATUS_UNSUCCESSFUL;
    }
    // The audio function variants (class 1.0 chips and class 2.0) are the next layer of
    // this driver; until they are part of the build the start ends here.
    DbgPrint("HAL: AudioControl interface %d, protocol 0x%02x: audio function variants not built yet; start stops here\n",
             pControl->bInterfaceNumber, pControl->bInterfaceProtocol);
    return STATUS_NOT_IMPLEMENTED;
}

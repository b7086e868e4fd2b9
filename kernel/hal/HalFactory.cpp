// Choice of the HAL variant from the device's AudioControl interface.
#include "AudioHal.h"

#include <usb/usbaudio.h>
#include <usb/usbdlib.h>

// Picks the HAL class from the first AudioControl interface and returns it with one reference held
// for the caller; on every failure *ppHalUnknown stays null.
NTSTATUS CreateHalVariant(CUSBAudioAdapter* pAdapter, PUNKNOWN* ppHalUnknown)
{
    PAGED_CODE();
    *ppHalUnknown = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = pAdapter->GetConfigurationDescriptor();
    // The -1 arguments match any interface number, alternate setting and protocol, so the first
    // interface of audio class and AudioControl subclass in the configuration is taken.
    PUSB_INTERFACE_DESCRIPTOR pControl =
        USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, -1, -1, USB_DEVICE_CLASS_AUDIO,
                                            USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (pControl == nullptr) {
        DbgPrint("HAL: no AudioControl interface\n");
        return STATUS_UNSUCCESSFUL;
    }
    pAdapter->SetControlInterfaceNumber(pControl->bInterfaceNumber);
    // The adapter is the outer unknown, so the variant's delegating QueryInterface, AddRef and
    // Release go to the adapter.
    PUNKNOWN pOuter = static_cast<IAudioHal*>(pAdapter);
    CAudioHalVariant* pHal = nullptr;
    if (pControl->bInterfaceProtocol == USB_AUDIO_PROTOCOL_UAC2) {
        pHal = new (NonPagedPool, 'UAC2') CAudioHalUac2(pOuter, pAdapter);
    } else if (pControl->bInterfaceProtocol != USB_AUDIO_PROTOCOL_UAC1) {
        DbgPrint("HAL: unsupported AudioControl protocol %d\n", pControl->bInterfaceProtocol);
        return STATUS_UNSUCCESSFUL;
    } else {
        WCHAR wszChip[52];
        RtlZeroMemory(wszChip, sizeof(wszChip));
        BOOLEAN bIdentified = ReadChipIdString(pAdapter, wszChip, ARRAYSIZE(wszChip));
        // The string is checked by its first three code units; when neither string index can be
        // read, bIdentified is FALSE and CAudioHalUac1 is chosen.
        if (bIdentified && wszChip[0] == 0x000B && wszChip[1] == 0x0005 && wszChip[2] == 0x0050) {
            pHal = new (NonPagedPool, 'R3KB') CAudioHalR3KB(pOuter, pAdapter);
        } else if (bIdentified && TextBeginsWith(wszChip, u"R3KA")) {
            pHal = new (NonPagedPool, 'R3KA') CAudioHalR3KA(pOuter, pAdapter);
        } else if (bIdentified && TextBeginsWith(wszChip, u"R3KD")) {
            pHal = new (NonPagedPool, 'R3KD') CAudioHalR3KD(pOuter, pAdapter);
        } else {
            pHal = new (NonPagedPool, 'UAC1') CAudioHalUac1(pOuter, pAdapter);
        }
    }
    if (pHal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DbgPrint("HAL: %s for AudioControl interface %d\n", pHal->GetHalClassName(), pControl->bInterfaceNumber);
    // The reference taken here is the one handed to the caller, through the non-delegating
    // interface so the caller reaches the variant's own interfaces.
    pHal->NonDelegatingAddRef();
    *ppHalUnknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(pHal));
    return STATUS_SUCCESS;
}

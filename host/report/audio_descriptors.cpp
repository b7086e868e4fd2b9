/*
 * Walks a configuration descriptor one descriptor at a time, remembering the interface it is in.
 * Each later descriptor inside an audio interface goes to the visitor. audioControlEntities uses
 * this walk to collect terminal and feature unit IDs and whether there is an interrupt IN status
 * endpoint.
 */
#include "host/report/audio_descriptors.h"

#include <usb/usbaudio.h>
#include <usb/usbdescriptors.h>

namespace host {

void forEachAudioClassDescriptor(std::span<const uint8_t> configuration,
                                 const std::function<void(const AudioInterfaceContext&, std::span<const uint8_t>)>& visit)
{
    AudioInterfaceContext context;
    // The walk stops at a length byte below 2, which would never advance, or when fewer than 2
    // bytes remain.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        const uint8_t length = configuration[at];
        // A descriptor that runs past the end ends the walk instead of being read.
        if (at + length > configuration.size()) {
            break;
        }
        const std::span<const uint8_t> d = configuration.subspan(at, length);
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
            context.number = d[2];
            // A non-audio interface sets subclass to 0, so its descriptors are skipped until the
            // next audio interface.
            context.subclass = d[5] == USB_DEVICE_CLASS_AUDIO ? d[6] : 0;
            context.protocol = d[7];
        } else if (length >= 3 && context.subclass != 0) {
            visit(context, d);
        }
    }
}

AudioControlEntities audioControlEntities(std::span<const uint8_t> configuration)
{
    AudioControlEntities entities;
    forEachAudioClassDescriptor(configuration, [&](const AudioInterfaceContext& context, std::span<const uint8_t> d) {
        if (context.subclass != USB_AUDIO_SUBCLASS_AUDIOCONTROL || d.size() < 4) {
            return;
        }
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            const bool in = (d[2] & USB_ENDPOINT_DIRECTION_MASK) != 0;
            // The |= means any one interrupt IN endpoint is enough; an address such as 0x81 has
            // the direction bit set.
            entities.statusEndpoint |= in && (d[3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT;
            return;
        }
        if (d[1] != CS_INTERFACE) {
            return;
        }
        if (d[2] == UAC_INPUT_TERMINAL || d[2] == UAC_OUTPUT_TERMINAL) {
            // Sets keep each unit ID once, even if it is described more than once.
            entities.terminals.insert(d[3]);
        } else if (d[2] == UAC_FEATURE_UNIT) {
            entities.featureUnits.insert(d[3]);
        }
    });
    return entities;
}

} // namespace host

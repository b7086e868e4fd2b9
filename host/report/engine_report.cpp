#include "host/report/engine_report.h"

#include <platform/io_manager.h>
#include <platform/registry_store.h>
#include <sim/streaming/stream_format.h>
#include <usb/usbaudio.h>
#include <usb/usbdescriptors.h>

#include "kernel/adapter/DeviceExtension.h"
#include "kernel/model/ModelInterfaces.h"
#include "kernel/usbstream/StreamEngineInterface.h"

namespace host {

namespace {

std::string subFormatName(const GUID& subFormat)
{
    if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return "PCM";
    }
    if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        return "IEEE_FLOAT";
    }
    return platform::toUtf8(platform::guidText(subFormat, true));
}

// The streaming alternate setting, in the engine's direction, whose layout carries the format.
int alternateSettingOf(const sim::UsbDevice& device, bool capture, const WAVEFORMATEXTENSIBLE& format)
{
    const auto& configuration = device.descriptors().configuration;
    for (const auto& setting : device.layout().alternateSettings()) {
        if (setting.interfaceClass != USB_DEVICE_CLASS_AUDIO ||
            setting.interfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING || setting.endpoints.empty() ||
            bool(USB_ENDPOINT_DIRECTION_IN(setting.endpoints.front().address)) != capture) {
            continue;
        }
        auto layout = sim::findStreamFormat(configuration, setting.interfaceNumber, setting.alternateSetting);
        if (!layout || layout->channels != format.Format.nChannels ||
            layout->subslotBytes * 8 != format.Format.wBitsPerSample ||
            layout->bits != format.Samples.wValidBitsPerSample) {
            continue;
        }
        bool rateOk = layout->rates.empty();
        for (uint32_t rate : layout->rates) {
            rateOk = rateOk || rate == format.Format.nSamplesPerSec;
        }
        if (rateOk) {
            return setting.alternateSetting;
        }
    }
    return -1;
}

} // namespace

std::vector<EngineReport> describeEngines(PDEVICE_OBJECT fdo, const sim::UsbDevice& device)
{
    std::vector<EngineReport> engines;
    PTRV_DEVICE_EXTENSION extension = fdo != nullptr ? GetTrvExtension(fdo) : nullptr;
    if (extension == nullptr || extension->pAdapter == nullptr) {
        return engines;
    }
    PAUDIOHAL hal = extension->pAdapter;
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
        PSTREAMENGINE engine = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine)) || engine == nullptr) {
            continue;
        }
        EngineReport report;
        WCHAR name[51] = {};
        if (NT_SUCCESS(engine->GetName(name))) {
            report.name = platform::toUtf8(name);
        }
        report.capture = engine->IsCapture();
        report.streamType = engine->GetStreamType();
        for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
            WAVEFORMATEXTENSIBLE format{};
            if (!NT_SUCCESS(engine->GetFormat(f, &format))) {
                continue;
            }
            report.formats.push_back({format.Format.nChannels, format.Format.nSamplesPerSec,
                                      format.Format.wBitsPerSample, format.Samples.wValidBitsPerSample,
                                      subFormatName(format.SubFormat),
                                      alternateSettingOf(device, report.capture, format)});
        }
        for (ULONG e = 0; e < engine->GetElementCount(); ++e) {
            PUNKNOWN unknown = nullptr;
            PAUDIOELEMENT element = nullptr;
            if (NT_SUCCESS(engine->GetElement(e, &unknown)) && unknown != nullptr &&
                NT_SUCCESS(unknown->QueryInterface(IID_IAudioElement, reinterpret_cast<PVOID*>(&element)))) {
                report.elements.push_back(element->GetId());
                element->Release();
            }
        }
        engines.push_back(std::move(report));
    }
    return engines;
}

} // namespace host

#include "host/report/engine_report.h"

#include <platform/io_manager.h>
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <platform/registry_store.h>
#include <usb/usbaudio.h>
#include <usb/usbdescriptors.h>

#include <cstring>

#include "public/VendorPropertySets.h"

namespace host {

namespace {

// Class 2.0 settings name no rates in their descriptors (the device answers a range
// request for them); these are the rates a Windows client tries on such a device, and the
// driver's intersection answer keeps those its clock really has.
constexpr uint32_t kCommonRates[] = {8000,  11025, 16000,  22050,  32000,  44100,  48000,
                                     88200, 96000, 176400, 192000, 352800, 384000};
constexpr ULONG kStreamingPin = 0;
constexpr ULONG kStreamRecordBytes = 32;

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

const PCPIN_DESCRIPTOR& pinAt(const PCFILTER_DESCRIPTOR& descriptor, ULONG index)
{
    return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Pins) +
                                                     index * descriptor.PinSize);
}

// The pin's first audio range that admits the layout at the rate; null when none does.
// A range's bit limits may name the valid bits or the container, so either may match.
const KSDATARANGE_AUDIO* admittingRange(const PCPIN_DESCRIPTOR& pin, const sim::StreamFormat& layout, uint32_t rate)
{
    for (ULONG i = 0; i < pin.KsPinDescriptor.DataRangesCount; ++i) {
        const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[i];
        if (range == nullptr || range->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
            !IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
            !IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
            continue;
        }
        const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
        auto bitsFit = [audio](unsigned bits) {
            return bits >= audio->MinimumBitsPerSample && bits <= audio->MaximumBitsPerSample;
        };
        if (layout.channels <= audio->MaximumChannels && (bitsFit(layout.bits) || bitsFit(layout.subslotBytes * 8)) &&
            rate >= audio->MinimumSampleFrequency && rate <= audio->MaximumSampleFrequency) {
            return audio;
        }
    }
    return nullptr;
}

// The format a client asks for: the USB layout at the rate, with the client's usual
// speaker mask for the channel count.
WAVEFORMATEXTENSIBLE waveFormatOf(const sim::StreamFormat& layout, uint32_t rate, const GUID& subFormat)
{
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = static_cast<WORD>(layout.channels);
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = static_cast<WORD>(layout.subslotBytes * 8);
    wave.Format.nBlockAlign = static_cast<WORD>(layout.frameBytes());
    wave.Format.nAvgBytesPerSec = rate * layout.frameBytes();
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = static_cast<WORD>(layout.bits);
    constexpr DWORD kFrontCenter = 0x4;  // mono; wider layouts take the positions in order from front left
    wave.dwChannelMask = layout.channels == 1 ? kFrontCenter : layout.channels < 32 ? (1u << layout.channels) - 1 : 0;
    wave.SubFormat = subFormat;
    return wave;
}

// What the driver answers a data intersection with a range that admits only the layout
// at the rate: the complete format from its own list, speaker mask included, which is the
// format a pin created on it must carry byte for byte. Empty when the driver has no such
// format.
std::optional<WAVEFORMATEXTENSIBLE> intersectedFormat(platform::KsFilter& filter, const sim::StreamFormat& layout,
                                                      uint32_t rate, const GUID& subFormat)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = layout.channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = layout.bits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = rate;
    std::vector<BYTE> answer;
    if (!NT_SUCCESS(filter.intersect(kStreamingPin, range.DataRange, &answer)) ||
        answer.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE)) {
        return std::nullopt;
    }
    WAVEFORMATEXTENSIBLE wave;
    std::memcpy(&wave, answer.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    if (wave.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || wave.Format.nChannels != layout.channels ||
        wave.Samples.wValidBitsPerSample != layout.bits) {
        return std::nullopt;
    }
    return wave;
}

// The format of the layout at the rate as the driver will take it. The driver may answer
// with its configured default rate in place of the one asked for; the format then keeps
// the rate and takes the driver's speaker mask.
std::optional<WAVEFORMATEXTENSIBLE> acceptedFormat(platform::KsFilter& filter, const sim::StreamFormat& layout,
                                                   uint32_t rate, const GUID& subFormat)
{
    std::optional<WAVEFORMATEXTENSIBLE> answer = intersectedFormat(filter, layout, rate, subFormat);
    if (!answer || answer->Format.nSamplesPerSec == rate) {
        return answer;
    }
    WAVEFORMATEXTENSIBLE wave = waveFormatOf(layout, rate, subFormat);
    wave.dwChannelMask = answer->dwChannelMask;
    return wave;
}

std::optional<StreamRecordReport> streamRecord(platform::KsFilter& filter)
{
    BYTE record[kStreamRecordBytes] = {};
    platform::KsPropertyRequest request{KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_STREAM_RECORD,
                                        KSPROPERTY_TYPE_GET, KSFILTER_NODE, {}};
    const platform::KsPropertyResult result = filter.property(request, record, sizeof(record));
    if (!NT_SUCCESS(result.status)) {
        return std::nullopt;
    }
    StreamRecordReport report;
    std::memcpy(&report.mask, record + 0, sizeof(report.mask));
    std::memcpy(&report.extra, record + 16, sizeof(report.extra));
    std::memcpy(&report.feature, record + 24, sizeof(report.feature));
    return report;
}

std::vector<EngineFormatReport> admittedFormats(platform::KsFilter& filter, bool capture,
                                                const std::vector<StreamingSetting>& settings)
{
    const PCPIN_DESCRIPTOR& pin = pinAt(filter.descriptor(), kStreamingPin);
    std::vector<EngineFormatReport> formats;
    for (const StreamingSetting& setting : settings) {
        // A raw-data (DSD) setting is reached through the private interface only; the
        // wave filter's PCM ranges would otherwise seem to admit its 32-bit container.
        if (setting.capture != capture || setting.layout.rawData) {
            continue;
        }
        const std::span<const uint32_t> rates = setting.layout.rates.empty() ? std::span<const uint32_t>(kCommonRates)
                                                                            : std::span<const uint32_t>(setting.layout.rates);
        for (uint32_t rate : rates) {
            const KSDATARANGE_AUDIO* range = admittingRange(pin, setting.layout, rate);
            if (range == nullptr) {
                continue;
            }
            const GUID& subFormat = range->DataRange.SubFormat;
            if (std::optional<WAVEFORMATEXTENSIBLE> wave = acceptedFormat(filter, setting.layout, rate, subFormat)) {
                formats.push_back(
                    {*wave, subFormatName(subFormat), setting.interfaceNumber, setting.alternateSetting});
            }
        }
    }
    return formats;
}

} // namespace

std::vector<StreamingSetting> streamingSettings(const sim::UsbDevice& device)
{
    std::vector<StreamingSetting> settings;
    const auto& configuration = device.descriptors().configuration;
    for (const auto& setting : device.layout().alternateSettings()) {
        if (setting.interfaceClass != USB_DEVICE_CLASS_AUDIO ||
            setting.interfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING || setting.endpoints.empty()) {
            continue;
        }
        if (auto layout = sim::findStreamFormat(configuration, setting.interfaceNumber, setting.alternateSetting)) {
            settings.push_back({setting.interfaceNumber, setting.alternateSetting,
                                bool(USB_ENDPOINT_DIRECTION_IN(setting.endpoints.front().address)), std::move(*layout)});
        }
    }
    return settings;
}

std::vector<EngineReport> describeEngines(PDEVICE_OBJECT fdo, const std::vector<StreamingSetting>& settings)
{
    std::vector<EngineReport> engines;
    for (const platform::PortClsSubdevice& subdevice : platform::portClsSubdevices(fdo)) {
        std::unique_ptr<platform::KsFilter> filter;
        if (subdevice.kind != platform::SubdeviceKind::WaveCyclic ||
            !NT_SUCCESS(platform::KsFilter::open(fdo, subdevice.name, &filter)) || filter->descriptor().PinCount == 0) {
            continue;
        }
        EngineReport engine;
        engine.name = platform::toUtf8(subdevice.name);
        engine.capture = pinAt(filter->descriptor(), kStreamingPin).KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        engine.record = streamRecord(*filter);
        engine.formats = admittedFormats(*filter, engine.capture, settings);
        engines.push_back(std::move(engine));
    }
    return engines;
}

std::vector<WAVEFORMATEXTENSIBLE> firstEngineFormats(const std::vector<EngineReport>& engines, bool capture)
{
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    for (const EngineReport& engine : engines) {
        if (engine.capture == capture) {
            for (const EngineFormatReport& format : engine.formats) {
                formats.push_back(format.wave);
            }
            break;
        }
    }
    return formats;
}

} // namespace host

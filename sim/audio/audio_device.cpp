/*
 * Builds one audio function from a device's descriptors and routes the bus's calls to it. Control
 * requests go to a class 1.0 or class 2.0 model, chosen by the AudioControl interface's protocol.
 * Isochronous transfers and alternate-setting changes go to the streaming endpoints, and interrupt
 * IN polls drain one queue of status reports. For class 2.0 the constructor ties each clock source
 * to the streaming interfaces it drives, so a rate the host sets retimes them. Device-side events
 * append to the same queue and then signal the bus.
 */
#include "sim/audio/audio_device.h"

namespace sim {
namespace {

constexpr uint8_t kAudioClass = 0x01, kControlSubclass = 0x01, kProtocolClass2 = 0x20;

// Returns the first alternate setting of class audio, subclass AudioControl, or nullptr when there
// is none; the constructor then builds a class 1.0 model.
const AlternateSettingInfo* controlInterface(const ConfigurationLayout& layout)
{
    for (const AlternateSettingInfo& alternate : layout.alternateSettings()) {
        if (alternate.interfaceClass == kAudioClass && alternate.interfaceSubClass == kControlSubclass) {
            return &alternate;
        }
    }
    return nullptr;
}

} // namespace

AudioDevice::AudioDevice(const DescriptorSet& descriptors, const ConfigurationLayout& layout, AudioModelOptions options)
    : streaming_(descriptors, layout)
{
    const AlternateSettingInfo* control = controlInterface(layout);
    if (control != nullptr && !control->endpoints.empty()) {
        // The first endpoint of that setting carries status reports; without one statusEndpoint_
        // stays 0 and interruptIn never answers.
        statusEndpoint_ = control->endpoints.front().address;
    }
    // A missing AudioControl interface, or any protocol but 0x20, gives class 1.0; that model
    // takes only the vendor data, so the class 2.0 options are dropped.
    if (control == nullptr || control->interfaceProtocol != kProtocolClass2) {
        uac1_.emplace(descriptors, std::move(options.vendor));
        return;
    }
    uac2_.emplace(descriptors, std::move(options));
    for (const AlternateSettingInfo& alternate : layout.alternateSettings()) {
        if (alternate.alternateSetting == 0) {
            interfaces_.push_back(alternate.interfaceNumber);
        }
    }
    // Every interface a clock drives runs at the clock's rate, from the start and after
    // each change the host makes.
    for (uint8_t clockId : uac2_->clockIds()) {
        followClock(clockId, uac2_->clockRate(clockId));
    }
    // Runs on each accepted SET_CUR of a clock's frequency, after the model has stored the new
    // rate, even when the rate is unchanged.
    uac2_->onClockRate([this](uint8_t clockId, uint32_t rate) { followClock(clockId, rate); });
}

void AudioDevice::followClock(uint8_t clockId, uint32_t rate)
{
    // An interface follows the clock of the terminal its AS_GENERAL block links; an interface with
    // no link maps to clock 0.
    for (uint8_t interfaceNumber : interfaces_) {
        if (uac2_->clockOfInterface(interfaceNumber) == clockId) {
            streaming_.setInterfaceRate(interfaceNumber, rate);
        }
    }
}

ControlResult AudioDevice::control(const SetupPacket& setup, std::span<uint8_t> data)
{
    if (uac1_) {
        // Class 1.0 only: the streaming endpoints look first (their sampling-frequency requests),
        // and only the requests they decline reach the class model. Class 2.0 sends everything to
        // its model.
        if (std::optional<ControlResult> endpoint = streaming_.handleRequest(setup, data)) {
            return *endpoint;
        }
        return uac1_->handle(setup, data);
    }
    return uac2_->handle(setup, data);
}

void AudioDevice::alternateSettingSelected(uint8_t interfaceNumber, uint8_t alternateSetting)
{
    streaming_.useAlternateSetting(interfaceNumber, alternateSetting);
}

void AudioDevice::isochronousOut(uint8_t endpointAddress, std::span<const uint8_t> packet, int64_t duration)
{
    streaming_.out(endpointAddress, packet, duration);
}

std::size_t AudioDevice::isochronousIn(uint8_t endpointAddress, std::span<uint8_t> room, int64_t duration)
{
    return streaming_.in(endpointAddress, room, duration);
}

std::optional<std::vector<uint8_t>> AudioDevice::interruptIn(uint8_t endpointAddress)
{
    if (endpointAddress != statusEndpoint_ || statusEndpoint_ == 0) {
        return std::nullopt;
    }
    // Pending class 2.0 messages join the queue first, so reports leave in the order the events
    // happened.
    takeModelMessages();
    if (reports_.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> report = std::move(reports_.front());
    reports_.pop_front();
    return report;
}

// The class 2.0 model queues its own messages; they join the reports in order.
void AudioDevice::takeModelMessages()
{
    while (uac2_) {
        std::optional<InterruptMessage> message = uac2_->nextInterrupt();
        if (!message) {
            break;
        }
        reports_.push_back(message->bytes());
    }
}

void AudioDevice::setPresence(uint8_t terminalId, uint32_t mask)
{
    if (uac2_) {
        uac2_->setPresence(terminalId, mask);  // queues its own message
        takeModelMessages();
    } else {
        // Class 1.0 queues a two-byte status word naming the terminal, whether or not the model
        // holds vendor data.
        uac1_->setPresence(terminalId, mask);
        reports_.push_back({0x00, terminalId});  // originator: the AudioControl interface
    }
    // The bus is told even when nothing was queued, as with a class 2.0 model that has no vendor
    // data.
    interruptDataQueued();
}

void AudioDevice::plugJack(uint8_t terminalId)
{
    // The models differ: class 2.0 also ORs in the jacks of every per-type list, while class 1.0
    // uses only the default jack list.
    setPresence(terminalId, uac2_ ? uac2_->fullPresence(terminalId) : uac1_->fullPresence(terminalId));
}

void AudioDevice::pullJack(uint8_t terminalId) { setPresence(terminalId, 0); }

void AudioDevice::turnKnob(uint8_t featureUnitId, int16_t volume)
{
    constexpr uint8_t kVolumeControl = 0x02;  // the same selector in both classes
    changeControl(featureUnitId, kVolumeControl, 0, volume);
}

void AudioDevice::changeControl(uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value)
{
    if (uac2_) {
        uac2_->setControlFromDevice(unitId, selector, channel, value);
        takeModelMessages();
    } else {
        uac1_->setControlFromDevice(unitId, selector, channel, value);
        reports_.push_back({0x00, unitId});
    }
    interruptDataQueued();
}

void AudioDevice::sendStatusReport(std::vector<uint8_t> bytes)
{
    takeModelMessages();
    reports_.push_back(std::move(bytes));
    interruptDataQueued();
}

std::shared_ptr<AudioDevice> attachAudioDevice(UsbDevice& device, AudioModelOptions options)
{
    auto function = std::make_shared<AudioDevice>(device.descriptors(), device.layout(), std::move(options));
    device.setFunction(function);
    return function;
}

std::shared_ptr<Uac1DeviceModel> attachAudioModel(UsbDevice& device, std::optional<VendorData> vendor)
{
    AudioModelOptions options;
    options.vendor = std::move(vendor);
    std::shared_ptr<AudioDevice> function = attachAudioDevice(device, std::move(options));
    // The aliasing constructor shares ownership with the whole AudioDevice, so the returned model
    // pointer keeps the function alive; class 2.0 devices yield nullptr.
    return function->uac1() != nullptr ? std::shared_ptr<Uac1DeviceModel>(function, function->uac1()) : nullptr;
}

AudioDevice* audioDeviceOf(UsbDevice& device) { return dynamic_cast<AudioDevice*>(device.function()); }

} // namespace sim

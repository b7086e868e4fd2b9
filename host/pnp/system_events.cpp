#include "host/pnp/system.h"

#include <platform/dispatch_level.h>
#include <sim/audio/audio_device.h>

#include <stdexcept>
#include <string>

namespace host {
namespace {

sim::AudioDevice& audioFunction(UsbPort& port)
{
    sim::AudioDevice* function = sim::audioDeviceOf(port.device());
    if (function == nullptr) {
        throw std::invalid_argument("the device on port " + std::to_string(port.portNumber()) +
                                    " has no audio function");
    }
    return *function;
}

// What happens at the device by itself: its model changes under the device lock, at
// DISPATCH_LEVEL, so a DPC queued meanwhile (the bus serving the interrupt endpoint, or a
// transfer completing on another thread's clock) runs once the lock is released. At
// PASSIVE_LEVEL it would run at once on this thread, which holds the lock the bus's
// transfer DPCs take.
template <typename Change>
void changeAtDevice(UsbPort& port, Change change)
{
    platform::DispatchLevelScope raised;  // lowered, running what was queued, after the lock is released
    auto device = port.lockDevice();
    change(audioFunction(port));
}

struct PowerDone {
    KEVENT event;
};

VOID powerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    KeSetEvent(&static_cast<PowerDone*>(context)->event, IO_NO_INCREMENT, FALSE);
}

} // namespace

void System::requestDevicePower(DEVICE_POWER_STATE state)
{
    for (UsbPort* port : added_) {
        PowerDone done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        POWER_STATE power;
        power.DeviceState = state;
        if (PoRequestPowerIrp(port->physicalDeviceObject(), IRP_MN_SET_POWER, power, powerDone, &done, nullptr) ==
            STATUS_PENDING) {
            KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        }
    }
}

void System::sleep() { requestDevicePower(PowerDeviceD3); }
void System::wake() { requestDevicePower(PowerDeviceD0); }

void System::goIdle(LONGLONG duration100ns) { platform::Machine::current().runFor(duration100ns); }

void System::plugJack(UsbPort& port, uint8_t terminalId)
{
    changeAtDevice(port, [&](sim::AudioDevice& function) { function.plugJack(terminalId); });
}

void System::pullJack(UsbPort& port, uint8_t terminalId)
{
    changeAtDevice(port, [&](sim::AudioDevice& function) { function.pullJack(terminalId); });
}

void System::turnKnob(UsbPort& port, uint8_t featureUnitId, int16_t volume)
{
    changeAtDevice(port, [&](sim::AudioDevice& function) { function.turnKnob(featureUnitId, volume); });
}

void System::changeControl(UsbPort& port, uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value)
{
    changeAtDevice(port, [&](sim::AudioDevice& function) { function.changeControl(unitId, selector, channel, value); });
}

} // namespace host

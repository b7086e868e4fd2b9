// trv3e start: plugs a simulated device in, loads the driver and starts it.
#include <host/pnp/system.h>
#include <host/report/hal_report.h>
#include <host/report/registry_changes.h>
#include <platform/verifier.h>
#include <sim/audio/audio_device.h>
#include <sim/loader/descriptor_folder.h>
#include <sim/profiles/profiles.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "commands.h"
#include "start_report.h"

namespace {

std::optional<sim::UsbDevice> chooseDevice(const Arguments& arguments, StartReport* report, std::string* error)
{
    if (arguments.has("descriptors")) {
        auto loaded = sim::loadDescriptorFolderAsServed(arguments.get("descriptors"));
        if (!loaded) {
            *error = "cannot load descriptors from " + arguments.get("descriptors") + ": " + loaded.error();
            return std::nullopt;
        }
        if (!loaded->configurationDefect.empty()) {
            // A real device with broken firmware would serve these bytes: the driver meets them.
            report->note = loaded->configurationDefect + "; the device serves it as it is";
        }
        sim::UsbDevice device = sim::makeServedDevice(std::move(*loaded));
        // Class requests are answered from the descriptors; vendor requests stall, as a
        // device of another make would.
        sim::attachAudioModel(device);
        return device;
    }
    const sim::Profile* profile =
        arguments.has("device") ? sim::findProfile(arguments.get("device")) : &sim::defaultProfile();
    if (profile == nullptr) {
        *error = "unknown device profile '" + arguments.get("device") + "' (trv3e devices lists them)";
        return std::nullopt;
    }
    return sim::makeAudioDevice(*profile);
}

std::string stringAt(const sim::DescriptorSet& descriptors, std::size_t indexOffset)
{
    uint8_t index = descriptors.device.size() > indexOffset ? descriptors.device[indexOffset] : 0;
    auto it = descriptors.strings.find(index);
    return index != 0 && it != descriptors.strings.end() ? platform::toUtf8(it->second) : "";
}

void describeDevice(const sim::UsbDevice& device, StartReport* report)
{
    const auto& descriptors = device.descriptors();
    report->vendorId = descriptors.vendorId();
    report->productId = descriptors.productId();
    report->manufacturer = stringAt(descriptors, 14);
    report->product = stringAt(descriptors, 15);
    report->highSpeed = device.highSpeed();
}

void describeSelection(host::UsbPort& port, StartReport* report)
{
    auto lock = port.lockDevice();
    const sim::UsbDevice& device = port.device();
    report->configurationValue = device.configurationValue();
    if (device.configurationValue() == 0) {
        return;
    }
    for (const auto& setting : device.layout().alternateSettings()) {
        if (setting.alternateSetting == device.alternateSetting(setting.interfaceNumber)) {
            report->selected.push_back({setting.interfaceNumber, setting.alternateSetting, setting.interfaceClass,
                                        setting.interfaceSubClass, setting.interfaceProtocol});
        }
    }
}

} // namespace

int runStart(const Arguments& arguments)
{
    StartReport report;
    std::string error;
    std::optional<sim::UsbDevice> device = chooseDevice(arguments, &report, &error);
    if (!device) {
        std::cerr << "trv3e: " << error << "\n";
        return 2;
    }
    describeDevice(*device, &report);

    platform::MachineOptions options;
    options.stateDir = arguments.get("state", "./trv3e-state");
    options.timeMode = arguments.has("realtime") ? platform::TimeMode::Real : platform::TimeMode::Virtual;
    std::string loadError;
    {
        platform::Machine machine(options);
        if (arguments.has("ini")) {
            std::error_code copyError;
            std::filesystem::copy_file(arguments.get("ini"), machine.systemRoot() / "TRV-3E.INI",
                                       std::filesystem::copy_options::overwrite_existing, copyError);
            if (copyError) {
                std::cerr << "trv3e: cannot copy " << arguments.get("ini") << ": " << copyError.message() << "\n";
                return 2;
            }
        }
        host::System system;
        if (!system.loadDriver()) {
            loadError = system.error();
        } else {
            host::UsbPort& port = system.plug(std::move(*device));
            // The PnP manager's own keys for the new device are not the driver's doing.
            machine.io().enumerate(port.physicalDeviceObject());
            host::RegistrySnapshot before(machine.registry());
            host::HalReportProbe probe;
            report.status = system.addAndStart(port);
            report.hal = probe.report();
            report.started = NT_SUCCESS(report.status);
            if (auto* node = machine.io().node(port.physicalDeviceObject())) {
                for (const auto& id : node->hardwareIds) {
                    report.hardwareIds.push_back(platform::toUtf8(id));
                }
            }
            describeSelection(port, &report);
            for (const auto& i : machine.io().interfaces()) {
                report.interfaces.push_back({platform::toUtf8(platform::guidText(i.classGuid, false)),
                                             platform::toUtf8(i.referenceString), platform::toUtf8(i.symbolicLink),
                                             i.enabled});
            }
            report.registry = before.changesIn(machine.registry());
        }
        report.log = machine.log().lines();
    }
    for (const auto& entry : platform::Verifier::instance().takeReports()) {
        report.verifier.push_back(entry.kind + ": " + entry.message);
    }
    if (!loadError.empty()) {
        std::cerr << "trv3e: the driver did not load: " << loadError << "\n";
        return 1;
    }
    printStartReport(report);
    if (arguments.has("json")) {
        std::ofstream(arguments.get("json")) << startReportJson(report);
    }
    if (!report.started) {
        std::cerr << "trv3e: the start stopped with NTSTATUS " << statusText(report.status)
                  << " (the debug output says where)\n";
        return 1;
    }
    return report.verifier.empty() ? 0 : 1;
}

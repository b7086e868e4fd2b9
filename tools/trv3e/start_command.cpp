// trv3e start: plugs a simulated device in, loads the driver and starts it.
#include <host/pnp/system.h>
#include <host/report/engine_report.h>
#include <host/report/registry_changes.h>
#include <platform/verifier.h>
#include <sim/audio/audio_device.h>
#include <sim/loader/descriptor_folder.h>
#include <sim/profiles/profiles.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "codec_report.h"
#include "commands.h"
#include "device_names.h"
#include "ini_diagnosis.h"
#include "ks_names.h"
#include "output.h"
#include "session.h"
#include "start_report.h"

namespace {

// Reads the string-descriptor index stored at a byte offset of the device descriptor (in the USB
// layout, 14 is iManufacturer and 15 is iProduct) and looks it up. A descriptor too short to hold
// that byte, index 0 (USB's "no string") or an index the device does not serve each give an empty
// string.
std::string stringAt(const sim::DescriptorSet& descriptors, std::size_t indexOffset)
{
    uint8_t index = descriptors.device.size() > indexOffset ? descriptors.device[indexOffset] : 0;
    auto it = descriptors.strings.find(index);
    return index != 0 && it != descriptors.strings.end() ? platform::toUtf8(it->second) : "";
}

// Fills the report's identity from the chosen device before it is plugged, so these fields are set
// even when the start fails.
void describeDevice(const sim::UsbDevice& device, StartReport* report)
{
    const auto& descriptors = device.descriptors();
    report->vendorId = descriptors.vendorId();
    report->productId = descriptors.productId();
    report->manufacturer = stringAt(descriptors, 14);
    report->product = stringAt(descriptors, 15);
    report->highSpeed = device.highSpeed();
}

// Records the configuration the driver selected and, for each interface, the alternate setting now
// in use. This runs under the device lock because the device's state can change on the machine's
// threads.
void describeSelection(host::UsbPort& port, StartReport* report)
{
    auto lock = port.lockDevice();
    const sim::UsbDevice& device = port.device();
    report->configurationValue = device.configurationValue();
    // Configuration value 0 is USB's unconfigured state, so no interfaces are listed and the
    // printout says "(none selected)".
    if (device.configurationValue() == 0) {
        return;
    }
    // The layout lists every alternate setting of every interface; keeping only those equal to the
    // interface's current setting yields the settings now selected.
    for (const auto& setting : device.layout().alternateSettings()) {
        if (setting.alternateSetting == device.alternateSetting(setting.interfaceNumber)) {
            report->selected.push_back({setting.interfaceNumber, setting.alternateSetting, setting.interfaceClass,
                                        setting.interfaceSubClass, setting.interfaceProtocol});
        }
    }
}

} // namespace

// Plugs the chosen device, snapshots the registry, starts the driver and gathers everything into
// one StartReport. It prints and writes the report before judging it, so a failed start still
// produces full output and then throws RunError. A started device exits failed only when the
// verifier reported something.
int runStart(const Arguments& arguments)
{
    checkOutputWritable(arguments, "json");
    StartReport report;
    SessionDevice chosen = chooseDevice(arguments);
    report.note = chosen.note;
    describeDevice(chosen.device, &report);

    std::unique_ptr<DriverSession> session = DriverSession::create(arguments);
    platform::Machine& machine = session->machine();
    host::UsbPort& port = session->plug(std::move(chosen.device));
    // The PnP manager's own keys for the new device are not the driver's doing.
    machine.io().enumerate(port.physicalDeviceObject());
    // The snapshot is taken after enumeration, so the diff at the end holds only what happened
    // from here on.
    host::RegistrySnapshot before(machine.registry());
    IniImportFacts ini;
    if (auto* node = machine.io().node(port.physicalDeviceObject())) {
        ini.settingsKey = platform::toUtf8(node->driverKey) + "\\Settings";
        if (!node->hardwareIds.empty()) {
            ini.firstHardwareId = platform::toUtf8(node->hardwareIds.front());
        }
        // Read before start, so this is the version already recorded under Settings. It is stored
        // little-endian: bytes 01 02 00 00 give 513.
        const auto recorded = machine.registry().value(node->driverKey + u"\\Settings", u"IniVersion");
        if (recorded && recorded->data.size() >= 4) {
            ini.recordedVersion = static_cast<uint32_t>(recorded->data[0] | recorded->data[1] << 8 |
                                                        recorded->data[2] << 16 | static_cast<uint32_t>(recorded->data[3]) << 24);
        }
    }
    report.status = session->start();
    report.started = NT_SUCCESS(report.status);
    if (auto* node = machine.io().node(port.physicalDeviceObject())) {
        for (const auto& id : node->hardwareIds) {
            report.hardwareIds.push_back(platform::toUtf8(id));
        }
    }
    describeSelection(port, &report);
    // A failed start leaves engines, clocks, subdevices and controls empty, and the printout then
    // skips their headings.
    if (report.started) {
        std::vector<host::StreamingSetting> settings;
        std::vector<uint8_t> configuration;
        {
            auto lock = port.lockDevice();
            settings = host::streamingSettings(port.device());
            configuration = port.device().descriptors().configuration;
        }
        report.engines = host::describeEngines(session->functionalDevice(), settings);
        report.clocks = host::describeClocks(configuration, report.engines);
        report.subdevices = describeFilters(session->functionalDevice());
        report.physicalConnections = describePhysicalConnections(session->functionalDevice());
        report.controls = describeControls(*session);
    }
    report.codec = describeCodec(port);
    for (const auto& i : machine.io().interfaces()) {
        report.interfaces.push_back({ksGuidName(i.classGuid), platform::toUtf8(platform::guidText(i.classGuid, false)),
                                     platform::toUtf8(i.referenceString), platform::toUtf8(i.symbolicLink),
                                     i.enabled});
    }
    // Must come before finish, which shuts the machine down.
    report.registry = before.changesIn(machine.registry());
    if (arguments.has("ini")) {
        // create copied --ini into SystemRoot under this name. Its text lets describeIniImport
        // weigh the file against the registry changes.
        std::ifstream file(machine.systemRoot() / "TRV-3E.INI", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        ini.text = text.str();
        report.importNote = describeIniImport(ini, report.registry);
    }
    // finish ends the session, so every query of the machine must come before this line.
    report.log = session->finish(&report.verifier);

    if (!jsonOnStandardOutput(arguments)) {
        printStartReport(report);
    }
    writeOutput(arguments, "json", startReportJson(report));
    if (!report.started) {
        throw RunError("the start stopped with NTSTATUS " + statusText(report.status) + " (the debug output says where)");
    }
    return report.verifier.empty() ? kExitOk : kExitFailed;
}

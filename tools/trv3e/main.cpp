// trv3e: shows a person what the driver does on a simulated device.
//   trv3e devices [--json]
//   trv3e start [--device PROFILE | --descriptors DIR] [--state DIR] [--json FILE]
#include <host/pnp/system.h>
#include <platform/registry_store.h>
#include <platform/verifier.h>
#include <sim/loader/descriptor_folder.h>
#include <sim/profiles/profiles.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string jsonEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string hex32(NTSTATUS status)
{
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(status));
    return buffer;
}

struct Arguments {
    std::string verb;
    std::map<std::string, std::string> options;
    bool flag(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const
    {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

bool parse(int argc, char** argv, Arguments* args, std::string* error)
{
    if (argc < 2) {
        *error = "usage: trv3e devices [--json] | trv3e start [--device PROFILE | --descriptors DIR] [--state DIR] [--json FILE]";
        return false;
    }
    args->verb = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            *error = "unexpected argument: " + arg;
            return false;
        }
        std::string name = arg.substr(2);
        bool takesValue = name == "device" || name == "descriptors" || name == "state" ||
                          (name == "json" && args->verb != "devices");
        if (takesValue) {
            if (i + 1 >= argc) {
                *error = "--" + name + " needs a value";
                return false;
            }
            args->options[name] = argv[++i];
        } else {
            args->options[name] = "";
        }
    }
    return true;
}

int listDevices(const Arguments& args)
{
    const auto& profiles = sim::builtInProfiles();
    if (args.flag("json")) {
        std::cout << "[";
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            const auto& p = profiles[i];
            std::cout << (i ? "," : "") << "{\"name\":\"" << jsonEscape(p.name) << "\",\"class\":\""
                      << (p.audioClass == sim::AudioClass::Uac2 ? "2.0" : "1.0") << "\",\"exercises\":\"" << jsonEscape(p.exercises) << "\"}";
        }
        std::cout << "]\n";
        return 0;
    }
    for (const auto& p : profiles) {
        std::cout << p.name << "  (class " << (p.audioClass == sim::AudioClass::Uac2 ? "2.0" : "1.0") << ")  " << p.exercises << "\n";
    }
    return 0;
}

int start(const Arguments& args)
{
    std::optional<sim::UsbDevice> device;
    if (args.flag("descriptors")) {
        auto loaded = sim::loadDescriptorFolderAsServed(args.get("descriptors"));
        if (!loaded) {
            std::cerr << "trv3e: cannot load descriptors from " << args.get("descriptors") << ": " << loaded.error() << "\n";
            return 2;
        }
        if (!loaded->configurationDefect.empty()) {
            // A real device with broken firmware would serve these bytes: let the driver meet them.
            std::cout << "note: " << loaded->configurationDefect << "; the device serves it as it is\n";
        }
        device.emplace(sim::makeServedDevice(std::move(*loaded)));
    } else {
        const sim::Profile* profile = args.flag("device") ? sim::findProfile(args.get("device")) : &sim::defaultProfile();
        if (profile == nullptr) {
            std::cerr << "trv3e: unknown device profile '" << args.get("device") << "' (see trv3e devices)\n";
            return 2;
        }
        device.emplace(sim::makeDevice(*profile));
    }

    platform::MachineOptions options;
    options.stateDir = args.get("state", "./trv3e-state");
    std::ostringstream json;
    std::ostringstream text;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bool started = false;
    std::vector<std::string> log;
    std::vector<platform::DeviceInterface> interfaces;
    std::vector<std::string> verifier;
    std::string loadError;
    const auto& descriptors = device->descriptors();
    struct { unsigned idVendor, idProduct; } descriptor{descriptors.vendorId(), descriptors.productId()};
    bool highSpeed = device->highSpeed();
    std::vector<std::string> hardwareIds;
    {
        platform::Machine machine(options);
        host::System system;
        if (!system.loadDriver()) {
            loadError = system.error();
        } else {
            host::UsbPort& port = system.plug(std::move(*device));
            status = system.addAndStart(port);
            started = NT_SUCCESS(status);
            if (auto* node = machine.io().node(port.physicalDeviceObject())) {
                for (const auto& id : node->hardwareIds) {
                    hardwareIds.push_back(platform::toUtf8(id));
                }
            }
            interfaces = machine.io().interfaces();
        }
        log = machine.log().lines();
    }
    for (const auto& report : platform::Verifier::instance().takeReports()) {
        verifier.push_back(report.kind + ": " + report.message);
    }
    if (!loadError.empty()) {
        std::cerr << "trv3e: the driver did not load: " << loadError << "\n";
        return 1;
    }

    text << "device   " << std::hex << "VID_" << descriptor.idVendor << " PID_" << descriptor.idProduct << std::dec
         << (highSpeed ? " (high speed)" : " (full speed)") << "\n";
    for (const auto& id : hardwareIds) {
        text << "hardware ID  " << id << "\n";
    }
    for (const auto& i : interfaces) {
        text << "interface " << platform::toUtf8(platform::guidText(i.classGuid, false)) << " \""
             << platform::toUtf8(i.referenceString) << "\" " << (i.enabled ? "enabled" : "registered, not enabled") << "\n";
    }
    text << "debug output:\n";
    for (const auto& line : log) {
        text << "  " << line << "\n";
    }
    for (const auto& line : verifier) {
        text << "verifier: " << line << "\n";
    }
    text << "start " << (started ? "succeeded" : "stopped") << ": NTSTATUS " << hex32(status) << "\n";
    std::cout << text.str();

    json << "{\"started\":" << (started ? "true" : "false") << ",\"status\":\"" << hex32(status) << "\",\"device\":{"
         << "\"vendorId\":" << descriptor.idVendor << ",\"productId\":" << descriptor.idProduct
         << ",\"highSpeed\":" << (highSpeed ? "true" : "false") << ",\"hardwareIds\":[";
    for (std::size_t i = 0; i < hardwareIds.size(); ++i) {
        json << (i ? "," : "") << "\"" << jsonEscape(hardwareIds[i]) << "\"";
    }
    json << "]},\"interfaces\":[";
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        json << (i ? "," : "") << "{\"class\":\"" << platform::toUtf8(platform::guidText(interfaces[i].classGuid, false))
             << "\",\"reference\":\"" << jsonEscape(platform::toUtf8(interfaces[i].referenceString))
             << "\",\"enabled\":" << (interfaces[i].enabled ? "true" : "false") << "}";
    }
    json << "],\"log\":[";
    for (std::size_t i = 0; i < log.size(); ++i) {
        json << (i ? "," : "") << "\"" << jsonEscape(log[i]) << "\"";
    }
    json << "],\"verifier\":[";
    for (std::size_t i = 0; i < verifier.size(); ++i) {
        json << (i ? "," : "") << "\"" << jsonEscape(verifier[i]) << "\"";
    }
    json << "]}\n";
    if (args.flag("json")) {
        std::ofstream(args.get("json")) << json.str();
    }
    if (!started) {
        std::cerr << "trv3e: the start stopped with NTSTATUS " << hex32(status) << " (see the debug output above)\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    std::string error;
    if (!parse(argc, argv, &args, &error)) {
        std::cerr << "trv3e: " << error << "\n";
        return 2;
    }
    if (args.verb == "devices") {
        return listDevices(args);
    }
    if (args.verb == "start") {
        return start(args);
    }
    std::cerr << "trv3e: unknown verb '" << args.verb << "'\n";
    return 2;
}

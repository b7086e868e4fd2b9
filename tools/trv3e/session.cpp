#include "session.h"

#include <platform/verifier.h>
#include <sim/audio/audio_device.h>
#include <sim/loader/descriptor_folder.h>
#include <sim/profiles/profiles.h>

#include <filesystem>
#include <iostream>

#include "start_report.h"

std::optional<SessionDevice> chooseDevice(const Arguments& arguments, std::string* error)
{
    if (arguments.has("descriptors")) {
        auto loaded = sim::loadDescriptorFolderAsServed(arguments.get("descriptors"));
        if (!loaded) {
            *error = "cannot load descriptors from " + arguments.get("descriptors") + ": " + loaded.error();
            return std::nullopt;
        }
        std::string note;
        if (!loaded->configurationDefect.empty()) {
            // A real device with broken firmware would serve these bytes: the driver meets them.
            note = loaded->configurationDefect + "; the device serves it as it is";
        }
        sim::UsbDevice device = sim::makeServedDevice(std::move(*loaded));
        // Class requests are answered from the descriptors; vendor requests stall, as a
        // device of another make would.
        sim::attachAudioModel(device);
        return SessionDevice{std::move(device), note};
    }
    const sim::Profile* profile =
        arguments.has("device") ? sim::findProfile(arguments.get("device")) : &sim::defaultProfile();
    if (profile == nullptr) {
        *error = "unknown device profile '" + arguments.get("device") + "' (trv3e devices lists them)";
        return std::nullopt;
    }
    return SessionDevice{sim::makeAudioDevice(*profile), ""};
}

std::unique_ptr<DriverSession> DriverSession::create(const Arguments& arguments, std::string* error)
{
    std::unique_ptr<DriverSession> session(new DriverSession);
    platform::MachineOptions options;
    options.stateDir = arguments.get("state", "./trv3e-state");
    options.timeMode = arguments.has("realtime") ? platform::TimeMode::Real : platform::TimeMode::Virtual;
    session->machine_ = std::make_unique<platform::Machine>(options);
    if (arguments.has("ini")) {
        std::error_code copyError;
        std::filesystem::copy_file(arguments.get("ini"), session->machine_->systemRoot() / "TRV-3E.INI",
                                   std::filesystem::copy_options::overwrite_existing, copyError);
        if (copyError) {
            *error = "cannot copy " + arguments.get("ini") + ": " + copyError.message();
            return nullptr;
        }
    }
    session->system_ = std::make_unique<host::System>();
    if (!session->system_->loadDriver()) {
        *error = "the driver did not load: " + session->system_->error();
        return nullptr;
    }
    return session;
}

DriverSession::~DriverSession()
{
    system_.reset();
    machine_.reset();
}

host::UsbPort& DriverSession::plug(sim::UsbDevice device)
{
    port_ = &system_->plug(std::move(device));
    return *port_;
}

sim::StreamingEndpoints* DriverSession::deviceEndpoints()
{
    sim::AudioDevice* audio = sim::audioDeviceOf(port_->device());
    return audio != nullptr ? &audio->streaming() : nullptr;
}

NTSTATUS DriverSession::start() { return system_->addAndStart(*port_); }

std::vector<std::string> DriverSession::finish(std::vector<std::string>* verifierReports)
{
    system_.reset();
    std::vector<std::string> log = machine_->log().lines();
    machine_.reset();
    for (const auto& entry : platform::Verifier::instance().takeReports()) {
        verifierReports->push_back(entry.kind + ": " + entry.message);
    }
    return log;
}

std::unique_ptr<DriverSession> startSession(const Arguments& arguments, int* exitCode)
{
    std::string error;
    std::optional<SessionDevice> chosen = chooseDevice(arguments, &error);
    std::unique_ptr<DriverSession> session = chosen ? DriverSession::create(arguments, &error) : nullptr;
    if (!session) {
        std::cerr << "trv3e: " << error << "\n";
        *exitCode = chosen ? 1 : 2;
        return nullptr;
    }
    session->plug(std::move(chosen->device));
    const NTSTATUS status = session->start();
    if (!NT_SUCCESS(status)) {
        std::cerr << "trv3e: the device did not start: NTSTATUS " << statusText(status) << "\n";
        *exitCode = 1;
        return nullptr;
    }
    return session;
}

/*
 * Builds what a command runs on: the simulated device, a machine with its state folder, and the
 * loaded driver. chooseDevice picks the device from a descriptor folder or a named or default
 * profile. DriverSession::create prepares and locks the state folder, makes the machine (virtual
 * time unless realtime is given, serial scheduling when given a seed), copies an INI and loads the
 * driver. startSession then plugs the device and starts it. The system is always torn down before
 * the machine.
 */
#include "session.h"

#include <host/state/state_folder_lock.h>
#include <platform/dispatcher.h>
#include <platform/io_manager.h>
#include <platform/pool.h>
#include <platform/verifier.h>
#include <sim/audio/audio_device.h>
#include <sim/loader/descriptor_folder.h>
#include <sim/profiles/profiles.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "start_report.h"

SessionDevice chooseDevice(const Arguments& arguments)
{
    // A descriptor folder takes precedence over a device profile.
    if (arguments.has("descriptors")) {
        auto loaded = sim::loadDescriptorFolderAsServed(arguments.get("descriptors"));
        if (!loaded) {
            throw UsageError("cannot load descriptors from " + arguments.get("descriptors") + ": " + loaded.error());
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
    // Without a device argument the default profile is used; an unknown name gives null and a
    // usage error.
    const sim::Profile* profile =
        arguments.has("device") ? sim::findProfile(arguments.get("device")) : &sim::defaultProfile();
    if (profile == nullptr) {
        throw UsageError("unknown device profile '" + arguments.get("device") + "' (trv3e devices lists them)");
    }
    return SessionDevice{sim::makeAudioDevice(*profile), ""};
}

namespace {

// How long a second process waits for the state folder before it gives up.
constexpr std::chrono::seconds kStateFolderPatience{5};

// The state folder exists (created when missing), is a folder and can be written.
std::filesystem::path prepareStateFolder(const Arguments& arguments)
{
    // named only shapes messages: it names the option when one was given, otherwise the default
    // folder.
    const std::filesystem::path folder = arguments.get("state", "./trv3e-state");
    const std::string named = arguments.has("state") ? "--state " + folder.string() : "the state folder " + folder.string();
    std::error_code ec;
    // An existing non-folder is rejected here; a missing folder is created below.
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
        throw UsageError(named + " is not a folder");
    }
    // Creates the folder and its SystemRoot together; folders that already exist are no error.
    std::filesystem::create_directories(folder / "SystemRoot", ec);
    if (ec) {
        throw RunError("cannot create " + named + ": " + ec.message() +
                       (arguments.has("state") ? "" : " (give --state DIR to keep state elsewhere)"));
    }
    // Both the folder and SystemRoot must be writable by this process.
    if (::access(folder.c_str(), W_OK) != 0 || ::access((folder / "SystemRoot").c_str(), W_OK) != 0) {
        throw RunError(named + " is not writable" + (arguments.has("state") ? "" : " (give --state DIR to keep state elsewhere)"));
    }
    return folder;
}

void copyIni(const Arguments& arguments, const std::filesystem::path& systemRoot)
{
    const std::filesystem::path ini = arguments.get("ini");
    std::error_code ec;
    if (!std::filesystem::exists(ini, ec)) {
        throw UsageError("--ini: " + ini.string() + " does not exist");
    }
    if (!std::filesystem::is_regular_file(ini, ec)) {
        throw UsageError("--ini: " + ini.string() + " is not a file");
    }
    // The INI always lands in SystemRoot under one fixed name, replacing one left by an earlier
    // run.
    std::filesystem::copy_file(ini, systemRoot / "TRV-3E.INI", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        throw RunError("--ini: cannot copy " + ini.string() + ": " + ec.message());
    }
}

} // namespace

std::unique_ptr<DriverSession> DriverSession::create(const Arguments& arguments, std::optional<std::uint64_t> scheduleSeed)
{
    std::unique_ptr<DriverSession> session(new DriverSession);
    const std::filesystem::path folder = prepareStateFolder(arguments);
    std::string error;
    // The lock is taken before the machine is made, so a second process waits up to five seconds
    // and then fails instead of sharing the folder.
    session->stateLock_ = host::StateFolderLock::acquire(folder, "trv3e " + arguments.verb, kStateFolderPatience, &error);
    if (!session->stateLock_) {
        throw RunError(error);
    }
    platform::MachineOptions options;
    options.stateDir = folder;
    options.timeMode = arguments.has("realtime") ? platform::TimeMode::Real : platform::TimeMode::Virtual;
    session->machine_ = std::make_unique<platform::Machine>(options);
    if (scheduleSeed) {
        // With a seed, the dispatcher runs work serially in an order drawn from it, so a run can
        // be repeated.
        session->machine_->dispatcher().runSerially(*scheduleSeed);
    }
    if (arguments.has("ini")) {
        // The copy comes after the machine is made because the machine supplies the SystemRoot
        // path.
        copyIni(arguments, session->machine_->systemRoot());
    }
    session->system_ = std::make_unique<host::System>();
    if (!session->system_->loadDriver()) {
        throw RunError("the driver did not load: " + session->system_->error());
    }
    return session;
}

DriverSession::~DriverSession()
{
    // Explicit resets fix the teardown order: the system goes while the machine still exists.
    system_.reset();
    machine_.reset();
}

host::UsbPort& DriverSession::plug(sim::UsbDevice device)
{
    // port_ is kept; deviceEndpoints, start and interfacePaths dereference it, so plug must come
    // first.
    port_ = &system_->plug(std::move(device));
    return *port_;
}

sim::StreamingEndpoints* DriverSession::deviceEndpoints()
{
    // Null when the plugged device has no audio model.
    sim::AudioDevice* audio = sim::audioDeviceOf(port_->device());
    return audio != nullptr ? &audio->streaming() : nullptr;
}

NTSTATUS DriverSession::start() { return system_->addAndStart(*port_); }

std::vector<std::string> DriverSession::finish(std::vector<std::string>* verifierReports)
{
    // The log is read after the system is gone, so its teardown lines are included.
    // verifierReports must not be null, and the verifier's reports are taken out of it.
    system_.reset();
    std::vector<std::string> log = machine_->log().lines();
    machine_.reset();
    for (const auto& entry : platform::Verifier::instance().takeReports()) {
        verifierReports->push_back(entry.kind + ": " + entry.message);
    }
    return log;
}

std::unique_ptr<DriverSession> startSession(const Arguments& arguments, std::optional<std::uint64_t> scheduleSeed)
{
    // The device is chosen first, so bad device arguments fail before the state folder is locked.
    SessionDevice chosen = chooseDevice(arguments);
    std::unique_ptr<DriverSession> session = DriverSession::create(arguments, scheduleSeed);
    session->plug(std::move(chosen.device));
    const NTSTATUS status = session->start();
    if (!NT_SUCCESS(status)) {
        throw RunError("the device did not start: NTSTATUS " + statusText(status) + " (trv3e start shows the debug output)");
    }
    return session;
}

std::vector<std::u16string> DriverSession::interfacePaths(const GUID& category) const
{
    return machine_->io().interfaceLinks(category, port_->physicalDeviceObject(), false);
}

int64_t DriverSession::outstandingPoolBytes() const
{
    int64_t bytes = 0;
    // The total outstanding pool bytes, summed over every tag.
    for (const platform::PoolTagUsage& usage : machine_->pool().usage()) {
        bytes += static_cast<int64_t>(usage.bytes);
    }
    return bytes;
}

// Coverage-guided fuzz target (libFuzzer, clang): every private request with random
// lengths and contents from 32-bit and 64-bit processes, against a started device with a
// render and a capture engine. After each input's process has exited, the device must
// have no owner and the driver hold exactly the pool blocks it held before the first
// input; that and any verifier report (IRQL misuse, double free, wrong tag) abort the run
// so that libFuzzer keeps the input.
#include <host/pnp/system.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/verifier.h>
#include <sim/audio/audio_device.h>
#include <sim/descriptors/descriptor_builder.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "asio/asio_device.h"
#include "asio_request_stream.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

struct Environment {
    Environment()
    {
        sim::UsbDevice device(sim::buildDescriptors(trvtest::asioDeviceDescription(
            {trvtest::EngineSpec{}, trvtest::EngineSpec{.capture = true}}, "Fuzz Amp")));
        model = sim::attachAudioModel(device, trvtest::asioChip());
        system = std::make_unique<host::System>();
        if (!system->loadDriver(&DriverEntry) || system->addAndStart(system->plug(std::move(device))) != STATUS_SUCCESS) {
            std::fprintf(stderr, "fuzz: the device did not start\n");
            std::abort();
        }
    }
    platform::Machine machine;
    std::shared_ptr<sim::Uac1DeviceModel> model;
    std::unique_ptr<host::System> system;
};

// Everything a client can leave behind lives in pool: its record, blocks, mappings'
// descriptors, stream clients, event references.
void abortOnLeftovers()
{
    static const std::size_t baseline = platform::Machine::current().pool().outstandingBlocks();
    std::size_t now = platform::Machine::current().pool().outstandingBlocks();
    if (now != baseline) {
        std::fprintf(stderr, "fuzz: %zu pool blocks outstanding after the process exited, %zu before\n", now,
                     baseline);
        for (const auto& usage : platform::Machine::current().pool().usage()) {
            std::fprintf(stderr, "  %s: %zu blocks\n", platform::PoolTracker::tagText(usage.tag).c_str(),
                         usage.blocks);
        }
        std::abort();
    }
}

void abortOnReports()
{
    auto reports = platform::Verifier::instance().takeReports();
    for (const auto& report : reports) {
        std::fprintf(stderr, "verifier: %s: %s\n", report.kind.c_str(), report.message.c_str());
    }
    if (!reports.empty()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Environment* environment = new Environment();
    (void)environment;
    abortOnLeftovers();  // the first call takes the baseline
    if (!trvfuzz::runAsioRequests(std::span<const uint8_t>(data, size))) {
        std::abort();
    }
    abortOnLeftovers();
    abortOnReports();
    return 0;
}

// A started device whose stream engines the low-latency path serves, and user processes
// that reach its private interface as an ASIO driver does: SetupAPI finds the interface,
// CreateFileA opens it, and every request is a device control through the I/O manager.
#pragma once
#include <host/pnp/system.h>
#include <platform/interface_path.h>
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/user_process.h>
#include <sim/audio/audio_device.h>
#include <sim/descriptors/descriptor_builder.h>
#include <um/setupapi.h>
#include <usb/usbaudio.h>

#include <public/AsioProtocol.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio_device.h"
#include "support/machine_fixture.h"

// Gives tests a started simulated USB audio device and user processes that talk to its private
// interface the way an ASIO driver does. AsioDeviceTest loads the driver through DriverEntry,
// plugs a device built from engine specs, and adds and starts it. Each AsioApp owns its own
// UserProcess, opens the interface path with CreateFileA and sends device controls straight to the
// I/O manager, so tests see the exact NTSTATUS and byte count. Every call an AsioApp makes that
// touches handles runs inside a ProcessScope for its process. At teardown the apps go before the
// host system.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace trvtest {

// A user process with one handle on the private interface.
class AsioApp {
public:
    // Each app owns a separate process, and is32bit fixes the handle and address width that
    // sendHandle and addressBytes use.
    explicit AsioApp(bool is32bit = false) : process_(std::make_unique<platform::UserProcess>(is32bit)) {}

    platform::UserProcess& process() { return *process_; }
    bool is32bit() const { return process_->is32bit(); }

    // The first present private interface, as the ASIO driver finds it.
    static std::string findInterface() { return platform::firstPresentInterfacePath(GUID_NXASIOPrivateInterface); }

    bool open()
    {
        // The scope makes this process current, so the handle CreateFileA returns goes into its
        // handle table.
        platform::ProcessScope scope(*process_);
        std::string path = findInterface();
        // Share mode 0 asks for exclusive access. On failure file_ holds INVALID_HANDLE_VALUE,
        // which open reports as false.
        file_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return file_ != INVALID_HANDLE_VALUE;
    }
    HANDLE file() const { return file_; }

    // The exact NTSTATUS and information of one request (the Win32 face hides them).
    platform::IoResult ioctl(ULONG code, const void* input = nullptr, ULONG inputLength = 0, ULONG outputLength = 0)
    {
        platform::ProcessScope scope(*process_);
        // The handle is turned straight into its file object. When lookupFile finds none, the
        // caller gets STATUS_INVALID_HANDLE and no request is sent.
        PFILE_OBJECT file = process_->lookupFile(file_);
        if (file == nullptr) {
            platform::IoResult closed;
            closed.status = STATUS_INVALID_HANDLE;
            return closed;
        }
        // The running machine's I/O manager answers with the status, the information count and the
        // output bytes.
        return platform::Machine::current().io().deviceControl(file, code, input, inputLength, outputLength);
    }
    template <class T>
    platform::IoResult ioctlIn(ULONG code, const T& value)
    {
        return ioctl(code, &value, sizeof(value));
    }
    template <class T>
    T query(ULONG code, NTSTATUS* status = nullptr)
    {
        // Asks for exactly sizeof(T) output bytes and sends no input.
        platform::IoResult result = ioctl(code, nullptr, 0, sizeof(T));
        if (status != nullptr) {
            *status = result.status;
        }
        T value{};
        // Copies at most what came back, so a short or failed answer leaves the rest of T zero.
        // For example, a 4-byte answer to a 20-byte query fills only the first 4 bytes.
        std::memcpy(&value, result.output.data(), result.output.size() < sizeof(T) ? result.output.size() : sizeof(T));
        return value;
    }

    HANDLE createEvent()
    {
        platform::ProcessScope scope(*process_);
        // Auto-reset (FALSE), initially unsignalled, unnamed.
        return CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    bool eventSignalled(HANDLE event)
    {
        platform::ProcessScope scope(*process_);
        // A zero timeout only polls. Because the event is auto-reset, a signalled answer also
        // clears it.
        return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    }
    // The handle as this process's width sends it.
    platform::IoResult sendHandle(ULONG code, HANDLE event)
    {
        auto value = reinterpret_cast<uintptr_t>(event);
        if (is32bit()) {
            // A 32-bit process sends the handle truncated to 4 bytes and a 64-bit process sends
            // all 8, so the input length matches the caller's width.
            AsioHandle32 narrow = static_cast<AsioHandle32>(value);
            return ioctlIn(code, narrow);
        }
        AsioHandle64 wide = value;
        return ioctlIn(code, wide);
    }

    // Creation request for the given channels; the answer's addresses as 64-bit values.
    platform::IoResult createBuffers(ULONG bufferFrames, const std::vector<AsioChannelRequest>& channels,
                                     ULONG outputLength)
    {
        // The request is zero-filled and sized by the protocol's macro for this channel count. The
        // channel entries follow the header at ASIO_CREATE_BUFFERS_HEADER_SIZE.
        std::vector<uint8_t> request(ASIO_CREATE_BUFFERS_REQUEST_SIZE(channels.size()));
        auto* header = reinterpret_cast<AsioCreateBuffersRequest*>(request.data());
        // totalSize carries the whole request length, header included.
        header->totalSize = static_cast<uint32_t>(request.size());
        header->channelCount = static_cast<uint32_t>(channels.size());
        header->bufferFrames = bufferFrames;
        std::memcpy(request.data() + ASIO_CREATE_BUFFERS_HEADER_SIZE, channels.data(),
                    channels.size() * sizeof(AsioChannelRequest));
        return ioctl(IOCTL_ASIO_CREATE_BUFFERS, request.data(), static_cast<ULONG>(request.size()), outputLength);
    }
    // Width of one buffer address in the create answer: 4 bytes for a 32-bit process, 8 otherwise.
    ULONG addressBytes() const { return is32bit() ? 4 : 8; }
    static std::vector<AsioBufferHeader*> blocksOf(const platform::IoResult& result, ULONG addressBytes)
    {
        std::vector<AsioBufferHeader*> blocks;
        // Splits the output into whole addresses and drops a trailing partial one. For example, 20
        // bytes at width 8 give two addresses, and the last 4 bytes are ignored.
        for (std::size_t at = 0; at + addressBytes <= result.output.size(); at += addressBytes) {
            uint64_t value = 0;
            // Copying into a zeroed 64-bit value widens a 4-byte address: on a little-endian
            // machine the bytes land in the low half.
            std::memcpy(&value, result.output.data() + at, addressBytes);
            blocks.push_back(reinterpret_cast<AsioBufferHeader*>(static_cast<uintptr_t>(value)));
        }
        return blocks;
    }

    bool close()
    {
        platform::ProcessScope scope(*process_);
        // file_ is reset even when CloseHandle fails, so this object never closes the same handle
        // twice.
        bool closed = CloseHandle(file_) != FALSE;
        file_ = INVALID_HANDLE_VALUE;
        return closed;
    }
    // Process exit: every handle still open closes, in the process's order.
    void exit() { process_.reset(); }

private:
    // Held by pointer so exit() can end the process early. After exit, process(), is32bit() and
    // every call that dereferences it must not be used.
    std::unique_ptr<platform::UserProcess> process_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// A rate and latency setting, and the buffer sizes and latencies a client is then told.
struct SizesAtSetting {
    ULONG rate;
    // Index into the latency list, sent unchanged with IOCTL_ASIO_SET_LATENCY.
    ULONG latencyIndex;
    AsioBufferSize sizes;
    AsioLatencies latencies;
};

inline void expectSizesAtSetting(AsioApp& client, const SizesAtSetting& c)
{
    // An ASSERT in a void helper returns only from this helper, and the rate is streamed out to
    // name the failing case.
    ASSERT_EQ(client.ioctlIn(IOCTL_ASIO_SET_SAMPLE_RATE, c.rate).status, STATUS_SUCCESS) << c.rate;
    ASSERT_EQ(client.ioctlIn(IOCTL_ASIO_SET_LATENCY, c.latencyIndex).status, STATUS_SUCCESS);
    // The statuses of these queries are not checked. A failed query reads back as zeros and shows
    // up as mismatches below.
    auto sizes = client.query<AsioBufferSize>(IOCTL_ASIO_GET_BUFFER_SIZE);
    auto latencies = client.query<AsioLatencies>(IOCTL_ASIO_GET_LATENCIES);
    EXPECT_EQ(sizes.minimum, c.sizes.minimum) << c.rate << "/" << c.latencyIndex;
    EXPECT_EQ(sizes.maximum, c.sizes.maximum) << c.rate << "/" << c.latencyIndex;
    EXPECT_EQ(sizes.preferred, c.sizes.preferred) << c.rate << "/" << c.latencyIndex;
    EXPECT_EQ(sizes.granularity, c.sizes.granularity) << c.rate << "/" << c.latencyIndex;
    EXPECT_EQ(latencies.input, c.latencies.input) << c.rate << "/" << c.latencyIndex;
    EXPECT_EQ(latencies.output, c.latencies.output) << c.rate << "/" << c.latencyIndex;
}

class AsioDeviceTest : public MachineTest {
protected:
    void TearDown() override
    {
        // Apps go first, so each process closes its handles while the driver and device still
        // exist.
        apps_.clear();
        // The host system is destroyed before the base teardown, so the machine outlives it.
        system_.reset();
        MachineTest::TearDown();
    }

    void start(const std::vector<EngineSpec>& engines, std::string product = "Headphone Amp")
    {
        sim::UsbDevice device(sim::buildDescriptors(asioDeviceDescription(engines, std::move(product))));
        // model_ keeps the audio model reachable after the device object is moved into the port.
        model_ = sim::attachAudioModel(device, asioChip());
        startDevice(std::move(device));
    }
    void startDevice(sim::UsbDevice device)
    {
        system_.emplace();
        // The driver is loaded before the device is plugged, and port_ is kept so fdo() can find
        // the functional device later.
        ASSERT_TRUE(system_->loadDriver(&DriverEntry));
        port_ = &system_->plug(std::move(device));
        ASSERT_EQ(system_->addAndStart(*port_), STATUS_SUCCESS);
    }
    // A single engine with a default EngineSpec.
    void startStereo() { start({EngineSpec{}}); }

    AsioApp& app(bool is32bit = false)
    {
        // Each app sits behind a unique_ptr, so references returned earlier stay valid when apps_
        // grows.
        apps_.push_back(std::make_unique<AsioApp>(is32bit));
        // A failed open is recorded as a test failure, but the app is still returned with file_
        // invalid.
        EXPECT_TRUE(apps_.back()->open());
        return *apps_.back();
    }

    PDEVICE_OBJECT fdo() { return system_->functionalDevice(*port_); }

    // optional, so startDevice builds a fresh system per test and TearDown can destroy it at a
    // chosen point.
    std::optional<host::System> system_;
    host::UsbPort* port_ = nullptr;
    std::shared_ptr<sim::Uac1DeviceModel> model_;
    std::vector<std::unique_ptr<AsioApp>> apps_;
};

} // namespace trvtest

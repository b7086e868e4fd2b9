// The ASIO driver as a host application meets it: a user process of the host, the driver
// installed and found in the registry, created through COM, on a started device.
#pragma once
#include <host/asio/asio_host.h>
#include <sim/profiles/profiles.h>

#include <functional>
#include <thread>

#include "asio/asio_fixture.h"

namespace trvtest {

inline constexpr const char* kAsioDriverName = "ASIO driver for VURO TRV-3E";

class AsioDriverTest : public AsioDeviceTest {
protected:
    void TearDown() override
    {
        closeHost();
        AsioDeviceTest::TearDown();
    }

    void startProfile(const char* name)
    {
        system_.emplace();
        ASSERT_TRUE(system_->loadDriver(&DriverEntry));
        port_ = &system_->plug(sim::makeAudioDevice(*sim::findProfile(name)));
        ASSERT_EQ(system_->addAndStart(*port_), STATUS_SUCCESS);
    }

    // The device's streaming endpoints (lock the device to use them).
    sim::StreamingEndpoints& endpoints() { return sim::audioDeviceOf(port_->device())->streaming(); }

    void enterHostProcess()
    {
        if (process_ == nullptr) {
            process_ = std::make_unique<platform::UserProcess>();
            scope_.emplace(*process_);
        }
    }

    // Installs the driver, finds it among the installed ASIO drivers and creates it.
    IASIO* openDriver(bool init = true)
    {
        enterHostProcess();
        EXPECT_EQ(host::registerAsioServer(TRV_ASIO_DRIVER_PATH), 0);
        CLSID clsid{};
        for (const host::InstalledAsioDriver& driver : host::installedAsioDrivers()) {
            if (driver.name == kAsioDriverName) {
                clsid = driver.clsid;
            }
        }
        host_ = std::make_unique<host::AsioHost>();
        EXPECT_EQ(host_->create(clsid), S_OK);
        IASIO* driver = host_->driver();
        if (driver != nullptr && init) {
            EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        }
        return driver;
    }

    void closeHost()
    {
        host_.reset();
        CoFreeUnusedLibraries();
        scope_.reset();
        process_.reset();
    }

    // Buffers for the first `outputs` outputs and `inputs` inputs.
    std::vector<ASIOBufferInfo> createBuffers(IASIO* driver, LONG outputs, LONG inputs, LONG frames,
                                              ASIOError expected = ASE_OK)
    {
        std::vector<ASIOBufferInfo> infos;
        for (LONG c = 0; c < outputs; ++c) {
            infos.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        for (LONG c = 0; c < inputs; ++c) {
            infos.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        EXPECT_EQ(driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), frames, host_->callbacks()),
                  expected);
        return infos;
    }

    // Runs `body` on a thread of the host process (as a host's UI thread calls the driver)
    // while simulated time goes on, and waits for it.
    void onHostThread(std::function<void()> body, std::function<void()> meanwhile)
    {
        std::atomic<bool> attached{false};
        std::atomic<bool> done{false};
        platform::UserProcess* process = process_.get();
        std::thread thread([&] {
            platform::ThreadAttachment attachment("host ui");
            platform::ProcessScope scope(*process);
            attached = true;
            body();
            done = true;
        });
        // Simulated time must know the thread before anything here waits on it.
        while (!attached) {
            std::this_thread::yield();
        }
        meanwhile();
        while (!done) {
            machine().runFor(platform::kMillisecond);
        }
        thread.join();
    }

    std::unique_ptr<platform::UserProcess> process_;
    std::optional<platform::ProcessScope> scope_;
    std::unique_ptr<host::AsioHost> host_;
};

} // namespace trvtest

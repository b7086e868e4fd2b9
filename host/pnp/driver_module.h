// The kernel driver as the I/O manager loads it: the TRV-3E module entered at DriverEntry.
#pragma once
#include <km/wdm.h>
#include <platform/machine.h>

#include <cstdio>
#include <string>

namespace host {

class DriverModule {
public:
    // Loads the module and runs DriverEntry; check loaded() and status().
    explicit DriverModule(const std::string& path = TRV_DRIVER_PATH);
    ~DriverModule();  // unloads; pool blocks left then are leaks
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    bool loaded() const { return driver_ != nullptr; }
    NTSTATUS status() const { return status_; }
    const std::string& error() const { return error_; }
    PDRIVER_OBJECT driver() const { return driver_; }
    void unload();

private:
    PDRIVER_OBJECT driver_ = nullptr;
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
    std::string error_;
};

} // namespace host

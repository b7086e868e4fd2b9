/*
 * Loads the driver module through the I/O manager, gives a failed DriverEntry a readable error,
 * and unloads the module at most once, checking the pool for leaks afterwards.
 */
#include "driver_module.h"

#include <platform/io_manager.h>

namespace host {

DriverModule::DriverModule(const std::string& path)
{
    driver_ = platform::Machine::current().io().loadDriverModule(path, u"TRV-3E", &status_, &error_);
    // The loader's own error text is kept; only a failure that left none gets one built from the
    // status.
    if (driver_ == nullptr && error_.empty()) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "DriverEntry failed with 0x%08X", static_cast<unsigned>(status_));
        error_ = buffer;
    }
}

DriverModule::~DriverModule() { unload(); }

void DriverModule::unload()
{
    if (driver_ != nullptr) {
        platform::Machine::current().io().unloadDriver(driver_);
        driver_ = nullptr;
        platform::Machine::current().checkPoolLeaks("after the driver unloaded");
    }
}

} // namespace host

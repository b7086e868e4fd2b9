// What an ASIO host application (a digital audio workstation) does with an ASIO driver:
// it installs the driver as its installer would, finds it among the installed ASIO
// drivers in the registry, creates it through COM and answers its callbacks. ASIO
// callbacks carry no context, so one host at a time answers them.
#pragma once
#include <asio/iasio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// The installer's step (what regsvr32 does): load the module, run its DllRegisterServer
// or DllUnregisterServer, unload it. Returns the export's result; -1000 when the module
// or the export cannot be found.
long registerAsioServer(const std::string& modulePath);
long unregisterAsioServer(const std::string& modulePath);

struct InstalledAsioDriver {
    std::string name;         // the key under SOFTWARE\ASIO
    std::string description;
    CLSID clsid{};
};
// The ASIO drivers the registry lists, as hosts enumerate them; entries whose class
// identifier cannot be read are left out.
std::vector<InstalledAsioDriver> installedAsioDrivers();

class AsioHost {
public:
    // Called on the driver's worker thread for every buffer switch: the half to fill and
    // read, and the time information (null without time-info mode).
    using SwitchHandler = std::function<void(long index, const ASIOTime* time)>;

    AsioHost();
    ~AsioHost();  // releases the driver
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // CoCreateInstance with the class identifier as interface, as hosts ask for IASIO.
    HRESULT create(const CLSID& clsid);
    IASIO* driver() const { return driver_; }
    // Drops the driver without any further call into it, as a host that exits does.
    void release();

    // Answers to the driver's questions.
    void setEngineVersion(long version) { engineVersion_ = version; }
    void setTimeInfo(bool supported) { timeInfo_ = supported; }
    void onSwitch(SwitchHandler handler);

    ASIOCallbacks* callbacks() { return &callbacks_; }

    // What the driver told the host, in order: "switch", "switchTimeInfo", "rate <hz>",
    // "reset", and the count of switches.
    std::vector<std::string> events() const;
    long switches() const { return switches_.load(); }
    void clearEvents();

private:
    static void bufferSwitch(LONG index, ASIOBool directProcess);
    static void sampleRateDidChange(ASIOSampleRate rate);
    static LONG asioMessage(LONG selector, LONG value, void* message, double* opt);
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool directProcess);
    void note(std::string event);
    void runSwitch(long index, const ASIOTime* time);

    IASIO* driver_ = nullptr;
    ASIOCallbacks callbacks_{};
    long engineVersion_ = 2;
    bool timeInfo_ = true;
    mutable std::mutex mutex_;
    SwitchHandler handler_;
    std::vector<std::string> events_;
    std::atomic<long> switches_{0};
};

} // namespace host

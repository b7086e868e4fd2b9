// What `trv3e start` saw, gathered once and printed as text or JSON.
#pragma once
#include <host/report/clock_report.h>
#include <host/report/engine_report.h>
#include "filter_report.h"
#include <host/report/registry_changes.h>
#include <km/wdm.h>

#include <optional>
#include <string>
#include <vector>

struct SelectedInterface {
    unsigned number = 0;
    unsigned alternate = 0;
    unsigned interfaceClass = 0;
    unsigned subclass = 0;
    unsigned protocol = 0;
};

struct RegisteredInterface {
    std::string className;  // KSCATEGORY_AUDIO, ... or the GUID again when it has no name
    std::string classGuid;
    std::string reference;
    std::string link;
    bool enabled = false;
};

struct StartReport {
    bool started = false;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    unsigned vendorId = 0;
    unsigned productId = 0;
    std::string product;
    std::string manufacturer;
    bool highSpeed = false;
    std::vector<std::string> hardwareIds;
    unsigned configurationValue = 0;
    std::vector<SelectedInterface> selected;
    std::vector<host::RegistryChange> registry;
    std::vector<RegisteredInterface> interfaces;
    std::vector<std::string> log;
    std::vector<std::string> verifier;
    std::string note;  // e.g. a malformed configuration served as it is
    std::string importNote;  // what --ini imported, or why nothing
    std::vector<host::EngineReport> engines;  // the wave filters of a started device
    std::vector<host::ClockReport> clocks;    // class 2.0: its clock sources and their rates
    std::vector<FilterView> subdevices;       // the filters it registered
    std::vector<std::string> controls;        // the topology filter's controls with their values
    std::vector<std::string> codec;           // the codec-register chip's codec, when there is one
    std::vector<PhysicalConnectionView> physicalConnections;
};

std::string statusText(NTSTATUS status);

void printStartReport(const StartReport& report);
std::string startReportJson(const StartReport& report);

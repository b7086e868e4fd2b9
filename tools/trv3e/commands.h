// The verbs of trv3e. Each returns the process exit code.
#pragma once
#include "arguments.h"
#include "filter_report.h"

#include <km/wdm.h>
#include <string>
#include <vector>

int runDevices(const Arguments& arguments);
int runStart(const Arguments& arguments);
int runPlay(const Arguments& arguments);
int runRecord(const Arguments& arguments);
int runTopology(const Arguments& arguments);
int runControl(const Arguments& arguments);
int runExport(const Arguments& arguments);
int runIoctl(const Arguments& arguments);
int runAsio(const Arguments& arguments);
int runPanel(const Arguments& arguments);
int runScenario(const Arguments& arguments);

class DriverSession;
// Sets NODE to VALUE on every channel, as `trv3e control NODE --set VALUE` does; throws
// UsageError for a node or a value the filter does not have. Returns what it set.
std::string setControl(DriverSession& session, const std::string& node, const std::string& value, NTSTATUS* status);
// Throws UsageError, as setControl would, for a node or value the filter does not have;
// sets nothing. option names where the value came from in the message ("--set", "control").
void checkControl(DriverSession& session, const std::string& node, const std::string& value, const std::string& option);
// One line per controllable node of the started device's topology filter: its index, name,
// current value per channel in its units, and its range, read as an application reads them.
std::vector<std::string> describeControls(DriverSession& session);

// The registered filters of a started device, and the physical connections between them.
std::vector<FilterView> describeFilters(PDEVICE_OBJECT fdo);
std::vector<PhysicalConnectionView> describePhysicalConnections(PDEVICE_OBJECT fdo);

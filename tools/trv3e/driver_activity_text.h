// The driver's activity (events generated, subdevices and connections registered and
// unregistered, device power states) as report lines, one kind of thing per prefix:
// "event:", "subdevice:", "connection:", "power:".
#pragma once
#include <platform/driver_activity.h>

#include <string>
#include <vector>

std::string driverActivityText(const platform::DriverActivity& activity);

// Registrations of one kind at one moment fold into one line ("subdevice: Topology, Wave
// registered"), as a start registers a handful at once; other entries stay one a line.
// Each run is given with the first entry of it.
struct DriverActivityLine {
    const platform::DriverActivity* first;
    std::string text;
};
std::vector<DriverActivityLine> driverActivityLines(const std::vector<platform::DriverActivity>& activities);

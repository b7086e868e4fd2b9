// What a user-mode program does first to reach a driver's device interface: ask SetupAPI
// for the present interfaces of a class and take the first one's path, ready for CreateFileA.
#pragma once
#include <km/wdm.h>

#include <string>

namespace platform {

// The path of the first present device interface of the class; empty when there is none.
std::string firstPresentInterfacePath(const GUID& interfaceClass);

} // namespace platform

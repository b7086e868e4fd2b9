// The USB driver interface as driver code includes it.
#pragma once
#include "usb.h"

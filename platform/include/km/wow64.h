// Whether the process that sent a request is a 32-bit one (a WOW64 process on 64-bit
// Windows). Drivers that take handles or return addresses in a caller's width ask it.
#pragma once
#include "io.h"

extern "C" {
BOOLEAN IoIs32bitProcess(PIRP Irp);
}

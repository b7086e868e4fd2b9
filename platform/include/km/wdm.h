// The kernel-mode interfaces driver code includes (as <wdm.h> or <ntddk.h>).
#pragma once
#include "ntdef.h"
#include "rtl.h"
#include "ntstrsafe.h"
#include "ke.h"
#include "ex.h"
#include "ob.h"
#include "io.h"
#include "zw.h"

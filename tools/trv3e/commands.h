// The verbs of trv3e. Each returns the process exit code.
#pragma once
#include "arguments.h"

int runDevices(const Arguments& arguments);
int runStart(const Arguments& arguments);
int runPlay(const Arguments& arguments);
int runRecord(const Arguments& arguments);

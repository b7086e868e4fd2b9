// Where a verb's machine-readable output goes: a file, or standard output for "-".
#pragma once
#include <string>

#include "arguments.h"

// Fails early (UsageError) when the file named by --OPTION cannot be written, so a long
// run does not end in a report that has nowhere to go.
void checkOutputWritable(const Arguments& arguments, const std::string& option);

// Writes text to --OPTION's file (or standard output for "-"); throws RunError when the
// write fails. Nothing happens when the option was not given.
void writeOutput(const Arguments& arguments, const std::string& option, const std::string& text);

// True when --json goes to standard output: the text report then stays off it.
bool jsonOnStandardOutput(const Arguments& arguments);

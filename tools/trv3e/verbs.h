// The verbs of trv3e with their options: one table serves parsing, help and the README.
#pragma once
#include <vector>

#include "arguments.h"

const std::vector<VerbSpec>& verbTable();
const VerbSpec* findVerb(std::string_view name);

// `trv3e help` and `trv3e VERB --help`.
std::string generalHelp();
std::string verbHelp(const VerbSpec& verb);

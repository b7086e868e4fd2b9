// Tests run once per built-in device profile: the names to run over, and each one as a
// test name (gtest takes letters, digits and underscores only).
#pragma once
#include <gtest/gtest.h>

#include <sim/profiles/profiles.h>

#include <cctype>
#include <string>
#include <vector>

namespace trvtest {

inline std::vector<std::string> builtInProfileNames()
{
    std::vector<std::string> names;
    for (const sim::Profile& profile : sim::builtInProfiles()) {
        names.push_back(profile.name);
    }
    return names;
}

inline std::string profileTestName(const testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

} // namespace trvtest

// A fresh emulated machine per test (virtual time, in-memory registry), torn down before
// the verifier is checked, so leaks found at shutdown fail the test that caused them.
#pragma once
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <memory>
#include <optional>

class MachineTest : public testing::Test {
protected:
    void SetUp() override { machine_.emplace(options()); }
    void TearDown() override
    {
        machine_.reset();  // no-op when the test shut the machine down itself
        expectVerifierSilent();
    }
    virtual platform::MachineOptions options() { return {}; }

    platform::Machine& machine() { return *machine_; }
    void shutdownMachine() { machine_.reset(); }

    static void expectVerifierSilent()
    {
        for (const auto& report : platform::Verifier::instance().takeReports()) {
            ADD_FAILURE() << "verifier: " << report.kind << ": " << report.message;
        }
    }

    std::optional<platform::Machine> machine_;
};

// A machine with its own state folder (registry file and \SystemRoot\), removed after
// the test, for tests that look at what reaches the disk. Fails the test on any
// verifier report it did not take itself.
#pragma once
#include <platform/machine.h>
#include <platform/verifier.h>

#include <km/wdm.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace trvtest {

class StateFolder {
public:
    StateFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("trv-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
    {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~StateFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

class StateMachineTest : public ::testing::Test {
protected:
    StateMachineTest() { boot(); }
    ~StateMachineTest() override
    {
        machine_.reset();
        for (const auto& report : platform::Verifier::instance().takeReports()) {
            ADD_FAILURE() << "verifier: " << report.kind << ": " << report.message;
        }
    }

    // Shuts the machine down and starts a new one on the same state folder.
    void reboot()
    {
        machine_.reset();
        boot();
    }
    platform::Machine& machine() { return *machine_; }
    const std::filesystem::path& stateDir() const { return state_.path(); }

private:
    void boot()
    {
        platform::MachineOptions options;
        options.stateDir = state_.path();
        machine_.emplace(options);
        std::filesystem::create_directories(machine_->systemRoot());
    }

    StateFolder state_;
    std::optional<platform::Machine> machine_;
};

// A UNICODE_STRING over its own storage.
class NtName {
public:
    explicit NtName(std::u16string text) : text_(std::move(text))
    {
        value_.Buffer = text_.data();
        value_.Length = static_cast<USHORT>(text_.size() * 2);
        value_.MaximumLength = value_.Length;
    }
    NtName(const NtName&) = delete;
    NtName& operator=(const NtName&) = delete;
    PUNICODE_STRING get() { return &value_; }

private:
    std::u16string text_;
    UNICODE_STRING value_{};
};

} // namespace trvtest

// Runs the trv3e program as a user would, from a shell, and keeps what it printed.
#pragma once
#include <filesystem>
#include <string>

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// args is shell text (quoted where needed); cwd empty: a fresh temporary folder.
CliRun runCli(const std::string& args, const std::filesystem::path& cwd = {});

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/*
 * Runs the built trv3e binary through the shell with its output redirected to files, then reads
 * those files back; ScratchFolder supplies the capture folder and, by default, the working folder.
 */
#include "cli/cli_runner.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

ScratchFolder::ScratchFolder()
{
    // The process id plus a process-wide counter keep folder names distinct between tests and
    // between test processes.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("trv-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

CliRun runCli(const std::string& args, const std::filesystem::path& cwd)
{
    ScratchFolder capture;
    const std::filesystem::path where = cwd.empty() ? capture.path() : cwd;
    const std::string command = "cd '" + where.string() + "' && '" TRV_CLI_PATH "' " + args + " >'" +
                                (capture.path() / "out").string() + "' 2>'" + (capture.path() / "err").string() + "'";
    const int status = std::system(command.c_str());
    CliRun run;
    // A run killed by a signal reports 128 plus the signal number, as shells do: SIGSEGV (11)
    // gives 139.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readAll(capture.path() / "out");
    run.err = readAll(capture.path() / "err");
    return run;
}

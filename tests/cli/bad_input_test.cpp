// Every bad input ends in one line on standard error that names the problem, and a
// documented exit code: 2 for bad usage, 1 for a run that could not be done. Nothing
// escapes as an uncaught exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli/cli_runner.h"

namespace {

// One failing command line: the exit code it must end with and a fragment its standard error must
// contain.
struct BadInput {
    std::string args;  // "@" stands for a scratch folder, "@file" for a plain file in it
    int exitCode;
    std::string named;  // what the message must say
};

// Replaces each '@' with the scratch folder's path plus a slash, so "@file" becomes FOLDER/file
// and a bare "@" becomes FOLDER/, the folder itself.
std::string expand(std::string text, const ScratchFolder& scratch)
{
    const std::string folder = scratch.path().string();
    // The next search starts at the slash just inserted, past the folder text, so an '@' inside
    // the folder's own path is never replaced; "@a @b" yields FOLDER/a FOLDER/b.
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size())) {
        text.replace(at, 1, folder + "/");
    }
    return text;
}

TEST(CliBadInput, EveryFailureIsOneLineWithItsExitCode)
{
    // Every case expects exit code 2 for bad usage except the last two, which the device cannot
    // serve and so expect 1.
    const BadInput cases[] = {
        // Usage.
        {"", 2, "usage: trv3e VERB"},
        {"frob", 2, "unknown verb 'frob'"},
        {"play --frob", 2, "unknown option --frob"},
        {"play --seconds", 2, "--seconds needs a value"},
        {"play --drift=yes", 2, "--drift takes no value"},
        {"ioctl SET_SAMPLE_RATE abc", 2, "'abc' is not a number"},
        {"ioctl GET_DEVICE_NAME extra", 2, "takes no arguments"},
        {"play --seconds 1 --seconds 2", 2, "--seconds is given twice"},
        {"control", 2, "control needs NODE"},
        {"export headphone-amp", 2, "export needs DIR"},
        {"start --device headset --descriptors @", 2, "either --device or --descriptors"},
        {"start --device nosuch", 2, "unknown device profile 'nosuch'"},
        {"start --descriptors @missing", 2, "cannot load descriptors"},
        // Numbers: out of range, wrapping, fractional, not finite, garbage.
        {"play --rate 4295011396", 2, "--rate: '4295011396' is out of range"},
        {"play --rate 99999999999999999999999", 2, "is out of range: give a whole number from 1 to 4294967295"},
        {"play --bits 4294967312", 2, "--bits: '4294967312' is out of range"},
        {"play --rate 48000.7", 2, "'48000.7' is not a whole number"},
        {"play --rate 0", 2, "from 1 to"},
        {"play --rate 48k", 2, "'48k' is not a number"},
        {"play --seconds nan", 2, "'nan' is not a finite number"},
        {"play --seconds inf", 2, "'inf' is not a finite number"},
        {"play --seconds 1e300", 2, "'1e300' is out of range: give a number from 0.001 to 86400"},
        {"play --seconds -1", 2, "out of range"},
        {"play --seconds 1x", 2, "'1x' is not a number"},
        {"control volume --channel abc --device headphone-amp", 2, "--channel: 'abc' is not a number: give a whole number from 0 to 1"},
        {"control volume --channel 2 --device headphone-amp", 2, "from 0 to 1"},
        {"control volume --set +1000 --device headphone-amp", 2, "from -60.00 dB to 0.00 dB"},
        {"control volume --set loud --device headphone-amp", 2, "'loud' is not a number"},
        {"control mute --set maybe --device headphone-amp", 2, "mute takes on or off"},
        {"control volume --get --set 1 --device headphone-amp", 2, "give one of --get, --set and --list"},
        {"control bass --device headphone-amp", 2, "this device has no bass node; its controls: mute (node 0), volume (node 1)"},
        {"control 99 --device headphone-amp", 2, "has no node 99"},
        // Files that are folders, missing, or cannot be written.
        {"play --wav @nowhere/x.wav", 2, "--wav: cannot write"},
        {"play --wav @", 2, "is a folder, not a file"},
        {"play --input @", 2, "is a folder, not a WAV file"},
        {"play --input @none.wav", 2, "no such file"},
        {"play --input @file", 2, "not a RIFF WAVE file"},
        {"record --device headset --source @", 2, "is a folder, not a WAV file"},
        {"start --json @nowhere/x.json", 2, "--json: cannot write"},
        {"topology --dot @", 2, "--dot: "},
        {"start --ini @none.ini", 2, "--ini: "},
        {"start --ini @", 2, "is not a file"},
        {"export headphone-amp @file", 2, "is not a folder"},
        // State folders that cannot be used.
        {"start --state @file", 2, "--state " },
        {"start --state /dev/null", 2, "--state /dev/null is not a folder"},
        // Scenarios: the file, its lines, the fault plan and the seed.
        {"scenario", 2, "scenario needs FILE"},
        {"scenario @none.scn", 2, "cannot read the scenario file"},
        {"scenario @file", 2, "file:1: a time in seconds from 0 to 86400, not 'not'"},
        {"scenario @file --faults error=2", 2, "--faults: fault plan: error needs a probability from 0 to 1"},
        {"scenario @file --faults boom=0.1", 2, "unknown fault \"boom\""},
        {"scenario @file --seed -1", 2, "--seed: "},
        // The run cannot be done as asked.
        {"record --device headphone-amp", 1, "the device has no capture endpoint"},
        {"play --rate 8000", 1, "has no PCM format with 8000 Hz; it offers:"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh scratch folder holding a plain text file named "file", which the
        // @file cases use as an input that is neither audio, a scenario nor a folder.
        ScratchFolder scratch;
        std::ofstream(scratch.path() / "file") << "not audio";
        // Gives the run a state folder inside the scratch folder unless the case sets --state
        // itself, has no arguments, or begins with frob or export; those run exactly as written.
        const std::string withState = expand(c.args, scratch) +
                                      (c.args.find("--state") == std::string::npos && !c.args.empty() &&
                                               c.args.rfind("frob", 0) != 0 && c.args.rfind("export", 0) != 0
                                           ? " --state " + (scratch.path() / "state").string()
                                           : "");
        // The scratch folder is also the working folder, so any relative path the program uses
        // resolves inside it and is removed with it.
        const CliRun run = runCli(withState, scratch.path());
        SCOPED_TRACE("trv3e " + withState);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        // "terminate called" is what the C++ runtime prints when an exception escapes uncaught;
        // its absence shows the failure was handled.
        EXPECT_EQ(run.err.find("terminate called"), std::string::npos);
        // The empty command line is exempt from the one-line rule; for it only the usage fragment
        // is checked.
        if (!c.args.empty()) {
            // Exactly one newline on standard error: the whole message is a single line.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
}

// /proc cannot take a new folder, so start without --state, run there, must fail with exit code 1
// and point the user at --state.
TEST(CliBadInput, ADefaultStateFolderThatCannotBeCreatedIsNamed)
{
    const CliRun run = runCli("start", "/proc");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot create the state folder ./trv3e-state"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("give --state DIR"), std::string::npos) << run.err;
}

TEST(CliBadInput, HelpListsEveryVerbAndEachVerbItsOptions)
{
    // Verbs are matched with their two-space indent, so a verb only mentioned in prose does not
    // pass the check.
    const CliRun help = runCli("help");
    EXPECT_EQ(help.exitCode, 0);
    for (const char* verb : {"devices", "start", "play", "record", "topology", "control NODE", "export PROFILE DIR"}) {
        EXPECT_NE(help.out.find(std::string("  ") + verb), std::string::npos) << verb;
    }
    EXPECT_NE(help.out.find("exit codes"), std::string::npos);
    // Help for one verb also exits 0 and shows each option with its argument name and its default.
    const CliRun play = runCli("play --help");
    EXPECT_EQ(play.exitCode, 0);
    EXPECT_NE(play.out.find("--seconds S"), std::string::npos);
    EXPECT_NE(play.out.find("(default: 10)"), std::string::npos);
}

} // namespace

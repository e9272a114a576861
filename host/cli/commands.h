// Subcommands of othost. Each command's source file registers itself with a
// static CommandRegistrar, so adding a command touches no other file.
#ifndef OTHOST_CLI_COMMANDS_H
#define OTHOST_CLI_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace othost::cli {

// The exit codes of every command (listed in `othost --help`).
enum ExitCode : int {
    kExitOk = 0,      // success
    kExitFailed = 1,  // a check or a render failed
    kExitUsage = 2,   // the command line is wrong
    kExitInput = 3,   // an input file cannot be read or loaded
};

// Declares the command's options on `command` and returns the function that
// runs it once the command line is parsed; that function answers the exit code.
using CommandSetup = std::function<std::function<int()>(CLI::App& command)>;

struct CommandEntry {
    std::string name;
    std::string description;
    CommandSetup setup;
};

std::vector<CommandEntry>& Commands();

// Where deliverable names are looked up unless --plugins says: the plugins/
// folder beside this program, or, for an installed othost, the deliverables'
// folder under the same prefix.
std::string DefaultPluginDir();

struct CommandRegistrar {
    CommandRegistrar(std::string name, std::string description, CommandSetup setup) {
        Commands().push_back({std::move(name), std::move(description), std::move(setup)});
    }
};

// "othost NAME: " (or "othost: "), the start of every message of a command.
inline std::string Prefix(const std::string& command) {
    return command.empty() ? "othost: " : "othost " + command + ": ";
}

}  // namespace othost::cli

#endif  // OTHOST_CLI_COMMANDS_H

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
    kExitOk = 0,        // success
    kExitFailed = 1,    // a check or a render failed
    kExitUsage = 2,     // the command line is wrong
    kExitInput = 3,     // an input file cannot be read or loaded
    kExitNotSaved = 4,  // done, but a module's data went to a recovery file or was lost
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

// Where deliverable names are looked up: the --plugins folders in the order
// given, then DefaultPluginDir().
std::vector<std::string> PluginFolders(const std::vector<std::string>& extra);

// The library file a PLUGIN argument names: a path when it holds a '/' or
// ends in the library suffix (a name alone then is a file in the current
// folder), else a deliverable name looked up in `folders`. False with a
// message (without the prefix) when there is no such file; a path is not
// checked further.
bool FindLibrary(const std::string& argument, const std::vector<std::string>& folders, std::string* path,
                 std::string* error);

// Whether a file may be written at `path` before any work starts: not a
// folder, a device or another file that is not ordinary, in an existing
// folder this process may write to. False with the reason, which follows the
// quoted path.
bool CheckWritable(const std::string& path, std::string* why);

// A number option's check with a message that says what is expected
// (`above`: the low end itself is not allowed).
CLI::Validator ExpectNumber(const std::string& what, double low, double high, bool above = false);
// The same for a whole number.
CLI::Validator ExpectWhole(const std::string& what, long long low, long long high);

struct CommandRegistrar {
    CommandRegistrar(std::string name, std::string description, CommandSetup setup) {
        Commands().push_back({std::move(name), std::move(description), std::move(setup)});
    }
};

// "othost NAME: " (or "othost: "), the start of every message of a command.
inline std::string Prefix(const std::string& command) {
    return command.empty() ? "othost: " : "othost " + command + ": ";
}

// Runs `python -m MODULE ARGS...` (the package's interpreter, the package on
// its path) in place of this program, for `command`'s work that lives in the
// Python package (plot, sweep). Answers an exit code only when it cannot.
int RunPythonModule(const std::string& command, const std::string& module, const std::vector<std::string>& args);
// The setup of a command that is the Python package's module `module`: every
// argument after the command's name, --help included, goes to it.
CommandSetup PythonModuleCommand(const std::string& command, const std::string& module);

}  // namespace othost::cli

#endif  // OTHOST_CLI_COMMANDS_H

// othost: the reference host's command line.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "commands.h"
#include "completion.h"
#include "ot_version.h"

namespace othost::cli {
// Builds the command line from the registered commands and runs the one the user names, next to
// the helpers that commands share for finding libraries and checking option values. Registrars
// fill Commands() before main starts; main then sorts the entries, lets each setup declare its
// options, parses, and calls the runner of the parsed subcommand. Setup has to come before parsing
// and running after it, because runners read settings that parsing fills in. Failures end as a
// message on standard error and one of the ExitCode values.
std::string DefaultPluginDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "plugins";
    const auto beside = self.parent_path() / "plugins";
#ifdef OT_INSTALLED_PLUGIN_DIR
    const auto installed = self.parent_path() / OT_INSTALLED_PLUGIN_DIR;
    if (!std::filesystem::is_directory(beside, ec) && std::filesystem::is_directory(installed, ec))
        return installed.lexically_normal().string();
#endif
    return beside.string();
}

std::vector<std::string> PluginFolders(const std::vector<std::string>& extra) {
    std::vector<std::string> folders;
    for (const std::string& folder : extra)
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    // The default folder comes last, so a module in a given folder is found before a stock one of
    // the same name. Duplicates are compared as text: "a" and "a/" count as two folders.
    if (std::find(folders.begin(), folders.end(), DefaultPluginDir()) == folders.end())
        folders.push_back(DefaultPluginDir());
    return folders;
}

bool FindLibrary(const std::string& argument, const std::vector<std::string>& folders, std::string* path,
                 std::string* error) {
    namespace fs = std::filesystem;
    // A deliverable's name has no folder and no extension (libc.so.6 is a file name).
    const bool is_path = argument.find('/') != std::string::npos || fs::path(argument).has_extension();
    std::error_code ec;
    // An argument such as "my.so" or "./resonator" is taken as it stands and the folders are not
    // searched; a bare "resonator" goes on to the lookup below.
    if (is_path) {
        *path = argument;
        if (fs::exists(argument, ec)) return true;
        *error = argument + ": no such file";
        return false;
    }
    std::vector<std::string> known;
    for (const std::string& folder : folders) {
        // An empty folder joined with the file name would give a path relative to the current
        // folder, so it is skipped.
        if (folder.empty()) continue;
        const fs::path file = fs::path(folder) / (argument + OT_PLUGIN_SUFFIX);
        if (fs::is_regular_file(file, ec)) {
            *path = file.string();
            return true;
        }
        // Names are gathered for the error message while searching. A folder that cannot be opened
        // sets `ec` and yields no entries instead of throwing.
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().extension() == OT_PLUGIN_SUFFIX) known.push_back(entry.path().stem().string());
    }
    if (fs::is_regular_file(argument, ec)) {  // a file in the current folder named without a suffix
        *path = argument;
        return true;
    }
    // unique only drops neighbouring duplicates, so the names have to be sorted first; the same
    // deliverable may sit in several folders.
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    std::string where, names;
    for (const std::string& folder : folders) where += (where.empty() ? "\"" : ", \"") + folder + "\"";
    for (const std::string& name : known) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    *error = argument + ": no such file, and no deliverable of that name in " + where +
             " (the deliverables there: " + (names.empty() ? "none" : names) + ")";
    return false;
}

bool CheckWritable(const std::string& path, std::string* why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A path that does not exist is no failure here: its status passes both tests below, and the
    // folder then decides whether the file can be created.
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
        *why = "is a folder; expected a file name";
        return false;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        *why = "is not an ordinary file";
        return false;
    }
    fs::path folder = fs::path(path).parent_path();
    // A bare name such as "out.wav" has an empty parent path, which stands for the current folder.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) {
        *why = "cannot be written: there is no folder \"" + folder.string() + "\"";
        return false;
    }
#if !defined(_WIN32)
    if (::access(folder.c_str(), W_OK) != 0) {
        *why = "cannot be written: the folder is not writable";
        return false;
    }
    if (fs::exists(status) && ::access(path.c_str(), W_OK) != 0) {
        *why = "is write-protected; it is left as it is";
        return false;
    }
#endif
    return true;
}

CLI::Validator ExpectNumber(const std::string& what, double low, double high, bool above) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // With `above` and a low end of 0, "0" is refused and "0.001" is accepted.
            const bool low_ok = above ? v > low : v >= low;
            // Refuses text without a number, text with something after it ("12x") and values out
            // of range. The range test is a negated "is inside" because strtod also reads "nan",
            // for which every comparison is false; testing v > high instead would let it through.
            if (end == text.c_str() || *end != '\0' || !(low_ok && v <= high))
                return "expected " + what + ", not " + text;
            return "";
        },
        "", what);
}

CLI::Validator ExpectWhole(const std::string& what, long long low, long long high) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would refuse a good number. The check matters when `high` is the largest long long:
            // an overflowing text is clamped to that value and would pass the range test.
            errno = 0;
            const long long v = std::strtoll(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || errno != 0 || v < low || v > high)
                return "expected " + what + ", not " + text;
            return "";
        },
        "", what);
}

std::vector<CommandEntry>& Commands() {
    // Built on the first call, because registrars in other source files run in no fixed order
    // before main. A namespace-scope vector might not be constructed yet when the first of them
    // adds its entry.
    static std::vector<CommandEntry> commands;
    return commands;
}
}  // namespace othost::cli

namespace {

// Shown below the help text. The codes 0 to 4 have to agree with ExitCode; the interruption codes
// are 128 plus the signal number and are not part of that enum.
const char* const kExitCodes = R"(
Exit codes:
  0  success
  1  a check or a render failed
  2  usage error (unknown option, bad value, missing argument)
  3  an input (patch, library, sound file) cannot be read or loaded
  4  render, play: a module could not save its data to its file (it went to a
     recovery file, or was lost); standard error says where
  129, 130, 143  interrupted by SIGHUP, SIGINT or SIGTERM
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace othost::cli;
    CLI::App app{"othost: loads, checks and runs module libraries."};
    app.set_version_flag("--version", std::string("othost ") + OT_VERSION_STRING);
    app.require_subcommand(1);
    app.footer(kExitCodes);
    auto& commands = Commands();
    // Registration order depends on how the program is linked; sorting gives the help a fixed
    // order.
    std::sort(commands.begin(), commands.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
    for (auto& entry : commands) {
        CLI::App* command = app.add_subcommand(entry.name, entry.description);
        runs.emplace_back(command, entry.setup(*command));
    }
    // Added outside the loop, so it has no entry in `runs` and is handled separately after
    // parsing.
    AddCompletionCommand(app);
    // A first word that names no subcommand is most likely a typing mistake.
    if (argc > 1 && argv[1][0] != '-') {
        std::string names;
        bool known = false;
        // The filter that accepts everything makes CLI11 return all declared subcommands; without
        // a filter it would return only those already parsed, which is none at this point.
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            // A hidden command has an empty group: it is left out of the list but still counts as
            // known, so naming it passes this check.
            if (!sub->get_group().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();  // not hidden
            known = known || sub->get_name() == argv[1];
        }
        if (!known) {
            std::cerr << Prefix("") << "unknown subcommand \"" << argv[1] << "\"; the subcommands are: " << names
                      << "\n"
                      << "Run 'othost --help' for the options.\n";
            return kExitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // Help and version requests arrive as this exception; exit prints their text and returns
        // 0. Success derives from ParseError, so it has to be caught first.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Stays empty when parsing failed before reaching a subcommand; the message then starts
        // with "othost: " and points to the general help.
        std::string command;
        for (auto& [sub, run] : runs)
            if (sub->parsed()) command = sub->get_name();
        std::cerr << Prefix(command) << e.what() << "\n"
                  << "Run 'othost " << (command.empty() ? "" : command + " ") << "--help' for the options.\n";
        return kExitUsage;
    }
    // Has to come before the loop: the completion command is not in `runs`, so it would fall
    // through to the usage error at the end.
    if (CompletionRequested(app)) return kExitOk;
    for (auto& [command, run] : runs) {
        if (!command->parsed()) continue;
        // Whatever a command did not foresee ends as a message and an exit code, never an abort.
        try {
            return run();
        } catch (const std::exception& e) {
            std::cerr << Prefix(command->get_name()) << "unexpected failure: " << e.what() << "\n";
        } catch (...) {
            std::cerr << Prefix(command->get_name()) << "unexpected failure\n";
        }
        // Reached only after one of the handlers above, since a runner that returns normally has
        // already left main.
        return kExitFailed;
    }
    return kExitUsage;
}

// othost: the reference host's command line.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "completion.h"
#include "ot_version.h"

namespace othost::cli {
// Finds the program through the /proc/self/exe link, so the answer does not depend on the current
// folder; only when the link cannot be read does it fall back to a relative "plugins".
std::string DefaultPluginDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "plugins";
    const auto beside = self.parent_path() / "plugins";
#ifdef OT_INSTALLED_PLUGIN_DIR
    const auto installed = self.parent_path() / OT_INSTALLED_PLUGIN_DIR;
    // The installed folder wins only if it exists and the one beside the program does not. When
    // neither exists the answer is still the folder beside the program, so callers may get a path
    // that is not there.
    if (!std::filesystem::is_directory(beside, ec) && std::filesystem::is_directory(installed, ec))
        return installed.lexically_normal().string();
#endif
    return beside.string();
}

// The list is a static inside the function because registrars in other source files call this
// during static initialization, in no fixed order between files; the first call builds it.
std::vector<CommandEntry>& Commands() {
    static std::vector<CommandEntry> commands;
    return commands;
}
}  // namespace othost::cli

namespace {

const char* const kExitCodes = R"(
Exit codes:
  0  success
  1  a check or a render failed
  2  usage error (unknown option, bad value, missing argument)
  3  an input (patch, library, sound file) cannot be read or loaded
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
    // The registration order depends on how the program was linked, so sorting gives the help and
    // the messages a fixed order.
    std::sort(commands.begin(), commands.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
    for (auto& entry : commands) {
        CLI::App* command = app.add_subcommand(entry.name, entry.description);
        // Runs the setup now, since the options must be declared before parsing, and keeps the
        // function it returns beside its subcommand for the dispatch at the end.
        runs.emplace_back(command, entry.setup(*command));
    }
    AddCompletionCommand(app);
    // A first word that names no subcommand is most likely a typing mistake.
    if (argc > 1 && argv[1][0] != '-') {
        std::string names;
        bool known = false;
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            if (!sub->get_group().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();  // not hidden
            // Hidden names count as known, so `completion` is accepted without being listed.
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
        // --help and --version end parsing by throwing CLI::Success. It derives from ParseError,
        // so its handler has to come first or a request for help would be reported as a usage
        // error.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string command;
        // Finds the subcommand reached before the error, so the message and the hint name it.
        for (auto& [sub, run] : runs)
            if (sub->parsed()) command = sub->get_name();
        std::cerr << Prefix(command) << e.what() << "\n"
                  << "Run 'othost " << (command.empty() ? "" : command + " ") << "--help' for the options.\n";
        return kExitUsage;
    }
    // The completion command has no entry in `runs`; without this check its successful run would
    // end in the usage code below.
    if (CompletionRequested(app)) return kExitOk;
    for (auto& [command, run] : runs) {
        if (command->parsed()) return run();
    }
    return kExitUsage;
}

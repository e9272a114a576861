// othost: the reference host's command line.
#include <algorithm>
#include <iostream>

#include "commands.h"

namespace othost::cli {
std::vector<CommandEntry>& Commands() {
    static std::vector<CommandEntry> commands;
    return commands;
}
}  // namespace othost::cli

int main(int argc, char** argv) {
    using namespace othost::cli;
    CLI::App app{"othost: loads, checks and runs module libraries."};
    app.require_subcommand(1);
    auto& commands = Commands();
    std::sort(commands.begin(), commands.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
    for (auto& entry : commands) {
        CLI::App* command = app.add_subcommand(entry.name, entry.description);
        runs.emplace_back(command, entry.setup(*command));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    for (auto& [command, run] : runs) {
        if (command->parsed()) return run();
    }
    return 1;
}

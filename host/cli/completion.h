// `othost completion bash`: a bash completion script made from the command
// definitions themselves, so it never falls behind the options.
#ifndef OTHOST_CLI_COMPLETION_H
#define OTHOST_CLI_COMPLETION_H

#include <CLI/CLI.hpp>

#include <string>

namespace othost::cli {

// The script for `app` and its subcommands.
std::string BashCompletion(const CLI::App& app);
// Adds the hidden `completion` command to `app`.
void AddCompletionCommand(CLI::App& app);
// After parsing: true when the completion command ran (and printed the script).
bool CompletionRequested(const CLI::App& app);

}  // namespace othost::cli

#endif  // OTHOST_CLI_COMPLETION_H

// othost sweep: a patch rendered at every point of a grid of settings. The
// sweep lives in the Python package (othost.sweeps), beside its Dask engine;
// this command runs it with the interpreter the package was built for,
// passing the arguments on as they are.
#include <string>
#include <vector>

#include "commands.h"

namespace {

othost::cli::CommandRegistrar sweep_command(
    "sweep", "Render a patch at every point of a grid of settings, with an index (othost sweep --help)",
    [](CLI::App& command) {
        // Everything after "sweep", --help included, belongs to the sweep.
        command.prefix_command();
        command.set_help_flag();
        CLI::App* self = &command;
        return std::function<int()>(
            [self] { return othost::cli::RunPythonModule("sweep", "othost.sweeps", self->remaining()); });
    });

}  // namespace

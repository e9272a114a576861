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
    othost::cli::PythonModuleCommand("sweep", "othost.sweeps"));

}  // namespace

// othost plot: pictures of measured responses and of renders. The plotting
// lives in the Python package (othost.plot); this command runs it with the
// interpreter the package was built for, passing the arguments on as they are.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

extern char** environ;

namespace {

// The folder that holds the package: python/ beside this program in a build
// tree, else the installed place under the prefix.
std::string PackageFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    const fs::path built = self.parent_path() / "python";
    if (fs::is_directory(built / "othost", ec)) return built.string();
    return (self.parent_path().parent_path() / OT_PYTHON_INSTALL_DIR).lexically_normal().string();
}

}  // namespace

int othost::cli::RunPythonModule(const std::string& command, const std::string& module,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {OT_PYTHON_EXECUTABLE, "-m", module};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string path_entry = "PYTHONPATH=" + PackageFolder();
    if (const char* old = std::getenv("PYTHONPATH"); old != nullptr && *old != '\0')
        path_entry += ":" + std::string(old);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.push_back(*e);
    env.push_back(path_entry.data());
    env.push_back(nullptr);

    ::execve(OT_PYTHON_EXECUTABLE, argv.data(), env.data());
    std::cerr << othost::cli::Prefix(command) << "cannot run " << OT_PYTHON_EXECUTABLE << ": " << std::strerror(errno)
              << "\n";
    return othost::cli::kExitFailed;
}

othost::cli::CommandSetup othost::cli::PythonModuleCommand(const std::string& command, const std::string& module) {
    return [command, module](CLI::App& app) {
        app.prefix_command();
        app.set_help_flag();
        CLI::App* self = &app;
        return std::function<int()>(
            [self, command, module] { return othost::cli::RunPythonModule(command, module, self->remaining()); });
    };
}

namespace {

othost::cli::CommandRegistrar plot_command(
    "plot", "Draw a module's measured response or a render's view into a PNG (othost plot --help)",
    othost::cli::PythonModuleCommand("plot", "othost.plot"));

}  // namespace

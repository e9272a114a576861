// othost validate: conformance and stress checks on module libraries.
#include <iostream>
#include <random>

#include "commands.h"
#include "validator.h"

namespace {

othost::cli::CommandRegistrar validate_command(
    "validate", "Check module libraries for conformance at the host boundary, under stress", [](CLI::App& command) {
        struct Settings {
            std::vector<std::string> paths;
            uint64_t seed = 0;
            bool quick = false;
        };
        auto settings = std::make_shared<Settings>();
        command.add_option("PLUGIN", settings->paths, "Module library files")->required();
        auto* seed = command.add_option("--seed", settings->seed, "Seed of every random choice (default: a fresh one)");
        command.add_flag("--quick", settings->quick, "Fewer repetitions, rates and block sizes");
        return std::function<int()>([settings, seed] {
            othost::validate::Options options;
            options.quick = settings->quick;
            options.seed = seed->count() > 0 ? settings->seed : (static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                                                     std::random_device{}();
            std::cout << "seed " << options.seed << (options.quick ? " (quick)" : "") << "\n";
            int checks = 0, failed = 0, skipped = 0;
            for (const auto& path : settings->paths) {
                othost::validate::ValidateLibrary(path, options, [&](const othost::validate::CheckResult& r) {
                    ++checks;
                    if (r.outcome == othost::validate::Outcome::Fail) ++failed;
                    if (r.outcome == othost::validate::Outcome::Skip) ++skipped;
                    std::cout << othost::validate::FormatResult(r) << std::endl;
                });
            }
            std::cout << checks << " checks, " << failed << " failed, " << skipped << " skipped\n";
            return failed == 0 ? 0 : 1;
        });
    });

}  // namespace

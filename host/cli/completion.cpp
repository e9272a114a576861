/*
 * Turns the option and subcommand definitions held by the CLI11 app into a bash script, printed by
 * a hidden subcommand. WordsOf gathers the spellings of one app's options, and BashCompletion
 * calls it for the top level and then for each listed subcommand, writing one case branch for
 * each. The subcommand prints from its parse callback, so by the time parsing returns the script
 * is already out, and CompletionRequested lets the caller see that and stop.
 */
#include "completion.h"

#include <iostream>
#include <sstream>

namespace othost::cli {

namespace {

struct OptionWords {
    std::string all;     // every spelling of every option
    std::string valued;  // the spellings of options that take a value, as a case pattern
};

OptionWords WordsOf(const CLI::App& app) {
    OptionWords words;
    for (const CLI::Option* option : app.get_options()) {
        // Positional arguments have no spelling to complete; the script offers file names for
        // them.
        if (option->get_positional()) continue;
        std::vector<std::string> names;
        for (const std::string& s : option->get_snames()) names.push_back("-" + s);
        for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
        for (const std::string& n : names) {
            words.all += (words.all.empty() ? "" : " ") + n;
            // A flag expects no items, so it stays out of `valued`; "-o" and "--output" of one
            // option become "-o|--output".
            if (option->get_items_expected_max() > 0) words.valued += (words.valued.empty() ? "" : "|") + n;
        }
    }
    return words;
}

}  // namespace

std::string BashCompletion(const CLI::App& app) {
    std::ostringstream out;
    std::string commands, command_words;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        commands += (commands.empty() ? "" : "|") + sub->get_name();
        command_words += sub->get_name() + " ";
    }
    const OptionWords top = WordsOf(app);
    out << "# bash completion for othost (made by `othost completion bash`)\n"
        << "_othost() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in " << commands << ") cmd=${COMP_WORDS[i]}; break ;; esac\n"
        << "    done\n"
        << "    case $cmd in\n"
        << "        '') COMPREPLY=($(compgen -W \"" << command_words << top.all << "\" -- \"$cur\")); return ;;\n";
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        const OptionWords w = WordsOf(*sub);
        out << "        " << sub->get_name() << ")\n";
        // Without a valued option the pattern would be empty, and `case $prev in )` is a syntax
        // error in bash.
        if (!w.valued.empty())
            out << "            case $prev in " << w.valued
                << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;; esac\n";
        out << "            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"" << w.all << "\" -- \"$cur\"));\n"
            << "            else COMPREPLY=($(compgen -f -- \"$cur\")); fi ;;\n";
    }
    out << "    esac\n"
        << "}\n"
        << "complete -o filenames -F _othost othost\n";
    return out.str();
}

void AddCompletionCommand(CLI::App& app) {
    CLI::App* completion = app.add_subcommand("completion", "Print a shell completion script");
    completion->group("");  // not listed in --help
    completion->add_option("SHELL", "The shell (bash)")->check(CLI::IsMember({"bash"}))->required();
    // The callback keeps a pointer to the app, which must outlive parsing; subcommands added later
    // still appear in the script.
    const CLI::App* root = &app;
    completion->callback([root] { std::cout << BashCompletion(*root); });
}

bool CompletionRequested(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == "completion" && sub->parsed()) return true;
    return false;
}

}  // namespace othost::cli

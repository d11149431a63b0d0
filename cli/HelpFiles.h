// The manual page and the bash and zsh completions, made from the tool's own option
// definitions, so that they cannot fall out of step with the options: the build runs
// the tool to write them (`wispfield --help-man`, `wispfield --completion SHELL`).
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

namespace wispfield::cli {

// The words an option's value is one of, by the option's first long name ("--type").
// An option or positional whose type name is FILE or DIR completes file or folder
// names; any other value completes nothing.
using ValueWords = std::map<std::string, std::vector<std::string>>;

// Hidden options (the empty group) are left out of all three, as they are of --help.
std::string ManPage(const CLI::App& app, const std::string& version);
std::string BashCompletion(const CLI::App& app, const ValueWords& words);
std::string ZshCompletion(const CLI::App& app, const ValueWords& words);

}  // namespace wispfield::cli

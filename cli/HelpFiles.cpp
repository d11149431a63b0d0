/*
 * Generates a roff manual page, a bash completion script and a zsh completion script from a CLI11
 * application. Describe first copies the visible options and commands into a tree of CommandText,
 * and the three writers read that tree instead of CLI11. The manual and zsh writers walk it
 * recursively, while the bash writer flattens it into lists and emits case patterns. An option
 * with an empty type is a flag throughout, and KeyName is what ties an option to its entry in the
 * ValueWords. Text is escaped at the moment it is written, by the helper for the place it lands
 * in, so the tree holds it raw.
 */
#include "cli/HelpFiles.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace wispfield::cli {

namespace {

// ---------------------------------------------------------------- what CLI11 holds

struct OptionText {
  std::vector<std::string> names;  // "-o", "--output"; a positional's one name
  std::string type;                // empty for a flag
  std::string description;
  std::string default_value;
  bool required = false;
  bool many = false;  // a positional that takes every remaining word
};

// A command and its own commands, each with the options it defines itself and those of
// the commands above it, which CLI11 passes up (all but help and version).
struct CommandText {
  std::string path;  // "render", "farm submit"; empty for the tool itself
  std::string name;
  std::string description;
  std::string footer;
  std::vector<OptionText> options;
  std::vector<OptionText> inherited;
  std::vector<OptionText> positionals;
  std::vector<CommandText> commands;
};

// The names are stored with their dashes, as a user types them, because the writers print and
// compare them in that form. An option ends up with at least one name, which KeyName and the
// writers rely on when they call front().
OptionText DescribeOption(const CLI::Option& option) {
  OptionText text;
  for (const std::string& name : option.get_snames()) text.names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) text.names.push_back("--" + name);
  if (!option.nonpositional()) text.names.push_back(option.get_name(true));
  // CLI11 gives a flag a type size of 0. Its type name is then left out, and the empty string
  // marks it as taking no value.
  if (option.get_type_size() > 0) text.type = option.get_type_name();
  text.description = option.get_description();
  text.default_value = option.get_default_str();
  text.required = option.get_required();
  text.many = option.get_items_expected_max() > 1;
  return text;
}

// The long name an option's completions are keyed by, else its first name.
std::string KeyName(const OptionText& option) {
  // For "-o", "--output" this gives "--output"; an option with short names alone, or a positional,
  // falls back to its first name.
  for (const std::string& name : option.names) {
    if (name.rfind("--", 0) == 0) return name;
  }
  return option.names.front();
}

std::vector<std::string> AllNames(const std::vector<OptionText>& options) {
  std::vector<std::string> names;
  for (const OptionText& option : options)
    names.insert(names.end(), option.names.begin(), option.names.end());
  return names;
}

// Builds the node for one command, then recurses with the options its own commands inherit.
// `above` holds what the parent passes down, already without the parent's help and version
// options.
CommandText DescribeCommand(const CLI::App& app, const std::string& path,
                            const std::vector<OptionText>& above) {
  CommandText text{path, app.get_name(), app.get_description(), app.get_footer(), {}, {}, {}, {}};
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;  // hidden
    (option->nonpositional() ? text.options : text.positionals).push_back(DescribeOption(*option));
  }
  // One shared name hides the whole inherited option: if the command defines its own "-q", an
  // inherited "-q", "--quiet" is dropped under both names. Otherwise the completions would offer
  // one name with two meanings.
  const std::vector<std::string> own = AllNames(text.options);
  for (const OptionText& option : above) {
    const bool clash = std::any_of(option.names.begin(), option.names.end(), [&](const std::string& name) {
      return std::find(own.begin(), own.end(), name) != own.end();
    });
    if (!clash) text.inherited.push_back(option);
  }
  // What the commands below inherit.
  std::vector<OptionText> passed = text.inherited;
  // What was inherited goes on down together with the command's own options, so an option reaches
  // commands several levels below. Help and version stay behind, and a command lists them just
  // when it defines them itself. Positionals are not passed on.
  for (const OptionText& option : text.options) {
    if (KeyName(option) != "--help" && KeyName(option) != "--version") passed.push_back(option);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
    // The tool's path is empty, so its commands start without a leading space: "farm", then "farm
    // submit".
    const std::string sub_path = path.empty() ? sub->get_name() : path + " " + sub->get_name();
    text.commands.push_back(DescribeCommand(*sub, sub_path, passed));
  }
  return text;
}

CommandText Describe(const CLI::App& app) { return DescribeCommand(app, "", {}); }

// Every command below `top`, depth first.
void Flatten(const CommandText& top, std::vector<const CommandText*>* all) {
  for (const CommandText& command : top.commands) {
    // The pointers refer into the tree under `top`, which must outlive the list and keep its
    // vectors unchanged. `top` itself is not added; a caller that wants it puts it in first.
    all->push_back(&command);
    Flatten(command, all);
  }
}

// Returns null when no word list is registered, which callers take as a cue to look at the
// option's type. The pointer refers into `words`.
const std::vector<std::string>* WordsOf(const OptionText& option, const ValueWords& words) {
  auto found = words.find(KeyName(option));
  return found == words.end() ? nullptr : &found->second;
}

std::string Join(const std::vector<std::string>& parts, const std::string& between) {
  std::string joined;
  // The separator depends on the text so far, not on the position, so empty parts at the front add
  // no separator.
  for (const std::string& part : parts) joined += (joined.empty() ? "" : between) + part;
  return joined;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline does not produce an extra empty line, but blank lines inside the text are
  // kept, so a footer keeps its spacing.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Strips newlines alone, not spaces, so that the indentation of a footer's first line survives.
// Text made up of newlines becomes empty, and RoffCommand then writes no footer block.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

// ---------------------------------------------------------------- the manual page

// Text as roff shows it literally: backslashes escaped, every hyphen a minus sign (so
// that option names can be copied), a leading control character neutralised.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line starting with a dot or an apostrophe would be read as a roff request; the zero-width
  // "\&" in front prevents that, so ".cfg" becomes "\&.cfg". Just the start of the string is
  // looked at, which is why RoffCommand passes a footer through line by line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Writes one tagged paragraph per option. Names are bold and the value's type italic, as in "-o,
// --output FILE"; a positional's name is itself italic and gets neither type nor "(required)",
// since the synopsis brackets already show whether it may be left out.
void RoffOptions(std::ostringstream& out, const std::vector<OptionText>& options, bool positional) {
  for (const OptionText& option : options) {
    std::vector<std::string> names;
    for (const std::string& name : option.names) {
      names.push_back((positional ? "\\fI" : "\\fB") + Roff(name) + "\\fR");
    }
    std::string head = Join(names, ", ");
    if (!positional && !option.type.empty()) head += " \\fI" + Roff(option.type) + "\\fR";
    std::string body = option.description;
    if (option.required && !positional) body += " (required)";
    if (!option.default_value.empty()) body += " (default: " + option.default_value + ")";
    // The macro .TP takes the next line as the tag and what follows as the indented body, so the
    // head must stay on one line. The font escapes in it are already roff, so the body alone is
    // escaped here.
    out << ".TP\n" << head << "\n" << Roff(body) << "\n";
  }
}

void RoffCommand(std::ostringstream& out, const CommandText& command) {
  // The quotes make a path of several words, such as "farm submit", a single heading argument.
  out << ".SS \"" << Roff(command.path) << "\"\n"
      << ".B wispfield " << Roff(command.path) << "\n"
      << "[\\fIOPTIONS\\fR]";
  if (!command.commands.empty()) out << " \\fICOMMAND\\fR";
  for (const OptionText& positional : command.positionals) {
    const std::string name =
        "\\fI" + Roff(positional.names.front()) + "\\fR" + (positional.many ? " ..." : "");
    // A required positional that repeats reads "FILE ...", an optional one "[FILE ...]".
    out << " " << (positional.required ? name : "[" + name + "]");
  }
  out << "\n.PP\n" << Roff(command.description) << "\n";
  RoffOptions(out, command.positionals, true);
  RoffOptions(out, command.options, false);
  const std::string footer = Trimmed(command.footer);
  if (!footer.empty()) {
    // Filling is turned off around the footer, so that its line breaks and columns come out as
    // written.
    out << ".PP\n.nf\n";
    for (const std::string& line : Lines(footer)) out << Roff(line) << "\n";
    out << ".fi\n";
  }
  // Nested commands follow their parent as headings of the same level; the full path in each
  // heading shows where they belong.
  for (const CommandText& sub : command.commands) RoffCommand(out, sub);
}

}  // namespace

std::string ManPage(const CLI::App& app, const std::string& version) {
  const CommandText top = Describe(app);
  std::string summary = top.description;
  // The NAME line is by custom a phrase, not a sentence: "Renders a scene." becomes "renders a
  // scene". The cast to unsigned char is needed because std::tolower is undefined for negative
  // char values.
  if (!summary.empty() && summary.back() == '.') summary.pop_back();
  if (!summary.empty()) summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
  std::ostringstream out;
  out << ".\\\" The manual page of wispfield, made by `wispfield --help-man` from its options.\n"
      << ".TH WISPFIELD 1 \"\" \"wispfield " << Roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << "wispfield \\- " << Roff(summary) << "\n"
      << ".SH SYNOPSIS\n"
      << ".B wispfield\n"
      << "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n"
      << ".SH DESCRIPTION\n"
      << Roff(top.description) << "\n"
      << ".PP\n"
      << "The options below may come before or after the command.\n"
      << ".SH OPTIONS\n";
  // The tool's own options are written once here; RoffCommand lists what a command defines itself
  // and does not repeat the inherited ones.
  RoffOptions(out, top.options, false);
  out << ".SH COMMANDS\n";
  for (const CommandText& command : top.commands) RoffCommand(out, command);
  return out.str();
}

// ---------------------------------------------------------------- bash

namespace {

// Single quotes keep the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What completes a value of `type`: a function of the script below, or nothing.
const char* BashCompleter(const std::string& type) {
  if (type == "FILE") return "_wispfield_paths -f";
  if (type == "DIR") return "_wispfield_paths -d";
  return nullptr;
}

// The case patterns for an option of the command at `path`, matched against
// "COMMAND OPTION": the command itself, and (as CLI11 passes options up) any command
// below it. The tool's own options match after any command.
std::string BashPattern(const std::string& path, const OptionText& option) {
  std::vector<std::string> patterns;
  for (const std::string& name : option.names) {
    // The quoted parts match literally and the bare star matches anything. For "--out" of "farm"
    // the patterns are "farm --out" and "farm "*" --out", the second covering "farm submit --out";
    // for the tool itself, *" --out" also matches when no command has been typed.
    if (path.empty()) {
      patterns.push_back("*\" " + name + "\"");
    } else {
      patterns.push_back("\"" + path + " " + name + "\"");
      patterns.push_back("\"" + path + " \"*\" " + name + "\"");
    }
  }
  return Join(patterns, " | ");
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const ValueWords& words) {
  const CommandText top = Describe(app);
  std::vector<const CommandText*> all = {&top};
  Flatten(top, &all);
  // The deepest commands first: their patterns are the narrower.
  std::vector<const CommandText*> deepest_first = all;
  std::stable_sort(deepest_first.begin(), deepest_first.end(),
                   [](const CommandText* a, const CommandText* b) {
                     // The sort key is the number of words in the path: 0 for the tool, 1 for
                     // "farm", 2 for "farm submit". Bash takes the first case that matches, so a
                     // tool option's pattern, which fits after any command, must come after a
                     // command's own option of the same name.
                     return std::count(a->path.begin(), a->path.end(), ' ') + !a->path.empty() >
                            std::count(b->path.begin(), b->path.end(), ' ') + !b->path.empty();
                   });

  std::ostringstream out;
  // The helper functions read `cur` from _wispfield, which calls them, through bash's dynamic
  // scoping. With mapfile each line of compgen's output becomes one candidate, so a file name with
  // spaces stays whole.
  out << "# bash completion for wispfield, made by `wispfield --completion bash` from its options.\n\n"
      << "_wispfield_words() { mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\"); }\n"
      << "# File names (-f) or folder names (-d).\n"
      << "_wispfield_paths() {\n"
      << "  compopt -o filenames 2>/dev/null\n"
      << "  mapfile -t COMPREPLY < <(compgen \"$1\" -- \"$cur\")\n"
      << "}\n\n"
      << "# Whether option $2 takes a value after command $1 (empty before any command).\n"
      << "_wispfield_takes_value() {\n"
      << "  case \"$1 $2\" in\n";
  for (const CommandText* command : deepest_first) {
    for (const OptionText& option : command->options) {
      // Flags get no pattern and fall through to the script's "return 1". Inherited options need
      // none either, since the pattern of the defining command covers the commands below it.
      if (!option.type.empty()) out << "    " << BashPattern(command->path, option) << ") return 0 ;;\n";
    }
  }
  // The generated function finds the command by walking the words before the cursor. For
  // "--name=value" bash gives three words, so the loop adds 2 and its own step adds 1; for "--name
  // value" it adds 1 to pass over the value. Without these skips a value could be mistaken for a
  // command or counted as an argument.
  out << "  esac\n"
      << "  return 1\n"
      << "}\n\n"
      << "_wispfield() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      << "  # Bash splits --name=value at the '='.\n"
      << "  if [[ $cur == \"=\" ]]; then\n"
      << "    cur=\"\"\n"
      << "  elif [[ $prev == \"=\" ]]; then\n"
      << "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
      << "  fi\n"
      << "  # The command, and how many of its arguments come before the word completed.\n"
      << "  local command=\"\" arguments=0 i word\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    if [[ ${COMP_WORDS[i + 1]} == \"=\" ]]; then\n"
      << "      ((i += 2))\n"
      << "      continue\n"
      << "    fi\n"
      << "    case $word in\n"
      << "      -*) if _wispfield_takes_value \"$command\" \"$word\"; then ((i += 1)); fi ;;\n"
      << "      *)\n"
      << "        case \"$arguments $command $word\" in\n";
  for (const CommandText* command : all) {
    for (const CommandText& sub : command->commands) {
      // The leading 0 means a command name is recognised just before the first plain argument;
      // later the same word counts as an argument. At the top level the command is empty, so the
      // pattern has two spaces, as in "0  render".
      out << "          \"0 " << command->path << " " << sub.name << "\") command=" << ShellQuoted(sub.path)
          << " ;;\n";
    }
  }
  // A word that names no command here is an argument. After the loop, a previous option that takes
  // a value settles the completion: the script returns even with no candidates, so command names
  // are not offered where a value belongs.
  out << "          *) ((arguments += 1)) ;;\n"
      << "        esac\n"
      << "        ;;\n"
      << "    esac\n"
      << "  done\n\n"
      << "  if _wispfield_takes_value \"$command\" \"$prev\"; then\n"
      << "    COMPREPLY=()\n"
      << "    case \"$command $prev\" in\n";
  for (const CommandText* command : deepest_first) {
    for (const OptionText& option : command->options) {
      if (option.type.empty()) continue;
      std::string action;
      // A registered word list goes before the type. An option with neither list nor path type
      // writes no case, and COMPREPLY stays empty.
      if (const std::vector<std::string>* choices = WordsOf(option, words)) {
        action = "_wispfield_words " + ShellQuoted(Join(*choices, " "));
      } else if (const char* completer = BashCompleter(option.type)) {
        action = completer;
      } else {
        continue;
      }
      out << "      " << BashPattern(command->path, option) << ") " << action << " ;;\n";
    }
  }
  out << "    esac\n"
      << "    return\n"
      << "  fi\n\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    case $command in\n";
  for (const CommandText* command : all) {
    // Inherited options are listed by name here, because these cases match the exact command and
    // not the commands below it.
    std::vector<std::string> names = AllNames(command->options);
    for (const std::string& name : AllNames(command->inherited)) names.push_back(name);
    out << "      " << (command->path.empty() ? "\"\"" : ShellQuoted(command->path)) << ") _wispfield_words "
        << ShellQuoted(Join(names, " ")) << " ;;\n";
  }
  out << "    esac\n"
      << "    return\n"
      << "  fi\n\n"
      << "  COMPREPLY=()\n"
      << "  case \"$command $arguments\" in\n";
  for (const CommandText* command : all) {
    if (!command->commands.empty()) {
      std::vector<std::string> names;
      for (const CommandText& sub : command->commands) names.push_back(sub.name);
      // Command names are offered while no argument has been given, the same condition under which
      // the loop above accepts one.
      out << "    \"" << command->path << " 0\") _wispfield_words " << ShellQuoted(Join(names, " "))
          << " ;;\n";
    }
    for (size_t k = 0; k < command->positionals.size(); ++k) {
      const OptionText& positional = command->positionals[k];
      const char* completer = BashCompleter(positional.type);
      if (completer == nullptr) continue;
      // A repeating last positional also matches every later argument count: if it is the second
      // of "render", the patterns are "render 1" and "render "*. The earlier positionals are
      // written first, so their cases win for their own positions.
      const bool rest = k + 1 == command->positionals.size() && positional.many;
      out << "    \"" << command->path << " " << k << "\"" << (rest ? " | \"" + command->path + " \"*" : "")
          << ") " << completer << " ;;\n";
    }
  }
  out << "  esac\n"
      << "}\n\n"
      << "complete -F _wispfield wispfield\n";
  return out.str();
}

// ---------------------------------------------------------------- zsh

namespace {

// Inside a single-quoted _arguments spec: the quote closed and reopened; in an
// explanation, brackets and backslashes escaped for _arguments itself.
std::string ZshQuoted(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}
std::string ZshExplanation(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Brackets would end the explanation early. This escaping comes before the quoting, because
    // the backslash that ZshQuoted adds for a quote belongs to the shell and must not be doubled.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return ZshQuoted(out);
}
// A message or a word between colons: colons and backslashes escaped.
std::string ZshField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return ZshQuoted(out);
}

// Gives the last field of an _arguments spec: a literal list such as "(png exr)", a file or folder
// completer, or a single space, which tells _arguments that a value is expected but has no matches
// to offer.
std::string ZshAction(const OptionText& option, const ValueWords& words) {
  if (const std::vector<std::string>* choices = WordsOf(option, words)) {
    std::vector<std::string> escaped;
    for (const std::string& word : *choices) escaped.push_back(ZshField(word));
    return "(" + Join(escaped, " ") + ")";
  }
  if (option.type == "FILE") return "_files";
  if (option.type == "DIR") return "_files -/";
  return " ";
}

void ZshOptionSpecs(std::ostringstream& out, const std::vector<OptionText>& options, const ValueWords& words,
                    const std::string& indent) {
  for (const OptionText& option : options) {
    // The list in parentheses names what is no longer offered once the option is present. Help and
    // version exclude everything else; another option excludes all its own spellings, so
    // "--output" is not offered after "-o".
    const bool ends = KeyName(option) == "--help" || KeyName(option) == "--version";
    const std::string exclusive = ends                      ? "(- *)"
                                  : option.names.size() > 1 ? "(" + Join(option.names, " ") + ")"
                                                            : std::string();
    for (const std::string& name : option.names) {
      std::string spec = exclusive + name;
      // The "=" lets a long option take its value after an equals sign or as the next word; the
      // "+" lets a short one take it attached or as the next word. A FILE option "-o", "--output"
      // gives (-o --output)-o+[...]:FILE:_files for its short name.
      if (!option.type.empty()) spec += name.rfind("--", 0) == 0 ? "=" : "+";
      spec += "[" + ZshExplanation(option.description) + "]";
      if (!option.type.empty()) spec += ":" + ZshField(option.type) + ":" + ZshAction(option, words);
      out << indent << "'" << spec << "' \\\n";
    }
  }
}

std::string ZshFunction(const CommandText& command) {
  std::string name = "_wispfield";
  // Spaces and hyphens become underscores, so "farm submit" gives "_wispfield_farm_submit". The
  // insert position 10 is the length of "_wispfield", and ZshCommand's substr(11) depends on this
  // same prefix.
  for (char c : command.path) name += c == ' ' || c == '-' ? '_' : c;
  if (!command.path.empty()) name.insert(10, "_");  // "_wispfield_render"
  return name;
}

// Writes one zsh function per command, then those of its commands. A command without commands
// completes its positionals; one with commands dispatches to their functions and writes no
// positional specs of its own.
void ZshCommand(std::ostringstream& out, const CommandText& command, const ValueWords& words) {
  std::vector<OptionText> options = command.options;
  options.insert(options.end(), command.inherited.begin(), command.inherited.end());
  out << ZshFunction(command) << "() {\n";
  if (command.commands.empty()) {
    out << "  _arguments \\\n";
    ZshOptionSpecs(out, options, words, "    ");
    for (size_t k = 0; k < command.positionals.size(); ++k) {
      const OptionText& positional = command.positionals[k];
      const bool rest = k + 1 == command.positionals.size() && positional.many;
      // Positionals are numbered from 1, and a repeating last one is "*". A single colon makes the
      // argument required and a double one optional: "1:INPUT:_files" against "1::INPUT:_files".
      out << "    '" << (rest ? "*" : std::to_string(k + 1)) << (positional.required || rest ? ":" : "::")
          << ZshField(positional.names.front()) << ":" << ZshAction(positional, words) << "' \\\n";
    }
    out << "    && return 0\n"
        << "  return 1\n"
        << "}\n\n";
  } else {
    // The prefix "_wispfield_" is 11 characters long, so the function for "farm" gives the context
    // "wispfield-farm".
    const std::string context =
        "wispfield" + (command.path.empty() ? "" : "-" + ZshFunction(command).substr(11));
    out << "  local curcontext=$curcontext state state_descr line ret=1\n"
        << "  typeset -A opt_args\n"
        << "  _arguments -C \\\n";
    ZshOptionSpecs(out, options, words, "    ");
    // The first argument selects the command state, the rest the argument state. The double colon
    // after the star narrows the words to those from the command name on, so the command's
    // function sees them as if it had been called directly.
    out << "    '1: :->command' \\\n"
        << "    '*:: :->argument' && ret=0\n"
        << "  case $state in\n"
        << "    command)\n"
        << "      local -a commands=(\n";
    for (const CommandText& sub : command.commands) {
      out << "        '" << ZshField(sub.name) << ":" << ZshQuoted(sub.description) << "'\n";
    }
    out << "      )\n"
        << "      _describe -t commands '"
        << ZshQuoted((command.path.empty() ? "wispfield" : "wispfield " + command.path))
        << " command' commands && ret=0\n"
        << "      ;;\n"
        << "    argument)\n"
        << "      curcontext=${curcontext%:*:*}:" << context << "-$line[1]:\n"
        << "      case $line[1] in\n";
    for (const CommandText& sub : command.commands) {
      // The function named here is written further down; zsh looks it up when it is called, so the
      // order of definition does not matter.
      out << "        " << sub.name << ") " << ZshFunction(sub) << " && ret=0 ;;\n";
    }
    out << "      esac\n"
        << "      ;;\n"
        << "  esac\n"
        << "  return ret\n"
        << "}\n\n";
  }
  for (const CommandText& sub : command.commands) ZshCommand(out, sub, words);
}

}  // namespace

std::string ZshCompletion(const CLI::App& app, const ValueWords& words) {
  std::ostringstream out;
  // The #compdef tag must be the first line, since compinit reads it there to bind the file to the
  // command.
  out << "#compdef wispfield\n"
      << "# zsh completion for wispfield, made by `wispfield --completion zsh` from its options.\n\n";
  ZshCommand(out, Describe(app), words);
  // On first use zsh runs the autoloaded file as the completion function itself, so after the
  // definitions it has to call _wispfield for that first completion to give results.
  out << "_wispfield \"$@\"\n";
  return out.str();
}

}  // namespace wispfield::cli

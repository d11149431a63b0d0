// Runs the built wispfield tool as a child process (posix_spawn, no shell), with its
// output captured, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wispfield::cli::testing {

struct ToolResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The tool's path, as the build placed it.
std::string ToolPath();
// The effect module's path, as the build placed it.
std::string PluginPath();
// The environment the tool runs in: this process's, with the leak checker's
// suppressions of the image library's own leaks added.
std::vector<std::string> ToolEnvironment();

// Runs `wispfield args...` to the end, in `folder` as working folder when given.
ToolResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& folder = {});
// How a parent may leave the tool: with SIGCHLD ignored (its ended children are then
// reaped by the system), or with its standard input closed.
struct ToolStart {
  bool ignore_child_signals = false;
  bool no_standard_input = false;
};
ToolResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& folder,
                   ToolStart start);
// Runs `wispfield render args...` with the test build's module.
ToolResult Render(std::vector<std::string> args, const std::filesystem::path& folder = {});

// Starts the tool as a user at a terminal does: in a session of its own on a fresh
// pseudo-terminal (`columns` wide), which is its controlling terminal, its standard
// input and its standard error, so that its progress bar draws; standard output goes to
// a file. In `folder` as working folder when given.
class TerminalTool {
 public:
  // `inherit_signal` (not 0) is left as this process has it, ignored say, instead of at
  // its default.
  explicit TerminalTool(const std::vector<std::string>& args, int columns = 80,
                        const std::filesystem::path& folder = {}, int inherit_signal = 0);
  ~TerminalTool();
  TerminalTool(const TerminalTool&) = delete;
  TerminalTool& operator=(const TerminalTool&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads what the tool writes on the terminal until `text` has appeared; false when the
  // tool closed the terminal first (or wrote nothing for a minute).
  bool WaitFor(const std::string& text);
  // Types the terminal's interrupt character, as Ctrl-C does: the terminal sends SIGINT
  // to the tool.
  void TypeInterrupt();
  // Sends `signal` to the tool (a termination request, a hang-up).
  void Signal(int signal) const;
  // Reads the terminal to its end and waits for the tool; `err` is all it wrote there.
  ToolResult Finish();

 private:
  bool ReadSome(int timeout_ms);

  int terminal_ = -1;  // the controlling side
  pid_t pid_ = -1;
  std::string seen_;
  std::filesystem::path out_path_;
};

// A model of a terminal `columns` wide, enough for the tool's output: printable
// characters, carriage return, line feed, and the erase-to-end-of-line sequence; other
// escape sequences are skipped. A character written past the last column wraps onto
// the next line, as terminals do.
struct TerminalScreen {
  std::vector<std::string> lines;
  bool wrapped = false;     // some line ran past the last column
  size_t widest_write = 0;  // the furthest column any character reached, 1-based

  static TerminalScreen Of(const std::string& shown, int columns);
  // The lines with something on them (trailing blanks dropped).
  std::vector<std::string> Visible() const;
};

// A fresh empty folder under the test temp folder, removed with everything in it when
// this ends.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names in the folder, sorted (hidden ones included: left-over temporary files show).
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path path_;
};

}  // namespace wispfield::cli::testing

// The built wispfield tool on a pseudo-terminal of a given size, as a user at a terminal
// runs it: standard input, output and error are the terminal, which is the tool's
// controlling terminal. The test reads what the terminal shows as it comes, so it can
// act on an event (the first progress line) instead of after a fixed time, and a small
// model of the terminal tells what is left on the screen.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wispfield::cli::testing {

class PtyTool {
 public:
  // Starts `wispfield args...` (the module given with --plugin first) on a terminal of
  // `columns` x `rows`, in `folder` when given.
  PtyTool(const std::vector<std::string>& args, int columns, const std::string& folder = {}, int rows = 24);
  ~PtyTool();
  PtyTool(const PtyTool&) = delete;
  PtyTool& operator=(const PtyTool&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads the terminal until `text` has appeared in it (true) or the tool has closed it
  // or two minutes have passed (false).
  bool WaitFor(const std::string& text);
  // Sends `signal` to the tool.
  void Signal(int signal) const;

  struct Result {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string shown;  // everything written to the terminal, as written
  };
  // Reads the terminal to its end and waits for the tool.
  Result Finish();

 private:
  // Reads what is there within `timeout_ms`; false once the terminal is closed.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

// A model of a terminal `columns` wide, enough for the tool's output: printable
// characters, carriage return, line feed, and the erase-to-end-of-line sequence; other
// escape sequences are skipped. A character written past the last column wraps onto
// the next line, as terminals do.
struct TerminalScreen {
  std::vector<std::string> lines;
  bool wrapped = false;       // some line ran past the last column
  size_t widest_write = 0;    // the furthest column any character reached, 1-based

  static TerminalScreen Of(const std::string& shown, int columns);
  // The lines with something on them (trailing blanks dropped).
  std::vector<std::string> Visible() const;
};

}  // namespace wispfield::cli::testing

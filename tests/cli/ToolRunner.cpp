/*
 * Runs the tool as a child process and returns its exit status with all it printed. RunTool sends
 * both output streams to temporary files, which Wait reads and removes after the child ends.
 * TerminalTool instead gives the child a pseudo-terminal for input and errors, gathers what
 * appears there in `seen_`, and keeps only standard output in a file. Its calls go in order:
 * construct, optionally wait for text or interrupt, then Finish. TerminalScreen replays the
 * gathered bytes to tell what a user would have seen.
 */
#include "tests/cli/ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace wispfield::cli::testing {

namespace fs = std::filesystem;

namespace {

// A file that is missing or empty gives an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strings as the null-terminated array exec takes, each kept here.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> text) : text_(std::move(text)) {
    // Pointers are taken only once `text_` has its final size; growing it later could move the
    // strings and leave them dangling.
    for (std::string& t : text_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  // A copy's pointers would still refer to the strings of the object it came from.
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// The tool's path comes first, as argv[0]; the callers also use that entry as the program to
// start.
std::vector<std::string> ToolArguments(const std::vector<std::string>& args) {
  std::vector<std::string> all = {ToolPath()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Only makes a name and creates nothing. The process id separates test programs running at once,
// the counter separates calls within one, as in "wispfield-out-4321-0".
fs::path UniqueTemp(const std::string& stem) {
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

// With `terminal` (a pseudo-terminal's name), the child starts a session, opens it as
// its controlling terminal on standard input and sends standard error there; `err` is
// then not used.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& folder, const fs::path& out,
            const fs::path& err, const char* terminal = nullptr, int inherit_signal = 0) {
  CStrings argv(ToolArguments(args));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (terminal) {
    // Opened after the new session starts, without O_NOCTTY: it becomes the session's
    // controlling terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal, O_RDWR, 0);
    // File actions run in the order they were added, so standard input is already the terminal
    // here.
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Added after the output files, so a relative output path would still refer to the runner's
  // folder, not the tool's.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with the signals it is tested with at their defaults and nothing
  // blocked, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // The signal named by `inherit_signal` keeps the runner's setting: if the runner ignores
    // SIGHUP, the tool starts with it ignored. The default 0 matches none, so all three are reset.
    if (signal != inherit_signal) sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The signal sets filled in above take effect only with their flags given here.
  posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (terminal ? POSIX_SPAWN_SETSID : 0));

  CStrings env(ToolEnvironment());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv.data()[0], &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno. Both spawn objects are already
  // destroyed, so throwing leaks neither.
  if (rc != 0) throw std::runtime_error("cannot start " + ToolPath());
  return pid;
}

// Reaps the child before reading, so the files hold all it wrote. An empty `err` means standard
// error went to a terminal and there is no file to read.
ToolResult Wait(pid_t pid, const fs::path& out, const fs::path& err) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ToolResult result;
  // A child either exits or is killed by a signal, so one field is set and the other keeps its
  // default.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = Slurp(out);
  // With an error code, a failed removal does not throw and hide the result.
  std::error_code ec;
  fs::remove(out, ec);
  if (!err.empty()) {
    result.err = Slurp(err);
    fs::remove(err, ec);
  }
  return result;
}

}  // namespace

std::string ToolPath() { return WISPFIELD_TOOL_PATH; }

std::string PluginPath() { return WISPFIELD_MODULE_PATH; }

ToolResult Render(std::vector<std::string> args, const fs::path& folder) {
  // The plugin option goes before the command: {"in.png"} becomes --plugin, the module's path,
  // render, in.png.
  args.insert(args.begin(), {"--plugin", PluginPath(), "render"});
  return RunTool(args, folder);
}

std::vector<std::string> ToolEnvironment() {
  // Under AddressSanitizer the leak checker would otherwise report a leak inside
  // OpenImageIO on every damaged-file case; the tool's own leaks still show.
  std::vector<std::string> env_text;
  std::string lsan = std::string("suppressions=") + WISPFIELD_LSAN_SUPPRESSIONS + ":print_suppressions=0";
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
      // Skips the 13 characters of "LSAN_OPTIONS=" and joins the caller's options to ours, so that
      // "verbosity=1" becomes "verbosity=1:suppressions=..." in a single entry.
      lsan = entry.substr(13) + ":" + lsan;
    } else {
      env_text.push_back(std::move(entry));
    }
  }
  env_text.push_back("LSAN_OPTIONS=" + lsan);
  return env_text;
}

ToolResult RunTool(const std::vector<std::string>& args, const fs::path& folder) {
  fs::path out = UniqueTemp("wispfield-out"), err = UniqueTemp("wispfield-err");
  pid_t pid = Spawn(args, folder, out, err);
  return Wait(pid, out, err);
}

// Forks by hand because posix_spawn has no way to start a child with a signal ignored. An ignored
// SIGCHLD survives exec, and it is set only in the child, so the runner can still wait for it.
ToolResult RunTool(const std::vector<std::string>& args, const fs::path& folder, ToolStart start) {
  const fs::path out = UniqueTemp("wispfield-out"), err = UniqueTemp("wispfield-err");
  // Both arrays are built before the fork, since allocating memory in the child could deadlock on
  // a lock another thread held.
  CStrings argv(ToolArguments(args));
  CStrings env(ToolEnvironment());
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + ToolPath());
  if (pid == 0) {
    // Only calls that are safe after a fork, until the tool starts.
    ::signal(SIGCHLD, start.ignore_child_signals ? SIG_IGN : SIG_DFL);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    ::close(STDIN_FILENO);
    // Standard input was just closed, so open returns the lowest free descriptor, 0. Exit code 126
    // marks a failed setup and 127 a tool that could not be started.
    if (!start.no_standard_input && ::open("/dev/null", O_RDONLY) != STDIN_FILENO) ::_exit(126);
    // With `no_standard_input`, this file may itself land on descriptor 0; closing it after the
    // dup2 calls leaves the tool with no standard input, as asked.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) ::_exit(126);
    ::close(o);
    ::close(e);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(argv.data()[0], argv.data(), env.data());
    ::_exit(127);
  }
  return Wait(pid, out, err);
}

TerminalTool::TerminalTool(const std::vector<std::string>& args, int columns, const fs::path& folder,
                           int inherit_signal)
    : out_path_(UniqueTemp("wispfield-out")) {
  // The runner must not gain this as its own controlling terminal, and close-on-exec keeps this
  // side out of the tool.
  terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) {
    throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
  }
  // 24 rows and the wanted columns, set before the tool starts so that its first look at the width
  // is right.
  const winsize size{24, static_cast<unsigned short>(columns), 0, 0};
  ::ioctl(terminal_, TIOCSWINSZ, &size);
  const std::string name = ::ptsname(terminal_);
  pid_ = Spawn(args, folder, out_path_, {}, name.c_str(), inherit_signal);
}

TerminalTool::~TerminalTool() {
  // Finish sets `pid_` to -1, so this runs only for a tool not yet reaped, for example when a test
  // stops early. Wait also removes its output file.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(pid_, out_path_, {});
  }
  if (terminal_ >= 0) ::close(terminal_);
}

// Adds one chunk to `seen_`. False means that nothing came within the timeout or that the terminal
// is closed; a timeout of -1 waits without limit.
bool TerminalTool::ReadSome(int timeout_ms) {
  pollfd ready{terminal_, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(terminal_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  // Once every process has closed the terminal, reading its other side fails (EIO).
  if (got <= 0) return false;
  seen_.append(buffer, static_cast<size_t>(got));
  return true;
}

// Searches all that was shown since the start, so text that has already appeared is found at once,
// even when split over several reads. The minute's limit applies to each read, not to the whole
// wait.
bool TerminalTool::WaitFor(const std::string& text) {
  while (seen_.find(text) == std::string::npos) {
    if (!ReadSome(60 * 1000)) return false;
  }
  return true;
}

// A byte written on this side counts as typed input, so the terminal itself raises SIGINT for its
// foreground process group. The character is taken from the terminal's settings, not assumed.
void TerminalTool::TypeInterrupt() {
  termios modes{};
  ::tcgetattr(terminal_, &modes);
  const char interrupt = static_cast<char>(modes.c_cc[VINTR]);
  while (::write(terminal_, &interrupt, 1) < 0 && errno == EINTR) {
  }
}

// Reaches the tool's process alone. Valid only before Finish, which reaps the tool and resets
// `pid_`.
void TerminalTool::Signal(int signal) const { ::kill(pid_, signal); }

ToolResult TerminalTool::Finish() {
  // Read on while the tool writes, so that it never blocks on a full terminal.
  while (ReadSome(-1)) {
  }
  ToolResult result = Wait(pid_, out_path_, {});
  pid_ = -1;
  // Includes what WaitFor had already read.
  result.err = seen_;
  return result;
}

// Positions are counted in bytes. Control characters other than those handled here have no effect.
TerminalScreen TerminalScreen::Of(const std::string& shown, int columns) {
  TerminalScreen screen;
  screen.lines.emplace_back();
  size_t row = 0, column = 0;
  auto next_line = [&] {
    ++row;
    if (row == screen.lines.size()) screen.lines.emplace_back();
  };
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // The column is kept, as a bare newline only moves down: "ab\ncd" puts "cd" under columns 2
      // and 3.
      next_line();
    } else if (c == '\033') {
      // CSI: ESC [ parameters final-byte; only "erase to the end of the line" matters.
      if (i + 1 < shown.size() && shown[i + 1] == '[') {
        size_t end = i + 2;
        while (end < shown.size() && (shown[end] < 0x40 || shown[end] > 0x7E)) ++end;
        // Only the form without parameters is applied, so "bar\r\033[K" leaves an empty line while
        // "\033[1K" is skipped.
        if (end == i + 2 && end < shown.size() && shown[end] == 'K' && screen.lines[row].size() > column) {
          screen.lines[row].resize(column);
        }
        i = end;
      } else {
        ++i;
      }
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // A full line wraps only when one more character arrives: at 40 columns, 40 characters set
      // `widest_write` to 40 but leave `wrapped` false.
      if (column == static_cast<size_t>(columns)) {
        screen.wrapped = true;
        column = 0;
        next_line();
      }
      std::string& line = screen.lines[row];
      // Pads with spaces when writing starts beyond the line's end, as after a bare newline.
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
      screen.widest_write = std::max(screen.widest_write, column);
    }
  }
  return screen;
}

// Trailing spaces are dropped, so text overwritten with blanks counts as gone. Blank rows are left
// out, so an index here is not a screen row.
std::vector<std::string> TerminalScreen::Visible() const {
  std::vector<std::string> visible;
  for (std::string line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) visible.push_back(line);
  }
  return visible;
}

ScratchFolder::ScratchFolder() : path_(UniqueTemp("wispfield-test")) { fs::create_directories(path_); }

ScratchFolder::~ScratchFolder() {
  // Removal must not throw from a destructor, so errors are discarded.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchFolder::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wispfield::cli::testing

/*
 * Runs a child process on a pseudo-terminal, gathers the bytes it writes, and replays such bytes
 * into the lines a screen would show. The constructor forks and execs the tool with the terminal's
 * slave side as its standard streams, while the parent keeps the master side. WaitFor and Finish
 * both pull output through ReadSome, which appends it to shown_. Finish reaps the child and clears
 * pid_, so it comes last. TerminalScreen::Of needs no process: it works on the text alone, with
 * the column count it is given.
 */
#include "tests/cli/PtyTool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/cli/ToolRunner.h"

namespace wispfield::cli::testing {

namespace {

constexpr auto kLongest = std::chrono::minutes(2);

}  // namespace

PtyTool::PtyTool(const std::vector<std::string>& args, int columns, const std::string& folder, int rows) {
  std::vector<std::string> argv_text = {ToolPath(), "--plugin", PluginPath()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = ToolEnvironment();
  env_text.push_back("TERM=xterm");
  std::vector<char*> argv, env;
  // These pointers refer into argv_text, so its strings must stay unchanged until execve, which
  // also needs the closing null.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);

  // Everything is ready before the fork; the child makes only async-signal-safe calls.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    // A slave numbered 0 to 2 is itself a standard stream by now, and closing it would take the
    // terminal from the tool.
    if (slave > STDERR_FILENO) ::close(slave);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    // The signals the tool is tested with start at their defaults and unblocked,
    // whatever the test runner set.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive execve, so both are reset here.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &defaults, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  ::close(slave);
}

PtyTool::~PtyTool() {
  // After Finish pid_ is -1, and there is no child left to kill or reap.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyTool::ReadSome(int timeout_ms) {
  struct pollfd ready {};
  ready.fd = master_;
  ready.events = POLLIN;
  const int n = ::poll(&ready, 1, timeout_ms);
  if (n < 0) return errno == EINTR;
  // A timeout gives true as well: the result means the terminal is still open, not that bytes
  // arrived.
  if (n == 0) return true;
  char buffer[4096];
  const ssize_t got = ::read(master_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  // EIO: every descriptor of the terminal's other side is closed, so the tool is done.
  if (got <= 0) return false;
  shown_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool PtyTool::WaitFor(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  // The search covers everything gathered so far, so text split between two reads is found, as is
  // text shown before this call.
  while (shown_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return shown_.find(text) != std::string::npos;
  }
  return true;
}

void PtyTool::Signal(int signal) const { ::kill(pid_, signal); }

PtyTool::Result PtyTool::Finish() {
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  // Reading on until the end also keeps the tool from blocking on a full terminal buffer.
  while (std::chrono::steady_clock::now() < deadline && ReadSome(100)) {
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  Result result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.shown = shown_;
  return result;
}

TerminalScreen TerminalScreen::Of(const std::string& shown, int columns) {
  TerminalScreen screen;
  screen.lines.emplace_back();
  size_t row = 0, column = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // A line feed keeps the column; only a carriage return goes back to 0.
      ++row;
      if (row == screen.lines.size()) screen.lines.emplace_back();
    } else if (c == '\033') {
      // CSI: ESC [ parameters final-byte; only "erase to the end of the line" matters.
      if (i + 1 < shown.size() && shown[i + 1] == '[') {
        size_t end = i + 2;
        while (end < shown.size() && (shown[end] < 0x40 || shown[end] > 0x7E)) ++end;
        // The last test demands no parameters: ESC [ K erases, ESC [ 2 K is skipped.
        if (end < shown.size() && shown[end] == 'K' && end == i + 2) {
          std::string& line = screen.lines[row];
          if (line.size() > column) line.resize(column);
        }
        i = end;
      } else {
        ++i;
      }
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // Wrapping waits for the next character: at 80 columns, 80 characters leave wrapped false,
      // and the 81st sets it and lands on the next row.
      if (column == static_cast<size_t>(columns)) {
        screen.wrapped = true;
        column = 0;
        ++row;
        if (row == screen.lines.size()) screen.lines.emplace_back();
      }
      std::string& line = screen.lines[row];
      // Blanks fill any gap: writing at column 5 of an empty line first puts five blanks before
      // the character.
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
      screen.widest_write = std::max(screen.widest_write, column);
    }
  }
  return screen;
}

std::vector<std::string> TerminalScreen::Visible() const {
  std::vector<std::string> visible;
  for (std::string line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) visible.push_back(line);
  }
  return visible;
}

}  // namespace wispfield::cli::testing

#include "tests/cli/ToolRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wispfield::cli::testing {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path UniqueTemp(const std::string& stem) {
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

pid_t Spawn(const std::vector<std::string>& args, const fs::path& folder, const fs::path& out, const fs::path& err) {
  std::vector<std::string> argv_text = {ToolPath()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with SIGINT at its default, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text = ToolEnvironment();
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + ToolPath());
  return pid;
}

ToolResult Wait(pid_t pid, const fs::path& out, const fs::path& err) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ToolResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = Slurp(out);
  result.err = Slurp(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return result;
}

}  // namespace

std::string ToolPath() { return WISPFIELD_TOOL_PATH; }

std::string PluginPath() { return WISPFIELD_MODULE_PATH; }

std::vector<std::string> ToolEnvironment() {
  // Under AddressSanitizer the leak checker would otherwise report a leak inside
  // OpenImageIO on every damaged-file case; the tool's own leaks still show.
  std::vector<std::string> env_text;
  std::string lsan = std::string("suppressions=") + WISPFIELD_LSAN_SUPPRESSIONS + ":print_suppressions=0";
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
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

RunningTool::RunningTool(const std::vector<std::string>& args)
    : out_path_(UniqueTemp("wispfield-out")), err_path_(UniqueTemp("wispfield-err")) {
  pid_ = Spawn(args, {}, out_path_, err_path_);
}

RunningTool::~RunningTool() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(pid_, out_path_, err_path_);
  }
}

bool RunningTool::Catches(int signal) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (signal - 1)) & 1u;
    }
  }
  return false;
}

bool RunningTool::Running() const {
  siginfo_t info{};
  // Looks without reaping, so that Finish() still gets the status.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

ToolResult RunningTool::Finish() {
  ToolResult result = Wait(pid_, out_path_, err_path_);
  pid_ = -1;
  return result;
}

ScratchFolder::ScratchFolder() : path_(UniqueTemp("wispfield-test")) { fs::create_directories(path_); }

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchFolder::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wispfield::cli::testing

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

// Starts the tool and returns at once; Finish() waits for it.
class RunningTool {
 public:
  explicit RunningTool(const std::vector<std::string>& args);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t Pid() const { return pid_; }
  // True once the process has a handler installed for `signal` (from /proc).
  bool Catches(int signal) const;
  bool Running() const;
  ToolResult Finish();

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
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

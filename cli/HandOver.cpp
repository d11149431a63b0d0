// The lean tool's side of FullTool.h: the process becomes the whole tool, started with
// the same command line, so that it keeps its process id, its descriptors, its signal
// dispositions (a signal ignored stays ignored) and its parent, and its exit status is
// the command's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/Commands.h"
#include "cli/FullTool.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

namespace {

// Beside the tool's own file (links followed), where the build and an installation put
// it; WISPFIELD_FULL names another (programs linked with the tool's code elsewhere).
fs::path FullToolPath() {
  if (const char* path = std::getenv("WISPFIELD_FULL"); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : self.parent_path()) / "wispfield-full";
}

int HandOver(const char* command, char** argv) {
  const fs::path full = FullToolPath();
  std::fflush(nullptr);
  ::execv(full.c_str(), argv);
  PrintError(std::string(command) + ": cannot start " + full.string() +
             ", which runs it: " + std::strerror(errno));
  return kExitFailed;
}

}  // namespace

int RunPreviewCommand(const fs::path&, const PreviewCommand&, char** argv) {
  return HandOver("preview", argv);
}

int RunDemoCommand(const fs::path&, const std::string&, bool, char** argv) { return HandOver("demo", argv); }

}  // namespace wispfield::cli

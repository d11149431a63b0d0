// The tool's commands. Each returns the process's exit status: 0 on success, 1 for a
// failed render or file, 2 for a usage error; errors have been printed as one line on
// stderr by then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/Options.h"

namespace wispfield::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "wispfield: <message>" on stderr.
void PrintError(const std::string& message);

struct RenderCommand {
  std::string input;
  std::string output;
  std::optional<std::string> map;
  RenderArgs args;
  bool quiet = false;
  bool no_clobber = false;  // refuse to replace an existing output
};

int RunRender(const std::filesystem::path& plugin, const RenderCommand& command);
int RunDemo(const std::filesystem::path& plugin, const std::filesystem::path& folder, bool quiet);
int RunParams(const std::filesystem::path& plugin);
int RunAbout(const std::filesystem::path& plugin);
int RunPipl(const std::filesystem::path& module);

}  // namespace wispfield::cli

// The tool's commands. Each returns the process's exit status: 0 on success, 1 for a
// failed render or file, 2 for a usage error; errors have been printed as one line on
// stderr by then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  std::optional<std::string> part;  // "K/N" or "slurm": only that share of the frames
  bool skip_existing = false;       // frames whose output file exists are not rendered
  bool no_clobber = false;          // refuse to replace an existing output
};

int RunRender(const std::filesystem::path& plugin, const RenderCommand& command);

// A render checked without rendering, for a submission to a farm: everything a render
// checks before its first frame (options, file names, the module and the values against
// its ranges), and besides that every frame's input and map file present and readable
// and every output folder writable (unless `files` is false). The frames and their
// outputs in order; nothing, the error printed and *status set to the exit status, when
// the render would fail.
struct PlannedOutput {
  int64_t frame = 0;
  std::filesystem::path output;
};
std::optional<std::vector<PlannedOutput>> CheckRender(const std::filesystem::path& plugin,
                                                      const RenderCommand& command, int* status,
                                                      bool files = true);
int RunDemo(const std::filesystem::path& plugin, const std::filesystem::path& folder, bool quiet);
int RunParams(const std::filesystem::path& plugin);
int RunAbout(const std::filesystem::path& plugin);
int RunPipl(const std::filesystem::path& module);

}  // namespace wispfield::cli

// `wispfield farm submit`: a sequence rendered as a Slurm job array, one task per share
// of the frames. The render is checked here first, so that a bad job fails at
// submission and not on every node; each task then runs `wispfield render ... --part
// slurm --skip-existing`, so that a task run again, and the same job submitted again,
// resume where they stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Commands.h"

namespace wispfield::cli {

// The submission's own options; the render's arguments follow `--`.
struct FarmSubmit {
  int64_t parts = 10;  // fewer when there are fewer frames
  std::optional<std::string> partition;
  std::optional<std::string> time;
  std::optional<std::string> mem;
  int cpus_per_task = 1;
  std::optional<std::string> logs;  // Slurm's output files; default: farm-logs beside the outputs
  bool dry_run = false;
  bool wait = false;
  std::vector<std::string> render_args;
};

// `render` is `render_args` as the render command parsed them.
int RunFarmSubmit(const std::filesystem::path& plugin, const RenderCommand& render, const FarmSubmit& farm);

// The text a POSIX shell reads back as exactly `text`, one word, with nothing expanded.
std::string ShellQuote(std::string_view text);

// Everything the job-array script says, as absolute paths and checked values.
struct BatchScript {
  std::filesystem::path tool;
  std::filesystem::path plugin;
  std::filesystem::path folder;  // the tasks' working folder: where the job was submitted
  std::filesystem::path logs;
  std::vector<std::string> render_args;
  int64_t parts = 1;
  int cpus_per_task = 1;
  std::optional<std::string> partition;
  std::optional<std::string> time;
  std::optional<std::string> mem;
};
// The sbatch script; nothing, and a message, when a path cannot be carried by a
// #SBATCH line (a double quote, a backslash or a control character in it).
std::optional<std::string> WriteBatchScript(const BatchScript& script, std::string* error);
// What a script WriteBatchScript wrote says; nothing, and a message, for any other.
std::optional<BatchScript> ReadBatchScript(const std::string& text, std::string* error);

// `wispfield farm status JOBID`: the job's script, as the controller keeps it.
struct FarmJob {
  std::string id;
  BatchScript script;
};
std::optional<FarmJob> LoadFarmJob(const std::string& id, std::string* error);
// Frames done of frames asked and the task's state, by part; `render` is the job's render
// arguments as the render command parsed them, in the job's working folder.
int RunFarmStatus(const std::filesystem::path& plugin, const RenderCommand& render, const FarmJob& job);

}  // namespace wispfield::cli

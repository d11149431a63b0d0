/*
 * Turns a render into a Slurm job array, submits it with sbatch, and later reports on it by asking
 * scontrol and looking for the frames on disk. A submission runs in a fixed order: options and
 * render are checked, a script is built in memory, and just then are folders and files made and
 * the job handed over. The script is also the job's record: the status path gets it back from the
 * controller and parses it, so the writer and the reader must change together. Tasks are numbered
 * from 1, and task k stands for share k of the planned outputs on both paths. Success of a
 * waited-for job is judged by the output files, while the task states serve to explain what is
 * missing.
 */
#include "cli/Farm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/FrameParts.h"
#include "cli/Keyframes.h"

// POSIX leaves it to the program to declare this; RunProgram passes it on so that the child gets
// this process's whole environment.
extern char** environ;

namespace wispfield::cli {

namespace fs = std::filesystem;

// Single quotes keep blanks, '$' and line breaks literal, so a single quote is the one character
// needing care: it's becomes 'it'\''s'. Empty text gives '', which a shell still counts as a word.
// ShellWords undoes this.
std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";  // close, an escaped quote, open again
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

// #SBATCH lines are read by sbatch itself, not by a shell: a value in double quotes may
// hold blanks, but nothing can stand for a double quote.
bool DirectiveSafe(const std::string& text) {
  // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 names, would be
  // negative and count as control characters.
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// In Slurm's file name patterns '%' starts a replacement; "%%" is a literal one.
std::string EscapePercent(const std::string& text) {
  // A folder 50%off becomes 50%%off here, and ReadBatchScript folds the pair back into one.
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

}  // namespace

// Builds the text without touching the disk. The partition, time and memory values go in unquoted
// and unchecked, so a caller must have passed them through CheckSlurmOptions first, as
// RunFarmSubmit does.
std::optional<std::string> WriteBatchScript(const BatchScript& script, std::string* error) {
  for (const auto& [what, path] :
       {std::pair{"the submission folder", &script.folder}, std::pair{"the log folder", &script.logs}}) {
    if (!DirectiveSafe(path->string())) {
      *error =
          std::string(what) + " '" + path->string() +
          "' holds a double quote, a backslash or a control character, which a #SBATCH line cannot carry";
      return std::nullopt;
    }
  }
  // Unlike the log folder, this path is written without doubling its '%', and ReadBatchScript
  // reads it back unchanged, so such a folder is refused.
  if (script.folder.string().find('%') != std::string::npos) {
    *error = "the submission folder '" + script.folder.string() + "' holds a '%', which Slurm would replace";
    return std::nullopt;
  }
  // The #SBATCH lines must stay above the exec line: sbatch stops looking for them at the first
  // command.
  std::string text =
      "#!/bin/sh\n"
      "# A wispfield sequence as a job array: each task renders its share of the frames\n"
      "# and skips those already written, so the same job submitted again resumes.\n";
  text += "#SBATCH --job-name=wispfield\n";
  text += "#SBATCH --array=1-" + std::to_string(script.parts) + "\n";
  text += "#SBATCH --chdir=\"" + script.folder.string() + "\"\n";
  // Slurm puts the job id for %A and the task number for %a. ReportParts builds the same name,
  // wispfield-JOB_K.out, to find a task's log, so the two must agree.
  text += "#SBATCH --output=\"" + EscapePercent(script.logs.string()) + "/wispfield-%A_%a.out" + "\"\n";
  text += "#SBATCH --cpus-per-task=" + std::to_string(script.cpus_per_task) + "\n";
  if (script.partition) text += "#SBATCH --partition=" + *script.partition + "\n";
  if (script.time) text += "#SBATCH --time=" + *script.time + "\n";
  if (script.mem) text += "#SBATCH --mem=" + *script.mem + "\n";
  // With exec the tool takes the shell's place, so its exit code and signals are the task's own.
  // ReadBatchScript expects the tool, --plugin, the module and render at exactly these word
  // positions.
  text += "exec " + ShellQuote(script.tool.string()) + " --plugin " + ShellQuote(script.plugin.string()) +
          " render";
  for (const std::string& arg : script.render_args) text += " " + ShellQuote(arg);
  // The thread count is in double quotes, not through ShellQuote, because the task's shell has to
  // expand it on the node. These five words are repeated as `tail` in ReadBatchScript; a change
  // here needs the same change there.
  text += " --part slurm --skip-existing --threads \"$SLURM_CPUS_PER_TASK\"\n";
  return text;
}

namespace {

// When the program could not be started, `err` holds a message made by RunProgram, so callers
// report both kinds of failure the same way.
struct ProgramResult {
  int exit_code = -1;  // -1: did not start, or ended by a signal
  std::string out;
  std::string err;
};

// A file descriptor that closes itself.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative one, from a failed open, may be held too and is
  // not closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, the second time perhaps hitting a file opened in
  // between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// An unnamed temporary file for a child's output.
int AnonymousFile() {
  // O_TMPFILE makes a file that has no name from the start, but not every file system supports it.
  // The fallback makes a named file and unlinks it at once; it lives on until its last descriptor
  // closes. Returns -1 if both ways fail.
  const fs::path folder = fs::temp_directory_path();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (folder / "wispfield-farm-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Starts from the beginning whatever was done before: the child wrote through a duplicate of this
// descriptor, which shares its offset, so the offset stands at the end of the output. An
// interrupted read is tried again; another error ends the text where it is.
std::string ReadAll(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Runs a program found on PATH to its end, no shell involved, its output captured.
ProgramResult RunProgram(const std::vector<std::string>& args) {
  ProgramResult result;
  // Files rather than pipes: a child that fills one stream cannot block while this process waits
  // for it, and both can be read after it has ended.
  Fd out(AnonymousFile());
  Fd err(AnonymousFile());
  if (out.Get() < 0 || err.Get() < 0) {
    result.err = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return result;
  }
  // argv needs writable strings, so the arguments are copied. The pointers lead into argv_text,
  // which must not change or go before the spawn, and the list must end with a null pointer.
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null so that the program cannot wait for typing. The duplicates made
  // below lose the close-on-exec flag, so the child keeps its two output streams and not the
  // original descriptors.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.Get(), STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not promise to set errno, hence
  // strerror(rc) below.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "cannot run " + args[0] + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait; without the retry the child's status
  // would be lost.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and leaves the -1, which callers treat as a failure
  // like any nonzero code.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = ReadAll(out.Get());
  result.err = ReadAll(err.Get());
  return result;
}

// The first line of a program's complaint, for a one-line message.
std::string FirstLine(std::string text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.erase(text.begin());
  // Leading blanks and empty lines are gone by now, so a message that opens with a line break
  // still yields its text.
  size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Empty text fails, so an option given with an empty value is refused by the checks built on this.
bool AllOf(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// Slurm's options are checked for form here, their meaning by sbatch.
std::optional<std::string> CheckSlurmOptions(const FarmSubmit& farm) {
  // The character sets also shut out blanks, quotes and line breaks, which matters because these
  // values stand unquoted on their #SBATCH lines.
  constexpr const char* kDigits = "0123456789";
  if (farm.partition &&
      !AllOf(*farm.partition, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,-")) {
    return "--partition: expected a partition name (letters, digits, '_', '.', '-', ',' between names), got "
           "'" +
           *farm.partition + "'";
  }
  if (farm.time &&
      !(AllOf(*farm.time, "0123456789:-") || *farm.time == "UNLIMITED" || *farm.time == "INFINITE")) {
    return "--time: expected minutes, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, got '" + *farm.time + "'";
  }
  if (farm.mem) {
    // At most one unit letter is dropped before the digits are checked: 4G leaves 4 and passes, G
    // leaves nothing and fails, 4GB keeps its B and fails.
    std::string digits = *farm.mem;
    if (!digits.empty() && std::strchr("KMGTkmgt", digits.back())) digits.pop_back();
    if (!AllOf(digits, kDigits))
      return "--mem: expected a size such as 4000, 4000M or 4G, got '" + *farm.mem + "'";
  }
  if (farm.cpus_per_task < 1 || farm.cpus_per_task > kMaxThreads) {
    return "--cpus-per-task: expected a whole number from 1 to " + std::to_string(kMaxThreads);
  }
  if (farm.parts < 1 || farm.parts > kMaxParts) {
    return "--parts: expected a whole number from 1 to " + std::to_string(kMaxParts);
  }
  return std::nullopt;
}

// One array task as the controller reports it.
struct TaskState {
  std::string state;  // COMPLETED, FAILED, CANCELLED, ... ; empty: not known
  // Exit code and signal joined by a colon, kept as text: 0:0 is a clean end, 1:0 an exit with
  // code 1.
  std::string exit_code;
};

// The match is exact. A state not in the list, such as RUNNING or COMPLETING, and the empty state
// count as not ended, so WaitForTasks goes on asking.
bool Finished(const std::string& state) {
  static const char* const kEnded[] = {"COMPLETED", "FAILED",    "CANCELLED",   "TIMEOUT",
                                       "NODE_FAIL", "PREEMPTED", "BOOT_FAIL",   "OUT_OF_MEMORY",
                                       "DEADLINE",  "REVOKED",   "SPECIAL_EXIT"};
  return std::any_of(std::begin(kEnded), std::end(kEnded), [&](const char* s) { return state == s; });
}

// "ArrayTaskId=1-3,5%2" -> 1, 2, 3, 5.
std::vector<int64_t> TaskIds(std::string text) {
  std::vector<int64_t> ids;
  // What follows '%' is the limit on tasks running at once, not a task number, so it goes before
  // the list is split.
  if (size_t limit = text.find('%'); limit != std::string::npos) text.resize(limit);
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t colon = item.find(':');  // a step
    // The step is read and cut off before the range is split: 0-10:5 leaves 0-10 with step 5 and
    // gives 0, 5, 10.
    const int64_t step = colon == std::string::npos ? 1 : ParseInteger(item.substr(colon + 1)).value_or(1);
    if (colon != std::string::npos) item.resize(colon);
    size_t dash = item.find('-');
    auto first = ParseInteger(item.substr(0, dash));
    auto last = dash == std::string::npos ? first : ParseInteger(item.substr(dash + 1));
    // An item that does not parse is skipped without losing the others. The width check keeps a
    // garbled range from filling memory, and a step below 1 would never reach the end of the loop.
    if (!first || !last || step < 1 || *last - *first > kMaxParts) continue;
    for (int64_t id = *first; id <= *last; id += step) ids.push_back(id);
  }
  return ids;
}

// The value of NAME=VALUE in a line of blank-separated fields, up to the next blank; empty when
// the field is absent. The blank before the key keeps a name from matching the tail of a longer
// one.
std::string Field(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  size_t at = (" " + line).find(key);
  if (at == std::string::npos) return {};
  // `at` counts in the line with a blank put in front, so one is taken off. In "JobId=7
  // JobState=RUNNING" the key is found at 8 and is 10 long, so the value begins at 17.
  size_t begin = at + key.size() - 1;
  size_t end = line.find(' ', begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The states of the array's tasks by task id; nothing once the controller has forgotten
// the job.
std::optional<std::map<int64_t, TaskState>> QueryTasks(const std::string& job, std::string* error) {
  ProgramResult result = RunProgram({"scontrol", "--oneliner", "show", "job", job});
  if (result.exit_code != 0) {
    *error = FirstLine(result.err.empty() ? result.out : result.err);
    return std::nullopt;
  }
  std::map<int64_t, TaskState> tasks;
  std::stringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string state = Field(line, "JobState");
    if (state.empty()) continue;
    // Waiting tasks can share one record with a range of ids, while a started task has its own, so
    // one line may fill several entries. A record without task ids adds none, and a later line
    // replaces an earlier one for the same id.
    for (int64_t id : TaskIds(Field(line, "ArrayTaskId"))) tasks[id] = {state, Field(line, "ExitCode")};
  }
  return tasks;
}

// Waits until every task of the array has ended; their last states. The controller is
// asked often at first, when short jobs end, then every few seconds, which a long job
// does not notice and a busy controller does.
std::map<int64_t, TaskState> WaitForTasks(const std::string& job, int64_t parts) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::map<int64_t, TaskState> last;
  auto pause = 100ms;
  constexpr int kMostFailures = 30;
  // Counts failures in a row, since an answer sets it back to 0. With a second's pause after each,
  // the wait is given up at the 30th.
  int failures = 0;
  for (;;) {
    std::string error;
    auto tasks = QueryTasks(job, &error);
    if (!tasks) {
      // Gone from the controller: it ended before we saw it end, or it was purged.
      if (error.find("Invalid job id") != std::string::npos) return last;
      // A busy controller times out now and then; one that keeps failing is reported.
      if (++failures == kMostFailures) {
        PrintError("farm submit: cannot follow job " + job + ": " + error);
        return last;
      }
      std::this_thread::sleep_for(1s);
      continue;
    }
    failures = 0;
    last = *tasks;
    // The count is checked too: an answer that does not list all the tasks yet, or an empty one,
    // must not pass for a finished job.
    bool done = static_cast<int64_t>(last.size()) >= parts;
    for (const auto& [id, task] : last) done = done && Finished(task.state);
    if (done) return last;
    std::this_thread::sleep_for(pause);
    const auto longest =
        Clock::now() - start < 1min ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5000);
    // The pauses run 100, 200, 400 and then 500 ms; once a minute has passed they double again up
    // to 5 s.
    pause = std::min(pause * 2, longest);
  }
}

// The last error a task wrote, which names what went wrong when it failed; else its
// last line.
std::string LastLine(const fs::path& log) {
  // A log that is missing or cannot be opened gives no lines, so the result is empty and
  // ReportParts leaves that part out of its message.
  std::ifstream in(log, std::ios::binary);
  std::string line, last, error;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
    if (line.rfind("wispfield: ", 0) == 0) error = line;
  }
  if (!error.empty()) last = error;
  constexpr size_t kShown = 300;
  if (last.size() > kShown) last = last.substr(0, kShown) + "...";
  return last;
}

}  // namespace

namespace {

struct PartsReport {
  // Frame numbers whose output file was not found, whatever state their task is in.
  std::vector<int64_t> missing;
  std::string failed;  // each task that did not complete, its state and its last error
};

// One line a part, frames done of frames asked and its task's state; what is missing.
PartsReport ReportParts(const std::string& job, const std::vector<PlannedOutput>& outputs, int64_t parts,
                        const std::map<int64_t, TaskState>& tasks, const fs::path& logs) {
  PartsReport report;
  std::error_code ec;
  for (int64_t k = 1; k <= parts; ++k) {
    // The share is worked out from the plan, not asked of the task, so `outputs` and `parts` must
    // be those the job was submitted with or frames are put down to the wrong task.
    const Share share = ShareOf(outputs.size(), Part{k, parts});
    std::vector<int64_t> asked, absent;
    for (size_t i = share.begin; i < share.end; ++i) {
      asked.push_back(outputs[i].frame);
      // The overload with an error code does not throw: a path that cannot be examined counts as
      // an absent frame.
      if (!fs::is_regular_file(outputs[i].output, ec)) absent.push_back(outputs[i].frame);
    }
    auto found = tasks.find(k);
    const std::string state = found == tasks.end() ? "UNKNOWN" : found->second.state;
    const std::string exit_code = found == tasks.end() ? "" : found->second.exit_code;
    std::printf("part %lld/%lld, %s %s: %s, %zu of %zu frames\n", static_cast<long long>(k),
                static_cast<long long>(parts), asked.size() == 1 ? "frame" : "frames",
                CompactFrames(asked).c_str(), state.c_str(), asked.size() - absent.size(), asked.size());
    report.missing.insert(report.missing.end(), absent.begin(), absent.end());
    // Tasks still waiting, running or unknown are not called failed, though their absent frames
    // are in `missing`. An ended task counts as failed unless it is COMPLETED with 0:0.
    if (Finished(state) && (state != "COMPLETED" || exit_code != "0:0")) {
      if (!report.failed.empty()) report.failed += ", ";
      const fs::path log = logs / ("wispfield-" + job + "_" + std::to_string(k) + ".out");
      const std::string last = LastLine(log);
      report.failed += job + "_" + std::to_string(k) + " " + state +
                       (exit_code.empty() ? "" : " exit " + exit_code) + " (log " + log.string() +
                       (last.empty() ? "" : ": " + last) + ")";
    }
  }
  // Flushed so that these lines come before an error message that follows on the other stream.
  std::fflush(stdout);
  return report;
}

// The words of one line as a POSIX shell splits them, for the lines WriteBatchScript
// writes: blanks between words, single quotes, a backslash before one character, and
// double quotes taken literally (no expansion is undone). Nothing for an open quote.
std::optional<std::vector<std::string>> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Set by an opening quote as well, so that '' counts as an empty word and is not lost.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      // Jumps to the closing quote without ending the word, so adjoining pieces join up: 'it'\''s'
      // is read as it, an escaped quote and s, giving it's.
      i = end;
    } else if (c == '\\') {
      if (++i == line.size()) return std::nullopt;
      word += line[i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// A #SBATCH line's value: `#SBATCH --name=VALUE`, VALUE perhaps in double quotes.
std::optional<std::string> Directive(const std::string& text, const std::string& name) {
  // The line break in front ties the key to the start of a line; adding one to the text lets the
  // first line match as well.
  const std::string key = "\n#SBATCH --" + name + "=";
  size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size() - 1;
  // On a last line without a line break, find gives npos and the huge length is cut at the end of
  // the text.
  std::string value = text.substr(at, text.find('\n', at) - at);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

// The inverse of WriteBatchScript. It insists on the parts that one always writes, so a foreign
// script is refused instead of being half understood; partition, time and mem may be absent.
std::optional<BatchScript> ReadBatchScript(const std::string& text, std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<BatchScript> {
    *error = "not a job farm submit wrote: " + what;
    return std::nullopt;
  };
  BatchScript script;
  auto array = Directive(text, "array");
  auto folder = Directive(text, "chdir");
  auto output = Directive(text, "output");
  auto cpus = Directive(text, "cpus-per-task");
  if (!array || array->rfind("1-", 0) != 0 || !ParseInteger(array->substr(2))) return fail("no --array=1-N");
  if (!folder || !output || !cpus || !ParseInteger(*cpus))
    return fail("no --chdir, --output or --cpus-per-task");
  script.parts = *ParseInteger(array->substr(2));
  script.folder = *folder;
  script.cpus_per_task = static_cast<int>(*ParseInteger(*cpus));
  // parent_path drops the file name pattern and leaves the folder with its '%' still doubled. Each
  // pair loses one character and the search goes on past the one kept, so four in a row become
  // two.
  std::string logs = fs::path(*output).parent_path().string();
  for (size_t at = 0; (at = logs.find("%%", at)) != std::string::npos; ++at) logs.erase(at, 1);
  script.logs = logs;
  script.partition = Directive(text, "partition");
  script.time = Directive(text, "time");
  script.mem = Directive(text, "mem");

  // The search text has one line break more in front, so the place found is that of the word exec
  // in `text` itself.
  const size_t exec = ("\n" + text).find("\nexec ");
  if (exec == std::string::npos) return fail("no exec line");
  // The last line; an argument in it may hold line breaks, inside its quotes.
  std::string line = text.substr(exec);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  auto words = ShellWords(line);
  // The last word is the variable's name, not a number: ShellWords drops the double quotes but
  // expands nothing. The size test comes first in the condition below, so the indexes and the step
  // back from the end stay within the words.
  const std::vector<std::string> tail = {"--part", "slurm", "--skip-existing", "--threads",
                                         "$SLURM_CPUS_PER_TASK"};
  if (!words || words->size() < 5 + tail.size() || (*words)[0] != "exec" || (*words)[2] != "--plugin" ||
      (*words)[4] != "render" || !std::equal(tail.begin(), tail.end(), words->end() - tail.size())) {
    return fail("an unexpected exec line");
  }
  script.tool = (*words)[1];
  script.plugin = (*words)[3];
  script.render_args.assign(words->begin() + 5, words->end() - tail.size());
  return script;
}

std::optional<FarmJob> LoadFarmJob(const std::string& id, std::string* error) {
  // The id becomes an argument of scontrol, so a sign is refused along with anything that is not a
  // number; a leading '-' could be read as an option.
  if (!ParseInteger(id) || id.front() == '-' || id.front() == '+') {
    *error = "expected a job id (a whole number), got '" + id + "'";
    return std::nullopt;
  }
  // The final "-" has scontrol write the script to standard output, where RunProgram captures it,
  // instead of to a file.
  ProgramResult result = RunProgram({"scontrol", "write", "batch_script", id, "-"});
  if (result.exit_code != 0) {
    *error = "job " + id + ": " + FirstLine(result.err.empty() ? result.out : result.err);
    return std::nullopt;
  }
  auto script = ReadBatchScript(result.out, error);
  if (!script) {
    *error = "job " + id + ": " + *error;
    return std::nullopt;
  }
  return FarmJob{id, std::move(*script)};
}

int RunFarmSubmit(const fs::path& plugin, const RenderCommand& render, const FarmSubmit& farm) {
  // WriteBatchScript appends these options to each task's command, so giving them here as well
  // would set them twice.
  if (render.part || render.skip_existing || render.args.threads) {
    PrintError("farm submit: the farm sets --part, --skip-existing and --threads (from --cpus-per-task)");
    return kExitUsage;
  }
  if (!render.args.frames) {
    PrintError("farm submit: give the frames to share with --frames");
    return kExitUsage;
  }
  if (auto problem = CheckSlurmOptions(farm)) {
    PrintError("farm submit: " + *problem);
    return kExitUsage;
  }
  int status = kExitOk;
  auto outputs = CheckRender(plugin, render, &status);
  if (!outputs) return status;
  const int64_t frames = static_cast<int64_t>(outputs->size());
  // No task is left without a frame: 10 parts asked for 4 frames make an array of 1-4.
  const int64_t parts = std::min(farm.parts, frames);

  std::error_code ec;
  BatchScript script;
  // The absolute path of the running program, so that the tasks start this same file whatever PATH
  // or working folder they have.
  script.tool = fs::canonical("/proc/self/exe", ec);
  if (ec) {
    PrintError("farm submit: cannot find the tool's own file: " + ec.message());
    return kExitFailed;
  }
  script.plugin = fs::weakly_canonical(fs::absolute(plugin), ec);
  if (ec) script.plugin = fs::absolute(plugin).lexically_normal();
  // Relative paths among the render arguments are passed on as they were typed; they keep their
  // meaning because the tasks start in this folder.
  script.folder = fs::current_path();
  fs::path output_folder = outputs->front().output.parent_path();
  // An output given as a bare file name has no parent. Under /work this leads to
  // /work/./farm-logs, which lexically_normal below turns into /work/farm-logs.
  if (output_folder.empty()) output_folder = ".";
  script.logs = farm.logs ? fs::absolute(*farm.logs) : fs::absolute(output_folder) / "farm-logs";
  script.logs = script.logs.lexically_normal();
  script.render_args = farm.render_args;
  script.parts = parts;
  script.cpus_per_task = farm.cpus_per_task;
  script.partition = farm.partition;
  script.time = farm.time;
  script.mem = farm.mem;
  std::string error;
  auto text = WriteBatchScript(script, &error);
  if (!text) {
    PrintError("farm submit: " + error);
    return kExitUsage;
  }
  // A dry run ends before the log folder or a file is made, and after every check, so it fails on
  // the same bad options.
  if (farm.dry_run) {
    std::fputs(text->c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
  }

  // The script is kept beside the logs: submitting it again resumes the job.
  const bool made_logs = fs::create_directories(script.logs, ec);
  if (ec) {
    PrintError("farm submit: cannot make the log folder '" + script.logs.string() + "': " + ec.message());
    return kExitFailed;
  }
  // The job id that names the kept script is known only once sbatch has answered. Until then the
  // process id keeps submissions running at the same time on one machine apart.
  const fs::path pending = script.logs / (".submit-" + std::to_string(::getpid()) + ".sh");
  {
    std::ofstream file(pending, std::ios::binary | std::ios::trunc);
    file << *text;
    // Closed before the test, because a full disk may show only when the buffered text is written
    // out.
    file.close();
    if (!file) {
      fs::remove(pending, ec);
      PrintError("farm submit: cannot write '" + pending.string() + "'");
      return kExitFailed;
    }
  }
  ProgramResult submitted = RunProgram({"sbatch", "--parsable", pending.string()});
  // --parsable prints the id, with a cluster name after a semicolon where there is one:
  // "1234;main" gives 1234.
  const std::string job = FirstLine(submitted.out.substr(0, submitted.out.find(';')));
  if (submitted.exit_code != 0 || !ParseInteger(job)) {
    fs::remove(pending, ec);
    if (made_logs) fs::remove(script.logs, ec);  // only while empty
    std::string why = FirstLine(submitted.err.empty() ? submitted.out : submitted.err);
    PrintError("farm submit: sbatch failed: " + (why.empty() ? "no job id" : why));
    return kExitFailed;
  }
  const fs::path kept = script.logs / ("wispfield-" + job + ".sh");
  // sbatch has taken its own copy by now, so the file can be moved. The job is already queued, and
  // the result of the rename does not change what is returned.
  fs::rename(pending, kept, ec);
  // Printed and flushed before any waiting, so that a calling script has the id while the job
  // still runs.
  std::printf("%s\n", job.c_str());
  std::fflush(stdout);
  if (!farm.wait) return kExitOk;

  const std::map<int64_t, TaskState> tasks = WaitForTasks(job, parts);
  const PartsReport report = ReportParts(job, *outputs, parts, tasks, script.logs);
  // The files decide: a task that failed after writing its last frame does not fail the command,
  // and frames found from an earlier run count as done.
  if (report.missing.empty()) return kExitOk;
  PrintError("farm submit: frames " + CompactFrames(report.missing) + " missing" +
             (report.failed.empty() ? "" : "; failed tasks: " + report.failed));
  return kExitFailed;
}

int RunFarmStatus(const fs::path& plugin, const RenderCommand& render, const FarmJob& job) {
  int status = kExitOk;
  auto outputs = CheckRender(plugin, render, &status, /*files=*/false);
  if (!outputs) return status;
  std::string error;
  auto tasks = QueryTasks(job.id, &error);
  // A job the controller no longer knows ends here as a failure, even if its frames are all there.
  if (!tasks) {
    PrintError("farm status: job " + job.id + ": " + error);
    return kExitFailed;
  }
  const int64_t parts = std::min(job.script.parts, static_cast<int64_t>(outputs->size()));
  std::printf("%s\n", job.id.c_str());
  // The returned report is not used: missing frames and failed tasks show in the printed lines,
  // while the exit code says only that the status could be read.
  ReportParts(job.id, *outputs, parts, *tasks, job.script.logs);
  return kExitOk;
}

}  // namespace wispfield::cli

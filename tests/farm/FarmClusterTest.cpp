// Job arrays on a real Slurm cluster: the one-node cluster that tests/farm/slurm-cluster.sh
// starts for these tests (a ctest fixture), reached through SLURM_CONF. Every wait here
// polls the controller or a file, each with a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/Farm.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::RunTool;
using testing::ScratchFolder;
using testing::ToolResult;

// This bound applies to each WaitUntil call on its own, so a test that waits twice can spend up to
// twice as long before it gives up.
constexpr auto kPatience = std::chrono::seconds(180);

std::string Plugin() { return WISPFIELD_MODULE_PATH; }

// A command's standard output (through the shell: the tests' own commands only).
std::string Output(const std::string& command, int* status = nullptr) {
  // Standard error is folded into the text, so a failing command's message reaches the assertion
  // that prints it. The redirection is pasted on at the end, so in a list such as "a; b" it would
  // cover only b.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  // pclose waits for the shell to end and returns a wait status, not an exit code, hence the
  // decoding on the next line.
  const int rc = ::pclose(pipe);
  // A command killed by a signal gives -1, which no exit code (0 to 255) can equal.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

// Polls until `done` holds; false after kPatience.
bool WaitUntil(const std::function<bool()>& done) {
  // The steady clock keeps the bound right when the system's wall clock is set during a test.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is tried before the clock is read, so it runs at least once, and a change during
  // the last sleep still counts. A slow `done` can overrun the deadline, since nothing interrupts
  // it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Task id -> JobState of an array job, from the controller.
std::map<int, std::string> TaskStates(const std::string& job) {
  std::map<int, std::string> states;
  // With --oneliner the controller prints each record on one line, so one getline below is one
  // record of the array.
  std::stringstream lines(Output("scontrol --oneliner show job " + job));
  std::string line;
  while (std::getline(lines, line)) {
    // The blank before the name and the '=' after it keep a name from matching inside a longer
    // one. A field at the very start of the line is therefore not found; the two read here stand
    // further in.
    auto field = [&](const std::string& name) {
      size_t at = line.find(" " + name + "=");
      if (at == std::string::npos) return std::string();
      at += name.size() + 2;
      // For the last field of a line, find returns npos; npos - at is then a huge count, which
      // substr cuts to the rest of the line.
      return line.substr(at, line.find(' ', at) - at);
    };
    const std::string id = field("ArrayTaskId");
    // Tasks still waiting can share one record whose id is a range such as "1-3". std::stoi would
    // read that as task 1, so anything but plain digits is left out, and the map may hold fewer
    // tasks than the array has.
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos)
      states[std::stoi(id)] = field("JobState");
  }
  return states;
}

// The size is compared first because TaskStates leaves out tasks it cannot tell apart: an empty or
// partial map means "not yet", not "ended".
bool AllEnded(const std::map<int, std::string>& states, size_t tasks) {
  if (states.size() != tasks) return false;
  for (const auto& [id, state] : states) {
    // These are the states that still lead to another one. Every other word counts as ended,
    // whether the task succeeded or not, so the caller must check the outcome itself.
    if (state == "PENDING" || state == "RUNNING" || state == "COMPLETING" || state == "CONFIGURING")
      return false;
  }
  return true;
}

// The padding matches the "####" of the tool's file patterns: stem "o" and frame 5 give
// "o.0005.png". The buffer holds 63 characters, and a longer name would be cut.
std::string FrameName(const std::string& stem, int frame) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%04d.png", stem.c_str(), frame);
  return name;
}

// Frames 1..count of a 32x24 noise sequence, each its own.
void WriteFrames(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int f = 1; f <= count; ++f) {
    // The frame number also goes into the noise call, so a task that read the wrong input would
    // give bytes unlike the reference's.
    testing::WriteRaw(folder / FrameName("in", f), testing::NoiseRgba8(32, 24, static_cast<uint32_t>(f)),
                      OIIO::TypeDesc::UINT8);
  }
}

// Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
// Subfolders are listed by name but not entered, which is how "farm-logs" appears; it sorts before
// the "o." frames, so the tests insert it at the front.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Both ends are included. Zero padding makes numeric order the same as sorted order, so the result
// compares directly with Names.
std::vector<std::string> FrameNames(const std::string& stem, int first, int last) {
  std::vector<std::string> names;
  for (int f = first; f <= last; ++f) names.push_back(FrameName(stem, f));
  return names;
}

// The keyframed values every render of these tests takes.
const std::vector<std::string> kValues = {"--amount",   "0@1,30@12", "--angle-offset",
                                          "0@1,180@12", "--fps",     "25"};

// One render of the whole range in one process, as the reference.
void RenderReference(const ScratchFolder& folder, const std::string& in, const fs::path& out,
                     const std::string& range) {
  fs::create_directories(out);
  std::vector<std::string> args = {"--plugin", Plugin(), "render", in, "-o", (out / "o.####.png").string(),
                                   "--frames", range,    "-q"};
  // FarmArgs appends the same values, so the reference and the farm's frames differ only in how
  // the work was divided.
  args.insert(args.end(), kValues.begin(), kValues.end());
  ToolResult run = RunTool(args, folder.Path());
  // A fatal assertion returns from this helper only; the calling test carries on, and its later
  // comparison with the reference fails as well.
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// A missing frame ends the comparison at once, while differing frames are all reported. Whole
// files are compared, so the encoded bytes must match and not just the pixels.
void ExpectSameFiles(const fs::path& expected, const fs::path& actual, int first, int last) {
  for (int f = first; f <= last; ++f) {
    const std::string name = FrameName("o", f);
    ASSERT_TRUE(fs::exists(actual / name)) << name;
    EXPECT_EQ(ReadText(expected / name), ReadText(actual / name)) << name << " differs";
  }
}

// Options before the "--" belong to farm submit, those after it to the render each task runs:
// "farm submit --parts 3 -- in.####.png -o ...".
std::vector<std::string> FarmArgs(const std::vector<std::string>& farm,
                                  const std::vector<std::string>& render) {
  std::vector<std::string> args = {"--plugin", Plugin(), "farm", "submit"};
  args.insert(args.end(), farm.begin(), farm.end());
  args.push_back("--");
  args.insert(args.end(), render.begin(), render.end());
  args.insert(args.end(), kValues.begin(), kValues.end());
  return args;
}

// The submission prints the job id alone on its first line, with the report of --wait after it.
// Text without a line break is returned whole.
std::string JobId(const std::string& out) { return out.substr(0, out.find('\n')); }

class FarmClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cluster = WISPFIELD_SLURM_CLUSTER;
    // A file named "unavailable" holds the reason why no cluster could be started, and the test is
    // skipped. If neither that file nor slurm.conf is there, the fixture never ran, and the
    // assertion below makes that a failure.
    if (fs::exists(cluster / "unavailable")) {
      std::string why = ReadText(cluster / "unavailable");
      while (!why.empty() && why.back() == '\n') why.pop_back();
      GTEST_SKIP()
          << "no Slurm cluster (" << why
          << "): job arrays, resuming a cancelled task and a failed part on a real scheduler are not tested";
    }
    ASSERT_TRUE(fs::exists(cluster / "slurm.conf")) << "the cluster fixture did not run";
  }
};

TEST_F(FarmClusterTest, ThreePartsGiveTheFilesOfOneRender) {
  ScratchFolder folder;
  WriteFrames(folder.Path(), 12);
  RenderReference(folder, "in.####.png", folder / "ref", "1-12");
  // The output folder must exist beforehand, because farm submit refuses a render whose output
  // folder is missing.
  fs::create_directories(folder / "out");

  ToolResult run = RunTool(
      FarmArgs({"--parts", "3", "--wait"}, {"in.####.png", "-o", "out/o.####.png", "--frames", "1-12"}),
      folder.Path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::string job = JobId(run.out);
  // Twelve frames in three parts make four each. The scheduler chooses the job id, so the expected
  // text is built around the one printed.
  EXPECT_EQ(run.out, job +
                         "\n"
                         "part 1/3, frames 1-4: COMPLETED, 4 of 4 frames\n"
                         "part 2/3, frames 5-8: COMPLETED, 4 of 4 frames\n"
                         "part 3/3, frames 9-12: COMPLETED, 4 of 4 frames\n");
  ExpectSameFiles(folder / "ref", folder / "out", 1, 12);
  std::vector<std::string> expected = FrameNames("o", 1, 12);
  expected.insert(expected.begin(), "farm-logs");
  EXPECT_EQ(Names(folder / "out"), expected);
  EXPECT_EQ(Names(folder / "out" / "farm-logs"),
            (std::vector<std::string>{"wispfield-" + job + ".sh", "wispfield-" + job + "_1.out",
                                      "wispfield-" + job + "_2.out", "wispfield-" + job + "_3.out"}));
  // Task 2's log holds its own four frames in order, with the relative path as it was given to the
  // submission.
  EXPECT_EQ(ReadText(folder / "out" / "farm-logs" / ("wispfield-" + job + "_2.out")),
            "wrote out/o.0005.png\nwrote out/o.0006.png\nwrote out/o.0007.png\nwrote out/o.0008.png\n");

  // The same report later, from the job id alone, in any folder.
  ToolResult status = RunTool({"farm", "status", job}, fs::temp_directory_path());
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, run.out);
  EXPECT_EQ(status.err, "");
}

// Blanks, both quotes, '$' and backticks in every file name: the tasks get them as typed
// and run nothing of them; the script --dry-run prints is one sbatch accepts.
TEST_F(FarmClusterTest, FileNamesReachTheTasksAsTyped) {
  ScratchFolder folder;
  // Each name carries a command that would create a file "pwned" if a shell ever expanded it, so
  // the folder listings at the end show whether any of it was run.
  const std::string in = "in dir 'q' \"dq\" $HOME `touch pwned`";
  const std::string out = "out $(touch pwned) 'x' \"y\"";
  WriteFrames(folder / in, 4);
  RenderReference(folder, in + "/in.####.png", folder / "ref", "1-4");
  fs::create_directories(folder / out);
  const std::vector<std::string> render = {in + "/in.####.png", "-o", out + "/o.####.png", "--frames", "1-4"};

  // The logs go to a folder of their own here, so that the output folder can be expected to hold
  // the four frames and nothing else.
  ToolResult dry = RunTool(FarmArgs({"--parts", "2", "--logs", "logs", "--dry-run"}, render), folder.Path());
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  testing::WriteText(folder / "job.sh", dry.out);
  int status = -1;
  // --test-only has sbatch check the script and estimate a start without queueing a job. Its
  // answer goes to standard error, which Output collects too.
  const std::string test_only = Output("sbatch --test-only '" + (folder / "job.sh").string() + "'", &status);
  EXPECT_EQ(status, 0) << test_only << dry.out;
  EXPECT_NE(test_only.find("to start at"), std::string::npos) << test_only;

  ToolResult run = RunTool(FarmArgs({"--parts", "2", "--logs", "logs", "--wait"}, render), folder.Path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ExpectSameFiles(folder / "ref", folder / out, 1, 4);
  EXPECT_EQ(Names(folder / out), FrameNames("o", 1, 4));
  EXPECT_EQ(Names(folder.Path()),
            (std::vector<std::string>{in, "job.sh", "logs", out, "ref"}));  // no "pwned"
}

// A task cancelled half way, then the same job submitted again: it completes, the frames
// written before the cancel are kept as they were (the same files), and nothing broken
// or temporary is left. Frames 6 to 8 are large, seconds each on the task's one CPU, so
// that the cancel, sent once frame 5 is written, finds the second task rendering frame 6.
TEST_F(FarmClusterTest, ACancelledTaskResumesWhenTheJobIsSubmittedAgain) {
  ScratchFolder folder;
  WriteFrames(folder.Path(), 12);
  for (int f = 6; f <= 8; ++f) {
    // These replace the small inputs just written. 3200x2400 is 10,000 times the pixels of 32x24.
    // The reference has to be rendered after this, or frames 6 to 8 would be compared with renders
    // of other images.
    testing::WriteRaw(folder / FrameName("in", f), testing::NoiseRgba8(3200, 2400, static_cast<uint32_t>(f)),
                      OIIO::TypeDesc::UINT8);
  }
  RenderReference(folder, "in.####.png", folder / "ref", "1-12");
  fs::create_directories(folder / "out");
  const std::vector<std::string> render = {"in.####.png", "-o", "out/o.####.png", "--frames", "1-12"};

  // Without --wait the command returns once the job is queued, which leaves the test free to
  // cancel a task while it runs.
  ToolResult first = RunTool(FarmArgs({"--parts", "3"}, render), folder.Path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string job = JobId(first.out);
  const fs::path log2 = folder / "out" / "farm-logs" / ("wispfield-" + job + "_2.out");
  // The search includes the line break, so a half-written log line does not count as frame 5 being
  // done.
  ASSERT_TRUE(WaitUntil([&] {
    return fs::exists(log2) && ReadText(log2).find("wrote out/o.0005.png\n") != std::string::npos;
  })) << "task 2 did not reach frame 6";
  // The suffix limits the cancel to array task 2; tasks 1 and 3 run to their end.
  Output("scancel " + job + "_2");
  std::map<int, std::string> states;
  // The assignment inside the condition keeps the last poll, so the states compared below are the
  // very ones that ended the wait.
  ASSERT_TRUE(WaitUntil([&] { return AllEnded(states = TaskStates(job), 3); }));
  EXPECT_EQ(states, (std::map<int, std::string>{{1, "COMPLETED"}, {2, "CANCELLED"}, {3, "COMPLETED"}}));
  ToolResult status = RunTool({"farm", "status", job});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, job +
                            "\n"
                            "part 1/3, frames 1-4: COMPLETED, 4 of 4 frames\n"
                            "part 2/3, frames 5-8: CANCELLED, 1 of 4 frames\n"
                            "part 3/3, frames 9-12: COMPLETED, 4 of 4 frames\n");

  std::vector<std::string> done = FrameNames("o", 1, 5);
  for (const std::string& name : FrameNames("o", 9, 12)) done.push_back(name);
  std::vector<std::string> expected = done;
  expected.insert(expected.begin(), "farm-logs");
  EXPECT_EQ(Names(folder / "out"), expected);  // no partial or temporary file
  // Equal bytes would not show that a frame was rendered a second time. A file put in place of the
  // old one normally has a new inode number, so the numbers are kept for comparison after the
  // second job.
  std::map<std::string, ino_t> inodes;
  for (const std::string& name : done) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / "out" / name).c_str(), &st), 0);
    inodes[name] = st.st_ino;
  }

  ToolResult again = RunTool(FarmArgs({"--parts", "3", "--wait"}, render), folder.Path());
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const std::string job2 = JobId(again.out);
  const fs::path logs = folder / "out" / "farm-logs";
  EXPECT_EQ(ReadText(logs / ("wispfield-" + job2 + "_1.out")), "skipped frames 1-4: the output exists\n");
  // Part 2 is the mixed case: frame 5 survived the cancel and is reported first, then the three
  // frames the first job never finished are rendered.
  EXPECT_EQ(ReadText(logs / ("wispfield-" + job2 + "_2.out")),
            "skipped frame 5: the output exists\nwrote out/o.0006.png\nwrote out/o.0007.png\nwrote "
            "out/o.0008.png\n");
  EXPECT_EQ(ReadText(logs / ("wispfield-" + job2 + "_3.out")), "skipped frames 9-12: the output exists\n");
  for (const auto& [name, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / "out" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << name << " was written again";
  }
  ExpectSameFiles(folder / "ref", folder / "out", 1, 12);
  expected = FrameNames("o", 1, 12);
  expected.insert(expected.begin(), "farm-logs");
  EXPECT_EQ(Names(folder / "out"), expected);
}

// An input frame that goes missing after the submission (the job waits in a partition
// that is down meanwhile): --wait exits 1 naming the frames missing and the failed task
// with its error; the other parts' frames are all there.
TEST_F(FarmClusterTest, AMissingInputFrameFailsItsPartAndIsNamed) {
  ScratchFolder folder;
  WriteFrames(folder.Path(), 12);
  fs::create_directories(folder / "out");
  const fs::path out = folder / "out";
  // The paths are absolute because RunTool is given no folder below; the log path in the expected
  // error is absolute for the same reason.
  const std::vector<std::string> args =
      FarmArgs({"--parts", "3", "--partition", "standby", "--wait"},
               {(folder / "in.####.png").string(), "-o", (out / "o.####.png").string(), "--frames", "1-12"});
  // With --wait the tool blocks until the job has ended, so it runs on another thread while this
  // one removes the input and opens the partition. The lambda refers to `args`, which must outlive
  // the future.
  std::future<ToolResult> submit = std::async(std::launch::async, [&] { return RunTool(args); });
  // Ends before the submission's wait does, on every path: the job must get to run.
  struct OpenStandby {
    // Locals are destroyed in reverse order, and the destructor of a future from std::async blocks
    // until its call returns. Declared after the future, this opens the partition first; otherwise
    // a failed assertion below would leave the test waiting for a job that cannot start.
    ~OpenStandby() { Output("scontrol update PartitionName=standby State=UP"); }
  } open_standby;
  std::string job;
  ASSERT_TRUE(WaitUntil([&] {
    // %F prints the id of the whole array rather than of one task. The output is empty until the
    // job is in the queue.
    job = Output("squeue --noheader --partition standby --format %F");
    return !job.empty();
  })) << "the job did not reach the queue";
  job = JobId(job);
  // The order matters: before the job is queued, the submission's own input check would refuse the
  // missing frame; once the partition is up, a task might already have read it.
  fs::remove(folder / "in.0006.png");
  Output("scontrol update PartitionName=standby State=UP");
  ToolResult run = submit.get();
  Output("scontrol update PartitionName=standby State=DOWN");

  EXPECT_EQ(run.exit_code, 1);
  // Part 2 writes frame 5 and stops at frame 6. Frames 7 and 8 still have their inputs but are not
  // rendered, hence 1 of 4 here and "frames 6-8 missing" in the error.
  EXPECT_EQ(run.out, job +
                         "\n"
                         "part 1/3, frames 1-4: COMPLETED, 4 of 4 frames\n"
                         "part 2/3, frames 5-8: FAILED, 1 of 4 frames\n"
                         "part 3/3, frames 9-12: COMPLETED, 4 of 4 frames\n");
  const fs::path log = out / "farm-logs" / ("wispfield-" + job + "_2.out");
  // "1:0" is Slurm's pair of exit code and signal: the tool exited with 1 and no signal ended it.
  EXPECT_EQ(run.err, "wispfield: farm submit: frames 6-8 missing; failed tasks: " + job +
                         "_2 FAILED exit 1:0 (log " + log.string() + ": wispfield: cannot read '" +
                         (folder / "in.0006.png").string() + "': no such file)\n");
  std::vector<std::string> expected = FrameNames("o", 1, 5);
  for (const std::string& name : FrameNames("o", 9, 12)) expected.push_back(name);
  expected.insert(expected.begin(), "farm-logs");
  EXPECT_EQ(Names(out), expected);
}

}  // namespace
}  // namespace wispfield::cli

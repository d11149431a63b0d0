// Shares of a sequence and the job script, without a scheduler: the --part arithmetic,
// Slurm's array variables, the shell quoting of the script, and the tool's --part,
// --skip-existing and the checks farm submit makes before it submits anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli/Farm.h"
#include "cli/FrameParts.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli {
namespace {

namespace fs = std::filesystem;
using testing::RunTool;
using testing::ScratchFolder;
using testing::ToolResult;

TEST(PartTest, ParsesKOfN) {
  struct Case {
    const char* text;
    int64_t k, n;  // n 0: refused
  };
  // 100000 is the largest N accepted and 100001 the first refused. A leading blank or a sign is
  // refused too, which a plain strtoll would let through. "slurm" is refused here because
  // ParsePart takes only the numeric form; ResolvePart handles that word.
  const Case cases[] = {
      {"1/1", 1, 1},      {"2/3", 2, 3},   {"3/3", 3, 3},   {"100000/100000", 100000, 100000},
      {"0/3", 0, 0},      {"4/3", 0, 0},   {"a/b", 0, 0},   {"1/0", 0, 0},
      {"-1/3", 0, 0},     {"1/-3", 0, 0},  {"1/", 0, 0},    {"/3", 0, 0},
      {"", 0, 0},         {"3", 0, 0},     {"1/3/4", 0, 0}, {" 1/3", 0, 0},
      {"1/100001", 0, 0}, {"1.0/3", 0, 0}, {"slurm", 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh string for each case keeps the message of an earlier refusal from passing for this
    // one.
    std::string error;
    auto part = ParsePart(c.text, &error);
    if (c.n == 0) {
      EXPECT_FALSE(part) << c.text;
      EXPECT_EQ(error,
                std::string("expected K/N (or slurm) with whole numbers, 1 <= K <= N <= 100000, got '") +
                    c.text + "'");
    } else {
      // The assertion has to stop the test here, since the lines below dereference the optional.
      ASSERT_TRUE(part) << c.text << ": " << error;
      EXPECT_EQ(part->k, c.k) << c.text;
      EXPECT_EQ(part->n, c.n) << c.text;
    }
  }
}

// The table pins exact shares, while the loops after it check the general rule over many sizes
// without repeating the formula.
TEST(PartTest, SharesAreContiguousCoverEverythingAndDifferByAtMostOne) {
  struct Case {
    size_t count;
    int64_t k, n;
    // These are positions in the list of frames, counted from 0 with the end left out, not frame
    // numbers. Part 2/3 of frames 1-12 is [4, 8), which means frames 5 to 8.
    size_t begin, end;
  };
  // The remainder goes to the first parts, one frame each. 7 in 3 is 2 each with 1 over, so 3, 2,
  // 2; 48 in 5 is 9 each with 3 over, so 10, 10, 10, 9, 9, and the last part begins at 39.
  const Case cases[] = {
      {12, 1, 3, 0, 4},   {12, 2, 3, 4, 8}, {12, 3, 3, 8, 12},  // even
      {7, 1, 3, 0, 3},    {7, 2, 3, 3, 5},  {7, 3, 3, 5, 7},    // the larger first
      {48, 5, 5, 39, 48}, {1, 1, 1, 0, 1},  {0, 1, 1, 0, 0},
      {2, 1, 3, 0, 1},    {2, 2, 3, 1, 2},  {2, 3, 3, 2, 2},  // more parts than frames: the last empty
  };
  for (const Case& c : cases) {
    const Share share = ShareOf(c.count, Part{c.k, c.n});
    EXPECT_EQ(share.begin, c.begin) << c.count << " in " << c.k << "/" << c.n;
    EXPECT_EQ(share.end, c.end) << c.count << " in " << c.k << "/" << c.n;
  }
  // The ranges overlap on purpose, so that counts of zero and counts smaller than the number of
  // parts are covered as well.
  for (size_t count = 0; count <= 40; ++count) {
    for (int64_t n = 1; n <= 12; ++n) {
      // `next` is where the coming share must begin. `smallest` starts at the full count, which no
      // share can exceed, and `largest` at 0, so the first share sets both.
      size_t next = 0, smallest = count, largest = 0;
      for (int64_t k = 1; k <= n; ++k) {
        const Share share = ShareOf(count, Part{k, n});
        // Starting exactly where the previous share ended rules out both a gap and an overlap.
        // Together with the check after the loop that the last share ends at the count, each frame
        // belongs to exactly one part.
        ASSERT_EQ(share.begin, next) << count << " in " << k << "/" << n;
        // A share that ran backwards has to stop the test before its size enters the minimum and
        // maximum.
        ASSERT_GE(share.end, share.begin);
        next = share.end;
        smallest = std::min(smallest, share.Size());
        largest = std::max(largest, share.Size());
      }
      EXPECT_EQ(next, count) << count << " in " << n;
      EXPECT_LE(largest - smallest, 1u) << count << " in " << n;
    }
  }
}

TEST(PartTest, ComesFromSlurmsArrayVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    int64_t k, n;         // n 0: refused
    const char* message;  // the error, when refused
  };
  // The expected K is (id - min) / step + 1, and N is the task count. Task 14 from 10 in steps of
  // 2 is (14 - 10) / 2 + 1 = 3. A missing step counts as 1. Task 11 falls between 10 and 12 and
  // task 4 lies past the third of three, so both are refused.
  const Case cases[] = {
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       1,
       3,
       ""},
      {{{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       3,
       3,
       ""},
      {{{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       1,
       4,
       ""},
      {{{"SLURM_ARRAY_TASK_ID", "14"},
        {"SLURM_ARRAY_TASK_MIN", "10"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       3,
       3,
       ""},
      {{{"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       0,
       0,
       "SLURM_ARRAY_TASK_ID is not set: --part slurm works inside a Slurm job array (sbatch --array)"},
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}},
       0,
       0,
       "SLURM_ARRAY_TASK_COUNT is not set: --part slurm works inside a Slurm job array (sbatch --array)"},
      {{{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       0,
       0,
       "SLURM_ARRAY_TASK_ID is not a whole number: 'x'"},
      {{{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       0,
       0,
       "the Slurm array task 4 is not one of 3 tasks from 1 in steps of 1"},
      {{{"SLURM_ARRAY_TASK_ID", "11"},
        {"SLURM_ARRAY_TASK_MIN", "10"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       0,
       0,
       "the Slurm array task 11 is not one of 3 tasks from 10 in steps of 2"},
  };
  for (const Case& c : cases) {
    // ResolvePart takes its variables through this function, so the cases leave the process
    // environment alone. Like getenv it returns null for a name that is not set; the pointer
    // refers to the case's own map, which outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    std::string error;
    auto part = ResolvePart("slurm", lookup, &error);
    if (c.n == 0) {
      EXPECT_FALSE(part);
      // With several variables in play, the exact text also checks that the message names the one
      // that is missing or malformed.
      EXPECT_EQ(error, c.message);
    } else {
      ASSERT_TRUE(part) << error;
      EXPECT_EQ(part->k, c.k);
      EXPECT_EQ(part->n, c.n);
    }
  }
}

// Only neighbours that rise by one are joined. Frames in steps of two stay separate, and the order
// of the list is kept rather than sorted: 10, 11, 1, 2 becomes "10-11,1-2".
TEST(PartTest, FramesAreWrittenAsRuns) {
  EXPECT_EQ(CompactFrames({}), "");
  EXPECT_EQ(CompactFrames({5}), "5");
  EXPECT_EQ(CompactFrames({1, 2, 3, 7, 9, 10}), "1-3,7,9-10");
  EXPECT_EQ(CompactFrames({0, 2, 4}), "0,2,4");
  EXPECT_EQ(CompactFrames({10, 11, 1, 2}), "10-11,1-2");
}

// ---------------------------------------------------------------- the job script

// What /bin/sh makes of a word.
std::string ShellReads(const std::string& word) {
  // The word is pasted in without further quoting, so the shell parses it just as it would in a
  // script. printf adds no line break, and it joins its arguments when there are several: an
  // unquoted "two words" would come back as "twowords".
  std::FILE* shell = ::popen(("printf '%s' " + word).c_str(), "r");
  std::string text;
  char buffer[256];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, shell)) > 0) text.append(buffer, got);
  ::pclose(shell);
  return text;
}

TEST(BatchScriptTest, EveryArgumentReachesTheShellAsItWasTyped) {
  // Each word would change, or run something, if it met the shell bare. The two "touch pwned"
  // forms would leave a file behind as proof.
  const std::string words[] = {
      "plain",
      "",
      "two words",
      "it's",
      "'",
      "''",
      "\"double\"",
      "$HOME",
      "${PATH}",
      "`touch pwned`",
      "$(touch pwned)",
      "a\\b",
      "line\nbreak",
      "tab\there",
      "*",
      "semi;colon && echo x | cat",
      "#not a comment",
      "-o",
      "%04d",
      "!history",
      "~",
  };
  ScratchFolder folder;
  fs::path before = fs::current_path();
  // The shells started by popen inherit the current folder, so anything a badly quoted word
  // created would land in the empty scratch folder, where the last check looks.
  fs::current_path(folder.Path());
  // EXPECT and not ASSERT: returning early would skip the line that restores the current folder,
  // and later tests would run from a scratch folder that has been removed.
  for (const std::string& word : words) EXPECT_EQ(ShellReads(ShellQuote(word)), word) << word;
  fs::current_path(before);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{});  // nothing was run
}

// The folder holds a blank, so every script made from this needs its quoting. The partition, time
// and memory are left unset; the tests fill in the ones they want.
BatchScript ExampleScript() {
  BatchScript script;
  script.tool = "/opt/wf/bin/wispfield";
  script.plugin = "/opt/wf/lib/Wispfield.so";
  script.folder = "/home/ana/shot 12";
  script.logs = "/home/ana/shot 12/out/farm-logs";
  script.render_args = {"in.####.exr", "-o", "out/b.####.exr", "--frames", "1-48", "--amount", "0@1,60@48"};
  script.parts = 5;
  script.cpus_per_task = 8;
  return script;
}

TEST(BatchScriptTest, SaysWhatEachTaskRuns) {
  BatchScript script = ExampleScript();
  // These three are optional, and each that is set adds its own #SBATCH line to the script.
  script.partition = "render";
  script.time = "2:00:00";
  script.mem = "16G";
  std::string error;
  auto text = WriteBatchScript(script, &error);
  ASSERT_TRUE(text) << error;
  // Two kinds of quoting meet here: double quotes in the #SBATCH lines, which sbatch reads, and
  // single quotes on the exec line, which the shell reads. Slurm replaces %A and %a with the job
  // id and the task index. The CPU count stays in double quotes so that it expands when the task
  // runs, and exec makes the tool's exit status the task's.
  EXPECT_EQ(
      *text,
      "#!/bin/sh\n"
      "# A wispfield sequence as a job array: each task renders its share of the frames\n"
      "# and skips those already written, so the same job submitted again resumes.\n"
      "#SBATCH --job-name=wispfield\n"
      "#SBATCH --array=1-5\n"
      "#SBATCH --chdir=\"/home/ana/shot 12\"\n"
      "#SBATCH --output=\"/home/ana/shot 12/out/farm-logs/wispfield-%A_%a.out\"\n"
      "#SBATCH --cpus-per-task=8\n"
      "#SBATCH --partition=render\n"
      "#SBATCH --time=2:00:00\n"
      "#SBATCH --mem=16G\n"
      "exec '/opt/wf/bin/wispfield' --plugin '/opt/wf/lib/Wispfield.so' render 'in.####.exr' '-o' "
      "'out/b.####.exr' '--frames' '1-48' '--amount' '0@1,60@48' --part slurm --skip-existing --threads "
      "\"$SLURM_CPUS_PER_TASK\"\n");
}

// `farm status` reads the job's script back from the controller: every value it wrote
// comes back as it was.
TEST(BatchScriptTest, ReadsBackWhatItWrote) {
  BatchScript script = ExampleScript();
  // The percent sign is written doubled in the --output line, so the reader has to undo that to
  // return the folder as it was.
  script.logs = "/tmp/50% done 'q' $x";
  script.partition = "render";
  script.mem = "4G";
  // The arguments include an empty one, one with a line break inside, and a final "--part slurm",
  // the same words with which the script's own fixed ending begins. The reader must still tell
  // where the user's arguments stop.
  script.render_args = {"in dir 'q' \"dq\" $HOME `touch pwned`/in.####.png",
                        "-o",
                        "",
                        "it's",
                        "a\\b",
                        "tab\there",
                        "line\nbreak",
                        "--part",
                        "slurm"};
  std::string error;
  auto text = WriteBatchScript(script, &error);
  ASSERT_TRUE(text) << error;
  // Only the text is handed over, so whatever the reader returns must have been recovered from the
  // script itself.
  auto read = ReadBatchScript(*text, &error);
  ASSERT_TRUE(read) << error << "\n" << *text;
  EXPECT_EQ(read->tool, script.tool);
  EXPECT_EQ(read->plugin, script.plugin);
  EXPECT_EQ(read->folder, script.folder);
  EXPECT_EQ(read->logs, script.logs);
  EXPECT_EQ(read->render_args, script.render_args);
  EXPECT_EQ(read->parts, 5);
  EXPECT_EQ(read->cpus_per_task, 8);
  EXPECT_EQ(read->partition, std::optional<std::string>("render"));
  // The time was never set and must come back as unset, not as an empty string.
  EXPECT_EQ(read->time, std::nullopt);
  EXPECT_EQ(read->mem, std::optional<std::string>("4G"));

  // In turn: nothing at all, some other job's script, an exec line whose quote never closes, and
  // one that is well formed but lacks the fixed ending WriteBatchScript adds. The last two carry
  // the expected #SBATCH options, so it takes more than those to be accepted.
  const std::string others[] = {
      "",
      "#!/bin/sh\nsrun hostname\n",
      "#!/bin/sh\n#SBATCH --array=1-3\n#SBATCH --chdir=/a\n#SBATCH --output=/a/x\n#SBATCH --cpus-per-task=1\n"
      "exec wispfield render in.png -o 'open\n",
      "#!/bin/sh\n#SBATCH --array=1-3\n#SBATCH --chdir=/a\n#SBATCH --output=/a/x\n#SBATCH --cpus-per-task=1\n"
      "exec /t --plugin /m render in.png\n",
  };
  for (const std::string& other : others) EXPECT_FALSE(ReadBatchScript(other, &error)) << other;
}

TEST(BatchScriptTest, FolderNamesSbatchCannotCarryAreRefusedOrEscaped) {
  std::string error;
  BatchScript script = ExampleScript();
  script.logs = "/tmp/50% done";  // a literal percent sign in Slurm's file name pattern
  auto text = WriteBatchScript(script, &error);
  ASSERT_TRUE(text) << error;
  // "%%" is how Slurm's file name pattern spells one percent sign. Only the folder's own is
  // doubled; %A and %a must stay single for Slurm to fill them in.
  EXPECT_NE(text->find("#SBATCH --output=\"/tmp/50%% done/wispfield-%A_%a.out\"\n"), std::string::npos)
      << *text;

  struct Case {
    const char* folder;
    const char* logs;
    const char* message;
  };
  // The quote, the backslash and the line break each get a case, with the message naming the
  // folder at fault. A '%' can be escaped in the log folder, as shown above, but in the submission
  // folder it is refused.
  const Case cases[] = {
      {"/a\"b", "/logs",
       "the submission folder '/a\"b' holds a double quote, a backslash or a control character, "
       "which a #SBATCH line cannot carry"},
      {"/a", "/lo\\gs",
       "the log folder '/lo\\gs' holds a double quote, a backslash or a control character, "
       "which a #SBATCH line cannot carry"},
      {"/a", "/lo\ngs",
       "the log folder '/lo\ngs' holds a double quote, a backslash or a control character, "
       "which a #SBATCH line cannot carry"},
      {"/50%", "/logs", "the submission folder '/50%' holds a '%', which Slurm would replace"},
  };
  for (const Case& c : cases) {
    // Both folders are set for every case because the script is reused, and one left from the case
    // before would cause the wrong refusal.
    script.folder = c.folder;
    script.logs = c.logs;
    EXPECT_FALSE(WriteBatchScript(script, &error)) << c.folder << " " << c.logs;
    EXPECT_EQ(error, c.message);
  }
}

// ---------------------------------------------------------------- the tool, without Slurm

std::string Plugin() { return WISPFIELD_MODULE_PATH; }

// Twelve small frames in.0001.png ... in.0012.png.
void WriteFrames(const ScratchFolder& folder, int count) {
  // The caller chooses the count: the tests below use 7, 3 or 4 frames.
  for (int f = 1; f <= count; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in.%04d.png", f);
    testing::WriteRaw(folder / name, testing::NoiseRgba8(24, 16, static_cast<uint32_t>(f)),
                      OIIO::TypeDesc::UINT8);
  }
}

std::vector<std::string> Outputs(const ScratchFolder& folder) {
  std::vector<std::string> names;
  for (const std::string& name : folder.Names()) {
    // rfind with position 0 matches only at the start of the name. Whatever is not an input is
    // listed, so a stray script, log folder or temporary file shows up here along with the frames.
    if (name.rfind("in.", 0) != 0) names.push_back(name);
  }
  return names;
}

TEST(RenderPartTest, RendersOnlyItsShareAndSkipsWhatExists) {
  ScratchFolder folder;
  WriteFrames(folder, 7);
  // All the runs share one folder, and each builds on the files the previous ones left, so their
  // order is part of the test.
  auto render = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--plugin",   Plugin(),   "render", "in.####.png", "-o",
                                     "o.####.png", "--frames", "1-7",    "--amount",    "0@1,20@7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, folder.Path());
  };
  ToolResult run = render({"--part", "2/3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Seven frames in three parts are 3, 2 and 2, so the second part holds frames 4 and 5.
  EXPECT_EQ(run.out, "wrote o.0004.png\nwrote o.0005.png\n");
  EXPECT_EQ(Outputs(folder), (std::vector<std::string>{"o.0004.png", "o.0005.png"}));

  struct stat kept {};
  ASSERT_EQ(::stat((folder / "o.0004.png").c_str(), &kept), 0);
  // The whole range with frames 4 and 5 there: those are left as they are.
  run = render({"--skip-existing"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The skipped frames come first and as one run; the others follow in order, on both sides of the
  // gap.
  EXPECT_EQ(run.out,
            "skipped frames 4-5: the output exists\nwrote o.0001.png\nwrote o.0002.png\nwrote o.0003.png\n"
            "wrote o.0006.png\nwrote o.0007.png\n");
  struct stat now {};
  ASSERT_EQ(::stat((folder / "o.0004.png").c_str(), &now), 0);
  // An unchanged inode number shows that frame 4 was not replaced by a new file, which equal
  // contents could not tell.
  EXPECT_EQ(now.st_ino, kept.st_ino);
  EXPECT_EQ(Outputs(folder).size(), 7u);

  // Every frame there: nothing rendered, success.
  run = render({"--skip-existing", "--part", "3/3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "skipped frames 6-7: the output exists\n");

  // More parts than frames: an empty share is not an error.
  run = render({"--part", "8/8"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // With 7 frames in 8 parts the first seven get one each, and the eighth begins and ends at
  // position 7.
  EXPECT_EQ(run.out, "part 8/8: no frames (7 frames in 8 parts)\n");

  // A Slurm array task's part, from its variables.
  ::setenv("SLURM_ARRAY_TASK_ID", "7", 1);
  ::setenv("SLURM_ARRAY_TASK_MIN", "5", 1);
  ::setenv("SLURM_ARRAY_TASK_COUNT", "3", 1);
  // Task 7 counted from 5 is the third of three, which holds frames 6 and 7. Removing frame 7
  // leaves the share one frame to skip and one to render.
  fs::remove(folder / "o.0007.png");
  run = render({"--part", "slurm", "--skip-existing"});
  ::unsetenv("SLURM_ARRAY_TASK_ID");
  ::unsetenv("SLURM_ARRAY_TASK_MIN");
  ::unsetenv("SLURM_ARRAY_TASK_COUNT");
  // The variables are cleared before this assertion, since a failure here returns at once. The
  // usage test further down relies on SLURM_ARRAY_TASK_ID not being set.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "skipped frame 6: the output exists\nwrote o.0007.png\n");
}

// Each frame comes out the same, byte for byte, whether a sequence is rendered whole or
// in shares, on one thread or on many: the frames have transparent pixels, whose colour
// an earlier frame's memory must not reach.
TEST(RenderPartTest, SharesGiveTheBytesOfTheWholeSequence) {
  ScratchFolder folder;
  WriteFrames(folder, 7);
  auto render = [&](const std::string& out, std::vector<std::string> extra) {
    fs::create_directories(folder / out);
    // Both options change over the sequence, so a share that begins in the middle must take the
    // values of its own frame numbers and not start again from the first key.
    std::vector<std::string> args = {"--plugin",          Plugin(),   "render", "in.####.png", "-o",
                                     out + "/o.####.png", "--frames", "1-7",    "--amount",    "0@1,20@7",
                                     "--angle-offset",    "0@1,90@7", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolResult run = RunTool(args, folder.Path());
    // Inside a lambda a fatal assertion leaves only the lambda. The test goes on, and the
    // comparisons at the end report the frames that are missing.
    ASSERT_EQ(run.exit_code, 0) << run.err;
  };
  // This run leaves the thread count to the tool, while all the others are held to one thread.
  render("whole", {});
  render("one-thread", {"--threads", "1"});
  // The three shares write into one folder, one after another, and together give the seven frames
  // compared below.
  for (const char* part : {"1/3", "2/3", "3/3"}) render("parts", {"--part", part, "--threads", "1"});
  for (int f = 1; f <= 7; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "o.%04d.png", f);
    // The whole render is the reference for both of the others, so a difference shows whether the
    // threads or the shares caused it.
    const std::string expected = testing::ReadText(folder / "whole" / name);
    EXPECT_EQ(testing::ReadText(folder / "one-thread" / name), expected) << name;
    EXPECT_EQ(testing::ReadText(folder / "parts" / name), expected) << name;
  }
}

// With a list of frames, the shares are of the list, in its order.
TEST(RenderPartTest, SharesAListOfFramesInItsOrder) {
  ScratchFolder folder;
  WriteFrames(folder, 7);
  // "7,1-5x2" means frames 7, 1, 3 and 5 in that order. Two parts take two each: 7 and 1, then 3
  // and 5. Had the list been sorted first, part 1 would have held 1 and 3.
  const std::pair<const char*, const char*> parts[] = {
      {"1/2", "wrote o.0007.png\nwrote o.0001.png\n"},
      {"2/2", "wrote o.0003.png\nwrote o.0005.png\n"},
  };
  for (const auto& [part, written] : parts) {
    ToolResult run = RunTool({"--plugin", Plugin(), "render", "in.####.png", "-o", "o.####.png", "--frames",
                              "7,1-5x2", "--part", part},
                             folder.Path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, written) << part;
  }
}

TEST(RenderPartTest, BadPartsAreUsageErrors) {
  ScratchFolder folder;
  WriteFrames(folder, 3);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The "slurm" case needs the array variables to be absent, so it holds only when the tests
  // themselves run outside a Slurm array.
  const Case cases[] = {
      {{"--frames", "1-3", "--part", "0/3"},
       "wispfield: --part: expected K/N (or slurm) with whole numbers, 1 <= K <= N <= 100000, got '0/3'\n"},
      {{"--frames", "1-3", "--part", "4/3"},
       "wispfield: --part: expected K/N (or slurm) with whole numbers, 1 <= K <= N <= 100000, got '4/3'\n"},
      {{"--frames", "1-3", "--part", "a/b"},
       "wispfield: --part: expected K/N (or slurm) with whole numbers, 1 <= K <= N <= 100000, got 'a/b'\n"},
      {{"--frames", "1-3", "--part", "slurm"},
       "wispfield: --part: SLURM_ARRAY_TASK_ID is not set: --part slurm works inside a Slurm job array "
       "(sbatch "
       "--array)\n"},
      {{"--part", "1/2"}, "wispfield: --part: give the frames to share with --frames\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--plugin", Plugin(), "render", "in.0001.png", "-o", "o.####.png"};
    // Index 3 is the input and 5 the output. With --frames the input becomes a pattern; without it
    // the output becomes a plain name. Either way the two agree, and the --part value is the only
    // thing left to complain about.
    if (c.args[0] == "--frames") {
      args[3] = "in.####.png";
    } else {
      args[5] = "o.png";
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult run = RunTool(args, folder.Path());
    // Exit code 2 stands for a mistake in the arguments, as opposed to 1 for a render or job that
    // fails. The empty output list shows that the check comes before any frame is written.
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(Outputs(folder), std::vector<std::string>{});
  }
}

TEST(FarmSubmitCheckTest, ABadJobFailsAtSubmission) {
  ScratchFolder folder;
  WriteFrames(folder, 4);
  struct Case {
    // `farm` goes before the "--" and `render` after it, as on the command line.
    std::vector<std::string> farm;
    std::vector<std::string> render;
    int status;
    const char* message;
  };
  const std::vector<std::string> good = {"in.####.png", "-o", "o.####.png", "--frames", "1-4"};
  // Each call works on a copy of the good arguments, so a case adds its one mistake to a job that
  // would otherwise pass.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = good;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Files and folders that are missing give 1, bad arguments give 2. Errors in the render's own
  // arguments read as they would from render itself, while those about the job carry "farm
  // submit:". In the first case only four inputs exist, so frame 5 is the one named. "about" is
  // taken as an input name, which leaves --output missing.
  const Case cases[] = {
      {{},
       {"in.####.png", "-o", "o.####.png", "--frames", "1-5"},
       1,
       "wispfield: cannot read 'in.0005.png': No such file or directory\n"},
      {{},
       with({"--amount", "0@1,900@4"}),
       2,
       "wispfield: \"Amount\" must lie between -500 and 500, got 900 at frame 4\n"},
      {{}, with({"--map-softness", "x"}), 2, "wispfield: --map-softness: not a number: 'x'\n"},
      {{},
       {"in.####.png", "-o", "missing/o.####.png", "--frames", "1-4"},
       1,
       "wispfield: cannot write 'missing/o.0001.png': the folder 'missing' does not exist\n"},
      {{},
       {"in.0001.png", "-o", "o.png"},
       2,
       "wispfield: farm submit: give the frames to share with --frames\n"},
      {{},
       with({"--part", "1/2"}),
       2,
       "wispfield: farm submit: the farm sets --part, --skip-existing and --threads (from "
       "--cpus-per-task)\n"},
      {{},
       with({"--threads", "4"}),
       2,
       "wispfield: farm submit: the farm sets --part, --skip-existing and --threads (from "
       "--cpus-per-task)\n"},
      {{}, {"about"}, 2, "wispfield: render: --output is required (see --help)\n"},
      {{"--time", "1h"},
       good,
       2,
       "wispfield: farm submit: --time: expected minutes, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS, got "
       "'1h'\n"},
      {{"--partition", "a b"},
       good,
       2,
       "wispfield: farm submit: --partition: expected a partition name (letters, digits, '_', '.', '-', ',' "
       "between "
       "names), got 'a b'\n"},
      {{"--mem", "4GB"},
       good,
       2,
       "wispfield: farm submit: --mem: expected a size such as 4000, 4000M or 4G, got '4GB'\n"},
      {{"--parts", "0"},
       good,
       2,
       "wispfield: farm submit: --parts: expected a whole number from 1 to 100000\n"},
      {{"--cpus-per-task", "0"},
       good,
       2,
       "wispfield: farm submit: --cpus-per-task: expected a whole number from 1 to 1024\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--plugin", Plugin(), "farm", "submit"};
    args.insert(args.end(), c.farm.begin(), c.farm.end());
    args.push_back("--");
    args.insert(args.end(), c.render.begin(), c.render.end());
    ToolResult run = RunTool(args, folder.Path());
    EXPECT_EQ(run.exit_code, c.status) << c.message;
    EXPECT_EQ(run.err, c.message);
    // Standard output is where the job id would appear, so a refused job must leave it empty.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Outputs(folder), std::vector<std::string>{}) << c.message;  // no script, no log folder
  }

  // Where there is no sbatch, the submission fails and leaves nothing behind.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (folder / "no-such-folder").c_str(), 1);
  // PATH names a folder that does not exist, so sbatch cannot be found even on a machine that has
  // Slurm. The job itself is valid and gets as far as calling sbatch; PATH is put back before any
  // result is checked.
  ToolResult alone = RunTool(
      {"--plugin", Plugin(), "farm", "submit", "--", "in.####.png", "-o", "o.####.png", "--frames", "1-4"},
      folder.Path());
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_EQ(alone.err,
            "wispfield: farm submit: sbatch failed: cannot run sbatch: No such file or directory\n");
  // The submission got past its checks this time, so this also covers a log folder or script that
  // was made before sbatch failed.
  EXPECT_EQ(Outputs(folder), std::vector<std::string>{});

  // The module does not exist either, yet the exit code expected is 2 and not 1: missing render
  // arguments are reported before the module matters.
  ToolResult run = RunTool({"--plugin", (folder / "none.so").string(), "farm", "submit", "--dry-run", "--"},
                           folder.Path());
  EXPECT_EQ(run.exit_code, 2);  // no render arguments
  // Now the arguments are complete, and the missing module makes even a dry run fail, so --dry-run
  // does not print a script for a module that cannot be loaded.
  run = RunTool({"--plugin", (folder / "none.so").string(), "farm", "submit", "--dry-run", "--",
                 "in.####.png", "-o", "o.####.png", "--frames", "1-4"},
                folder.Path());
  EXPECT_EQ(run.exit_code, 1);
  // Only the module's name is looked for, which leaves the rest of the wording free to change.
  EXPECT_NE(run.err.find("none.so"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace wispfield::cli

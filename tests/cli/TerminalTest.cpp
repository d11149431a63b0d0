// The tool at a terminal: the progress bar fits the terminal's width whatever it is and
// leaves nothing behind, and -q silences every command (the demo still lists its
// files). The tool runs on a pseudo-terminal, as at a user's terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/Progress.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli::testing {
namespace {

using OIIO::TypeDesc;

TEST(ProgressLineTest, FitsEveryWidthAndNarrowTerminalsKeepTheBar) {
  struct Case {
    int64_t frame, frames;
    int percent;
    int64_t eta;
  };
  const Case cases[] = {{1, 1, 0, -1}, {1, 1, 42, 75}, {3, 48, 100, 3725}, {123456, 2000001, 7, 400000}};
  for (const Case& c : cases) {
    for (int columns = 1; columns <= 200; ++columns) {
      const std::string line = ProgressBar::Line(c.frame, c.frames, c.percent, c.eta, columns);
      EXPECT_LE(static_cast<int>(line.size()), columns - 1) << columns << " columns: " << line;
    }
  }
  struct Shown {
    int64_t frame, frames;
    int percent;
    int64_t eta;
    int columns;
    const char* line;
  };
  const Shown shown[] = {
      {3, 48, 42, 75, 80, "frame 3 of 48 [#############-------------------] 42% ETA 1:15"},
      {3, 48, 42, 75, 40, "frame 3 of 48 [####------] 42% ETA 1:15"},
      {3, 48, 42, 75, 34, "3/48 [#####--------] 42% ETA 1:15"},
      {1, 1, 50, -1, 80, "rendering [################----------------] 50%"},
      {1, 1, 50, 3725, 40, "rendering [#####------] 50% ETA 1:02:05"},
      {1, 1, 100, 0, 24, "rendering 100% ETA 0:00"},
      {1, 1, 100, 0, 20, "rendering 100%"},
      {3, 48, 42, 75, 12, "3/48 42%"},
      {3, 48, 42, 75, 4, "42%"},
      {3, 48, 100, 75, 3, "10"},
  };
  for (const Shown& s : shown) {
    EXPECT_EQ(ProgressBar::Line(s.frame, s.frames, s.percent, s.eta, s.columns), s.line) << s.columns;
  }
}

// The whole of what the terminal got: no line ever reached the last column (so none
// wrapped), and once the tool is done nothing of the bar is left on the screen.
void ExpectFittedAndCleared(const ToolResult& run, int columns) {
  const TerminalScreen screen = TerminalScreen::Of(run.err, columns);
  EXPECT_FALSE(screen.wrapped);
  EXPECT_LE(screen.widest_write, static_cast<size_t>(columns - 1));
  EXPECT_EQ(screen.Visible(), std::vector<std::string>{});
}

std::vector<std::string> WithPlugin(std::vector<std::string> args) {
  args.insert(args.begin(), {"--plugin", PluginPath()});
  return args;
}

TEST(ProgressTerminalTest, TheBarFitsAFortyColumnTerminalAndLeavesNoStaleLines) {
  constexpr int kColumns = 40;
  ScratchFolder folder;
  WriteRaw(folder / "in.0001.png", NoiseRgba8(480, 360, 3), TypeDesc::UINT8);
  WriteRaw(folder / "in.0002.png", NoiseRgba8(480, 360, 4), TypeDesc::UINT8);
  struct Case {
    const char* trace;
    std::vector<std::string> args;
    const char* bar;  // the start of the bar, waited for before the tool may finish
    const char* out;
  };
  const Case cases[] = {
      {"one frame",
       {"render", "in.0001.png", "-o", "out.png", "--amount", "60", "--threads", "2"},
       "rendering [",
       "wrote out.png\n"},
      {"a sequence",
       {"render", "in.#.png", "-o", "out.#.png", "--frames", "1-2", "--amount", "60"},
       "frame 1 of 2 [",
       "wrote out.0001.png\nwrote out.0002.png\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TerminalTool tool(WithPlugin(c.args), kColumns, folder.Path());
    ASSERT_TRUE(tool.WaitFor(c.bar)) << "no progress bar on a terminal";
    const ToolResult run = tool.Finish();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ExpectFittedAndCleared(run, kColumns);
    EXPECT_EQ(run.out, c.out);
  }
}

// -q on every command: at a terminal, where the bar would otherwise show, nothing is
// printed but what the command is for.
TEST(ProgressTerminalTest, QuietSilencesEveryCommandButWhatItIsFor) {
  ScratchFolder folder;
  WriteRaw(folder / "in.png", NoiseRgba8(240, 180, 5), TypeDesc::UINT8);
  struct Case {
    std::vector<std::string> args;
    bool prints;  // what the command is for: the same with and without -q
  };
  const Case cases[] = {
      {{"render", "in.png", "-o", "out.png", "--amount", "30"}, false},
      {{"params"}, true},
      {{"about"}, true},
      {{"pipl", PluginPath()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> quiet = c.args;
    quiet.push_back("-q");
    TerminalTool loud_tool(WithPlugin(c.args), 80, folder.Path());
    const ToolResult loud = loud_tool.Finish();
    TerminalTool quiet_tool(WithPlugin(quiet), 80, folder.Path());
    const ToolResult silent = quiet_tool.Finish();
    EXPECT_EQ(loud.exit_code, 0) << loud.err;
    EXPECT_EQ(silent.exit_code, 0) << silent.err;
    EXPECT_NE(loud.out + loud.err, "");
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(silent.out, c.prints ? loud.out : "");
  }
  {
    SCOPED_TRACE("-q before the command");
    TerminalTool tool(WithPlugin({"-q", "render", "in.png", "-o", "out.png", "--amount", "30"}), 80,
                      folder.Path());
    const ToolResult run = tool.Finish();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }
  // The demo still lists the files it wrote, and only them.
  TerminalTool demo(WithPlugin({"demo", "demo", "-q"}), 80, folder.Path());
  const ToolResult run = demo.Finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string expected;
  for (const char* name : {"source.png", "map.png", "natural.png", "constant-length.png", "perpendicular.png",
                           "direction-center.png", "direction-fading.png", "contact-sheet.png"}) {
    expected += std::string("demo/") + name + "\n";
  }
  EXPECT_EQ(run.out, expected);
}

}  // namespace
}  // namespace wispfield::cli::testing

// A progress bar on the terminal: one line on stderr, redrawn in place, showing the
// frame being rendered, the share of it done and an estimate of the time left. Draws
// nothing when stderr is not a terminal or when silenced, so logs and pipes stay clean.
//
// The line always fits the terminal: its width is asked of the terminal at every
// update, so a window made narrower meanwhile gets a shorter line, and a line that
// never reaches the last column never wraps (a wrapped line would leave its first part
// behind on every redraw).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wispfield::cli {

class ProgressBar {
 public:
  // `enabled` false (--quiet) draws nothing; otherwise the bar draws when stderr is a
  // terminal.
  explicit ProgressBar(bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool Active() const { return active_; }
  // A new frame, n of count (1-based); `count` 1 shows no frame numbers.
  void StartFrame(int64_t n, int64_t count);
  // Share of the frame done, 0 to 1. Redraws only when what is shown changes.
  void Update(double done);
  // Clears the line, so that whatever is printed next starts on a clean one.
  void Clear();

  // The line for a terminal of `columns` columns (at most columns - 1 characters): the
  // frame, a bar as wide as there is room for, the percentage and, when known, the time
  // left (`eta_seconds` < 0: not yet known). Narrow terminals lose the bar first.
  static std::string Line(int64_t frame, int64_t frames, int percent, int64_t eta_seconds, int columns);

 private:
  using Clock = std::chrono::steady_clock;

  bool active_ = false;
  bool drawn_ = false;
  bool started_ = false;
  Clock::time_point start_;
  int64_t frame_ = 1;
  int64_t frames_ = 1;
  // What was last drawn; a redraw happens only when one of them changes.
  int percent_ = -1;
  int64_t eta_ = -1;
  int columns_ = 0;
};

}  // namespace wispfield::cli

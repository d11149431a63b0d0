// A progress bar on the terminal: one line on stderr, redrawn in place, showing the
// frame being rendered and the share of it done. Draws nothing when stderr is not a
// terminal or when silenced, so logs and pipes stay clean.
#pragma once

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
  // Share of the frame done, 0 to 1. Redraws only when the shown percentage changes.
  void Update(double done);
  // Clears the line, so that whatever is printed next starts on a clean one.
  void Clear();

 private:
  void Draw();

  bool active_ = false;
  bool drawn_ = false;
  int64_t frame_ = 1;
  int64_t frames_ = 1;
  int percent_ = -1;
};

}  // namespace wispfield::cli

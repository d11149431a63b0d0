#include "cli/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace wispfield::cli {

ProgressBar::ProgressBar(bool enabled) : active_(enabled && ::isatty(::fileno(stderr)) == 1) {}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::StartFrame(int64_t n, int64_t count) {
  frame_ = n;
  frames_ = count;
  percent_ = -1;
  Update(0.0);
}

void ProgressBar::Update(double done) {
  if (!active_) return;
  int percent = static_cast<int>(std::clamp(done, 0.0, 1.0) * 100.0);
  if (percent == percent_) return;
  percent_ = percent;
  Draw();
}

void ProgressBar::Draw() {
  constexpr int kWidth = 32;
  char bar[kWidth + 1];
  int filled = percent_ * kWidth / 100;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kWidth] = '\0';
  std::FILE* out = stderr;
  if (frames_ > 1) {
    std::fprintf(out, "\rframe %lld of %lld [%s] %3d%%", static_cast<long long>(frame_),
                 static_cast<long long>(frames_), bar, percent_);
  } else {
    std::fprintf(out, "\rrendering [%s] %3d%%", bar, percent_);
  }
  std::fflush(out);
  drawn_ = true;
}

void ProgressBar::Clear() {
  if (!active_ || !drawn_) return;
  // Carriage return, erase to the end of the line.
  std::FILE* out = stderr;
  std::fputs("\r\033[K", out);
  std::fflush(out);
  drawn_ = false;
}

}  // namespace wispfield::cli

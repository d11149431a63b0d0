#include "cli/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace wispfield::cli {

namespace {

// Columns of the terminal on `fd`; 80 when it does not say.
int TerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string FormatDuration(int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(bool enabled) : active_(enabled && ::isatty(::fileno(stderr)) == 1) {}

ProgressBar::~ProgressBar() { Clear(); }

std::string ProgressBar::Line(int64_t frame, int64_t frames, int percent, int64_t eta_seconds, int columns) {
  const std::string n = std::to_string(frame), count = std::to_string(frames);
  const std::string head = frames > 1 ? "frame " + n + " of " + count + " " : "rendering ";
  // What narrow terminals get, to keep room for the bar.
  const std::string short_head = frames > 1 ? n + "/" + count + " " : "";
  char percentage[16];
  std::snprintf(percentage, sizeof percentage, "%d%%", std::clamp(percent, 0, 100));
  std::string rest = percentage;
  if (eta_seconds >= 0) rest += " ETA " + FormatDuration(eta_seconds);

  // One column short of the width: writing the last column leaves some terminals about
  // to wrap, and the next carriage return then lands on the line below.
  const int room = std::max(0, columns - 1);
  constexpr int kLeastBar = 10;
  constexpr int kMostBar = 32;
  auto bar_room = [&](const std::string& start) {
    return room - static_cast<int>(start.size() + rest.size()) - 3;  // brackets and a blank
  };
  const std::string& start = bar_room(head) >= kLeastBar ? head : short_head;
  std::string line;
  if (bar_room(start) >= kLeastBar) {
    const int width = std::min(kMostBar, bar_room(start));
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    line = start + "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '-') + "] " + rest;
    return line;
  }
  // No room for a bar: the most of the rest that fits, the time left going first.
  for (const std::string& fewer : {head + rest, head + percentage, short_head + percentage}) {
    if (static_cast<int>(fewer.size()) <= room) return fewer;
  }
  line = percentage;
  if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(room));
  return line;
}

void ProgressBar::StartFrame(int64_t n, int64_t count) {
  if (!started_) {
    started_ = true;
    start_ = Clock::now();
  }
  frame_ = n;
  frames_ = count;
  percent_ = -1;
  Update(0.0);
}

void ProgressBar::Update(double done) {
  if (!active_) return;
  done = std::clamp(done, 0.0, 1.0);
  const int percent = static_cast<int>(done * 100.0);
  // The time left from the pace so far over the whole run: frames before this one count
  // as done. Only once a little of it is done, as the first moments say little.
  const double whole =
      (static_cast<double>(frame_ - 1) + done) / static_cast<double>(std::max<int64_t>(1, frames_));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const int64_t eta =
      whole >= 0.01 && elapsed >= 0.5 ? static_cast<int64_t>(elapsed * (1.0 - whole) / whole + 0.5) : -1;
  const int columns = TerminalColumns(::fileno(stderr));
  if (percent == percent_ && eta == eta_ && columns == columns_) return;
  percent_ = percent;
  eta_ = eta;
  columns_ = columns;

  std::FILE* out = stderr;
  // Back to the start of the line, the new text, and the rest of the line erased (a
  // shorter line than the last must not leave the end of the last one).
  std::fprintf(out, "\r%s\033[K", Line(frame_, frames_, percent_, eta_, columns_).c_str());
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

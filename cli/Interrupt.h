// Cancelling a render: Ctrl-C (SIGINT), a termination request (SIGTERM: a farm's time
// limit, `timeout`, a cancelled job) and a hang-up (SIGHUP: the terminal went away) all
// ask our host to cancel (its progress answers PF_Interrupt_CANCEL and the iteration
// stops), so the effect unwinds, a file being written is thrown away before it takes
// its name, and the tool leaves no partial output. The handler only sets flags;
// everything else happens on the normal path. Once the tool has cleaned up, it ends by
// the same signal (EndAsSignalled), as the shell and job schedulers expect of a program
// that was cancelled.
#pragma once

#include <csignal>
#include <string>

namespace minihost {
class Host;
}

namespace wispfield::cli {

class InterruptGuard {
 public:
  // Installs the handler for the guard's lifetime, for each of the signals not ignored
  // when the tool started (nohup, a background job); `host` (may be null) is cancelled
  // when one of them arrives.
  explicit InterruptGuard(minihost::Host* host);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // From now on a signal cancels `host` (and one that came already has).
  void Cancels(minihost::Host* host);

  // One of the signals arrived since the guard was made.
  static bool Interrupted();
  // The first signal that arrived (0: none), kept after the guard is gone.
  static int Signal();
  // "cancelled by SIGTERM" for the first signal; "cancelled" when there was none.
  static std::string Cancellation();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)]{};
};

// The process's end: when a signal cancelled the work (`status` not 0), the streams are
// flushed and the process ends by that signal (the shell shows 128 + its number: 130,
// 143, 129); otherwise `status` is returned.
int EndAsSignalled(int status);

}  // namespace wispfield::cli

// Ctrl-C during a render: the first SIGINT asks our host to cancel (its progress answers
// PF_Interrupt_CANCEL and the iteration stops), so the effect unwinds and the tool
// leaves no partial output. The handler only sets flags; everything else happens on
// the normal path.
#pragma once

#include <csignal>

namespace minihost {
class Host;
}

namespace wispfield::cli {

class InterruptGuard {
 public:
  // Installs the handler for the guard's lifetime; `host` (may be null) is cancelled
  // when SIGINT arrives.
  explicit InterruptGuard(minihost::Host* host);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // A SIGINT arrived since the guard was made.
  static bool Interrupted();

 private:
  struct sigaction previous_ {};
};

}  // namespace wispfield::cli

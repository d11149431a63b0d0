#include "cli/Interrupt.h"

#include <atomic>

#include "minihost/Host.h"

namespace wispfield::cli {

namespace {

// Lock-free atomics are what a signal handler may touch.
std::atomic<minihost::Host*> g_host{nullptr};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<minihost::Host*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
  if (minihost::Host* host = g_host.load()) host->Cancel();
}

}  // namespace

InterruptGuard::InterruptGuard(minihost::Host* host) {
  g_interrupted.store(false);
  g_host.store(host);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: a read or write of an image file is not broken off half way;
  // the flag is looked at once it is done.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previous_, nullptr);
  g_host.store(nullptr);
}

bool InterruptGuard::Interrupted() { return g_interrupted.load(); }

}  // namespace wispfield::cli

#include "cli/Interrupt.h"

#include <atomic>
#include <cstdio>

#include "minihost/Host.h"

namespace wispfield::cli {

namespace {

// Lock-free atomics are what a signal handler may touch.
std::atomic<minihost::Host*> g_host{nullptr};
std::atomic<int> g_signal{0};
static_assert(std::atomic<minihost::Host*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  if (minihost::Host* host = g_host.load()) host->Cancel();
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

InterruptGuard::InterruptGuard(minihost::Host* host) {
  g_signal.store(0);
  g_host.store(host);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // While one of them is handled the others wait, so the first one is the one named.
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  // Restarted system calls: a read or write of an image file is not broken off half way;
  // the flag is looked at once it is done.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], nullptr, &previous_[i]);
    // A signal ignored when the tool started stays ignored: `nohup` ignores SIGHUP, and
    // a shell ignores SIGINT for a job it starts in the background, so that these run on.
    if (previous_[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &action, nullptr);
  }
}

InterruptGuard::~InterruptGuard() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  g_host.store(nullptr);
}

void InterruptGuard::Cancels(minihost::Host* host) {
  g_host.store(host);
  if (host && g_signal.load() != 0) host->Cancel();
}

bool InterruptGuard::Interrupted() { return g_signal.load() != 0; }

int InterruptGuard::Signal() { return g_signal.load(); }

std::string InterruptGuard::Cancellation() {
  const int signal = g_signal.load();
  return signal ? std::string("cancelled by ") + SignalName(signal) : "cancelled";
}

int EndAsSignalled(int status) {
  const int signal = g_signal.load();
  // A signal that came once the work was done cancelled nothing: the outputs are whole.
  if (signal == 0 || status == 0) return status;
  // Dying by a signal flushes nothing: what the tool has printed goes out first.
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(signal, &defaults, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  std::raise(signal);
  // At their default these signals end the process; should one come back, the shell's
  // number for it.
  return 128 + signal;
}

}  // namespace wispfield::cli

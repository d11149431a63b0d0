// The image helper (wispfield-imageio) as a child process of the tool: started without
// a shell from an argument vector, bounded in memory over its life and in time for each
// file it handles, and always ended and reaped, so that whatever its decoder does to it
// becomes one line of refusal. One helper serves the files of a run in turn (a
// HelperSession); one that failed in a way that leaves it out of step is ended, and the
// next file gets a fresh one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wispfield::imageio {

struct HelperLimits {
  // How long one file may take, start to end.
  std::chrono::milliseconds time{60'000};
  // The helper's address space, in MiB (0: none), over its whole life. A decoder reads
  // a file a strip at a time where its format allows, but some hold the whole image, at
  // its own depth.
  long long memory_mib = 16384;
};

// The defaults, changed by WISPFIELD_IMAGEIO_TIMEOUT (seconds, fractions allowed) and
// WISPFIELD_IMAGEIO_MEMORY (MiB, 0 for none); false with a message when one is set to
// something else.
bool LimitsFromEnvironment(HelperLimits* limits, std::string* error);

// The helper beside the tool's own executable, where the build and the install put it,
// or the one WISPFIELD_IMAGEIO names.
std::filesystem::path HelperPath();

class HelperProcess {
 public:
  // How the file in hand ended, in words for a message ("the decoder crashed (signal
  // 11)"), when it did not end well.
  struct Outcome {
    bool ok = false;  // nothing to say against the helper: the caller's own reason stands
    bool cancelled = false;
    bool refused = false;  // the helper itself said no, with its message
    std::string reason;
  };

  // Starts `wispfield-imageio serve --memory MIB --threads N` (`threads` for the
  // library to begin with): descriptor 3 a socket to this process, standard error a
  // pipe, standard input and output /dev/null; nothing else is inherited.
  HelperProcess(const HelperLimits& limits, int threads);
  // Ends the helper if it still runs, reaps it, and passes on what it said last.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return start_error_; }

  // The next file: `time` from now, named `role` ("decoder", "encoder") in messages,
  // and ended early once `cancelled` (when given) says so.
  void BeginFile(std::string role, std::chrono::milliseconds time, std::function<bool()> cancelled);

  // Reads from the helper: the bytes read, 0 at its end, -1 once the time is up, the
  // tool is interrupted or the socket fails (Finish then says which).
  long Read(void* buffer, size_t size);
  // Writes all of `size` bytes to the helper, `fd` (when not negative) sent with the
  // first of them; false as Read's -1, or when the helper stops reading.
  bool Write(const void* buffer, size_t size, int fd = -1);

  // Whether the helper can take another file: running, in step, never stopped.
  bool Usable() const;
  // Whether it still runs: one that ended between files (the system's out-of-memory
  // killer, say) is reaped, and the next file gets a fresh one instead of its end.
  bool StillRunning();
  // After a file that went wrong: ends the helper if it still runs (its answers can no
  // longer be trusted to be in step), waits for it within the file's time and says how
  // it ended: its own message when it refused, or what became of it. `ok` when it was
  // ended here and had nothing to say.
  Outcome Finish();

 private:
  // Waits until `fd` is ready for `events` (for one tick when `fd` is negative), passing
  // on the helper's standard error meanwhile; false when the time ran out or the tool
  // was interrupted, and the helper is then ended.
  bool Await(int fd, short events);
  void DrainErrors();
  void Kill();
  void Reap();

  std::string role_ = "image helper";
  HelperLimits limits_;
  std::chrono::milliseconds time_{0};
  std::function<bool()> cancelled_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int socket_ = -1;  // the helper's descriptor 3
  int err_ = -1;     // its standard error
  std::string start_error_;
  std::vector<char> read_buffer_;  // what came from it and is not yet taken
  size_t buffered_ = 0;            // how much of that is taken
  std::string errors_;             // what came on its standard error, not yet sorted
  std::string message_;            // its own last message
  bool ended_ = false;             // its socket closed or failed
  bool timed_out_ = false;
  bool interrupted_ = false;
  bool killed_ = false;
  int status_ = 0;
  bool reaped_ = false;
};

// The helper of a run: started when a file first needs it and kept for every file
// after, which take it one at a time (another thread waits its turn). A helper ended by
// a file's fault is replaced by a fresh one for the next file.
//
// The kernel ends a child whose parent thread ends (the helper's tie to the tool), so a
// session that serves several threads starts its helpers from a thread of its own that
// lives as long as the session; a session for one file starts it from the caller's.
class HelperSession {
 public:
  explicit HelperSession(bool many_threads);
  ~HelperSession();
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  // The helper, held by the caller while the lease lives; a helper that is no longer
  // usable when the lease ends is ended and reaped then.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    ~Lease();
    HelperProcess& operator*() const { return *session_->helper_; }
    HelperProcess* operator->() const { return session_->helper_.get(); }

   private:
    friend class HelperSession;
    Lease(HelperSession* session, std::unique_lock<std::mutex> lock);
    HelperSession* session_;
    std::unique_lock<std::mutex> lock_;
  };

  // The running helper, or a new one (its library's threads `threads` to begin with);
  // an empty optional and the reason in `*error` when it cannot be started.
  std::optional<Lease> Acquire(const HelperLimits& limits, int threads, std::string* error);

 private:
  // Runs `task` on the session's own thread (or the caller's) and waits for it.
  void OnLauncher(const std::function<void()>& task);
  void LauncherLoop();

  const bool many_threads_;
  std::mutex use_;  // held by a lease
  std::unique_ptr<HelperProcess> helper_;

  std::mutex launch_mutex_;
  std::condition_variable launch_cv_;
  const std::function<void()>* task_ = nullptr;
  bool task_done_ = false;
  bool stopping_ = false;
  std::thread launcher_;
};

}  // namespace wispfield::imageio

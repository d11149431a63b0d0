#include "cli/imageio/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace wispfield::imageio {

namespace fs = std::filesystem;

namespace {

// How often a wait looks at the clock and at the tool's interruption flag; a signal
// may be taken by another of the tool's threads, so the wait cannot rely on being
// woken by it.
constexpr int kTickMs = 50;
constexpr std::string_view kMessagePrefix = "wispfield-imageio: ";
// The helper's own exit status for an allocation that failed (HelperMain.cpp).
constexpr int kHelperOutOfMemory = 3;

bool ParseDecimal(const char* text, double* value) {
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), *value);
  return ec == std::errc() && end == view.data() + view.size() && std::isfinite(*value);
}

std::string Seconds(std::chrono::milliseconds time) {
  const long long ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms) / 1000.0);
  return text;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A descriptor the helper gets is moved above 3 first: one that happens to be 0 to 3 (the
// tool started with its standard input or output closed) would be overwritten by the
// helper's own before it is put in place.
bool AboveStandard(int* fd) {
  if (*fd < 0 || *fd > 3) return true;
  const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 4);
  if (moved < 0) return false;
  ::close(*fd);
  *fd = moved;
  return true;
}

// With SIGCHLD ignored (as a parent may leave it for the tool), ended children are
// reaped by the system and their status is lost: a helper that crashed would look as
// if it had succeeded. The tool starts no child it does not wait for.
void WaitableChildren() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool lost = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
  if (!lost && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(SIGCHLD, &defaults, nullptr);
}

}  // namespace

bool LimitsFromEnvironment(HelperLimits* limits, std::string* error) {
  if (const char* text = std::getenv("WISPFIELD_IMAGEIO_TIMEOUT")) {
    double seconds = 0;
    if (!ParseDecimal(text, &seconds) || seconds <= 0 || seconds > 1e6) {
      *error = std::string("WISPFIELD_IMAGEIO_TIMEOUT: '") + text + "' is not a number of seconds above 0";
      return false;
    }
    limits->time = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  }
  if (const char* text = std::getenv("WISPFIELD_IMAGEIO_MEMORY")) {
    double mib = 0;
    if (!ParseDecimal(text, &mib) || mib < 0 || mib > (1LL << 40) || mib != std::floor(mib)) {
      *error =
          std::string("WISPFIELD_IMAGEIO_MEMORY: '") + text + "' is not a whole number of MiB (0: no limit)";
      return false;
    }
    limits->memory_mib = static_cast<long long>(mib);
  }
  return true;
}

fs::path HelperPath() {
  // Programs linked with the tool's code elsewhere than beside it (its tests) say where.
  if (const char* path = std::getenv("WISPFIELD_IMAGEIO"); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : self.parent_path()) / "wispfield-imageio";
}

HelperProcess::HelperProcess(const HelperLimits& limits, int threads) : limits_(limits) {
  int sockets[2] = {-1, -1}, err[2] = {-1, -1};
  auto fail = [&](const std::string& what) {
    start_error_ = "cannot start the image helper " + HelperPath().string() + ": " + what;
    for (int* fd : {&sockets[0], &sockets[1], &err[0], &err[1]}) CloseFd(fd);
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      !AboveStandard(&sockets[1]) || !AboveStandard(&err[1])) {
    fail(std::strerror(errno));
    return;
  }
  WaitableChildren();
  const fs::path helper = HelperPath();
  std::vector<std::string> argv_text = {helper.string(), "serve",
                                        "--memory",      std::to_string(limits_.memory_mib),
                                        "--threads",     std::to_string(std::max(0, threads))};
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The descriptors the helper gets are duplicated into place without their
  // close-on-exec flag; every other descriptor of the tool is closed on exec (the tool
  // opens all of its own so), the output files the helper writes among them: each is
  // sent to it over the socket with the file's request, and closed by it after.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  // Nor what the tool itself inherited from its parent without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  // In a process group of its own: Ctrl-C at a terminal reaches the tool alone, which
  // then ends the helper itself and says so, instead of reporting a helper killed by a
  // signal. The signals the tool catches or ignores start at their defaults in it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    pid_ = -1;
    fail(std::strerror(rc));
    return;
  }
  CloseFd(&sockets[1]);
  CloseFd(&err[1]);
  socket_ = sockets[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
}

HelperProcess::~HelperProcess() {
  CloseFd(&socket_);
  if (pid_ > 0 && !reaped_) {
    // Between files it waits for the next request and has nothing to finish: the
    // files it wrote are whole once it said so.
    Kill();
    Reap();
  }
  if (err_ >= 0) {
    // Whatever it still said (a sanitizer's last words), but no message of its own:
    // there is no file to name.
    DrainErrors();
    if (!errors_.empty()) std::fwrite(errors_.data(), 1, errors_.size(), stderr);
  }
  CloseFd(&err_);
}

void HelperProcess::BeginFile(std::string role, std::chrono::milliseconds time,
                              std::function<bool()> cancelled) {
  role_ = std::move(role);
  time_ = time;
  cancelled_ = std::move(cancelled);
  deadline_ = std::chrono::steady_clock::now() + time;
  message_.clear();
}

bool HelperProcess::Usable() const {
  return pid_ > 0 && !ended_ && !killed_ && !timed_out_ && !interrupted_ && !reaped_;
}

bool HelperProcess::StillRunning() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void HelperProcess::Kill() {
  if (pid_ > 0 && !reaped_ && !killed_) {
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }
}

void HelperProcess::Reap() {
  while (!reaped_) {
    const pid_t done = ::waitpid(pid_, &status_, 0);
    if (done == pid_) reaped_ = true;
    if (done < 0 && errno != EINTR) break;
  }
}

void HelperProcess::DrainErrors() {
  if (err_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) CloseFd(&err_);
      break;
    }
    errors_.append(buffer, static_cast<size_t>(n));
  }
  // Whole lines: the helper's own message is kept, anything else (a sanitizer's report
  // from inside it) is passed on as it came.
  size_t start = 0;
  for (size_t end; (end = errors_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(errors_.data() + start, end - start);
    if (line.substr(0, kMessagePrefix.size()) == kMessagePrefix) {
      message_ = line.substr(kMessagePrefix.size());
    } else {
      std::fwrite(errors_.data() + start, 1, end - start + 1, stderr);
    }
  }
  errors_.erase(0, start);
  if (errors_.size() > 65536) {
    std::fwrite(errors_.data(), 1, errors_.size(), stderr);
    errors_.clear();
  }
}

bool HelperProcess::Await(int fd, short events) {
  for (;;) {
    if (cancelled_ && cancelled_()) {
      interrupted_ = true;
      Kill();
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      Kill();
      return false;
    }
    // A negative descriptor is passed over by poll: then this waits one tick.
    pollfd polls[2] = {{fd, events, 0}, {fd == err_ ? -1 : err_, POLLIN, 0}};
    const int n = ::poll(polls, 2, static_cast<int>(std::min<long long>(left.count(), kTickMs)));
    if (n < 0 && errno != EINTR) return false;
    if (fd < 0) return true;
    if (n <= 0) continue;
    if (polls[1].revents) DrainErrors();
    if (polls[0].revents) return true;
  }
}

long HelperProcess::Read(void* buffer, size_t size) {
  // Small reads (the header's lines) come from a buffer; large ones (rows) go straight
  // into the caller's memory once the buffer is empty.
  if (buffered_ < read_buffer_.size()) {
    const size_t n = std::min(size, read_buffer_.size() - buffered_);
    std::memcpy(buffer, read_buffer_.data() + buffered_, n);
    buffered_ += n;
    return static_cast<long>(n);
  }
  if (socket_ < 0 || ended_ || !Usable()) return -1;
  constexpr size_t kBuffer = 65536;
  const bool direct = size >= kBuffer;
  for (;;) {
    if (!Await(socket_, POLLIN)) return -1;
    char* into = direct ? static_cast<char*>(buffer) : nullptr;
    if (!direct) read_buffer_.resize(kBuffer), into = read_buffer_.data();
    const ssize_t n = ::recv(socket_, into, direct ? size : kBuffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) ended_ = true;
    if (direct) return n < 0 ? -1 : static_cast<long>(n);
    if (n <= 0) {
      read_buffer_.clear();
      buffered_ = 0;
      return n < 0 ? -1 : 0;
    }
    read_buffer_.resize(static_cast<size_t>(n));
    buffered_ = 0;
    return Read(buffer, size);
  }
}

bool HelperProcess::Write(const void* buffer, size_t size, int fd) {
  if (socket_ < 0 || !Usable()) return false;
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    if (!Await(socket_, POLLOUT)) return false;
    ssize_t n = 0;
    // MSG_NOSIGNAL: a helper gone is a failed write, not a SIGPIPE that ends the tool.
    if (fd >= 0) {
      iovec io = {const_cast<char*>(bytes + done), size - done};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
      n = ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) fd = -1;
    } else {
      n = ::send(socket_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

HelperProcess::Outcome HelperProcess::Finish() {
  Outcome outcome;
  if (pid_ <= 0) {
    outcome.reason = start_error_;
    return outcome;
  }
  // Ended here when it may still run: out of step with its socket, it cannot serve on.
  const bool ended_here = !ended_ && !killed_;
  if (ended_here) Kill();
  CloseFd(&socket_);
  int wait_error = 0;
  while (!reaped_) {
    const pid_t done = ::waitpid(pid_, &status_, killed_ ? 0 : WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (done < 0 && errno != EINTR) {
      wait_error = errno;
      break;
    }
    if (done != 0 || killed_) continue;
    // Still running, its socket closed: wait on its standard error, which closes as it
    // ends, or on the clock alone once that is closed. Either way the time limit and an
    // interruption end it.
    if (err_ < 0) {
      Await(-1, 0);
    } else if (Await(err_, POLLIN)) {
      DrainErrors();
    }
  }
  if (!reaped_) {
    // Its status is not to be had; success is not assumed.
    Kill();
    outcome.reason = "the " + role_ + "'s end could not be seen (" + std::strerror(wait_error) + ")";
    return outcome;
  }
  if (err_ >= 0) DrainErrors();
  if (!errors_.empty()) {
    // A last line without its end.
    errors_.push_back('\n');
    DrainErrors();
  }
  if (interrupted_) {
    outcome.cancelled = true;
    outcome.reason = "cancelled";
  } else if (timed_out_) {
    outcome.reason = "the " + role_ + " took longer than " + Seconds(time_) + " and was stopped";
  } else if (ended_here && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL) {
    outcome.ok = true;  // the caller knows what was wrong
  } else if (WIFEXITED(status_) && WEXITSTATUS(status_) == 0) {
    outcome.ok = true;
  } else if (WIFEXITED(status_) && WEXITSTATUS(status_) == kHelperOutOfMemory) {
    outcome.reason =
        "the " + role_ + " ran out of memory" +
        (limits_.memory_mib > 0 ? " (limit " + std::to_string(limits_.memory_mib) + " MiB)" : "");
  } else if (WIFEXITED(status_)) {
    outcome.refused = !message_.empty();
    outcome.reason = !message_.empty() ? message_
                                       : "the " + role_ + " failed (exit status " +
                                             std::to_string(WEXITSTATUS(status_)) + ")";
  } else if (WIFSIGNALED(status_)) {
    const int signal = WTERMSIG(status_);
    outcome.reason = "the " + role_ + (signal == SIGKILL ? " was killed" : " crashed") + " (signal " +
                     std::to_string(signal) + ")";
  } else {
    outcome.reason = "the " + role_ + " ended abnormally";
  }
  return outcome;
}

// ---------------------------------------------------------------- the session

HelperSession::HelperSession(bool many_threads) : many_threads_(many_threads) {}

HelperSession::~HelperSession() {
  {
    std::lock_guard<std::mutex> use(use_);
    helper_.reset();
  }
  if (launcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(launch_mutex_);
      stopping_ = true;
    }
    launch_cv_.notify_all();
    launcher_.join();
  }
}

void HelperSession::LauncherLoop() {
  std::unique_lock<std::mutex> lock(launch_mutex_);
  for (;;) {
    launch_cv_.wait(lock, [&] { return stopping_ || (task_ != nullptr && !task_done_); });
    if (stopping_) return;
    (*task_)();
    task_done_ = true;
    launch_cv_.notify_all();
  }
}

void HelperSession::OnLauncher(const std::function<void()>& task) {
  if (!many_threads_) {
    task();
    return;
  }
  std::unique_lock<std::mutex> lock(launch_mutex_);
  if (!launcher_.joinable()) launcher_ = std::thread([this] { LauncherLoop(); });
  task_ = &task;
  task_done_ = false;
  launch_cv_.notify_all();
  launch_cv_.wait(lock, [&] { return task_done_; });
  task_ = nullptr;
}

std::optional<HelperSession::Lease> HelperSession::Acquire(const HelperLimits& limits, int threads,
                                                           std::string* error) {
  std::unique_lock<std::mutex> lock(use_);
  if (helper_ && (!helper_->Usable() || !helper_->StillRunning())) helper_.reset();
  if (!helper_) {
    std::unique_ptr<HelperProcess> started;
    // Only one lease at a time starts one, under `use_`, so the launcher takes one
    // task at a time.
    OnLauncher([&] { started = std::make_unique<HelperProcess>(limits, threads); });
    if (!started->Started()) {
      *error = started->StartError();
      return std::nullopt;
    }
    helper_ = std::move(started);
  }
  return Lease(this, std::move(lock));
}

HelperSession::Lease::Lease(HelperSession* session, std::unique_lock<std::mutex> lock)
    : session_(session), lock_(std::move(lock)) {}

HelperSession::Lease::Lease(Lease&& other) noexcept
    : session_(other.session_), lock_(std::move(other.lock_)) {}

HelperSession::Lease::~Lease() {
  if (lock_.owns_lock() && session_->helper_ && !session_->helper_->Usable()) {
    // Finish() has reaped it, or it is ended and reaped here.
    session_->helper_.reset();
  }
}

}  // namespace wispfield::imageio

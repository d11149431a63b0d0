// The image helper (wispfield-imageio) as a child process of the tool: started without
// a shell from an argument vector, bounded in time and memory, and always ended and
// reaped, so that whatever its decoder does to it becomes one line of refusal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace wispfield::imageio {

struct HelperLimits {
  // How long one file may take, start to end.
  std::chrono::milliseconds time{60'000};
  // The helper's address space, in MiB (0: none). A decoder reads a file a strip at a
  // time where its format allows, but some hold the whole image, at its own depth.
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
  // What `role` ("decoder", "encoder") did, in words for a message ("crashed (signal
  // 11)"), when it did not end well.
  struct Outcome {
    bool ok = false;
    bool cancelled = false;
    bool refused = false;  // the helper itself said no, with its message
    std::string reason;
  };

  // Starts the helper with `args`. Its standard output (when `read_output`) and its
  // standard input (when `write_input`) are pipes to this process, its standard error
  // too; descriptor 3 is `fd3` when not negative. Nothing else is inherited. The helper
  // is ended early once `cancelled` (when given) says so.
  HelperProcess(const std::vector<std::string>& args, bool read_output, bool write_input, int fd3,
                const HelperLimits& limits, std::string role, std::function<bool()> cancelled = {});
  // Ends the helper if it still runs, and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return start_error_; }

  // Reads from the helper's output: the bytes read, 0 at its end, -1 once the time is
  // up, the tool is interrupted or the pipe fails (Finish then says which).
  long Read(void* buffer, size_t size);
  // Writes all of `size` bytes to the helper's input; false as Read's -1, or when the
  // helper stops reading.
  bool Write(const void* buffer, size_t size);
  // Closes the helper's input: the end of the stream.
  void CloseInput();
  // Waits for the helper to end (within the time left, else ends it) and says how it
  // did: its own message when it refused, or what became of it.
  Outcome Finish();

 private:
  // Waits until `fd` is ready for `events` (for one tick when `fd` is negative), passing
  // on the helper's standard error meanwhile; false when the time ran out or the tool
  // was interrupted, and the helper is then ended.
  bool Await(int fd, short events);
  void DrainErrors();
  void Kill();

  std::string role_;
  HelperLimits limits_;
  std::function<bool()> cancelled_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int out_ = -1;  // the helper's standard output
  int in_ = -1;   // its standard input
  int err_ = -1;  // its standard error
  std::string start_error_;
  std::vector<char> read_buffer_;  // what came from its output and is not yet taken
  size_t buffered_ = 0;            // how much of that is taken
  std::string errors_;             // what came on its standard error, not yet sorted
  std::string message_;            // its own last message
  bool timed_out_ = false;
  bool interrupted_ = false;
  bool killed_ = false;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace wispfield::imageio

#include "cli/Messages.h"

#include <fcntl.h>
#include <unistd.h>

namespace wispfield::cli {

std::FILE* MessageStream() {
  // Made once and never changed, like stderr itself; the initialisation is thread-safe.
  static std::FILE* const stream = [] {
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    std::FILE* own = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (own == nullptr) {
      if (fd >= 0) ::close(fd);
      return stderr;
    }
    return own;
  }();
  return stream;
}

}  // namespace wispfield::cli

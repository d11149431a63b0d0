#include "cli/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "cli/Interrupt.h"
#include "cli/imageio/HelperFiles.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

namespace {

std::string Named(const fs::path& path) { return "'" + path.string() + "'"; }

bool CheckFileAccess(const fs::path& path, std::string* reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) {
    *reason = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *reason = "is a folder, not an image file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  if (st.st_size == 0) {
    *reason = "empty file";
    return false;
  }
  return true;
}

// The threads the image helper may use, from --threads (0: as many as help).
std::atomic<int> g_helper_threads{0};

bool Interrupted() { return InterruptGuard::Interrupted(); }

}  // namespace

void LimitImageLibraryThreads(int threads) { g_helper_threads.store(std::max(0, threads)); }

std::optional<HostImage> ReadImageFile(const fs::path& path, std::optional<Depth> depth, ImageHeader* header,
                                       std::string* error, int threads) {
  auto fail = [&](const std::string& reason) -> std::optional<HostImage> {
    if (error) *error = "cannot read " + Named(path) + ": " + reason;
    return std::nullopt;
  };
  std::string reason;
  if (!CheckFileAccess(path, &reason)) return fail(reason);
  imageio::HelperLimits limits;
  if (!imageio::LimitsFromEnvironment(&limits, &reason)) return fail(reason);
  auto read = ReadWithHelper(path, depth, threads > 0 ? threads : g_helper_threads.load(), limits, Interrupted,
                             &reason);
  if (!read) return fail(reason);
  if (header) {
    const FileOrigin& origin = *read->origin;
    const Depth file_depth = origin.file_type == "uint8"    ? Depth::k8
                             : origin.file_type == "uint16" ? Depth::k16
                                                            : Depth::k32;
    *header = {origin.width, origin.height, origin.channels, file_depth, origin.format, read->origin};
  }
  return std::move(read->image);
}

// ---------------------------------------------------------------- writing

TempFileBeside::TempFileBeside(const fs::path& destination) : destination_(destination) {
  fs::path folder = destination.parent_path();
  std::random_device entropy;
  for (int attempt = 0; attempt < 16 && !ok_; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%08x", static_cast<long>(::getpid()),
                  static_cast<unsigned>(entropy()));
    temp_ = folder / ("." + destination.filename().string() + suffix);
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ok_ = true;
    } else if (errno != EEXIST) {
      error_ = "cannot write " + Named(destination) + ": " + std::strerror(errno);
      return;
    }
  }
  if (!ok_) error_ = "cannot write " + Named(destination) + ": no free temporary name beside it";
}

TempFileBeside::~TempFileBeside() {
  if (ok_ && !committed_) ::unlink(temp_.c_str());
}

bool TempFileBeside::Commit(std::string* error) {
  // No flush to the disk first: the checked writes and close have already caught a full
  // disk, and the rename alone makes the file appear whole or not at all to readers.
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
    if (error) *error = "cannot write " + Named(destination_) + ": " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

bool WriteImageFile(const HostImage& image, const fs::path& path, std::string* error,
                    const std::function<bool()>& keep_going, bool* cancelled, const FileOrigin* origin) {
  if (cancelled) *cancelled = false;
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot write " + Named(path) + ": " + reason;
    return false;
  };
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("is a folder");
  // The rename would put a file in place of a device, a pipe or a socket (as root, even
  // in /dev); only regular files, or links to them, are replaced.
  fs::file_status target = fs::status(path, ec);
  if (fs::exists(target) && !fs::is_regular_file(target)) return fail("not a regular file");
  std::string reason;
  imageio::HelperLimits limits;
  if (!imageio::LimitsFromEnvironment(&limits, &reason)) return fail(reason);

  TempFileBeside temp(path);
  if (!temp.Ok()) {
    if (error) *error = temp.Error();
    return false;
  }
  // Opened here and handed to the helper, which writes into it and reads it back; only
  // this process names, renames or removes the file.
  const int fd = ::open(temp.Path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  bool helper_cancelled = false;
  const bool written = WriteWithHelper(
      image, path, fd, origin, g_helper_threads.load(), limits,
      [&] { return keep_going && !keep_going(); }, &helper_cancelled, &reason);
  const bool closed = ::close(fd) == 0;
  if (helper_cancelled || (keep_going && !keep_going())) {
    if (cancelled) *cancelled = true;
    return fail("cancelled");
  }
  if (!written) return fail(reason);
  if (!closed) return fail(std::strerror(errno));
  return temp.Commit(error);
}

}  // namespace wispfield::cli

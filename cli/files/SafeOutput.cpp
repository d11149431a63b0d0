#include "cli/files/SafeOutput.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "cli/files/FileText.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- where an output goes

namespace {

fs::path FolderOf(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

constexpr char kTempStart[] = ".wf-";
constexpr int kTempRandom = 6;

// Creates a new file with a temporary name in `folder`, exclusively; its descriptor, or
// -1 with errno (EEXIST only when every name tried was taken).
int CreateTemp(const fs::path& folder, fs::path* name) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string file = kTempStart;
    for (int i = 0; i < kTempRandom; ++i) file += kAlphabet[entropy() % (sizeof kAlphabet - 1)];
    *name = folder / file;
    // The mode the user's umask leaves of 0666, as for any new file.
    const int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Where `path` goes, or nothing with the reason alone.
std::optional<fs::path> DestinationOf(const fs::path& path, std::string* reason) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (!fs::exists(own)) return path;
  fs::path destination = path;
  if (fs::is_symlink(own)) {
    destination = fs::canonical(path, ec);
    if (ec) {
      *reason = "a link to " + Named(fs::read_symlink(path, ec)) + ", which does not exist";
      return std::nullopt;
    }
  }
  const fs::file_status target = fs::status(destination, ec);
  if (fs::is_directory(target)) {
    *reason = "is a folder";
    return std::nullopt;
  }
  // The rename would put a file in place of a device, a pipe or a socket (as root, even
  // in /dev); only regular files are replaced.
  if (!fs::is_regular_file(target)) {
    *reason = "not a regular file";
    return std::nullopt;
  }
  return destination;
}

}  // namespace

std::optional<fs::path> OutputDestination(const fs::path& path, std::string* error) {
  std::string reason;
  auto destination = DestinationOf(path, &reason);
  if (!destination && error) *error = "cannot write " + Named(path) + ": " + reason;
  return destination;
}

bool CheckOutputPath(const fs::path& destination, std::string* reason) {
  std::string why;
  if (DestinationOf(destination, &why)) return true;
  if (reason) *reason = why;
  return false;
}

bool CheckOutputPlace(const fs::path& path, Existing existing, bool make_test_file, std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot write " + Named(path) + ": " + reason;
    return false;
  };
  std::error_code ec;
  if (existing == Existing::kRefuse && fs::exists(fs::symlink_status(path, ec))) {
    return fail("it exists, and --no-clobber leaves it as it is");
  }
  const auto destination = OutputDestination(path, error);
  if (!destination) return false;
  const fs::path folder = FolderOf(*destination);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int code = errno;
    return fail(code == ENOENT ? "the folder " + Named(folder) + " does not exist"
                               : "the folder " + Named(folder) + ": " + std::strerror(code));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Named(folder) + " is not a folder");
  const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t length = destination->filename().string().size();
  if (most > 0 && length > static_cast<size_t>(most)) {
    return fail("the name is " + std::to_string(length) + " characters long, more than the " +
                std::to_string(most) + " its folder allows");
  }
  if (make_test_file) {
    TempFileBeside test(path);
    if (!test.Ok()) {
      if (error) *error = test.Error();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the temporary file

TempFileBeside::TempFileBeside(const fs::path& destination, Existing existing)
    : given_(destination), existing_(existing) {
  auto resolved = OutputDestination(destination, &error_);
  if (!resolved) return;
  destination_ = *resolved;
  const int fd = CreateTemp(FolderOf(destination_), &temp_);
  if (fd < 0) {
    const int code = errno;
    error_ = "cannot write " + Named(given_) + ": " +
             (code == EEXIST ? std::string("no free temporary name beside it") : std::strerror(code));
    return;
  }
  ok_ = true;
  struct stat old {};
  if (::stat(destination_.c_str(), &old) == 0) {
    // Best effort: only root may give a file away, and only to a group one belongs to.
    // Without the owner's change the permission bits alone are kept.
    (void)::fchown(fd, old.st_uid, old.st_gid);
    (void)::fchmod(fd, old.st_mode & 0777);
  }
  ::close(fd);
}

TempFileBeside::~TempFileBeside() {
  if (ok_ && !committed_) ::unlink(temp_.c_str());
}

bool TempFileBeside::Commit(std::string* error) {
  auto fail = [&](int code) {
    if (error) {
      *error = "cannot write " + Named(given_) + ": " +
               (code == EEXIST ? std::string("it exists, and --no-clobber leaves it as it is")
                               : std::strerror(code));
    }
    return false;
  };
  // No flush to the disk first: the checked writes and close have already caught a full
  // disk, and the rename alone makes the file appear whole or not at all to readers.
  if (existing_ == Existing::kRefuse) {
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail(errno);
      // Filesystems without that rename: a hard link, which fails as well when the name
      // is taken, then the temporary name goes.
      if (::link(temp_.c_str(), destination_.c_str()) != 0) return fail(errno);
      ::unlink(temp_.c_str());
    }
  } else if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
    return fail(errno);
  }
  committed_ = true;
  return true;
}

// ---------------------------------------------------------------- checked output

CheckedFileOutput::CheckedFileOutput(int fd) : fd_(fd) {}

int64_t CheckedFileOutput::tell() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

CheckedFileOutput::~CheckedFileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

bool CheckedFileOutput::seek(int64_t offset) {
  if (offset < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = offset;
  return true;
}

size_t CheckedFileOutput::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(end_);
}

size_t CheckedFileOutput::write(const void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(buf, size, position_);
  position_ += static_cast<int64_t>(size);
  return size;
}

size_t CheckedFileOutput::pwrite(const void* buf, size_t size, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(buf, size, offset);
  return size;
}

size_t CheckedFileOutput::read(void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = Load(buf, size, position_);
  position_ += static_cast<int64_t>(n);
  return n;
}

size_t CheckedFileOutput::pread(void* buf, size_t size, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Load(buf, size, offset);
}

void CheckedFileOutput::Store(const void* buf, size_t size, int64_t offset) {
  if (offset < 0) {
    if (!failure_) failure_ = EINVAL;
    return;
  }
  end_ = std::max(end_, offset + static_cast<int64_t>(size));
  // After a failure nothing more is written: the file is to be thrown away, and the
  // library is kept from noticing, as some of its writers end the process then.
  if (failure_) return;
  if (fd_ < 0) {
    failure_ = EBADF;
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that stores nothing without an error is a full disk by another name.
      failure_ = n < 0 ? errno : ENOSPC;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

size_t CheckedFileOutput::Load(void* buf, size_t size, int64_t offset) {
  if (offset < 0) return 0;
  const size_t available = offset < end_ ? static_cast<size_t>(std::min<int64_t>(end_ - offset, size)) : 0;
  auto* bytes = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (fd_ >= 0 && done < available) {
    const ssize_t n = ::pread(fd_, bytes + done, available - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // What was never stored reads as zeros, so a writer reading back after a failure goes
  // on to the end instead of stopping with a message of its own.
  std::memset(bytes + done, 0, available - done);
  return available;
}

int CheckedFileOutput::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool CheckedFileOutput::Finish(std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    // A network filesystem may report a write it could not store only now.
    if (::close(fd_) != 0 && !failure_) failure_ = errno;
    fd_ = -1;
  } else if (!failure_) {
    failure_ = EBADF;
  }
  if (failure_ && reason) *reason = std::strerror(failure_);
  return failure_ == 0;
}

}  // namespace wispfield::cli

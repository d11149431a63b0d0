#include "cli/files/SafeOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "cli/files/FileText.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- writing

bool CheckOutputPath(const fs::path& destination, std::string* reason) {
  std::error_code ec;
  if (fs::is_directory(destination, ec)) {
    *reason = "is a folder";
    return false;
  }
  const fs::file_status target = fs::status(destination, ec);
  if (fs::exists(target) && !fs::is_regular_file(target)) {
    *reason = "not a regular file";
    return false;
  }
  return true;
}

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

// ---------------------------------------------------------------- checked output

CheckedFileOutput::CheckedFileOutput(int fd, const std::string& name) : IOProxy(name, Write), fd_(fd) {}

CheckedFileOutput::~CheckedFileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

bool CheckedFileOutput::seek(int64_t offset) {
  if (offset < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  m_pos = offset;
  return true;
}

size_t CheckedFileOutput::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(end_);
}

size_t CheckedFileOutput::write(const void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(buf, size, m_pos);
  m_pos += static_cast<int64_t>(size);
  return size;
}

size_t CheckedFileOutput::pwrite(const void* buf, size_t size, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(buf, size, offset);
  return size;
}

size_t CheckedFileOutput::read(void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = Load(buf, size, m_pos);
  m_pos += static_cast<int64_t>(n);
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

// Safe output: a file appears whole at its destination or not at all. A temporary file
// beside the destination takes the bytes through a descriptor whose every write is
// checked, and is renamed into place only once complete.
#pragma once

#include <OpenImageIO/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace wispfield::cli {

// Whether a destination may be replaced by a file: not a folder, and only a regular
// file (or a link to one) if anything is there, since the rename would put a file in
// place of a device, a pipe or a socket (as root, even in /dev).
bool CheckOutputPath(const std::filesystem::path& destination, std::string* reason);

// A temporary file beside a destination, removed when this ends unless committed. The
// name starts with a dot and carries the process id and a random part; it is created
// exclusively, so it never takes over an existing file or link.
class TempFileBeside {
 public:
  explicit TempFileBeside(const std::filesystem::path& destination);
  ~TempFileBeside();
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return temp_; }
  // Renames the file onto the destination.
  bool Commit(std::string* error);

 private:
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  bool ok_ = false;
  bool committed_ = false;
  std::string error_;
};

// The image library's output into a file descriptor, every write checked: interrupted
// writes are retried and short ones continued. The library never sees a failure, since
// some of its writers ignore one and another ends the process: the first failed write
// is recorded, nothing more is written, and every call goes on reporting success (what
// was never stored reads back as zeros). Finish() closes the descriptor and tells.
// Safe to call from several threads.
class CheckedFileOutput final : public OIIO::Filesystem::IOProxy {
 public:
  // Takes over `fd`, open for reading and writing (some writers read back).
  CheckedFileOutput(int fd, const std::string& name);
  ~CheckedFileOutput() override;
  CheckedFileOutput(const CheckedFileOutput&) = delete;
  CheckedFileOutput& operator=(const CheckedFileOutput&) = delete;

  const char* proxytype() const override { return "checked-file"; }
  // The descriptor stays open until Finish(), whatever the writer asks.
  void close() override {}
  bool seek(int64_t offset) override;
  size_t read(void* buf, size_t size) override;
  size_t write(const void* buf, size_t size) override;
  size_t pread(void* buf, size_t size, int64_t offset) override;
  size_t pwrite(const void* buf, size_t size, int64_t offset) override;
  // The end of what the writer has written, stored or not.
  size_t size() const override;

  // The errno of the first failed write, 0 while there is none.
  int Failure() const;
  // Closes the descriptor (a failed close counts as a failed write); false with the
  // reason ("No space left on device") when anything failed.
  bool Finish(std::string* reason);

 private:
  void Store(const void* buf, size_t size, int64_t offset);
  size_t Load(void* buf, size_t size, int64_t offset);

  mutable std::mutex mutex_;
  int fd_ = -1;
  int failure_ = 0;
  int64_t end_ = 0;
};

}  // namespace wispfield::cli

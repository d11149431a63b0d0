// The image library's writers into a file descriptor with every write checked, for the
// image helper (a writer there never sees a failure it could mishandle).
#pragma once

#include <OpenImageIO/filesystem.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace wispfield::imageio {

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

}  // namespace wispfield::imageio

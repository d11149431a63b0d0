// Safe output: a file appears whole at its destination or not at all. A temporary file
// beside the destination takes the bytes through a descriptor whose every write is
// checked, and is renamed into place only once complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace wispfield::cli {

// What a new output does to a file already at its name.
enum class Existing {
  kReplace,  // takes its place, keeping its permission bits
  kRefuse,   // leaves it as it is and fails (--no-clobber)
};

// Where an output really goes: `path` itself or, when it is a symbolic link, the file it
// leads to (every link followed), so that the link stays and its target is written, as
// other tools write through a link. Refuses a folder, a device, a pipe, a socket, and a
// link that leads nowhere; the message names `path`.
std::optional<std::filesystem::path> OutputDestination(const std::filesystem::path& path, std::string* error);

// Whether a destination may be replaced by a file (OutputDestination finds where it
// goes), with the reason alone when not.
bool CheckOutputPath(const std::filesystem::path& destination, std::string* reason);

// What can be told about an output before anything is rendered: where it goes
// (OutputDestination), that its folder exists and is one, that the name fits the
// folder's limit, that with kRefuse there is nothing at the name yet, and, with
// `make_test_file`, that a file can be made there: a temporary file is made and removed
// at once (a folder without write permission, a read-only filesystem).
bool CheckOutputPlace(const std::filesystem::path& path, Existing existing, bool make_test_file,
                      std::string* error);

// A temporary file beside a destination (beside its target, for a link), removed when
// this ends unless committed. The name is short and fixed in length (".wf-" and six
// random characters), so it fits wherever the destination's own name does; it is
// created exclusively, so it never takes over an existing file or link. When a file is
// already at the destination, the temporary file takes its permission bits (and, where
// allowed, its owner and group): replacing a file does not change who may read it.
class TempFileBeside {
 public:
  explicit TempFileBeside(const std::filesystem::path& destination, Existing existing = Existing::kReplace);
  ~TempFileBeside();
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return temp_; }
  // Renames the file onto the destination; with Existing::kRefuse, only while nothing
  // is there (checked by the rename itself, so a file made meanwhile is not replaced).
  bool Commit(std::string* error);

 private:
  std::filesystem::path given_;        // as named, for messages
  std::filesystem::path destination_;  // the file written
  std::filesystem::path temp_;
  Existing existing_ = Existing::kReplace;
  bool ok_ = false;
  bool committed_ = false;
  std::string error_;
};

// A writer's output into a file descriptor, every write checked: interrupted writes are
// retried and short ones continued. The writer never sees a failure, since some writers
// ignore one and another ends the process: the first failed write is recorded, nothing
// more is written, and every call goes on reporting success (what was never stored reads
// back as zeros). Finish() closes the descriptor and tells. Safe to call from several
// threads. The image helper hands it to the image library's writers (imageio/).
class CheckedFileOutput final {
 public:
  // Takes over `fd`, open for reading and writing (some writers read back).
  explicit CheckedFileOutput(int fd);
  ~CheckedFileOutput();
  CheckedFileOutput(const CheckedFileOutput&) = delete;
  CheckedFileOutput& operator=(const CheckedFileOutput&) = delete;

  // A position for read() and write(), as a file's.
  bool seek(int64_t offset);
  int64_t tell() const;
  size_t read(void* buf, size_t size);
  size_t write(const void* buf, size_t size);
  size_t pread(void* buf, size_t size, int64_t offset);
  size_t pwrite(const void* buf, size_t size, int64_t offset);
  // The end of what the writer has written, stored or not.
  size_t size() const;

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
  int64_t position_ = 0;
};

}  // namespace wispfield::cli

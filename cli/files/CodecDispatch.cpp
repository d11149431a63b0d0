// Which files go to the in-process codecs, and the plumbing around them: standard
// input and output, the temporary file beside the destination, the checked descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/files/CodecFiles.h"
#include "cli/files/Codecs.h"
#include "cli/files/FileText.h"
#include "cli/files/GeneralFiles.h"
#include "cli/files/SafeOutput.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStandardInput = "standard input";
constexpr const char* kStandardOutput = "standard output";

bool IsStandard(const fs::path& path) { return path == "-"; }

std::string Shown(const fs::path& path, const char* standard) {
  return IsStandard(path) ? standard : Named(path);
}

// The checked descriptor of a temporary file as an encoder's output.
class CheckedBytes final : public OutputBytes {
 public:
  explicit CheckedBytes(CheckedFileOutput* file) : file_(file) {}
  void Write(const void* data, size_t size, uint64_t offset) override {
    file_->pwrite(data, size, static_cast<int64_t>(offset));
  }
  size_t Read(void* data, size_t size, uint64_t offset) override {
    return file_->pread(data, size, static_cast<int64_t>(offset));
  }
  uint64_t End() const override { return file_->size(); }

 private:
  CheckedFileOutput* file_;
};

bool ReadAll(int fd, std::vector<uint8_t>* bytes, std::string* reason) {
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes, std::string* reason) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *reason = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Why the input's channels `left` cannot be written to a file of `format`, and what keeps
// them where something does.
std::string LeftOutMessage(const std::vector<std::string>& left, const SourceFile& source,
                           const std::string& format) {
  std::string names;
  for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
  const std::string lost = "the input's other channels (" + names + ") would be lost: ";
  if (source.records.empty()) {
    return lost + "the tool keeps them only for TIFF and OpenEXR files it reads itself";
  }
  if (source.header.format == format) return lost + "a downsampled render keeps colour and alpha only";
  const std::string keeper = source.header.format == "openexr" ? "OpenEXR" : "TIFF";
  return lost + format + " files keep colour and alpha only; write " + keeper + " to keep them";
}

// The codec standard output is written with: the one --format names, else that of the
// input's format; nullptr with the reason when neither is PNG, TIFF or OpenEXR.
const ImageCodec* StandardOutputCodec(const std::string& format, const std::string& input_format,
                                      std::string* reason) {
  if (!format.empty()) {
    const ImageCodec* codec = CodecOfFormat(format);
    if (!codec) *reason = "--format " + format + " is not written to standard output (png, tiff or exr)";
    return codec;
  }
  const ImageCodec* codec = input_format.empty() ? nullptr : CodecOfFormat(input_format);
  if (!codec) *reason = "name its format with --format (png, tiff or exr)";
  return codec;
}

// The format of the file at `input` as its first bytes tell, when an in-process codec's;
// empty otherwise, or when it cannot be looked at (its read then says why). Standard
// input is read by those codecs alone.
std::string InProcessFormatOf(const fs::path& input) {
  if (IsStandard(input)) return kPngCodec.name;
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  uint8_t magic[16] = {};
  struct stat st {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while ((n = ::pread(fd, magic, sizeof magic, 0)) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  const ImageCodec* codec = n > 0 ? CodecOfContent(magic, static_cast<size_t>(n)) : nullptr;
  return codec ? codec->name : "";
}

}  // namespace

bool ReadInProcess(const fs::path& path, std::optional<Depth> depth, int threads, ImageHeader* header,
                   std::shared_ptr<const SourceFile>* source, std::optional<HostImage>* image,
                   std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot read " + Shown(path, kStandardInput) + ": " + reason;
    image->reset();
    return true;
  };
  std::shared_ptr<const InputBytes> bytes;
  if (IsStandard(path)) {
    std::vector<uint8_t> all;
    std::string reason;
    if (!ReadAll(STDIN_FILENO, &all, &reason)) return fail(reason);
    if (all.empty()) return fail("empty");
    bytes = MemoryInputBytes(std::move(all));
  } else {
    // Without blocking (a FIFO), and only regular files: the general reader says what
    // is wrong with anything else.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      ::close(fd);
      return false;
    }
    bytes = FileInputBytes(fd);
  }
  uint8_t magic[16] = {};
  const size_t n = bytes->Read(magic, sizeof magic, 0);
  const ImageCodec* codec = CodecOfContent(magic, n);
  if (!codec) {
    if (IsStandard(path)) return fail("not a PNG, TIFF or OpenEXR image");
    return false;
  }
  std::string reason;
  *image = ReadWithCodec(*codec, std::move(bytes), depth, threads, header, source, &reason);
  if (!*image && reason.empty() && !IsStandard(path)) return false;  // a variant left to the general reader
  if (!*image)
    return fail(reason.empty() ? "a variant of the format the tool does not read from a pipe" : reason);
  return true;
}

bool WriteInProcess(const HostImage& image, const fs::path& path, const OutputChoices& choices,
                    const std::function<bool()>& keep_going, bool* cancelled, bool* written,
                    std::string* error) {
  const bool standard = IsStandard(path);
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot write " + Shown(path, kStandardOutput) + ": " + reason;
    *written = false;
    return true;
  };
  const ImageCodec* codec = nullptr;
  if (standard) {
    // Nothing but the in-process formats goes to standard output: the general library
    // writes only to a named file.
    std::string reason;
    codec = StandardOutputCodec(choices.format, choices.source ? choices.source->header.format : "", &reason);
    if (!codec) return fail(reason);
  } else if (!choices.format.empty()) {
    codec = CodecOfFormat(choices.format);
    if (!codec) return false;
  } else {
    codec = CodecOfName(path.string());
    if (!codec) return false;
  }
  std::string reason;
  const std::optional<FileHeader> header =
      OutputHeader(*codec, image, choices.source.get(), choices.bits, &reason);
  if (!header) return fail(reason);
  if (const std::vector<std::string> left = ChannelsLeftOut(*header, choices.source.get()); !left.empty()) {
    return fail(LeftOutMessage(left, *choices.source, codec->name));
  }
  const int threads =
      choices.threads > 0 ? choices.threads : static_cast<int>(std::thread::hardware_concurrency());
  const EncodeOptions options{choices.compression, threads > 1 ? threads : 0};

  if (standard) {
    MemoryOutputBytes memory;
    if (!EncodeWithCodec(*codec, image, *header, choices.source.get(), options, &memory, &reason))
      return fail(reason);
    if (keep_going && !keep_going()) {
      if (cancelled) *cancelled = true;
      return fail("cancelled");
    }
    if (!WriteAll(STDOUT_FILENO, memory.Bytes(), &reason)) return fail(reason);
    *written = true;
    return true;
  }

  TempFileBeside temp(path, choices.no_clobber ? Existing::kRefuse : Existing::kReplace);
  if (!temp.Ok()) {
    if (error) *error = temp.Error();
    *written = false;
    return true;
  }
  // Made empty just now. Not truncated again: on ext4 a truncated file's close writes
  // out its whole contents at once (12 ms for a 3840 x 2160 float frame), which the
  // rename does not need to appear whole.
  const int fd = ::open(temp.Path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  CheckedFileOutput checked(fd);
  CheckedBytes out(&checked);
  const bool encoded = EncodeWithCodec(*codec, image, *header, choices.source.get(), options, &out, &reason);
  // The descriptor's reason first: a failed write is the cause of whatever the encoder
  // then made of the file.
  std::string stored;
  if (!checked.Finish(&stored)) return fail(stored);
  if (!encoded) return fail(reason);
  if (keep_going && !keep_going()) {
    if (cancelled) *cancelled = true;
    return fail("cancelled");
  }
  *written = temp.Commit(error);
  return true;
}

namespace {

class EarlyTiff final : public EarlyOutput {
 public:
  EarlyTiff(const fs::path& path, const OutputChoices& choices) : path_(path), choices_(choices) {}
  ~EarlyTiff() override {
    strips_.reset();  // its writer first, then the file it writes
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  bool Open(const HostImage& image, const ImageCodec& codec, const FileHeader& header,
            const EncodeOptions& options) {
    temp_.emplace(path_, choices_.no_clobber ? Existing::kRefuse : Existing::kReplace);
    if (!temp_->Ok()) return false;
    const int fd = ::open(temp_->Path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    checked_.emplace(fd);
    bytes_.emplace(&*checked_);
    read_fd_ = ::open(temp_->Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd_ < 0) return false;
    strips_.emplace(codec, image, header, choices_.source.get(), options, &*bytes_, read_fd_);
    return strips_->Begun();
  }

  void RowsDone(int first, int last) override { strips_->RowsDone(first, last); }
  void Stop() override { strips_->StopWriter(); }
  int WaitWritten(int strips) override { return strips_->WaitWritten(strips); }

  bool Finish(const HostImage& image, std::string* error, const std::function<bool()>& keep_going,
              bool* cancelled) override {
    if (cancelled) *cancelled = false;
    auto fail = [&](const std::string& reason) {
      if (error) *error = "cannot write " + Named(path_) + ": " + reason;
      return false;
    };
    std::string reason;
    const EarlyStrips::Outcome outcome = strips_->Finish(image, &reason);
    strips_.reset();
    if (outcome == EarlyStrips::Outcome::kDiffers) {
      // The render wrote over rows after they were stored: this file is dropped and the
      // image written the normal way.
      bytes_.reset();
      std::string ignored;
      checked_->Finish(&ignored);
      checked_.reset();
      temp_.reset();
      return WriteImageFile(image, path_, error, keep_going, cancelled, choices_);
    }
    // The descriptor's reason first, as for any write.
    std::string stored;
    if (!checked_->Finish(&stored)) return fail(stored);
    if (outcome == EarlyStrips::Outcome::kFailed) return fail(reason);
    if (keep_going && !keep_going()) {
      if (cancelled) *cancelled = true;
      return fail("cancelled");
    }
    if (std::string why; !CheckOutputPath(path_, &why)) return fail(why);
    return temp_->Commit(error);
  }

 private:
  const fs::path path_;
  const OutputChoices choices_;
  // In the order they are made; they end the other way round, the writer first.
  std::optional<TempFileBeside> temp_;
  std::optional<CheckedFileOutput> checked_;
  std::optional<CheckedBytes> bytes_;
  int read_fd_ = -1;
  std::optional<EarlyStrips> strips_;
};

}  // namespace

std::unique_ptr<EarlyOutput> EarlyOutput::Start(const HostImage& image, const fs::path& path,
                                                const OutputChoices& choices) {
  // Only an uncompressed TIFF file stores the records as they are, to be read back.
  if (IsStandard(path) || choices.compression > 0 || image.Height() <= 0) return nullptr;
  if (std::string reason; !CheckOutputPath(path, &reason)) return nullptr;
  const ImageCodec* codec =
      !choices.format.empty() ? CodecOfFormat(choices.format) : CodecOfName(path.string());
  if (!codec || std::string(codec->name) != "tiff") return nullptr;
  std::string reason;
  const std::optional<FileHeader> header =
      OutputHeader(*codec, image, choices.source.get(), choices.bits, &reason);
  if (!header || !ChannelsLeftOut(*header, choices.source.get()).empty()) return nullptr;
  const int threads =
      choices.threads > 0 ? choices.threads : static_cast<int>(std::thread::hardware_concurrency());
  const EncodeOptions options{choices.compression, threads > 1 ? threads : 0};
  // Whatever fails here fails again, and is told, on the normal way.
  try {
    auto early = std::make_unique<EarlyTiff>(path, choices);
    if (!early->Open(image, *codec, *header, options)) return nullptr;
    return early;
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {  // no thread for the writer
  }
  return nullptr;
}

std::optional<HostImage> ReadImageFile(const fs::path& path, std::optional<Depth> depth, ImageHeader* header,
                                       std::string* error, int threads,
                                       std::shared_ptr<const SourceFile>* source) {
  std::optional<HostImage> decoded;
  if (ReadInProcess(path, depth, threads, header, source, &decoded, error)) return decoded;
  return ReadWithImageLibrary(path, depth, header, error, threads, source);
}

bool WriteImageFile(const HostImage& image, const fs::path& path, std::string* error,
                    const std::function<bool()>& keep_going, bool* cancelled, const OutputChoices& choices) {
  if (cancelled) *cancelled = false;
  if (!IsStandard(path)) {
    if (std::string reason; !CheckOutputPath(path, &reason)) {
      if (error) *error = "cannot write " + Named(path) + ": " + reason;
      return false;
    }
  }
  bool written = false;
  if (WriteInProcess(image, path, choices, keep_going, cancelled, &written, error)) return written;
  // The general library's writers take colour and alpha alone.
  if (const std::vector<std::string> left = ChannelsLeftOut(FileHeader{}, choices.source.get());
      !left.empty()) {
    std::string format = path.extension().string();
    if (!format.empty()) format.erase(0, 1);
    if (error) *error = "cannot write " + Named(path) + ": " + LeftOutMessage(left, *choices.source, format);
    return false;
  }
  return WriteWithImageLibrary(image, path, error, keep_going, cancelled, choices.source.get(),
                               choices.no_clobber);
}

bool CheckOutputFile(const fs::path& path, const OutputChoices& choices, bool make_test_file,
                     std::string* error, const fs::path& input) {
  if (IsStandard(path)) {
    std::string input_format;
    if (choices.format.empty()) {
      // An input that cannot be looked at now fails its own read first.
      std::error_code ec;
      if (input.empty() || (!IsStandard(input) && !fs::is_regular_file(input, ec))) return true;
      input_format = InProcessFormatOf(input);
    }
    std::string reason;
    if (!StandardOutputCodec(choices.format, input_format, &reason)) {
      if (error) *error = "cannot write " + std::string(kStandardOutput) + ": " + reason;
      return false;
    }
    return true;
  }
  // What is in the way first: a device has no format, yet that is not the fault to name.
  const Existing existing = choices.no_clobber ? Existing::kRefuse : Existing::kReplace;
  if (!CheckOutputPlace(path, existing, false, error)) return false;
  const bool in_process =
      (!choices.format.empty() && CodecOfFormat(choices.format)) || CodecOfName(path.string());
  const bool known = in_process || ImageLibraryWrites(path);
  if (known && !in_process && (choices.bits != 0 || choices.compression >= 0)) {
    if (error)
      *error =
          "cannot write " + Named(path) + ": --bits and --compression apply to PNG, TIFF and OpenEXR files";
    return false;
  }
  const ImageCodec* codec =
      !choices.format.empty() ? CodecOfFormat(choices.format) : CodecOfName(path.string());
  if (codec && std::string(codec->name) == "openexr" && choices.compression >= 0) {
    if (error) {
      *error = "cannot write " + Named(path) +
               ": --compression applies to PNG and TIFF files (OpenEXR keeps the input's compression)";
    }
    return false;
  }
  if (!known) {
    const std::string extension = path.extension().string();
    if (error) {
      *error = "cannot write " + Named(path) + ": no image format is known for " +
               (extension.empty() ? std::string("a name without an extension")
                                  : "the extension " + Named(extension));
    }
    return false;
  }
  return !make_test_file || CheckOutputPlace(path, existing, true, error);
}

}  // namespace wispfield::cli

// Image files in every format the tool does not decode itself, read and written by the
// image helper (wispfield-imageio, on the general image library) in a child process
// (imageio/HelperProcess.h): a decoder that crashes, hangs or runs out of memory becomes
// a refusal naming the file and what happened, and the tool goes on. The same contract
// as ReadImageFile and WriteImageFile; the source a read gives keeps no records, as the
// host's pixels give these formats' values back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/HostImage.h"
#include "cli/files/CodecFiles.h"
#include "cli/files/ImageFiles.h"

namespace wispfield::imageio {
class HelperSession;
}

namespace wispfield::cli {

// While one lives, every file read or written through the image helper, on any thread,
// is handled by one helper process, started when a file first needs it (and again after
// a file that ended it); it is ended and reaped when the scope ends. Without one, each
// file starts a helper of its own. One scope at a time.
class ImageHelperScope {
 public:
  ImageHelperScope();
  ~ImageHelperScope();
  ImageHelperScope(const ImageHelperScope&) = delete;
  ImageHelperScope& operator=(const ImageHelperScope&) = delete;

 private:
  std::unique_ptr<imageio::HelperSession> session_;
};

std::optional<HostImage> ReadWithImageLibrary(const std::filesystem::path& path, std::optional<Depth> depth,
                                              ImageHeader* header, std::string* error, int threads,
                                              std::shared_ptr<const SourceFile>* source = nullptr);

// The output keeps what `source` (may be null) held where its format can: the sample
// type and bits of a file of the same format (a 10-bit DPX stays 10-bit), the channels
// (grey stays grey, no alpha stays without), windows and attributes.
bool WriteWithImageLibrary(const HostImage& image, const std::filesystem::path& path, std::string* error,
                           const std::function<bool()>& keep_going, bool* cancelled, const SourceFile* source,
                           bool no_clobber = false);

// Whether the general image library has a writer for the name's extension (the image
// helper is asked).
bool ImageLibraryWrites(const std::filesystem::path& path);

}  // namespace wispfield::cli

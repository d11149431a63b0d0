// Image files through the general image library (OpenImageIO), for every format the
// tool does not decode itself. The same contract as ReadImageFile and WriteImageFile,
// without the source's kept values.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/HostImage.h"
#include "cli/files/ImageFiles.h"

namespace wispfield::cli {

std::optional<HostImage> ReadWithImageLibrary(const std::filesystem::path& path, std::optional<Depth> depth,
                                              ImageHeader* header, std::string* error, int threads);

bool WriteWithImageLibrary(const HostImage& image, const std::filesystem::path& path, std::string* error,
                           const std::function<bool()>& keep_going, bool* cancelled, bool no_clobber = false);

// Whether the general image library has a writer for the name's extension.
bool ImageLibraryWrites(const std::filesystem::path& path);

}  // namespace wispfield::cli

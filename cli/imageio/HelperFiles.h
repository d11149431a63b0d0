// Image files in every format the tool does not handle itself, read and written by the
// image helper in a child process (HelperProcess.h): a decoder that crashes, hangs or
// runs out of memory becomes a refusal naming what happened, and the tool goes on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/HostImage.h"
#include "cli/imageio/HelperProcess.h"
#include "cli/imageio/Stream.h"

namespace wispfield::cli {

// What a read found out about its file beyond the pixels: its format, sample type,
// channels, windows and named values, for a file written from it to keep.
using FileOrigin = imageio::StreamHeader;

struct HelperRead {
  HostImage image;
  std::shared_ptr<const FileOrigin> origin;
};

// Reads the first image of `path` at `depth` (the file's own when none is given).
// Without a result, `*reason` says why (without the file's name). `threads` bounds the
// helper's threads (0: as many as help); `cancelled` is asked while it works.
std::optional<HelperRead> ReadWithHelper(const std::filesystem::path& path, std::optional<Depth> depth,
                                         int threads, const imageio::HelperLimits& limits,
                                         const std::function<bool()>& cancelled, std::string* reason);

// Writes `image` into the file open on `fd` (for reading and writing, at its start), in
// the format `name`'s extension names, keeping what `origin` (may be null) says where
// that format can hold it; the helper reads the file back before this succeeds.
bool WriteWithHelper(const HostImage& image, const std::filesystem::path& name, int fd,
                     const FileOrigin* origin, int threads, const imageio::HelperLimits& limits,
                     const std::function<bool()>& cancelled, bool* was_cancelled, std::string* reason);

}  // namespace wispfield::cli

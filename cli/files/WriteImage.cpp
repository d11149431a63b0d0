// Writing image files through OpenImageIO, safely.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/files/FileText.h"
#include "cli/files/GeneralFiles.h"
#include "cli/files/ImageFiles.h"
#include "cli/files/PixelConversion.h"
#include "cli/files/SafeOutput.h"

namespace wispfield::cli {

namespace fs = std::filesystem;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

bool ImageLibraryWrites(const fs::path& path) {
  const bool known = ImageOutput::create(path.string()) != nullptr;
  if (!known) (void)OIIO::geterror();  // taken, so that a later error does not carry it
  return known;
}

bool WriteWithImageLibrary(const HostImage& image, const fs::path& path, std::string* error,
                           const std::function<bool()>& keep_going, bool* cancelled, bool no_clobber) {
  if (cancelled) *cancelled = false;
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot write " + Named(path) + ": " + reason;
    return false;
  };
  if (std::string reason; !CheckOutputPath(path, &reason)) return fail(reason);

  // Where the format allows, the library writes through a proxy of ours that checks
  // every write: some of its writers ignore a full disk and report success with a cut
  // file, and one ends the process on a failed write. Declared before the writer, which
  // may still use it while it is destroyed.
  std::optional<CheckedFileOutput> checked;
  auto out = ImageOutput::create(path.string());
  if (!out) {
    std::string message = OneLine(OIIO::geterror());
    return fail(message.empty() ? "no image format known for this file name" : message);
  }
  const std::string format = out->format_name();
  const bool alpha = out->supports("alpha") != 0;
  const int channels = alpha ? 4 : 3;
  const bool premultiply = alpha && format == "openexr";
  const int width = image.Width();
  const int height = image.Height();

  TypeDesc buffer_type;
  TypeDesc file_type;
  if (premultiply || image.GetDepth() == Depth::k32) {
    buffer_type = TypeDesc::FLOAT;
    // Half holds 8-bit values exactly enough to come back; 16-bit and float need float.
    file_type = image.GetDepth() == Depth::k8 && premultiply ? TypeDesc::HALF : TypeDesc::FLOAT;
    // PNG holds no float; left to itself OpenImageIO would store 8 bits, so ask for the
    // 16 it can hold.
    if (format == "png") file_type = TypeDesc::UINT16;
  } else if (image.GetDepth() == Depth::k16) {
    buffer_type = file_type = TypeDesc::UINT16;
  } else {
    buffer_type = file_type = TypeDesc::UINT8;
  }

  // Formats that cannot hold the depth take what they can (JPEG: 8 bits), and
  // OpenImageIO converts on the way.
  ImageSpec image_spec(width, height, channels, file_type);
  image_spec.alpha_channel = alpha ? 3 : -1;
  if (alpha && !premultiply) image_spec.attribute("oiio:UnassociatedAlpha", 1);
  // TIFF is the interchange format of render pipelines, read far more often than it is
  // stored. The image library's default, Deflate, took 1.6 of the 2.6 s of a whole
  // 1920 x 1080 float render at Amount 0 on one core; uncompressed costs only the bytes.
  if (format == "tiff") image_spec.attribute("compression", "none");

  TempFileBeside temp(path, no_clobber ? Existing::kRefuse : Existing::kReplace);
  if (!temp.Ok()) {
    if (error) *error = temp.Error();
    return false;
  }
  if (out->supports("ioproxy")) {
    const int fd = ::open(temp.Path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    checked.emplace(fd, temp.Path().string());
    if (!out->set_ioproxy(&*checked)) checked.reset();
  }
  // Through the proxy the writer never opens a file by its name, so it is given the
  // destination's: formats that store their own name (DPX) then name the file it
  // becomes, not the temporary one.
  const std::string open_name = checked ? path.string() : temp.Path().string();
  if (!out->open(open_name, image_spec)) return fail(OneLine(out->geterror()));

  // Rows go out a strip at a time, each converted into one small buffer: no file-sized
  // copy of the image. Strips are whole multiples of the file's own strips, so that the
  // writer stores each as it comes.
  const int file_strip = std::max(1, out->spec().get_int_attribute("tiff:RowsPerStrip", 1));
  const int strip = std::min(height, file_strip * std::max(1, 64 / file_strip));
  const size_t row_values = static_cast<size_t>(width) * channels;
  std::vector<uint8_t> buffer(row_values * buffer_type.size() * static_cast<size_t>(std::max(strip, 1)));
  bool written = true;
  // After a failed write the strips still go to the writer, which the proxy keeps from
  // noticing: some writers cannot stop part way without ending the process.
  for (int y0 = 0; y0 < height && written; y0 += strip) {
    const int y1 = std::min(height, y0 + strip);
    for (int y = y0; y < y1; ++y) {
      const size_t at = static_cast<size_t>(y - y0) * row_values;
      if (buffer_type == TypeDesc::FLOAT) {
        FileRow(image, y, channels, premultiply, reinterpret_cast<float*>(buffer.data()) + at);
      } else if (buffer_type == TypeDesc::UINT16) {
        FileRow(image, y, channels, reinterpret_cast<uint16_t*>(buffer.data()) + at);
      } else {
        FileRow(image, y, channels, buffer.data() + at);
      }
    }
    written = out->write_scanlines(y0, y1, 0, buffer_type, buffer.data());
  }
  std::string library_error;
  if (!written) library_error = OneLine(out->geterror());
  if (!out->close() && library_error.empty()) library_error = OneLine(out->geterror());
  out.reset();
  // The proxy's reason first: a failed write is the cause of whatever the writer then
  // made of the file.
  std::string reason;
  if (checked && !checked->Finish(&reason)) return fail(reason);
  if (!written || !library_error.empty()) return fail(library_error);
  if (keep_going && !keep_going()) {
    if (cancelled) *cancelled = true;
    return fail("cancelled");
  }
  return temp.Commit(error);
}

}  // namespace wispfield::cli

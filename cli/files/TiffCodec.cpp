// TIFF through libtiff: grey or RGB, with alpha and other channels, 8- or 16-bit
// integers, half, float and double (read as float) and 32-bit integers (read as float
// 0..1), in strips or tiles, interleaved or in planes, with any compression libtiff
// decodes but JPEG. Every strip is decoded whole through the library's strip and tile
// calls, so compressed planar files need no random access within a strip. What else a
// TIFF file may hold (palettes, CMYK, YCbCr and JPEG, signed or 1- to 4-bit samples) is
// left to the general image library.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/files/Codecs.h"
#include "cli/files/FileText.h"

namespace wispfield::cli {

namespace {

// What libtiff reads from and writes to, and the first error it reports.
struct Stream {
  std::shared_ptr<const InputBytes> in;
  OutputBytes* out = nullptr;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t size) {
  auto* s = static_cast<Stream*>(handle);
  if (size <= 0) return 0;
  const size_t n = s->in ? s->in->Read(data, static_cast<size_t>(size), s->pos)
                         : s->out->Read(data, static_cast<size_t>(size), s->pos);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t handle, void* data, tmsize_t size) {
  auto* s = static_cast<Stream*>(handle);
  if (!s->out || size < 0) return -1;
  s->out->Write(data, static_cast<size_t>(size), s->pos);
  s->pos += static_cast<uint64_t>(size);
  return size;
}

toff_t SizeProc(thandle_t handle) {
  auto* s = static_cast<Stream*>(handle);
  return s->in ? s->in->Size() : s->out->End();
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Stream*>(handle);
  if (whence == SEEK_SET) s->pos = offset;
  if (whence == SEEK_CUR) s->pos += offset;
  if (whence == SEEK_END) s->pos = SizeProc(handle) + offset;
  return s->pos;
}

int CloseProc(thandle_t) { return 0; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<Stream*>(user);
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    s->error = OneLine(text);
  }
  return 1;
}

// Warnings (unknown tags and the like) say nothing the render needs.
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

TiffHandle OpenTiff(Stream* stream, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, stream);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, stream);
  TIFF* tif = TIFFClientOpenExt("tiff", mode, stream, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                MapProc, UnmapProc, options);
  TIFFOpenOptionsFree(options);
  return TiffHandle(tif);
}

// How the file stores one sample, and what the record gets.
enum class Stored { kU8, kU16, kHalf, kFloat, kDouble, kU32 };

class TiffDecoder final : public ImageDecoder {
 public:
  // False with an empty reason for a variant left to the general image library.
  bool Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
    stream_ = std::make_unique<Stream>();
    stream_->in = bytes;
    tif_ = OpenTiff(stream_.get(), "rm");
    if (!tif_) {
      *reason = stream_->error.empty() ? "damaged TIFF data" : "damaged TIFF data (" + stream_->error + ")";
      return false;
    }
    TIFF* tif = tif_.get();
    const tdir_t pages = TIFFNumberOfDirectories(tif);
    if (pages > 1) {
      *reason = "holds " + std::to_string(pages) +
                " pages; only single-page TIFF files are rendered (split it into one file a page)";
      return false;
    }
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG,
             compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
    const int colours = photometric == PHOTOMETRIC_MINISBLACK ? 1 : photometric == PHOTOMETRIC_RGB ? 3 : 0;
    if (colours == 0 || compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) return false;
    if (format == SAMPLEFORMAT_UINT && bps == 8) {
      stored_ = Stored::kU8;
    } else if (format == SAMPLEFORMAT_UINT && bps == 16) {
      stored_ = Stored::kU16;
    } else if (format == SAMPLEFORMAT_UINT && bps == 32) {
      stored_ = Stored::kU32;
    } else if (format == SAMPLEFORMAT_IEEEFP && bps == 16) {
      stored_ = Stored::kHalf;
    } else if (format == SAMPLEFORMAT_IEEEFP && bps == 32) {
      stored_ = Stored::kFloat;
    } else if (format == SAMPLEFORMAT_IEEEFP && bps == 64) {
      stored_ = Stored::kDouble;
    } else {
      return false;
    }
    if (spp < colours) {
      *reason = "damaged TIFF data (" + std::to_string(spp) + " samples a pixel for " +
                std::to_string(colours) + " colour channels)";
      return false;
    }
    const SampleType type = stored_ == Stored::kU8     ? SampleType::kUInt8
                            : stored_ == Stored::kU16  ? SampleType::kUInt16
                            : stored_ == Stored::kHalf ? SampleType::kHalf
                                                       : SampleType::kFloat;
    header_.format = "tiff";
    header_.data = header_.display = Window{0, 0, static_cast<int>(std::min<uint32_t>(width, INT32_MAX)),
                                            static_cast<int>(std::min<uint32_t>(height, INT32_MAX))};
    if (colours == 1) {
      header_.channels.push_back({"Y", type});
      header_.red = header_.green = header_.blue = 0;
    } else {
      header_.channels = {{"R", type}, {"G", type}, {"B", type}};
      header_.red = 0, header_.green = 1, header_.blue = 2;
    }
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    for (int c = colours; c < spp; ++c) {
      const int k = c - colours;
      const uint16_t kind = k < extra_count && extra ? extra[k] : EXTRASAMPLE_UNSPECIFIED;
      // The first extra sample is alpha, associated unless marked otherwise, as the
      // general image library reads it.
      if (k == 0) {
        header_.alpha = c;
        header_.associated = kind != EXTRASAMPLE_UNASSALPHA;
        header_.channels.push_back({"A", type});
      } else {
        header_.channels.push_back({"E" + std::to_string(k), type});
      }
    }
    spp_ = spp;
    sample_bytes_ = bps / 8;
    planes_ = planar == PLANARCONFIG_SEPARATE ? spp : 1;
    tiled_ = TIFFIsTiled(tif) != 0;
    if (tiled_) {
      uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      if (tw == 0 || th == 0) {
        *reason = "damaged TIFF data (tiles of no size)";
        return false;
      }
      // Tiles far larger than the image are a damaged header, not a layout to allocate.
      if (uint64_t{tw} * th * spp * (bps / 8) > (uint64_t{1} << 28) &&
          (tw > 2 * std::max<uint32_t>(width, 16) || th > 2 * std::max<uint32_t>(height, 16))) {
        *reason = "damaged TIFF data (tiles of " + std::to_string(tw) + " x " + std::to_string(th) + ")";
        return false;
      }
      tile_width_ = tw;
      block_rows_ = th;
    } else {
      uint32_t rps = height;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
      block_rows_ = std::max<uint32_t>(1, std::min(rps, std::max<uint32_t>(height, 1)));
    }
    header_.strip = static_cast<int>(std::min<uint32_t>(block_rows_, 1u << 16));
    header_.any_order = true;
    return true;
  }

  const FileHeader& Header() const override { return header_; }

  bool ReadRows(int y0, int y1, uint8_t* records, std::string* reason) override {
    const size_t width = static_cast<size_t>(header_.data.width);
    const size_t record = RecordLayout(header_.channels).pixel_bytes;
    // Strips of interleaved samples that the records hold as they are (the common case)
    // are decoded straight into them, whole, without passing through block_.
    const bool as_stored = !tiled_ && planes_ == 1 && stored_ != Stored::kU32 && stored_ != Stored::kDouble &&
                           record == size_t{spp_} * sample_bytes_;
    for (int y = y0; y < y1;) {
      const uint32_t block = static_cast<uint32_t>(y) / block_rows_;
      const int block_end = static_cast<int>(
          std::min<uint64_t>(uint64_t{block + 1} * block_rows_, static_cast<uint64_t>(header_.data.height)));
      uint8_t* dst = records + static_cast<size_t>(y - y0) * width * record;
      if (as_stored && static_cast<uint32_t>(y) == block * block_rows_ && block_end <= y1) {
        if (!DecodeStrip(block, dst, reason)) return false;
        y = block_end;
        continue;
      }
      if (block != decoded_block_ && !Decode(block, reason)) return false;
      const uint8_t* src = block_.data() + (static_cast<size_t>(y) - size_t{block} * block_rows_) * width *
                                               spp_ * sample_bytes_;
      Convert(src, width * spp_, dst);
      ++y;
    }
    return true;
  }

  std::unique_ptr<ImageDecoder> Reopen(std::string* reason) const override {
    auto other = std::make_unique<TiffDecoder>();
    if (!other->Open(stream_->in, reason)) return nullptr;
    return other;
  }

 private:
  // Samples as stored into the records' types.
  void Convert(const uint8_t* src, size_t samples, uint8_t* dst) const {
    switch (stored_) {
      case Stored::kU32:
        for (size_t i = 0; i < samples; ++i) {
          uint32_t v;
          std::memcpy(&v, src + 4 * i, 4);
          // Scaled to 0..1 as the general image library does.
          const float f = static_cast<float>(v) * (1.0f / 4294967295.0f);
          std::memcpy(dst + 4 * i, &f, 4);
        }
        return;
      case Stored::kDouble:
        for (size_t i = 0; i < samples; ++i) {
          double v;
          std::memcpy(&v, src + 8 * i, 8);
          const float f = static_cast<float>(v);
          std::memcpy(dst + 4 * i, &f, 4);
        }
        return;
      default:
        std::memcpy(dst, src, samples * sample_bytes_);
    }
  }

  // Whether the strip or tile's bytes lie within the file.
  bool InFile(uint32_t strile) const {
    TIFF* tif = tif_.get();
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strile, &err);
    const uint64_t count = err ? 0 : TIFFGetStrileByteCountWithErr(tif, strile, &err);
    const uint64_t size = stream_->in->Size();
    return !err && count != 0 && offset <= size && count <= size - offset;
  }

  // A reason naming the rows missing from block `block` on (of one plane's strips, or
  // of one column of tiles) when its data is not in the file.
  bool Present(uint32_t strile, uint32_t block, uint32_t step, std::string* reason) const {
    if (InFile(strile)) return true;
    const uint32_t blocks = (static_cast<uint32_t>(header_.data.height) + block_rows_ - 1) / block_rows_;
    uint32_t end = block + 1;
    while (end < blocks && !InFile(strile + (end - block) * step)) ++end;
    const uint32_t first = block * block_rows_;
    const uint32_t last = std::min<uint32_t>(end * block_rows_, header_.data.height) - 1;
    *reason = "the file ends early: " +
              (first == last ? "row " + std::to_string(first)
                             : "rows " + std::to_string(first) + " to " + std::to_string(last)) +
              " of " + std::to_string(header_.data.height) + " missing";
    return false;
  }

  // Strip `block` of an image of one plane, decoded into `dst`, which takes its rows.
  bool DecodeStrip(uint32_t block, uint8_t* dst, std::string* reason) {
    const uint32_t first = block * block_rows_;
    const uint32_t rows = std::min<uint32_t>(block_rows_, header_.data.height - first);
    const size_t bytes = static_cast<size_t>(header_.data.width) * rows * spp_ * sample_bytes_;
    if (!Present(block, block, 1, reason)) return false;
    const tmsize_t got = TIFFReadEncodedStrip(tif_.get(), block, dst, static_cast<tmsize_t>(bytes));
    if (got < 0 || static_cast<size_t>(got) < bytes) {
      const std::string what = got < 0 ? "damaged TIFF data"
                                       : "the file ends early: rows " + std::to_string(first) + " to " +
                                             std::to_string(first + rows - 1) + " are cut short";
      *reason = stream_->error.empty() ? what : "damaged TIFF data (" + stream_->error + ")";
      return false;
    }
    return true;
  }

  // Rows of block `block` (a strip, or a row of tiles) into block_, interleaved.
  bool Decode(uint32_t block, std::string* reason) {
    TIFF* tif = tif_.get();
    const uint32_t width = static_cast<uint32_t>(header_.data.width);
    const uint32_t first = block * block_rows_;
    const uint32_t rows = std::min<uint32_t>(block_rows_, header_.data.height - first);
    const size_t pixel = size_t{spp_} * sample_bytes_;
    // A block is held at most as high as the image: a tile may claim far more rows.
    const uint32_t held = std::min<uint32_t>(block_rows_, header_.data.height);
    if (block_.empty()) block_ = LazyBytes(size_t{width} * held * pixel);
    const size_t plane_sample = planes_ > 1 ? sample_bytes_ : pixel;
    auto fail = [&](const std::string& what) {
      *reason = stream_->error.empty() ? what : "damaged TIFF data (" + stream_->error + ")";
      decoded_block_ = UINT32_MAX;
      return false;
    };
    if (!tiled_) {
      const uint32_t strips_per_plane = TIFFNumberOfStrips(tif) / planes_;
      const tmsize_t size = static_cast<tmsize_t>(size_t{width} * block_rows_ * plane_sample);
      if (plane_.empty()) plane_ = LazyBytes(static_cast<size_t>(size));
      for (uint32_t p = 0; p < planes_; ++p) {
        const uint32_t strip = block + p * strips_per_plane;
        if (!Present(strip, block, 1, reason)) return false;
        const tmsize_t got = TIFFReadEncodedStrip(tif, strip, plane_.data(), size);
        if (got < 0) return fail("damaged TIFF data");
        if (static_cast<size_t>(got) < size_t{width} * rows * plane_sample) {
          return fail("the file ends early: rows " + std::to_string(first) + " to " +
                      std::to_string(first + rows - 1) + " are cut short");
        }
        Scatter(plane_.data(), width, rows, 0, width, p);
      }
    } else {
      const tmsize_t size = TIFFTileSize(tif);
      if (size <= 0) return fail("damaged TIFF data");
      if (plane_.empty()) plane_ = LazyBytes(static_cast<size_t>(size));
      for (uint32_t p = 0; p < planes_; ++p) {
        for (uint32_t x = 0; x < width; x += tile_width_) {
          const uint32_t tile = TIFFComputeTile(tif, x, first, 0, static_cast<uint16_t>(p));
          if (!Present(tile, block, (width + tile_width_ - 1) / tile_width_, reason)) return false;
          const tmsize_t got = TIFFReadEncodedTile(tif, tile, plane_.data(), size);
          if (got < 0) return fail("damaged TIFF data");
          // The rows used of a tile: a decoder that stops short leaves the previous
          // tile's bytes in the buffer, which are not to be passed off as this one's.
          if (static_cast<size_t>(got) < (size_t{rows} - 1) * tile_width_ * plane_sample +
                                             size_t{std::min(tile_width_, width - x)} * plane_sample) {
            return fail("the file ends early: rows " + std::to_string(first) + " to " +
                        std::to_string(first + rows - 1) + " are cut short");
          }
          Scatter(plane_.data(), tile_width_, rows, x, std::min(tile_width_, width - x), p);
        }
      }
    }
    decoded_block_ = block;
    return true;
  }

  // `rows` rows of `columns` pixels from a strip or tile `stride` pixels wide into
  // block_ at column x0: whole pixels, or plane p's samples.
  void Scatter(const uint8_t* src, uint32_t stride, uint32_t rows, uint32_t x0, uint32_t columns,
               uint32_t p) {
    const size_t pixel = size_t{spp_} * sample_bytes_;
    const size_t width = static_cast<size_t>(header_.data.width);
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* dst = block_.data() + (r * width + x0) * pixel;
      if (planes_ == 1) {
        std::memcpy(dst, src + size_t{r} * stride * pixel, columns * pixel);
        continue;
      }
      const uint8_t* s = src + size_t{r} * stride * sample_bytes_;
      for (uint32_t x = 0; x < columns; ++x) {
        std::memcpy(dst + x * pixel + p * sample_bytes_, s + x * sample_bytes_, sample_bytes_);
      }
    }
  }

  std::unique_ptr<Stream> stream_;
  TiffHandle tif_;
  FileHeader header_;
  Stored stored_ = Stored::kU8;
  uint32_t spp_ = 1;
  uint32_t sample_bytes_ = 1;
  uint32_t planes_ = 1;
  bool tiled_ = false;
  uint32_t tile_width_ = 0;
  uint32_t block_rows_ = 1;
  uint32_t decoded_block_ = UINT32_MAX;
  LazyBytes block_;
  LazyBytes plane_;
};

class TiffEncoder final : public ImageEncoder {
 public:
  explicit TiffEncoder(const EncodeOptions& options) : options_(options) {}

  bool Begin(const FileHeader& header, OutputBytes* out, std::string* reason) override {
    const std::vector<Channel>& ch = header.channels;
    const SampleType type = ch.empty() ? SampleType::kUInt8 : ch[0].type;
    bool ok = !ch.empty() && type != SampleType::kUInt32;
    for (const Channel& c : ch) ok = ok && c.type == type;
    const bool grey = header.red >= 0 && header.red == header.green && header.green == header.blue;
    const int colours = grey ? 1 : 3;
    if (!grey) ok = ok && header.red == 0 && header.green == 1 && header.blue == 2;
    if (grey) ok = ok && header.red == 0;
    if (header.alpha >= 0) ok = ok && header.alpha == colours;
    if (!ok || static_cast<int>(ch.size()) < colours) {
      *reason = "TIFF holds grey or RGB channels of one type first, then alpha and the others";
      return false;
    }
    width_ = header.data.width;
    height_ = header.data.height;
    row_bytes_ = RecordLayout(ch).pixel_bytes * static_cast<size_t>(width_);
    stream_.out = out;
    // Files past 4 GiB need the 64-bit offsets of BigTIFF.
    const bool big = row_bytes_ * static_cast<uint64_t>(height_) > (uint64_t{3} << 30);
    tif_ = OpenTiff(&stream_, big ? "w8" : "w");
    if (!tif_) {
      *reason = stream_.error.empty() ? "cannot start the TIFF file" : stream_.error;
      return false;
    }
    TIFF* tif = tif_.get();
    const uint16_t bits = static_cast<uint16_t>(8 * SampleBytes(type));
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width_));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height_));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(ch.size()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(
        tif, TIFFTAG_SAMPLEFORMAT,
        type == SampleType::kHalf || type == SampleType::kFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    std::vector<uint16_t> extra;
    for (size_t c = static_cast<size_t>(colours); c < ch.size(); ++c) {
      extra.push_back(static_cast<int>(c) == header.alpha
                          ? (header.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA)
                          : EXTRASAMPLE_UNSPECIFIED);
    }
    if (!extra.empty())
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    // TIFF is the interchange format of render pipelines, read far more often than it
    // is stored: uncompressed by default costs only the bytes. --compression 1-9 asks
    // for Deflate at that level.
    if (options_.compression > 0) {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      TIFFSetField(tif, TIFFTAG_ZIPQUALITY, std::min(options_.compression, 9));
    } else {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(StripRows()));
    return true;
  }

  int StripRows() const override { return 64; }

  bool WriteRows(int y0, int y1, const uint8_t* records, std::string* reason) override {
    const tmsize_t size = static_cast<tmsize_t>(row_bytes_ * static_cast<size_t>(y1 - y0));
    const uint32_t strip = static_cast<uint32_t>(y0 / StripRows());
    TIFF* tif = tif_.get();
    tmsize_t stored = -1;
    if (options_.compression <= 0 && !TIFFIsByteSwapped(tif)) {
      // Uncompressed in the machine's own byte order the records are the strip's bytes:
      // stored as they are, with no copy (a raw write only reads them).
      stored = TIFFWriteRawStrip(tif, strip, const_cast<uint8_t*>(records), size);
    } else {
      // The library may swap bytes in place; the records are the caller's.
      buffer_.assign(records, records + size);
      stored = TIFFWriteEncodedStrip(tif, strip, buffer_.data(), size);
    }
    if (stored < 0) {
      *reason = stream_.error.empty() ? "cannot write the TIFF strip" : stream_.error;
      return false;
    }
    return true;
  }

  bool Finish(std::string* reason) override {
    const bool ok = TIFFWriteDirectory(tif_.get()) != 0;
    tif_.reset();
    if (!ok || !stream_.error.empty()) {
      *reason = stream_.error.empty() ? "cannot finish the TIFF file" : stream_.error;
      return false;
    }
    return true;
  }

 private:
  EncodeOptions options_;
  Stream stream_;
  TiffHandle tif_;
  int width_ = 0;
  int height_ = 0;
  size_t row_bytes_ = 0;
  std::vector<uint8_t> buffer_;
};

bool Sniff(const uint8_t* bytes, size_t size) {
  if (size < 4) return false;
  return (bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
         (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43));
}

bool HasExtension(const std::string& extension) { return extension == ".tif" || extension == ".tiff"; }

std::unique_ptr<ImageDecoder> Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
  auto decoder = std::make_unique<TiffDecoder>();
  if (!decoder->Open(std::move(bytes), reason)) return nullptr;
  return decoder;
}

std::unique_ptr<ImageEncoder> CreateEncoder(const EncodeOptions& options) {
  return std::make_unique<TiffEncoder>(options);
}

bool Stores(SampleType type) { return type != SampleType::kUInt32; }

}  // namespace

const ImageCodec kTiffCodec = {"tiff", Sniff, HasExtension, Open, CreateEncoder, Stores};

}  // namespace wispfield::cli

// PNG through libspng: every colour type and bit depth read (palette and grey expanded,
// a transparency chunk becoming alpha), 8- and 16-bit grey, grey and alpha, RGB and
// RGBA written.
#include <spng.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/files/Codecs.h"

namespace wispfield::cli {

namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

std::string PngError(int code) {
  switch (code) {
    case SPNG_EOF:
    case SPNG_EIO:
      return "the file ends early";
    default:
      return std::string("damaged PNG data (") + spng_strerror(code) + ")";
  }
}

struct ReadCursor {
  std::shared_ptr<const InputBytes> bytes;
  uint64_t offset = 0;
};

int ReadSome(spng_ctx*, void* user, void* dst, size_t length) {
  auto* cursor = static_cast<ReadCursor*>(user);
  const size_t n = cursor->bytes->Read(dst, length, cursor->offset);
  cursor->offset += n;
  return n == length ? 0 : SPNG_IO_EOF;
}

class PngDecoder final : public ImageDecoder {
 public:
  bool Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
    cursor_.bytes = std::move(bytes);
    ctx_.reset(spng_ctx_new(0));
    if (!ctx_) {
      *reason = "out of memory";
      return false;
    }
    // The tool's own limits are checked on the header; the library's are higher.
    spng_set_image_limits(ctx_.get(), 1u << 30, 1u << 30);
    spng_set_png_stream(ctx_.get(), ReadSome, &cursor_);
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx_.get(), &ihdr); e != 0) {
      *reason = PngError(e);
      return false;
    }
    spng_trns trns{};
    const bool transparency = spng_get_trns(ctx_.get(), &trns) == 0;
    const bool sixteen = ihdr.bit_depth == 16;
    const SampleType type = sixteen ? SampleType::kUInt16 : SampleType::kUInt8;
    bool grey = false;
    bool alpha = transparency;
    // Files stored as 8 or 16 bits a sample without a transparency chunk are read as
    // stored (16-bit samples in host order); palettes, grey below 8 bits and a
    // transparency chunk are expanded.
    const bool as_stored = !transparency && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED && ihdr.bit_depth >= 8;
    switch (ihdr.color_type) {
      case SPNG_COLOR_TYPE_GRAYSCALE:
        grey = true;
        format_ = as_stored      ? SPNG_FMT_PNG
                  : transparency ? (sixteen ? SPNG_FMT_GA16 : SPNG_FMT_GA8)
                                 : SPNG_FMT_G8;
        break;
      case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        grey = alpha = true;
        format_ = SPNG_FMT_PNG;
        break;
      case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        alpha = true;
        format_ = SPNG_FMT_PNG;
        break;
      default:  // truecolour, palette
        format_ = as_stored      ? SPNG_FMT_PNG
                  : sixteen      ? SPNG_FMT_RGBA16
                  : transparency ? SPNG_FMT_RGBA8
                                 : SPNG_FMT_RGB8;
        break;
    }
    header_.format = "png";
    header_.data = header_.display =
        Window{0, 0, static_cast<int>(ihdr.width), static_cast<int>(ihdr.height)};
    if (grey) {
      header_.channels = {{"Y", type}};
      header_.red = header_.green = header_.blue = 0;
    } else {
      header_.channels = {{"R", type}, {"G", type}, {"B", type}};
      header_.red = 0, header_.green = 1, header_.blue = 2;
    }
    if (alpha) {
      header_.alpha = static_cast<int>(header_.channels.size());
      header_.channels.push_back({"A", type});
    }
    interlaced_ = ihdr.interlace_method != 0;
    return true;
  }

  const FileHeader& Header() const override { return header_; }

  bool ReadRows(int y0, int y1, uint8_t* records, std::string* reason) override {
    const size_t row = RecordLayout(header_.channels).pixel_bytes * static_cast<size_t>(header_.data.width);
    if (!started_) {
      started_ = true;
      const int flags = SPNG_DECODE_TRNS | (interlaced_ ? 0 : SPNG_DECODE_PROGRESSIVE);
      if (interlaced_) {
        // Interlaced rows arrive pass by pass: the whole image at once.
        whole_.resize(row * static_cast<size_t>(header_.data.height));
        if (int e = spng_decode_image(ctx_.get(), whole_.data(), whole_.size(), format_, flags); e != 0) {
          *reason = PngError(e);
          return false;
        }
      } else if (int e = spng_decode_image(ctx_.get(), nullptr, 0, format_, flags); e != 0) {
        *reason = PngError(e);
        return false;
      }
    }
    for (int y = y0; y < y1; ++y) {
      uint8_t* dst = records + row * static_cast<size_t>(y - y0);
      if (interlaced_) {
        std::memcpy(dst, whole_.data() + row * static_cast<size_t>(y), row);
        continue;
      }
      const int e = spng_decode_row(ctx_.get(), dst, row);
      if (e != 0 && !(e == SPNG_EOI && y + 1 == header_.data.height)) {
        *reason = e == SPNG_EOI ? "the file ends early" : PngError(e);
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<ImageDecoder> Reopen(std::string*) const override { return nullptr; }

 private:
  ReadCursor cursor_;
  Context ctx_;
  FileHeader header_;
  int format_ = SPNG_FMT_RGBA8;
  bool interlaced_ = false;
  bool started_ = false;
  std::vector<uint8_t> whole_;
};

struct WriteCursor {
  OutputBytes* out = nullptr;
  uint64_t offset = 0;
};

int WriteSome(spng_ctx*, void* user, void* src, size_t length) {
  auto* cursor = static_cast<WriteCursor*>(user);
  cursor->out->Write(src, length, cursor->offset);
  cursor->offset += length;
  return 0;
}

class PngEncoder final : public ImageEncoder {
 public:
  explicit PngEncoder(const EncodeOptions& options) : options_(options) {}

  bool Begin(const FileHeader& header, OutputBytes* out, std::string* reason) override {
    const std::vector<Channel>& ch = header.channels;
    const SampleType type = ch.empty() ? SampleType::kUInt8 : ch[0].type;
    const bool grey = header.red >= 0 && header.red == header.green && header.green == header.blue;
    const bool alpha = header.alpha >= 0;
    const size_t expected = (grey ? 1u : 3u) + (alpha ? 1u : 0u);
    bool ok = ch.size() == expected && (type == SampleType::kUInt8 || type == SampleType::kUInt16);
    for (const Channel& c : ch) ok = ok && c.type == type;
    if (!ok) {
      *reason = "PNG holds only 8- or 16-bit grey or colour, with or without alpha";
      return false;
    }
    sixteen_ = type == SampleType::kUInt16;
    row_bytes_ = RecordLayout(ch).pixel_bytes * static_cast<size_t>(header.data.width);
    ctx_.reset(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx_) {
      *reason = "out of memory";
      return false;
    }
    cursor_.out = out;
    spng_set_png_stream(ctx_.get(), WriteSome, &cursor_);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(header.data.width);
    ihdr.height = static_cast<uint32_t>(header.data.height);
    ihdr.bit_depth = sixteen_ ? 16 : 8;
    ihdr.color_type = grey ? (alpha ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA : SPNG_COLOR_TYPE_GRAYSCALE)
                           : (alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR);
    if (int e = spng_set_ihdr(ctx_.get(), &ihdr); e != 0) {
      *reason = spng_strerror(e);
      return false;
    }
    // Speed first: the default level and the adaptive filters took three quarters of a
    // whole 3840 x 2160 render. Level 2 with the Up filter alone writes several times
    // faster for files about a fifth larger; --compression 6 (and above) chooses the
    // smaller file and every filter.
    const int level = options_.compression >= 0 ? std::min(options_.compression, 9) : 2;
    spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_set_option(ctx_.get(), SPNG_FILTER_CHOICE,
                    level >= 6 ? SPNG_FILTER_CHOICE_ALL : SPNG_FILTER_CHOICE_UP);
    if (int e = spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_PNG,
                                  SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
        e != 0) {
      *reason = spng_strerror(e);
      return false;
    }
    return true;
  }

  bool WriteRows(int y0, int y1, const uint8_t* records, std::string* reason) override {
    for (int y = y0; y < y1; ++y) {
      const int e =
          spng_encode_row(ctx_.get(), records + row_bytes_ * static_cast<size_t>(y - y0), row_bytes_);
      if (e != 0 && e != SPNG_EOI) {
        *reason = spng_strerror(e);
        return false;
      }
    }
    return true;
  }

  bool Finish(std::string*) override {
    ctx_.reset();
    return true;
  }

 private:
  EncodeOptions options_;
  Context ctx_;
  WriteCursor cursor_;
  bool sixteen_ = false;
  size_t row_bytes_ = 0;
};

bool Sniff(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return size >= 8 && std::memcmp(bytes, kMagic, 8) == 0;
}

bool HasExtension(const std::string& extension) { return extension == ".png"; }

std::unique_ptr<ImageDecoder> Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
  auto decoder = std::make_unique<PngDecoder>();
  if (!decoder->Open(std::move(bytes), reason)) return nullptr;
  return decoder;
}

std::unique_ptr<ImageEncoder> CreateEncoder(const EncodeOptions& options) {
  return std::make_unique<PngEncoder>(options);
}

bool Stores(SampleType type) { return type == SampleType::kUInt8 || type == SampleType::kUInt16; }

}  // namespace

const ImageCodec kPngCodec = {"png", Sniff, HasExtension, Open, CreateEncoder, Stores};

}  // namespace wispfield::cli

// PNG through libspng: every colour type and bit depth read (palette and grey expanded,
// a transparency chunk becoming alpha), 8- and 16-bit grey, grey and alpha, RGB and
// RGBA written.
#include <spng.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <future>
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
        whole_ = LazyBytes(row * static_cast<size_t>(header_.data.height));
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
  LazyBytes whole_;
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

  // What PNG can hold: 8- or 16-bit grey or colour, with alpha last or none.
  static bool Layout(const FileHeader& header, bool* grey, bool* alpha, bool* sixteen, std::string* reason) {
    const std::vector<Channel>& ch = header.channels;
    const SampleType type = ch.empty() ? SampleType::kUInt8 : ch[0].type;
    *grey = header.red >= 0 && header.red == header.green && header.green == header.blue;
    *alpha = header.alpha >= 0;
    const size_t expected = (*grey ? 1u : 3u) + (*alpha ? 1u : 0u);
    bool ok = ch.size() == expected && (type == SampleType::kUInt8 || type == SampleType::kUInt16);
    for (const Channel& c : ch) ok = ok && c.type == type;
    if (*grey) ok = ok && header.red == 0;
    if (!*grey) ok = ok && header.red == 0 && header.green == 1 && header.blue == 2;
    if (*alpha) ok = ok && header.alpha == static_cast<int>(expected) - 1;
    if (!ok) *reason = "PNG holds only 8- or 16-bit grey or colour, with or without alpha";
    *sixteen = type == SampleType::kUInt16;
    return ok;
  }

  bool Begin(const FileHeader& header, OutputBytes* out, std::string* reason) override {
    bool grey = false, alpha = false;
    if (!Layout(header, &grey, &alpha, &sixteen_, reason)) return false;
    const std::vector<Channel>& ch = header.channels;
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
    // Speed first: zlib's default level with every filter took most of a whole
    // 3840 x 2160 8-bit render (2.7 s); level 2 with the Up filter alone, 1.5 s, for a
    // file 18 % larger. --compression 6 (and above) chooses the smaller file and every
    // filter.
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

// PNG written on every core, as parallel gzip writes: the rows in bands, each band
// filtered (Up) and deflated on a thread of its own into a raw stream that ends on a
// byte boundary (a sync flush, the last band finished), the bands joined into the one
// zlib stream of the image data, each in an IDAT chunk of its own, and their Adler-32
// checksums combined. Bands do not share their history; with bands of 64 rows a
// 3840 x 2160 frame came out the size one stream gives (16.32 against 16.33 MB).
class BandedPngEncoder final : public ImageEncoder {
 public:
  BandedPngEncoder(const EncodeOptions& options)
      : level_(options.compression >= 0 ? options.compression : 2), threads_(std::max(1, options.threads)) {}
  ~BandedPngEncoder() override {
    for (auto& band : bands_) band.wait();
  }

  bool Begin(const FileHeader& header, OutputBytes* out, std::string* reason) override {
    if (!PngEncoder::Layout(header, &grey_, &alpha_, &sixteen_, reason)) return false;
    out_ = out;
    width_ = header.data.width;
    height_ = header.data.height;
    row_bytes_ = RecordLayout(header.channels).pixel_bytes * static_cast<size_t>(width_);
    previous_.assign(row_bytes_, 0);
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Put(kSignature, sizeof kSignature);
    uint8_t ihdr[13];
    Big32(ihdr, static_cast<uint32_t>(width_));
    Big32(ihdr + 4, static_cast<uint32_t>(height_));
    ihdr[8] = sixteen_ ? 16 : 8;
    ihdr[9] = grey_ ? (alpha_ ? 4 : 0) : (alpha_ ? 6 : 2);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    Chunk("IHDR", ihdr, sizeof ihdr);
    // The zlib stream's two header bytes: deflate, 32 KiB window, the level's class.
    const uint8_t cmf = 0x78;
    const uint8_t level_class = level_ <= 1 ? 0 : level_ <= 5 ? 1 : level_ == 6 ? 2 : 3;
    uint8_t flg = static_cast<uint8_t>(level_class << 6);
    flg = static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
    const uint8_t zlib_header[2] = {cmf, flg};
    Chunk("IDAT", zlib_header, 2);
    adler_ = adler32(0, nullptr, 0);
    return true;
  }

  bool WriteRows(int y0, int y1, const uint8_t* records, std::string* reason) override {
    // Filtered rows: a filter byte (2, Up) and each byte less the one above it, 16-bit
    // samples big-endian as PNG stores them.
    const size_t line = row_bytes_ + 1;
    std::vector<uint8_t> filtered(line * static_cast<size_t>(y1 - y0));
    std::vector<uint8_t> raw(row_bytes_);
    for (int y = y0; y < y1; ++y) {
      std::memcpy(raw.data(), records + row_bytes_ * static_cast<size_t>(y - y0), row_bytes_);
      if (sixteen_) {
        for (size_t i = 0; i + 1 < raw.size(); i += 2) std::swap(raw[i], raw[i + 1]);
      }
      uint8_t* dst = filtered.data() + line * static_cast<size_t>(y - y0);
      dst[0] = 2;
      for (size_t i = 0; i < row_bytes_; ++i) dst[1 + i] = static_cast<uint8_t>(raw[i] - previous_[i]);
      previous_.swap(raw);
    }
    const bool last = y1 == height_;
    const int level = level_;
    bands_.push_back(std::async(std::launch::async, [data = std::move(filtered), last, level] {
      return Deflate(data, level, last);
    }));
    while (static_cast<int>(bands_.size()) >= threads_ || (last && !bands_.empty())) {
      if (!Drain(reason)) return false;
    }
    return true;
  }

  bool Finish(std::string* reason) override {
    while (!bands_.empty()) {
      if (!Drain(reason)) return false;
    }
    uint8_t adler[4];
    Big32(adler, static_cast<uint32_t>(adler_));
    Chunk("IDAT", adler, 4);
    Chunk("IEND", nullptr, 0);
    return true;
  }

 private:
  struct Band {
    std::vector<uint8_t> compressed;
    uLong adler = 0;
    size_t length = 0;
    bool ok = false;
  };

  static Band Deflate(const std::vector<uint8_t>& data, int level, bool last) {
    Band band;
    band.length = data.size();
    band.adler = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return band;
    band.compressed.resize(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = band.compressed.data();
    z.avail_out = static_cast<uInt>(band.compressed.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    band.ok = last ? status == Z_STREAM_END : status == Z_OK && z.avail_in == 0;
    band.compressed.resize(band.compressed.size() - z.avail_out);
    deflateEnd(&z);
    return band;
  }

  bool Drain(std::string* reason) {
    Band band = bands_.front().get();
    bands_.pop_front();
    if (!band.ok) {
      *reason = "cannot compress the PNG data";
      return false;
    }
    adler_ = adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.length));
    Chunk("IDAT", band.compressed.data(), band.compressed.size());
    return true;
  }

  static void Big32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24), at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8), at[3] = static_cast<uint8_t>(v);
  }

  void Put(const void* data, size_t size) {
    out_->Write(data, size, offset_);
    offset_ += size;
  }

  void Chunk(const char type[4], const uint8_t* data, size_t size) {
    uint8_t head[8];
    Big32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    Put(head, 8);
    if (size) Put(data, size);
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    if (size) crc = crc32(crc, data, static_cast<uInt>(size));
    uint8_t tail[4];
    Big32(tail, static_cast<uint32_t>(crc));
    Put(tail, 4);
  }

  int level_;
  int threads_;
  OutputBytes* out_ = nullptr;
  uint64_t offset_ = 0;
  int width_ = 0;
  int height_ = 0;
  size_t row_bytes_ = 0;
  bool grey_ = false;
  bool alpha_ = false;
  bool sixteen_ = false;
  std::vector<uint8_t> previous_;
  uLong adler_ = 0;
  std::deque<std::future<Band>> bands_;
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
  // In bands at the fast levels, on however many threads there are (one deflating band
  // after band), so that a frame's file is the same bytes on any number of threads: a
  // sequence split across machines gives the files one machine gives. The smaller files
  // of every filter (--compression 6 and above) come from the library, on one thread.
  if (options.compression < 6) return std::make_unique<BandedPngEncoder>(options);
  return std::make_unique<PngEncoder>(options);
}

bool Stores(SampleType type) { return type == SampleType::kUInt8 || type == SampleType::kUInt16; }

}  // namespace

const ImageCodec kPngCodec = {"png", Sniff, HasExtension, Open, CreateEncoder, Stores};

}  // namespace wispfield::cli

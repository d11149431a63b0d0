// PNG through libspng: every colour type and bit depth read (palette and grey expanded,
// a transparency chunk becoming alpha), 8- and 16-bit grey, grey and alpha, RGB and
// RGBA written. The common files are inflated and written through ISA-L, several
// times faster than zlib, with the same pixels.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <spng.h>
#include <zlib.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cli/files/Codecs.h"
#include "cli/files/PngDecoding.h"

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
    case SPNG_IO_EOF:  // what the reading function answers at the end
    case SPNG_IO_ERROR:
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

// ISA-L's vector code returns with the upper halves of the AVX registers in use (it
// issues no vzeroupper): the SSE code that runs next on that thread, and on the threads
// it starts, which inherit the state, then pays on every instruction (a 1920 x 1080
// render read through it took 540 ms of CPU against 310). Cleared on leaving each
// piece of work that called into the library.
#if defined(__x86_64__)
__attribute__((target("avx"))) void ZeroUpperAvx() { _mm256_zeroupper(); }
#endif
struct ClearVectorState {
  ~ClearVectorState() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx")) ZeroUpperAvx();
#endif
  }
};

uint32_t Big32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

// One filtered line back to its bytes, in place: `up` is the line above (zeros above the
// first), `kBpp` the bytes of a pixel.
template <int kBpp>
void Unfilter(uint8_t filter, uint8_t* x, const uint8_t* up, size_t n) {
  switch (filter) {
    case 1:
      for (size_t i = kBpp; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - kBpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
      break;
    case 3:
      for (size_t i = 0; i < kBpp && i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + (up[i] >> 1));
      for (size_t i = kBpp; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + ((x[i - kBpp] + up[i]) >> 1));
      break;
    case 4:
      for (size_t i = 0; i < kBpp && i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
      for (size_t i = kBpp; i < n; ++i) {
        const int a = x[i - kBpp], b = up[i], c = up[i - kBpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        x[i] = static_cast<uint8_t>(x[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
      break;
    default:
      break;
  }
}

void UnfilterLine(uint8_t filter, uint8_t* x, const uint8_t* up, size_t n, int bpp) {
  switch (bpp) {
    case 1:
      return Unfilter<1>(filter, x, up, n);
    case 2:
      return Unfilter<2>(filter, x, up, n);
    case 3:
      return Unfilter<3>(filter, x, up, n);
    case 4:
      return Unfilter<4>(filter, x, up, n);
    case 6:
      return Unfilter<6>(filter, x, up, n);
    default:
      return Unfilter<8>(filter, x, up, n);
  }
}

// The rows of a non-interlaced file of 8 or 16 bits a sample: the IDAT chunks read from
// the first on, each chunk's CRC checked, their zlib stream inflated by ISA-L (its Adler-32
// checked) and the rows unfiltered, 16-bit samples in host order. Stricter than libspng,
// which stops at the last row (data after it and the last chunk's CRC unread), so that
// a file this accepts the library accepts with the same rows; false for anything else,
// with nothing said: the caller then asks the library.
class FastRows {
 public:
  FastRows(std::shared_ptr<const InputBytes> bytes, uint64_t first_idat, size_t row_bytes, int bpp,
           bool sixteen, int height)
      : bytes_(std::move(bytes)),
        offset_(first_idat),
        row_bytes_(row_bytes),
        bpp_(bpp),
        sixteen_(sixteen),
        height_(height),
        input_(static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << 20, bytes_->Size()))),
        state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
  }

  // The zlib header libspng's zlib takes the same way: deflate, a 32 KiB window (zlib
  // refuses distances past a smaller window that ISA-L would follow), no dictionary.
  bool Usable() const {
    uint8_t head[2];
    size_t have = 0;
    for (uint64_t at = offset_; have < 2;) {
      uint8_t chunk[8];
      if (bytes_->Read(chunk, sizeof chunk, at) != sizeof chunk || std::memcmp(chunk + 4, "IDAT", 4) != 0)
        return false;
      const uint32_t length = Big32(chunk);
      if (length > 0x7fffffffu) return false;
      const size_t n = std::min<size_t>(2 - have, length);
      if (bytes_->Read(head + have, n, at + 8) != n) return false;
      have += n;
      at += 12 + uint64_t{length};
    }
    const unsigned cmf = head[0], flg = head[1];
    return cmf == 0x78 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
  }

  bool Rows(int y0, int y1, uint8_t* records) {
    const ClearVectorState clear;
    // Taken here, after the caller has checked the header's size against its limits.
    if (above_.empty()) above_.assign(row_bytes_, 0);
    const size_t line = row_bytes_ + 1;
    const size_t count = static_cast<size_t>(y1 - y0);
    lines_.resize(line * count);
    if (!Inflate(lines_.data(), lines_.size())) return false;
    for (size_t k = 0; k < count; ++k) {
      uint8_t* x = lines_.data() + line * k;
      if (x[0] > 4) return false;
      const uint8_t* up = k == 0 ? above_.data() : x - row_bytes_;
      UnfilterLine(x[0], x + 1, up, row_bytes_, bpp_);
      uint8_t* dst = records + row_bytes_ * k;
      if (sixteen_) {
        for (size_t i = 0; i + 1 < row_bytes_; i += 2) dst[i] = x[2 + i], dst[i + 1] = x[1 + i];
      } else {
        std::memcpy(dst, x + 1, row_bytes_);
      }
    }
    if (count) std::memcpy(above_.data(), lines_.data() + line * (count - 1) + 1, row_bytes_);
    return y1 < height_ || Finished();
  }

 private:
  bool Inflate(uint8_t* out, size_t size) {
    state_->next_out = out;
    state_->avail_out = static_cast<uint32_t>(size);
    while (state_->avail_out > 0) {
      if (state_->block_state == ISAL_BLOCK_FINISH) return false;  // the stream ends early
      if (!Step()) return false;
    }
    return true;
  }

  // Every row is there: the stream must end here, its checksum right, no data after,
  // and the CRC of the chunk it ends in right.
  bool Finished() {
    uint8_t spare = 0;
    while (state_->block_state != ISAL_BLOCK_FINISH) {
      state_->next_out = &spare;
      state_->avail_out = 1;
      if (!Step() || state_->avail_out == 0) return false;
    }
    while (chunk_left_ > 0) {
      const size_t n = std::min<size_t>(chunk_left_, input_.size());
      if (n == 0 || bytes_->Read(input_.data(), n, offset_) != n) return false;
      crc_ = crc32_gzip_refl(crc_, input_.data(), n);
      offset_ += n;
      chunk_left_ -= static_cast<uint32_t>(n);
    }
    uint8_t crc[4];
    return bytes_->Read(crc, sizeof crc, offset_) == sizeof crc && Big32(crc) == crc_;
  }

  // One call of the inflater, and more of the file where that call could not go on
  // (the inflater holds input of its own: what it has taken may be enough).
  bool Step() {
    const uint32_t in = state_->avail_in, out = state_->avail_out;
    if (isal_inflate(state_.get()) != ISAL_DECOMP_OK) return false;
    if (state_->avail_in != in || state_->avail_out != out || state_->block_state == ISAL_BLOCK_FINISH)
      return true;
    return state_->avail_in == 0 && MoreInput();
  }

  bool MoreInput() {
    while (chunk_left_ == 0) {
      // The CRC of the chunk read (none before the first) and the next chunk's head,
      // which must be another IDAT.
      uint8_t head[12];
      const size_t skip = started_ ? 0 : 4;
      const size_t want = sizeof head - skip;
      if (bytes_->Read(head + skip, want, offset_) != want) return false;
      if (started_ && Big32(head) != crc_) return false;
      started_ = true;
      offset_ += want;
      const uint32_t length = Big32(head + 4);
      if (std::memcmp(head + 8, "IDAT", 4) != 0 || length > 0x7fffffffu) return false;
      crc_ = crc32_gzip_refl(0, head + 8, 4);
      chunk_left_ = length;
    }
    const size_t n = std::min<size_t>(chunk_left_, input_.size());
    if (n == 0 || bytes_->Read(input_.data(), n, offset_) != n) return false;
    crc_ = crc32_gzip_refl(crc_, input_.data(), n);
    offset_ += n;
    chunk_left_ -= static_cast<uint32_t>(n);
    state_->next_in = input_.data();
    state_->avail_in = static_cast<uint32_t>(n);
    return true;
  }

  std::shared_ptr<const InputBytes> bytes_;
  uint64_t offset_;  // the next byte of the file to read
  size_t row_bytes_;
  int bpp_;
  bool sixteen_;
  int height_;
  std::vector<uint8_t> above_;
  std::vector<uint8_t> lines_;
  std::vector<uint8_t> input_;
  std::unique_ptr<inflate_state> state_;
  bool started_ = false;
  uint32_t chunk_left_ = 0;
  uint32_t crc_ = 0;
};

// Where the first IDAT chunk starts, walking the chunk lengths from the header on (the
// library has read and checked those chunks already); 0 if the walk goes wrong.
uint64_t FirstImageData(const InputBytes& bytes) {
  uint64_t offset = 8;
  for (;;) {
    uint8_t head[8];
    if (bytes.Read(head, sizeof head, offset) != sizeof head) return 0;
    if (std::memcmp(head + 4, "IDAT", 4) == 0) return offset;
    const uint32_t length = Big32(head);
    if (length > 0x7fffffffu) return 0;
    offset += 12 + uint64_t{length};
  }
}

class PngDecoder final : public ImageDecoder {
 public:
  bool Open(std::shared_ptr<const InputBytes> bytes, PngInflate inflate, std::string* reason) {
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
    const int trns_status = spng_get_trns(ctx_.get(), &trns);
    const bool transparency = trns_status == 0;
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
    // The fast path where the library would hand the rows as stored, every chunk before
    // the image data read without a fault.
    if (inflate == PngInflate::kFast && as_stored && !interlaced_ && trns_status == SPNG_ECHUNKAVAIL) {
      if (const uint64_t first = FirstImageData(*cursor_.bytes)) {
        const int bpp = static_cast<int>(RecordLayout(header_.channels).pixel_bytes);
        fast_ = std::make_unique<FastRows>(cursor_.bytes, first, static_cast<size_t>(bpp) * ihdr.width, bpp,
                                           sixteen, static_cast<int>(ihdr.height));
        if (!fast_->Usable()) fast_.reset();
      }
    }
    return true;
  }

  bool Fast() const { return fast_ != nullptr; }

  const FileHeader& Header() const override { return header_; }

  bool ReadRows(int y0, int y1, uint8_t* records, std::string* reason) override {
    const size_t row = RecordLayout(header_.channels).pixel_bytes * static_cast<size_t>(header_.data.width);
    if (fast_) {
      if (fast_->Rows(y0, y1, records)) return true;
      // The library from the first row: its rows, or its message where it fails.
      fast_.reset();
      std::vector<uint8_t> earlier(row * static_cast<size_t>(std::min(y0, 64)));
      for (int s0 = 0; s0 < y0; s0 += 64) {
        if (!ReadRows(s0, std::min(y0, s0 + 64), earlier.data(), reason)) return false;
      }
    }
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
  std::unique_ptr<FastRows> fast_;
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

// PNG written on every core, as parallel gzip writes: the rows in bands of StripRows(),
// each band filtered (Up) and deflated on a thread of its own into a raw stream that ends
// on a byte boundary (flushed, the last band finished), the bands joined into the one
// zlib stream of the image data, each in an IDAT chunk of its own, and their Adler-32
// checksums combined. Bands do not share their history; with bands of 64 rows a
// 3840 x 2160 frame came out the size one stream gives (16.32 against 16.33 MB). The
// band boundaries do not depend on the threads, so neither do the bytes.
//
// Levels 1 and 2 deflate with ISA-L's levels 1 and 2, which give the size zlib's level 2
// gives at a fifth of its time (a 1920 x 1080 render: 1.80 MB either way, 12 against
// 67 ms of one core); 0 stores, and 3 to 5 are zlib's own levels, for smaller files.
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
    above_.assign(row_bytes_, 0);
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
    // The band's rows and the row above them, filtered on the band's own thread.
    std::vector<uint8_t> rows(records, records + row_bytes_ * static_cast<size_t>(y1 - y0));
    std::vector<uint8_t> above(rows.end() - static_cast<std::ptrdiff_t>(row_bytes_), rows.end());
    above.swap(above_);
    const bool last = y1 == height_;
    bands_.push_back(std::async(std::launch::async, [this, rows = std::move(rows), above = std::move(above),
                                                     last] { return Deflate(Filter(rows, above), last); }));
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

  // Filtered rows: a filter byte (2, Up) and each byte less the one above it, 16-bit
  // samples big-endian as PNG stores them.
  std::vector<uint8_t> Filter(const std::vector<uint8_t>& rows, const std::vector<uint8_t>& above) const {
    const size_t line = row_bytes_ + 1;
    const size_t count = rows.size() / row_bytes_;
    std::vector<uint8_t> filtered(line * count);
    for (size_t y = 0; y < count; ++y) {
      const uint8_t* row = rows.data() + row_bytes_ * y;
      const uint8_t* up = y == 0 ? above.data() : row - row_bytes_;
      uint8_t* dst = filtered.data() + line * y;
      dst[0] = 2;
      if (sixteen_) {
        for (size_t i = 0; i + 1 < row_bytes_; i += 2) {
          dst[1 + i] = static_cast<uint8_t>(row[i + 1] - up[i + 1]);
          dst[2 + i] = static_cast<uint8_t>(row[i] - up[i]);
        }
      } else {
        for (size_t i = 0; i < row_bytes_; ++i) dst[1 + i] = static_cast<uint8_t>(row[i] - up[i]);
      }
    }
    return filtered;
  }

  Band Deflate(const std::vector<uint8_t>& data, bool last) const {
    const ClearVectorState clear;
    Band band;
    band.length = data.size();
    band.adler = isal_adler32(1, data.data(), data.size());
    if (level_ == 1 || level_ == 2) {
      band.ok = FastDeflate(data, last, &band.compressed);
      return band;
    }
    z_stream z{};
    if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return band;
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

  // One band through ISA-L in one call: a full flush ends a band on a byte boundary
  // without the final bit, the last band ends the stream.
  bool FastDeflate(const std::vector<uint8_t>& data, bool last, std::vector<uint8_t>* compressed) const {
    const size_t work = level_ == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL2_DEFAULT;
    // Zeroed: the library reads its hash table before writing all of it, and what it
    // finds there (checked, never wrong) changes the bytes it writes.
    const std::unique_ptr<uint8_t[]> level_buffer(new uint8_t[work]());
    // Data that does not compress is stored: 5 bytes a 64 KiB block, and the flush.
    compressed->resize(data.size() + data.size() / 1024 + 1024);
    isal_zstream z;
    isal_deflate_stateless_init(&z);
    z.level = static_cast<uint32_t>(level_);
    z.level_buf = level_buffer.get();
    z.level_buf_size = static_cast<uint32_t>(work);
    z.gzip_flag = IGZIP_DEFLATE;
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uint32_t>(data.size());
    z.next_out = compressed->data();
    z.avail_out = static_cast<uint32_t>(compressed->size());
    z.end_of_stream = last ? 1 : 0;
    z.flush = last ? NO_FLUSH : FULL_FLUSH;
    if (isal_deflate_stateless(&z) != COMP_OK || z.avail_in != 0) return false;
    compressed->resize(compressed->size() - z.avail_out);
    return true;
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
    const ClearVectorState clear;
    uint8_t head[8];
    Big32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    Put(head, 8);
    if (size) Put(data, size);
    uint32_t crc = crc32_gzip_refl(0, head + 4, 4);
    if (size) crc = crc32_gzip_refl(crc, data, size);
    uint8_t tail[4];
    Big32(tail, crc);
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
  std::vector<uint8_t> above_;
  uLong adler_ = 0;
  std::deque<std::future<Band>> bands_;
};

bool Sniff(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return size >= 8 && std::memcmp(bytes, kMagic, 8) == 0;
}

bool HasExtension(const std::string& extension) { return extension == ".png"; }

std::unique_ptr<ImageDecoder> Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
  return OpenPng(std::move(bytes), PngInflate::kFast, reason);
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

std::unique_ptr<ImageDecoder> OpenPng(std::shared_ptr<const InputBytes> bytes, PngInflate inflate,
                                      std::string* reason) {
  auto decoder = std::make_unique<PngDecoder>();
  if (!decoder->Open(std::move(bytes), inflate, reason)) return nullptr;
  return decoder;
}

bool PngRowsCameFast(const ImageDecoder& decoder) {
  const auto* png = dynamic_cast<const PngDecoder*>(&decoder);
  return png && png->Fast();
}

const ImageCodec kPngCodec = {"png", Sniff, HasExtension, Open, CreateEncoder, Stores};

}  // namespace wispfield::cli

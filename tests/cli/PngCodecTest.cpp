// The tool's PNG codec against independent decoders, on files made here byte by byte:
// its fast reading path hands exactly the rows and the messages libspng hands (every
// filter, colour type and depth, odd widths, split and empty IDAT chunks, damaged files,
// and the variants left to the library), and what it writes at every level inflates
// through zlib alone, every chunk's CRC and the stream's checksum right, to the pixels
// it was given, the same bytes on one thread and on several.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/files/CodecFiles.h"
#include "cli/files/Codecs.h"
#include "cli/files/PngDecoding.h"

namespace wispfield::cli {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

void PutChunk(Bytes* out, const char* type, const Bytes& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  Put32(out, static_cast<uint32_t>(crc32(0, out->data() + start, static_cast<uInt>(out->size() - start))));
}

int Channels(int colour) { return colour == 0 || colour == 3 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4; }

// One line filtered with `filter` (0-4) against the line above (`up`, zeros for the
// first), `bpp` bytes a pixel (at least 1).
Bytes FilterLine(int filter, const uint8_t* x, const uint8_t* up, size_t n, size_t bpp) {
  Bytes out(n + 1);
  out[0] = static_cast<uint8_t>(filter);
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? x[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
    int predicted = 0;
    if (filter == 1) predicted = a;
    if (filter == 2) predicted = b;
    if (filter == 3) predicted = (a + b) / 2;
    if (filter == 4) {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    out[1 + i] = static_cast<uint8_t>(x[i] - predicted);
  }
  return out;
}

// A PNG file described by its parts, and what to break in it.
struct Fixture {
  const char* name;
  int width = 37;
  int height = 150;  // three strips of the codec's 64 rows, the last one short
  int colour = 6;
  int depth = 8;
  bool interlaced = false;
  std::vector<int> filters = {0, 1, 2, 3, 4};              // row after row, over and over
  std::vector<size_t> idat = {};                           // IDAT chunk sizes, the last taking the rest
  std::vector<std::pair<std::string, Bytes>> before = {};  // chunks before the image data
  bool text_between = false;                               // a tEXt chunk after the first IDAT
  bool bad_filter = false;                                 // a filter byte of 5 on row 100
  bool short_stream = false;                               // one row less in the stream
  bool extra_data = false;                                 // a few bytes more in the stream than the rows
  bool bad_adler = false;                                  // the stream's checksum wrong
  int bad_crc = -1;            // the CRC of this IDAT chunk (counted from 0) wrong
  size_t cut = 0;              // the file cut to this many bytes
  uint8_t zlib_header = 0x78;  // 0x78: a 32 KiB window; 0x58 asks for 8 KiB
  // What is expected: the fast path handing every row, and the message ("" for the image).
  bool fast = true;
  std::string message = "";
};

// The raw rows of a fixture: noise over smooth ramps, so that every filter has work.
Bytes RawRows(const Fixture& f, size_t row_bytes) {
  Bytes raw(row_bytes * static_cast<size_t>(f.height));
  uint32_t state = 12345;
  for (int y = 0; y < f.height; ++y) {
    for (size_t i = 0; i < row_bytes; ++i) {
      state = state * 1664525u + 1013904223u;
      const unsigned ramp = static_cast<unsigned>(y * 3 + i * 2);
      raw[row_bytes * static_cast<size_t>(y) + i] =
          static_cast<uint8_t>((state >> 24) % 7 == 0 ? state >> 16 : ramp + (state >> 30));
    }
  }
  return raw;
}

// The lines of the image data before compression (filter bytes included), pass by pass
// when interlaced (for 8 and 16 bits).
Bytes Lines(const Fixture& f, const Bytes& raw, size_t row_bytes) {
  const size_t bpp = std::max<size_t>(1, static_cast<size_t>(Channels(f.colour) * f.depth / 8));
  Bytes lines;
  auto add_image = [&](const std::vector<Bytes>& rows) {
    if (rows.empty() || rows[0].empty()) return;
    Bytes zeros(rows[0].size(), 0);
    for (size_t y = 0; y < rows.size(); ++y) {
      const int filter = f.filters[y % f.filters.size()];
      const Bytes line =
          FilterLine(filter, rows[y].data(), y ? rows[y - 1].data() : zeros.data(), rows[y].size(), bpp);
      lines.insert(lines.end(), line.begin(), line.end());
    }
  };
  if (!f.interlaced) {
    std::vector<Bytes> rows;
    for (int y = 0; y < f.height; ++y)
      rows.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(row_bytes * y),
                        raw.begin() + static_cast<std::ptrdiff_t>(row_bytes * (y + 1)));
    add_image(rows);
    return lines;
  }
  static constexpr int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int pass = 0; pass < 7; ++pass) {
    std::vector<Bytes> rows;
    for (int y = kY0[pass]; y < f.height; y += kDy[pass]) {
      Bytes row;
      for (int x = kX0[pass]; x < f.width; x += kDx[pass]) {
        const uint8_t* px = raw.data() + row_bytes * static_cast<size_t>(y) + bpp * static_cast<size_t>(x);
        row.insert(row.end(), px, px + bpp);
      }
      if (!row.empty()) rows.push_back(std::move(row));
    }
    add_image(rows);
  }
  return lines;
}

Bytes MakePng(const Fixture& f, Bytes* raw_out) {
  const size_t row_bytes = (static_cast<size_t>(f.width) * Channels(f.colour) * f.depth + 7) / 8;
  Bytes raw = RawRows(f, row_bytes);
  Bytes lines = Lines(f, raw, row_bytes);
  if (f.bad_filter) lines[(row_bytes + 1) * 100] = 5;
  if (f.short_stream) lines.resize(lines.size() - (row_bytes + 1));
  if (f.extra_data) lines.insert(lines.end(), {1, 2, 3, 4, 5, 6, 7});
  Bytes stream(compressBound(static_cast<uLong>(lines.size())));
  uLongf size = static_cast<uLongf>(stream.size());
  EXPECT_EQ(compress2(stream.data(), &size, lines.data(), static_cast<uLong>(lines.size()), 6), Z_OK);
  stream.resize(size);
  if (f.zlib_header != 0x78) {
    stream[0] = f.zlib_header;
    stream[1] =
        static_cast<uint8_t>((31 - (stream[0] * 256 + (stream[1] & 0xe0)) % 31) % 31 | (stream[1] & 0xe0));
  }
  if (f.bad_adler) stream.back() ^= 0x55;

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  Put32(&ihdr, static_cast<uint32_t>(f.width));
  Put32(&ihdr, static_cast<uint32_t>(f.height));
  ihdr.insert(ihdr.end(), {static_cast<uint8_t>(f.depth), static_cast<uint8_t>(f.colour), 0, 0,
                           static_cast<uint8_t>(f.interlaced ? 1 : 0)});
  PutChunk(&png, "IHDR", ihdr);
  for (const auto& [type, data] : f.before) PutChunk(&png, type.c_str(), data);
  size_t at = 0;
  int chunk = 0;
  std::vector<size_t> sizes = f.idat;
  sizes.push_back(stream.size());
  for (size_t piece : sizes) {
    piece = std::min(piece, stream.size() - at);
    const size_t crc_at = png.size() + 8 + piece;
    PutChunk(&png, "IDAT",
             Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(at + piece)));
    if (chunk == f.bad_crc) png[crc_at] ^= 1;
    if (chunk == 0 && f.text_between) PutChunk(&png, "tEXt", {'a', 0, 'b'});
    at += piece;
    ++chunk;
  }
  PutChunk(&png, "IEND", {});
  if (f.cut) png.resize(f.cut);
  if (raw_out) *raw_out = std::move(raw);
  return png;
}

// What a decoder hands, strip by strip as the codec reads: its header, the rows read
// before any failure, and the message of the failure ("" for none).
struct Outcome {
  bool opened = false;
  FileHeader header;
  Bytes rows;
  std::string message;
  bool fast = false;
};

Outcome Decode(const Bytes& png, PngInflate inflate) {
  Outcome outcome;
  std::unique_ptr<ImageDecoder> decoder = OpenPng(MemoryInputBytes(png), inflate, &outcome.message);
  if (!decoder) return outcome;
  outcome.opened = true;
  outcome.header = decoder->Header();
  const size_t row = RecordLayout(outcome.header.channels).pixel_bytes * outcome.header.data.width;
  const int height = outcome.header.data.height;
  for (int y0 = 0; y0 < height; y0 += 64) {
    const int y1 = std::min(height, y0 + 64);
    Bytes strip(row * static_cast<size_t>(y1 - y0));
    if (!decoder->ReadRows(y0, y1, strip.data(), &outcome.message)) break;
    outcome.rows.insert(outcome.rows.end(), strip.begin(), strip.end());
  }
  outcome.fast = PngRowsCameFast(*decoder);
  return outcome;
}

// The file's bytes with 16-bit samples in host order, as the decoders hand them.
Bytes HostOrder(Bytes raw, int depth) {
  if (depth == 16) {
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      const uint16_t v = static_cast<uint16_t>(raw[i] << 8 | raw[i + 1]);
      std::memcpy(&raw[i], &v, 2);
    }
  }
  return raw;
}

Bytes Palette() {
  Bytes plte;
  for (int i = 0; i < 256; ++i) plte.insert(plte.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  return plte;
}

const char kShort[] = "damaged PNG data (IDAT stream too short)";

TEST(PngCodecTest, TheFastPathHandsTheRowsAndMessagesOfTheLibrary) {
  const std::vector<Fixture> fixtures = {
      {"grey8", 37, 150, 0, 8},
      {"grey-alpha8", 37, 150, 4, 8},
      {"rgb8", 37, 150, 2, 8},
      {"rgba8", 37, 150, 6, 8},
      {"grey16", 37, 150, 0, 16},
      {"grey-alpha16", 37, 150, 4, 16},
      {"rgb16", 37, 150, 2, 16},
      {"rgba16", 37, 150, 6, 16},
      {"one-pixel-wide", 1, 150, 2, 8},
      {"one-row", 41, 1, 6, 16},
      {"paeth-alone", 53, 70, 2, 8, false, {4}},
      {"average-alone", 53, 70, 4, 16, false, {3}},
      {.name = "many-chunks", .idat = {1, 2, 0, 100, 4000, 0, 3}},
      {.name = "an-empty-chunk-first", .idat = {0, 5}},
      {.name = "ancillary-chunks-before", .before = {{"gAMA", {0, 0, 0xb1, 0x8f}}, {"tEXt", {'k', 0, 'v'}}}},
      // What the library does not read: data after the last row, the last chunk's CRC.
      // The fast path finds them wrong and leaves the file to it.
      {.name = "extra-data", .extra_data = true, .fast = false},
      {.name = "bad-crc-last", .idat = {3000}, .bad_crc = 1, .fast = false},
      {.name = "small-window", .zlib_header = 0x58, .fast = false},
      // Damaged in the rows: both fail, with the library's message.
      {.name = "bad-adler",
       .bad_adler = true,
       .fast = false,
       .message = "damaged PNG data (IDAT stream error)"},
      {.name = "bad-crc-first",
       .idat = {3000},
       .bad_crc = 0,
       .fast = false,
       .message = "damaged PNG data (invalid chunk checksum)"},
      {.name = "bad-filter",
       .bad_filter = true,
       .fast = false,
       .message = "damaged PNG data (invalid scanline filter)"},
      {.name = "stream-too-short", .short_stream = true, .fast = false, .message = kShort},
      {.name = "chunk-between", .idat = {3000}, .text_between = true, .fast = false, .message = kShort},
      {.name = "cut-in-the-rows", .cut = 4000, .fast = false, .message = "the file ends early"},
      {.name = "cut-after-the-header", .cut = 60, .fast = false, .message = "the file ends early"},
      // Left to the library.
      {.name = "palette", .colour = 3, .before = {{"PLTE", Palette()}}, .fast = false},
      {.name = "grey4", .colour = 0, .depth = 4, .fast = false},
      {.name = "grey1-odd", .width = 13, .colour = 0, .depth = 1, .fast = false},
      {.name = "transparency", .colour = 2, .before = {{"tRNS", {0, 1, 0, 2, 0, 3}}}, .fast = false},
      {.name = "interlaced8", .colour = 6, .interlaced = true, .fast = false},
      {.name = "interlaced16",
       .width = 9,
       .height = 11,
       .colour = 4,
       .depth = 16,
       .interlaced = true,
       .fast = false},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Bytes raw;
    const Bytes png = MakePng(f, &raw);
    const Outcome library = Decode(png, PngInflate::kLibrary);
    const Outcome fast = Decode(png, PngInflate::kFast);
    ASSERT_EQ(fast.opened, library.opened);
    EXPECT_EQ(fast.message, library.message);
    EXPECT_EQ(fast.message, f.message);
    EXPECT_EQ(fast.fast, f.fast);
    EXPECT_FALSE(library.fast);
    EXPECT_EQ(fast.header, library.header);
    if (f.message.empty()) {
      EXPECT_EQ(fast.rows, library.rows);
      bool transparency = false;
      for (const auto& chunk : f.before) transparency = transparency || chunk.first == "tRNS";
      const bool as_stored = f.colour != 3 && f.depth >= 8 && !transparency;
      if (as_stored) {
        EXPECT_EQ(fast.rows, HostOrder(raw, f.depth));
      }
    }
  }
}

// The file as zlib alone reads it: the signature, every chunk's CRC, IHDR first and IEND
// last with nothing after, the IDAT chunks one after another holding one zlib stream
// that ends with the last of them (its checksum checked by zlib), and the rows
// unfiltered. An empty string, or what is wrong.
std::string InflateStrictly(const Bytes& png, int* depth, Bytes* rows) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return "no signature";
  size_t at = 8;
  Bytes stream;
  int width = 0, height = 0, channels = 0, idat_runs = 0;
  bool previous_idat = false, ended = false;
  while (at < png.size()) {
    if (ended) return "bytes after IEND";
    if (png.size() - at < 12) return "a chunk cut short";
    const uint32_t length = Get32(&png[at]);
    if (png.size() - at - 12 < length) return "a chunk cut short";
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const uint8_t* data = &png[at + 8];
    if (Get32(data + length) != crc32(0, &png[at + 4], length + 4)) return "CRC of " + type;
    if (at == 8 && type != "IHDR") return "IHDR not first";
    if (type == "IHDR") {
      width = static_cast<int>(Get32(data));
      height = static_cast<int>(Get32(data + 4));
      *depth = data[8];
      channels = Channels(data[9]);
      if (data[10] || data[11] || data[12]) return "compression, filter or interlace method";
    } else if (type == "IDAT") {
      if (!previous_idat) ++idat_runs;
      stream.insert(stream.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    previous_idat = type == "IDAT";
    at += 12 + length;
  }
  if (!ended) return "no IEND";
  if (idat_runs != 1) return "IDAT chunks apart";
  const size_t row_bytes = static_cast<size_t>(width) * channels * (*depth / 8);
  Bytes lines((row_bytes + 1) * static_cast<size_t>(height) + 64);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "zlib";
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = lines.data();
  z.avail_out = static_cast<uInt>(lines.size());
  const int status = inflate(&z, Z_FINISH);
  const size_t left_in = z.avail_in, left_out = z.avail_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return "the stream: " + std::to_string(status);
  if (left_in != 0) return "data after the stream";
  if (left_out != 64) return "the stream's length";
  const size_t bpp = row_bytes / static_cast<size_t>(width);
  rows->assign(row_bytes * static_cast<size_t>(height), 0);
  Bytes zeros(row_bytes, 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* line = &lines[(row_bytes + 1) * static_cast<size_t>(y)];
    uint8_t* out = rows->data() + row_bytes * static_cast<size_t>(y);
    const uint8_t* up = y ? out - row_bytes : zeros.data();
    if (line[0] > 4) return "filter type";
    for (size_t i = 0; i < row_bytes; ++i) {
      const int a = i >= bpp ? out[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      out[i] = static_cast<uint8_t>(line[1 + i] + predicted[line[0]]);
    }
  }
  return "";
}

// A file read by the codec, with what it holds besides the host's pixels and the header
// that writes it back unchanged.
struct ReadBack {
  std::optional<HostImage> image;
  std::shared_ptr<const SourceFile> source;
  std::optional<FileHeader> header;
  std::string reason;
};

ReadBack ReadToWriteBack(const Bytes& png) {
  ReadBack back;
  back.image =
      ReadWithCodec(kPngCodec, MemoryInputBytes(png), std::nullopt, 1, nullptr, &back.source, &back.reason);
  if (back.image) back.header = OutputHeader(kPngCodec, *back.image, back.source.get(), 0, &back.reason);
  return back;
}

// Written at every level (default, stored, ISA-L's, zlib's in bands, the library's with
// every filter), on one thread and on four, from files of every layout read and written
// back unchanged: zlib alone reads the pixels of the file.
TEST(PngCodecTest, WhatIsWrittenInflatesThroughZlibToThePixels) {
  for (const auto& [colour, depth] :
       std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 8}, {6, 8}, {0, 16}, {4, 16}, {2, 16}, {6, 16}}) {
    Fixture f{"layout", 45, 301, colour, depth};
    SCOPED_TRACE(std::to_string(colour) + "/" + std::to_string(depth));
    Bytes raw;
    const Bytes png = MakePng(f, &raw);
    ReadBack back = ReadToWriteBack(png);
    ASSERT_TRUE(back.header) << back.reason;
    for (int level : {-1, 0, 1, 2, 3, 5, 6}) {
      SCOPED_TRACE(level);
      Bytes written[2];
      for (int threads : {0, 3}) {
        MemoryOutputBytes out;
        ASSERT_TRUE(EncodeWithCodec(kPngCodec, *back.image, *back.header, back.source.get(), {level, threads},
                                    &out, &back.reason))
            << back.reason;
        written[threads ? 1 : 0] = out.Bytes();
      }
      EXPECT_EQ(written[0], written[1]);
      Bytes rows;
      int file_depth = 0;
      EXPECT_EQ(InflateStrictly(written[1], &file_depth, &rows), "");
      EXPECT_EQ(file_depth, depth);
      EXPECT_TRUE(rows == raw);
      // The fast path reads it back.
      const Outcome back = Decode(written[1], PngInflate::kFast);
      EXPECT_TRUE(back.fast);
      EXPECT_TRUE(back.rows == HostOrder(raw, depth));
    }
  }
}

// The strict reader finds the faults it is there to find.
TEST(PngCodecTest, TheStrictReaderFindsABrokenFile) {
  Bytes raw, rows;
  int depth = 0;
  EXPECT_EQ(InflateStrictly(MakePng({"good"}, &raw), &depth, &rows), "");
  EXPECT_TRUE(rows == raw);
  EXPECT_EQ(InflateStrictly(MakePng({.name = "adler", .bad_adler = true}, nullptr), &depth, &rows),
            "the stream: -3");
  EXPECT_EQ(InflateStrictly(MakePng({.name = "crc", .bad_crc = 0}, nullptr), &depth, &rows), "CRC of IDAT");
  EXPECT_EQ(InflateStrictly(MakePng({.name = "extra", .extra_data = true}, nullptr), &depth, &rows),
            "the stream's length");
  EXPECT_EQ(InflateStrictly(MakePng({.name = "apart", .idat = {100}, .text_between = true}, nullptr), &depth,
                            &rows),
            "IDAT chunks apart");
}

#if defined(__x86_64__)
// Whether the upper halves of the AVX registers are in use on this thread (XINUSE bit 2),
// or nullopt where the processor does not tell.
__attribute__((target("xsave"))) uint64_t InUse() { return _xgetbv(1); }
std::optional<bool> UpperHalvesInUse() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(0xd, 1, &a, &b, &c, &d) || !(a & 4) || !__builtin_cpu_supports("avx"))
    return std::nullopt;
  return (InUse() & 4) != 0;
}
#else
std::optional<bool> UpperHalvesInUse() { return std::nullopt; }
#endif

// ISA-L leaves the upper halves of the AVX registers in use, which slows the SSE code
// run after it on the thread (and on the threads it starts, the render's): reading and
// writing PNG through it leaves them clear.
TEST(PngCodecTest, ReadingAndWritingLeaveTheVectorRegistersClear) {
  Bytes raw;
  const Bytes png = MakePng({"rgba8", 301, 200}, &raw);
  // The library alone, as the codec calls it.
  Bytes lines((301 * 4 + 1) * 200);
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;
  state->next_in = const_cast<uint8_t*>(png.data()) + 8 + 25 + 8;
  state->avail_in = Get32(png.data() + 33);
  state->next_out = lines.data();
  state->avail_out = static_cast<uint32_t>(lines.size());
  ASSERT_EQ(isal_inflate(state.get()), ISAL_DECOMP_OK);
  ASSERT_EQ(state->block_state, ISAL_BLOCK_FINISH);
  const std::optional<bool> dirty = UpperHalvesInUse();
  if (!dirty || !*dirty) {
    GTEST_SKIP()
        << "ISA-L leaves the AVX registers clear on this processor, or it does not tell: whether the "
           "codec clears them is untested";
  }
  const Outcome read = Decode(png, PngInflate::kFast);
  ASSERT_TRUE(read.fast);
  EXPECT_EQ(UpperHalvesInUse(), false) << "after reading";
  ReadBack back = ReadToWriteBack(png);
  ASSERT_TRUE(back.header) << back.reason;
  MemoryOutputBytes out;
  ASSERT_TRUE(
      EncodeWithCodec(kPngCodec, *back.image, *back.header, back.source.get(), {-1, 0}, &out, &back.reason))
      << back.reason;
  EXPECT_EQ(UpperHalvesInUse(), false) << "after writing";
}

}  // namespace
}  // namespace wispfield::cli

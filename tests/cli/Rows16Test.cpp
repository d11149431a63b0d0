// The 16-bit RGBA rows' vector paths against the conversions they stand for, for every
// value, at widths around their vectors' sizes; and files of that layout written as
// the per-pixel code writes a file of another layout with the same values.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/HostImage.h"
#include "cli/files/CodecFiles.h"
#include "cli/files/ImageFiles.h"
#include "cli/files/Rows16.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli {
namespace {

namespace fs = std::filesystem;

// One layout of records on one path this processor runs (the portable one always).
struct Case {
  Records16 layout;
  int channels;
  RowPath path;
  std::string name;
};
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const auto& [layout, channels, name] :
       {std::tuple{Records16::kRgba, 4, "RGBA"}, std::tuple{Records16::kRgb, 3, "RGB"}}) {
    for (const auto& [path, path_name] :
         {std::pair{RowPath::kPortable, "portable"}, std::pair{RowPath::kSse2, "SSE2"},
          std::pair{RowPath::kAvx2, "AVX2"}}) {
      if (RowPathAvailable(path))
        cases.push_back({layout, channels, path, std::string(name) + " " + path_name});
    }
  }
  return cases;
}

// Widths of one pixel, under, at and over the vectors' two and four (and the RGB loops'
// five), and odd.
constexpr int kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 1921};

std::vector<uint8_t> Records(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 2);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Every file value in every channel: 65536 pixels, channel k of pixel i holding value
// i + 16411 k (mod 65536), so neighbours differ in all channels.
std::vector<uint16_t> EveryValue(int channels) {
  std::vector<uint16_t> values(static_cast<size_t>(channels) * 65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    for (int k = 0; k < channels; ++k) values[channels * i + k] = static_cast<uint16_t>(i + 16411 * k);
  }
  return values;
}

// A record's red, green, blue and alpha, which is full scale where the file has none.
std::array<uint16_t, 4> Rgba(const uint16_t* v, int channels) {
  return {v[0], v[1], v[2], channels == 4 ? v[3] : uint16_t{65535}};
}

TEST(Rows16Test, EveryFileValueBecomesTheHostsInEveryChannelOnEveryPath) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> values = EveryValue(c.channels);
    const Rows16Functions f = Rows16FunctionsFor(c.layout, c.path);
    std::vector<PF_Pixel16> host(65536);
    EXPECT_NE(f.to_host(Records(values).data(), 65536, host.data()), 0u);
    for (size_t i = 0; i < 65536; ++i) {
      const auto v = Rgba(&values[c.channels * i], c.channels);
      const PF_Pixel16& p = host[i];
      ASSERT_TRUE(p.red == FileToHost16(v[0]) && p.green == FileToHost16(v[1]) &&
                  p.blue == FileToHost16(v[2]) && p.alpha == FileToHost16(v[3]))
          << "pixel " << i << " (red " << v[0] << ")";
    }
  }
}

TEST(Rows16Test, EveryHostValueBecomesTheFilesInEveryChannelOnEveryPath) {
  // Host values over the whole 16 bits, those above 32768 full scale.
  std::vector<PF_Pixel16> host(65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    host[i] = {static_cast<A_u_short>(i + 3 * 16411), static_cast<A_u_short>(i),
               static_cast<A_u_short>(i + 16411), static_cast<A_u_short>(i + 2 * 16411)};
  }
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Rows16Functions f = Rows16FunctionsFor(c.layout, c.path);
    std::vector<uint16_t> file(static_cast<size_t>(c.channels) * 65536);
    f.to_file(host.data(), 65536, reinterpret_cast<uint8_t*>(file.data()));
    for (size_t i = 0; i < 65536; ++i) {
      const PF_Pixel16& p = host[i];
      const uint16_t* v = &file[c.channels * i];
      ASSERT_TRUE(v[0] == HostToFile16(p.red) && v[1] == HostToFile16(p.green) &&
                  v[2] == HostToFile16(p.blue) && (c.channels == 3 || v[3] == HostToFile16(p.alpha)))
          << "pixel " << i << " (red " << p.red << ")";
    }
  }
}

// A row tells a value lost wherever it is, in any channel, the tail past the vectors
// included; a row of values that come back tells none. Every value is checked as the
// lone one of its row, in the first pixel and in the last (of rows up to 31 pixels).
TEST(Rows16Test, ARowTellsWhetherEveryValueComesBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Rows16Functions f = Rows16FunctionsFor(c.layout, c.path);
    for (int width : kWidths) {
      SCOPED_TRACE("width " + std::to_string(width));
      // Even values below 32768, odd ones from there up: all come back.
      std::vector<uint16_t> values(static_cast<size_t>(c.channels) * width);
      for (size_t i = 0; i < values.size(); ++i) {
        values[i] = i % 3 == 0 ? static_cast<uint16_t>(2 * (i * 977 % 16384)) : i % 3 == 1 ? 32768 : 65535;
      }
      std::vector<PF_Pixel16> host(static_cast<size_t>(width));
      EXPECT_EQ(f.to_host(Records(values).data(), width, host.data()), 0u);
      for (size_t at : {size_t{0}, values.size() - 1, values.size() / 2}) {
        std::vector<uint16_t> one = values;
        one[at] = 32767;
        EXPECT_NE(f.to_host(Records(one).data(), width, host.data()), 0u) << "sample " << at;
      }
      if (width > 31) continue;
      for (size_t at : {size_t{1}, values.size() - 2}) {
        std::vector<uint8_t> one = Records(values);
        for (uint32_t v = 0; v < 65536; ++v) {
          const uint16_t word = static_cast<uint16_t>(v);
          std::memcpy(&one[2 * at], &word, 2);
          ASSERT_EQ(f.to_host(one.data(), width, host.data()) != 0, Lost16(v) != 0)
              << "value " << v << " at sample " << at;
        }
      }
    }
  }
}

// Over a kept row, a pixel whose host values are those its record gives is written as
// the record, odd values and all; a pixel with any channel changed (alpha too, where
// the file has none) is written from the host's values. Every value passes through
// unchanged pixels, and pixels changed in one channel sit at every place of the vectors
// and the tail.
TEST(Rows16Test, AKeptRowKeepsTheRecordsOfThePixelsLeftAsTheyWere) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> every = EveryValue(c.channels);
    const Rows16Functions f = Rows16FunctionsFor(c.layout, c.path);
    {
      const std::vector<uint8_t> kept = Records(every);
      std::vector<PF_Pixel16> host(65536);
      f.to_host(kept.data(), 65536, host.data());
      std::vector<uint8_t> out(kept.size());
      f.to_file_kept(host.data(), kept.data(), 65536, out.data());
      EXPECT_EQ(out, kept);
    }
    const size_t pixel = static_cast<size_t>(c.channels);
    for (int width : kWidths) {
      SCOPED_TRACE("width " + std::to_string(width));
      const std::vector<uint16_t> values(every.begin() + static_cast<std::ptrdiff_t>(pixel * 1001),
                                         every.begin() + static_cast<std::ptrdiff_t>(pixel * (1001 + width)));
      const std::vector<uint8_t> kept = Records(values);
      std::vector<PF_Pixel16> host(static_cast<size_t>(width));
      f.to_host(kept.data(), width, host.data());
      for (int changed = 0; changed < width; ++changed) {
        for (int channel = 0; channel < 4; ++channel) {
          std::vector<PF_Pixel16> row = host;
          A_u_short* ch[4] = {&row[changed].red, &row[changed].green, &row[changed].blue,
                              &row[changed].alpha};
          *ch[channel] = static_cast<A_u_short>(*ch[channel] ^ 1);
          std::vector<uint16_t> out(values.size());
          f.to_file_kept(row.data(), kept.data(), width, reinterpret_cast<uint8_t*>(out.data()));
          for (int x = 0; x < width; ++x) {
            const PF_Pixel16& p = row[static_cast<size_t>(x)];
            const uint16_t* v = &out[pixel * x];
            const uint16_t* k = &values[pixel * x];
            if (x == changed) {
              ASSERT_TRUE(v[0] == HostToFile16(p.red) && v[1] == HostToFile16(p.green) &&
                          v[2] == HostToFile16(p.blue) && (c.channels == 3 || v[3] == HostToFile16(p.alpha)))
                  << "changed pixel " << x << ", channel " << channel;
            } else {
              ASSERT_EQ(std::memcmp(v, k, 2 * pixel), 0) << "pixel " << x << " beside " << changed;
            }
          }
        }
      }
    }
  }
}

// A 16-bit TIFF of red, green, blue and alpha (`colours` 4) or of red, green and blue
// (3), with `z` a further channel after them, which takes the per-pixel code.
void WriteTiff(const fs::path& path, int width, int height, int colours, bool z,
               const std::vector<uint16_t>& rgba) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(width, height, colours + (z ? 1 : 0), OIIO::TypeDesc::UINT16);
  spec.channelnames = {"R", "G", "B"};
  if (colours == 4) spec.channelnames.push_back("A");
  if (z) spec.channelnames.push_back("Z");
  spec.alpha_channel = colours == 4 ? 3 : -1;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  std::vector<uint16_t> values;
  for (size_t i = 0; i < rgba.size(); i += static_cast<size_t>(colours)) {
    values.insert(values.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
                  rgba.begin() + static_cast<std::ptrdiff_t>(i) + colours);
    if (z) values.push_back(static_cast<uint16_t>(i * 7));
  }
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, values.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// Read, some pixels changed, written again: the rows of odd values are kept and those
// of values the host gives back are not, and every value written is the one the
// per-pixel code writes for the same values in a file with another channel besides.
TEST(Rows16Test, AFileOfOddValuesIsWrittenAsThePerPixelCodeWritesIt) {
  testing::ScratchFolder folder;
  constexpr int kFileWidth = 37, kHeight = 70;
  for (int colours : {4, 3}) {
    SCOPED_TRACE(colours == 4 ? "RGBA" : "RGB");
    const size_t row = static_cast<size_t>(colours) * kFileWidth;
    std::vector<uint16_t> rgba(row * kHeight);
    uint32_t state = 5;
    for (size_t i = 0; i < rgba.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const size_t y = i / row;
      // Rows 10 to 19 hold only values that come back: even below 32768.
      rgba[i] = static_cast<uint16_t>(y >= 10 && y < 20 ? (state >> 16) & 0x7ffe : state >> 16);
    }
    std::vector<std::vector<uint16_t>> written;
    // A TIFF's fourth channel after red, green and blue is read as alpha: RGB files are
    // held to the rule below alone.
    for (bool z : {false, true}) {
      if (z && colours == 3) continue;
      SCOPED_TRACE(z ? "with Z" : "alone");
      const fs::path in = folder / (std::string("in") + (z ? "z" : "") + ".tif");
      const fs::path out = folder / (std::string("out") + (z ? "z" : "") + ".tif");
      WriteTiff(in, kFileWidth, kHeight, colours, z, rgba);
      std::string error;
      std::shared_ptr<const SourceFile> source;
      auto image = ReadImageFile(in, std::nullopt, nullptr, &error, 1, &source);
      ASSERT_TRUE(image) << error;
      ASSERT_TRUE(source);
      if (!z) {
        for (int y = 0; y < kHeight; ++y) {
          EXPECT_EQ(source->kept_rows[static_cast<size_t>(y)] != 0, y < 10 || y >= 20) << "row " << y;
        }
      }
      for (int y = 0; y < kHeight; y += 3) {
        for (int x = y % 4; x < kFileWidth; x += 4) {
          PF_Pixel16& p = image->PixelRow<PF_Pixel16>(y)[x];
          p.green = static_cast<A_u_short>(p.green ^ 1);
        }
      }
      OutputChoices choices;
      choices.source = source;
      ASSERT_TRUE(WriteImageFile(*image, out, &error, {}, nullptr, choices)) << error;
      const auto raw = testing::ReadRaw<uint16_t>(out);
      ASSERT_EQ(raw.channels, colours + (z ? 1 : 0));
      std::vector<uint16_t> values;
      for (size_t i = 0; i < raw.data.size(); i += static_cast<size_t>(raw.channels)) {
        values.insert(values.end(), raw.data.begin() + static_cast<std::ptrdiff_t>(i),
                      raw.data.begin() + static_cast<std::ptrdiff_t>(i) + colours);
      }
      written.push_back(values);
      fs::remove(in);
      fs::remove(out);
    }
    if (written.size() == 2) {
      EXPECT_EQ(written[0], written[1]);
    }
    // And as the rule has it: unchanged pixels keep their values, changed ones are the
    // host's.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kFileWidth; ++x) {
        const size_t at = row * static_cast<size_t>(y) + static_cast<size_t>(colours * x);
        const bool changed = y % 3 == 0 && x % 4 == y % 4;
        for (size_t k = 0; k < static_cast<size_t>(colours); ++k) {
          const uint16_t host = FileToHost16(rgba[at + k]);
          const uint16_t expected =
              !changed ? rgba[at + k] : HostToFile16(k == 1 ? static_cast<uint16_t>(host ^ 1) : host);
          ASSERT_EQ(written[0][at + k], expected) << x << ", " << y << " channel " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wispfield::cli

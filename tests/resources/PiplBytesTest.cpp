// The property list as the host reads it, byte for byte: header, each property's head,
// data and padding, and the total length. The expectations are spelled out here rather
// than derived from the builder, so a change to the builder or to the identity constants
// that alters a single byte shows up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resources/PiplBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wispfield::pipl::kPiplBytes;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

uint32_t Le32(size_t at) {
  return uint32_t(kPiplBytes[at]) | uint32_t(kPiplBytes[at + 1]) << 8 | uint32_t(kPiplBytes[at + 2]) << 16 |
         uint32_t(kPiplBytes[at + 3]) << 24;
}

struct ExpectedProperty {
  const char* key;     // as the host's keyword is written
  const char* stored;  // the key's four bytes as they appear in the file
  size_t offset;
  Bytes data;      // `length` bytes
  size_t padding;  // zero bytes after the data, not counted
};

std::vector<ExpectedProperty> Expected() {
  return {
      {"kind", "dnik", 10, Text("TKFe"), 0},
      {"name", "eman", 30, Bytes{9} + Text("Wispfield") + Zeros(2), 0},
      {"catg", "gtac", 58,
       Bytes{52} + Text("$$$/AE/Effect/Category/BlurAndSharpen=Blur & Sharpen") + Zeros(3), 0},
      {"8664", "4668", 130, Text("MainEntry") + Zeros(1) + Zeros(2), 0},
      {"ePVR", "RVPe", 158, Bytes{2, 0, 0, 0}, 0},
      {"eSVR", "RVSe", 178, Bytes{13, 0, 0, 0}, 0},
      {"eVER", "REVe", 198, Bytes{0x00, 0x06, 0x0B, 0x00}, 0},
      {"eINF", "FNIe", 218, Bytes{0, 0}, 2},
      {"eGLO", "OLGe", 238, Bytes{0x00, 0x00, 0x00, 0x06}, 0},
      {"eGL2", "2LGe", 258, Bytes{0x00, 0x00, 0x00, 0x08}, 0},
      {"eMNA", "ANMe", 278, Bytes{9} + Text("Wispfield") + Zeros(2), 0},
      {"aeFL", "LFea", 306, Bytes{0, 0, 0, 0}, 0},
  };
}

TEST(PiplBytes, HeaderAndTotalLength) {
  ASSERT_EQ(kPiplBytes.size(), 326u);
  EXPECT_EQ(kPiplBytes[0], 1);  // header word 1
  EXPECT_EQ(kPiplBytes[1], 0);
  EXPECT_EQ(Le32(2), 0u);   // list version
  EXPECT_EQ(Le32(6), 12u);  // property count
}

TEST(PiplBytes, EveryPropertyHeadDataAndPadding) {
  size_t next = 10;  // the first property follows the 10-byte header
  for (const ExpectedProperty& p : Expected()) {
    SCOPED_TRACE(p.key);
    ASSERT_EQ(p.offset, next) << "properties follow each other without gaps";
    ASSERT_LE(p.offset + 16 + p.data.size() + p.padding, kPiplBytes.size());
    EXPECT_EQ(std::memcmp(&kPiplBytes[p.offset], "MIB8", 4), 0) << "vendor 8BIM, stored reversed";
    EXPECT_EQ(std::memcmp(&kPiplBytes[p.offset + 4], p.stored, 4), 0);
    EXPECT_EQ(Le32(p.offset + 8), 0u) << "property id";
    EXPECT_EQ(Le32(p.offset + 12), p.data.size()) << "data length";
    EXPECT_EQ(Bytes(kPiplBytes.begin() + long(p.offset + 16),
                    kPiplBytes.begin() + long(p.offset + 16 + p.data.size())),
              p.data);
    for (size_t i = 0; i < p.padding; ++i)
      EXPECT_EQ(kPiplBytes[p.offset + 16 + p.data.size() + i], 0) << "padding byte " << i;
    EXPECT_EQ((p.offset + 16 + p.data.size() + p.padding - 10) % 4, 0u)
        << "each property ends on a multiple of 4";
    next = p.offset + 16 + p.data.size() + p.padding;
  }
  EXPECT_EQ(next, kPiplBytes.size()) << "nothing follows the last property";
}

}  // namespace

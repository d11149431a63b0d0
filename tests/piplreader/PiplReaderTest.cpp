// Decoding and checking a property list: the built module's list decodes to exactly the
// values the host expects, and damaged lists are refused with a reason instead of being
// misread or read out of bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "piplreader/PiplReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A four-character code as the list stores it: the first character in the top byte.
constexpr uint32_t Code(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}
using wispfield::pipl::DecodePipl;
using wispfield::pipl::FormatPipl;

// The list the built module carries, as the reader finds it in the module's file.
Bytes Ours() {
  static const Bytes list = [] {
    std::ifstream in(WISPFIELD_MODULE_PATH, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string origin, error;
    auto found = wispfield::pipl::FindPiplInModule(file, &origin, &error);
    return found ? *found : Bytes{};
  }();
  EXPECT_FALSE(list.empty()) << "no list found in " << WISPFIELD_MODULE_PATH;
  return list;
}

std::string ErrorOf(const Bytes& bytes) {
  std::string error;
  const auto pipl = DecodePipl(bytes, &error);
  EXPECT_FALSE(pipl) << "accepted";
  EXPECT_FALSE(error.empty());
  return error;
}

// Lists with arbitrary properties, for the cases one byte change cannot make.
class ListBuilder {
 public:
  ListBuilder& Add(const char (&key)[5], Bytes data, size_t padding = SIZE_MAX) {
    return Add(Code(key), std::move(data), padding);
  }
  ListBuilder& Add(uint32_t key, Bytes data, size_t padding = SIZE_MAX) {
    for (int i = 3; i >= 0; --i) body_.push_back(uint8_t("8BIM"[i]));
    Le32(body_, key);
    Le32(body_, 0);
    Le32(body_, uint32_t(data.size()));
    body_.insert(body_.end(), data.begin(), data.end());
    if (padding == SIZE_MAX) padding = (4 - data.size() % 4) % 4;
    body_.insert(body_.end(), padding, 0);
    ++count_;
    return *this;
  }
  Bytes Build() const {
    Bytes out{1, 0, 0, 0, 0, 0};
    Le32(out, count_);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  static void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  Bytes body_;
  uint32_t count_ = 0;
};

Bytes Counted(const std::string& s) {
  Bytes b(1 + s.size() + 3 - s.size() % 4, 0);
  b[0] = uint8_t(s.size());
  for (size_t i = 0; i < s.size(); ++i) b[1 + i] = uint8_t(s[i]);
  return b;
}

Bytes Terminated(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.resize((s.size() + 1 + 3) & ~size_t(3), 0);
  return b;
}

Bytes Le32Bytes(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Our list's properties built afresh in their order, but for `key`, whose data becomes
// `data` (or which is left out when `data` is absent), and then any `extra`.
Bytes OursWith(const char (&key)[5], std::optional<Bytes> data) {
  const auto ours = DecodePipl(Ours());
  ListBuilder list;
  for (const wispfield::pipl::Property& p : ours->properties) {
    if (p.key != Code(key)) {
      list.Add(p.key, p.data);
    } else if (data) {
      list.Add(p.key, *data);
    }
  }
  return list.Build();
}

TEST(PiplReader, DecodesEveryFieldOfOurList) {
  std::string error;
  const auto pipl = DecodePipl(Ours(), &error);
  ASSERT_TRUE(pipl) << error;
  EXPECT_EQ(pipl->size, 326u);
  EXPECT_EQ(pipl->header_word, 1);
  EXPECT_EQ(pipl->list_version, 0u);
  ASSERT_EQ(pipl->properties.size(), 12u);
  const size_t offsets[] = {10, 30, 58, 130, 158, 178, 198, 218, 238, 258, 278, 306};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(pipl->properties[i].offset, offsets[i]) << i;

  EXPECT_EQ(pipl->kind, 0x6546'4B54u);  // eFKT
  EXPECT_EQ(pipl->name, "Wispfield");
  EXPECT_EQ(pipl->category, "$$$/AE/Effect/Category/BlurAndSharpen=Blur & Sharpen");
  ASSERT_EQ(pipl->entry_points.size(), 1u);
  EXPECT_EQ(pipl->entry_points[0].key, 0x3836'3634u);  // 8664
  EXPECT_EQ(pipl->entry_points[0].function, "MainEntry");
  ASSERT_TRUE(pipl->pipl_version && pipl->spec_version);
  EXPECT_EQ(pipl->pipl_version->major, 2);
  EXPECT_EQ(pipl->pipl_version->minor, 0);
  EXPECT_EQ(pipl->spec_version->major, 13);
  EXPECT_EQ(pipl->spec_version->minor, 0);
  EXPECT_EQ(pipl->effect_version, 0x000B0600u);
  EXPECT_EQ(pipl->info_flags, 0);
  EXPECT_EQ(pipl->out_flags, 0x06000000u);
  EXPECT_EQ(pipl->out_flags2, 0x08000000u);
  EXPECT_EQ(pipl->match_name, "Wispfield");
  EXPECT_EQ(pipl->reserved_info, 0u);
}

TEST(PiplReader, EffectVersionFields) {
  struct Case {
    uint32_t word;
    unsigned major, minor, fix, stage, build;
    const char* stage_name;
  };
  const Case cases[] = {
      {0x000B0600, 1, 6, 0, 3, 0, "release"},
      {0x00000000, 0, 0, 0, 0, 0, "develop"},
      {(7u << 19) | (15u << 15) | (15u << 11) | (2u << 9) | 511u, 7, 15, 15, 2, 511, "beta"},
      {(1u << 11) | (1u << 9) | 1u, 0, 0, 1, 1, 1, "alpha"},
  };
  for (const Case& c : cases) {
    const auto v = wispfield::pipl::DecodeEffectVersion(c.word);
    EXPECT_EQ(v.major, c.major) << std::hex << c.word;
    EXPECT_EQ(v.minor, c.minor) << std::hex << c.word;
    EXPECT_EQ(v.fix, c.fix) << std::hex << c.word;
    EXPECT_EQ(v.stage, c.stage) << std::hex << c.word;
    EXPECT_EQ(v.build, c.build) << std::hex << c.word;
    EXPECT_STREQ(wispfield::pipl::StageName(v.stage), c.stage_name);
  }
}

TEST(PiplReader, FormatsOurList) {
  auto pipl = DecodePipl(Ours());
  ASSERT_TRUE(pipl);
  pipl->origin = "test";
  EXPECT_EQ(FormatPipl(*pipl),
            "Property list in test: 326 bytes, 12 properties\n"
            "  kind  Kind           eFKT (effect)\n"
            "  name  Name           \"Wispfield\"\n"
            "  catg  Category       \"$$$/AE/Effect/Category/BlurAndSharpen=Blur & Sharpen\"\n"
            "  8664  Entry point    \"MainEntry\" (64-bit Windows, x86-64)\n"
            "  ePVR  PiPL version   2.0\n"
            "  eSVR  API version    13.0\n"
            "  eVER  Version        1.6.0 release build 0 (0x000B0600)\n"
            "  eINF  Info flags     0x0000\n"
            "  eGLO  Out flags      0x06000000\n"
            "  eGL2  Out flags 2    0x08000000\n"
            "  eMNA  Match name     \"Wispfield\"\n"
            "  aeFL  Reserved info  0x00000000\n");
}

// Unknown properties are kept and shown as bytes; strings and codes with unprintable
// bytes are shown escaped, so a damaged list cannot garble a terminal.
TEST(PiplReader, FormatsUnknownPropertiesAndOddBytes) {
  Bytes list = OursWith("name", Counted(std::string("a\"b\\\xFF", 5)));
  const Bytes unknown = ListBuilder().Add("ZZ\x01z", Bytes{0xDE, 0xAD, 0xBE}).Build();
  list.insert(list.end(), unknown.begin() + 10, unknown.end());
  list[6] = 13;  // the property count
  std::string error;
  const auto pipl = DecodePipl(list, &error);
  ASSERT_TRUE(pipl) << error;
  const std::string text = FormatPipl(*pipl);
  EXPECT_EQ(text.rfind("Property list: 342 bytes, 13 properties\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  name  Name           \"a\\\"b\\\\\\xFF\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ZZ\\x01z  (unknown)      3 bytes DE AD BE\n"), std::string::npos) << text;
}

TEST(PiplReader, RefusesEveryTruncation) {
  const Bytes full = Ours();
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    ErrorOf(Bytes(full.begin(), full.begin() + long(n)));
  }
}

// One byte of our list changed; each is a fault the reader names.
TEST(PiplReader, RefusesSingleByteDamage) {
  struct Case {
    size_t offset;
    uint8_t value;
    const char* says;
  };
  const Case cases[] = {
      {0, 2, "the header is damaged: it begins with the number 2 where a property list begins with 1"},
      {2, 1, "the header is damaged: its list version is 1 where a property list has 0"},
      {6, 11, "bytes follow the last of the 11 properties"},
      {6, 13, "property 13 of 13 at byte 326"},
      {30, 'X', "vendor is `8BIX`"},
      {30 + 8, 1, "id is 1"},
      {30 + 12, 13, "padding byte at 59 is 0x49"},  // swallows the next head's first byte
      {30 + 16, 12, "counted string of 12 characters takes 12 bytes, expected 16"},
      {30 + 16 + 10, 'x', "padding byte 10"},
      {58 + 16 + 55, 1, "padding byte 55"},
      {130 + 16 + 10, 'x', "padding byte 10"},
      {218 + 16 + 2, 1, "padding byte at 236"},  // eINF's uncounted padding
      {278 + 16 + 11, 7, "padding byte 11"},
      {306 + 12, 0xFF, "run past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes list = Ours();
    list[c.offset] = c.value;
    EXPECT_NE(ErrorOf(list).find(c.says), std::string::npos) << ErrorOf(list);
  }
}

TEST(PiplReader, RefusesMalformedProperties) {
  struct Case {
    const char* what;
    Bytes list;
    const char* says;
  };
  Bytes no_zero{'M', 'a', 'i', 'n'};
  const Case cases[] = {
      {"terminated string without its zero", ListBuilder().Add("8664", no_zero).Build(),
       "no terminating zero"},
      {"terminated string over-padded", ListBuilder().Add("8664", Bytes{'M', 0, 0, 0, 0, 0, 0, 0}).Build(),
       "takes 8 bytes, expected 4"},
      {"empty counted string", ListBuilder().Add("catg", Bytes{}).Build(), "empty counted string"},
      {"counted string longer than its data", ListBuilder().Add("eMNA", Bytes{200, 'a', 'b', 'c'}).Build(),
       "expected 204"},
      {"four-byte value of two bytes", ListBuilder().Add("eVER", Bytes{1, 2}).Build(), "expected 4"},
      {"two-byte value of four bytes", ListBuilder().Add("eINF", Bytes{0, 0, 0, 0}).Build(), "expected 2"},
      {"missing padding at the end", ListBuilder().Add("eINF", Bytes{0, 0}, 0).Build(),
       "and padding run past"},
      {"repeated property", ListBuilder().Add("name", Counted("a")).Add("name", Counted("b")).Build(),
       "appears twice"},
      {"repeated entry point",
       ListBuilder().Add("8664", Bytes{'a', 0, 0, 0}).Add("8664", Bytes{'b', 0, 0, 0}).Build(),
       "appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = ErrorOf(c.list);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// Lists whose every property is well formed but which are no effect's list as the host
// reads one, each refused with the fault in words.
TEST(PiplReader, RefusesListsThatAreNoEffectsList) {
  struct Case {
    const char* what;
    Bytes list;
    const char* says;
  };
  const Case cases[] = {
      {"not an effect", OursWith("kind", Le32Bytes(Code("eFKU"))),
       "the Kind property (`kind`) is `eFKU` where an effect's list has `eFKT`"},
      {"control character in the name", OursWith("name", Counted(std::string("Wisp\x01ield"))),
       "the Name property (`name`) holds the control character 0x01 at character 5: \"Wisp\\x01ield\""},
      {"zero inside the match name", OursWith("eMNA", Counted(std::string("Wisp\0eld", 8))),
       "the Match name property (`eMNA`) holds the control character 0x00 at character 5: \"Wisp\\x00eld\""},
      {"delete in the category", OursWith("catg", Counted("Blur\x7F")),
       "the Category property (`catg`) holds the control character 0x7F at character 5: \"Blur\\x7F\""},
      {"empty name", OursWith("name", Counted("")), "the Name property (`name`) is empty"},
      {"entry point with a blank", OursWith("8664", Terminated("Main Entry")),
       "the Entry point property (`8664`) names \"Main Entry\", which is not the name of a function a module "
       "can export"},
      {"entry point from a digit", OursWith("8664", Terminated("9Main")),
       "the Entry point property (`8664`) names \"9Main\", which is not the name of a function a module can "
       "export"},
      {"version beyond its fields", OursWith("eVER", Le32Bytes(0x400B0600)),
       "the Version property (`eVER`) is 0x400B0600, which sets bits outside the version, subversion, fix, "
       "stage and build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(c.list), c.says);
  }
  // Each of the twelve left out, or its key damaged so that the list holds an unknown
  // property in its place.
  const std::pair<const char*, const char*> properties[] = {
      {"kind", "Kind"},         {"name", "Name"},        {"catg", "Category"},   {"8664", "Entry point"},
      {"ePVR", "PiPL version"}, {"eSVR", "API version"}, {"eVER", "Version"},    {"eINF", "Info flags"},
      {"eGLO", "Out flags"},    {"eGL2", "Out flags 2"}, {"eMNA", "Match name"}, {"aeFL", "Reserved info"},
  };
  const auto ours = DecodePipl(Ours());
  for (const auto& [key, label] : properties) {
    SCOPED_TRACE(key);
    const std::string says =
        std::string("the list has no ") + label + " property (`" + key + "`), which every effect's list has";
    ListBuilder left_out, renamed;
    for (const wispfield::pipl::Property& p : ours->properties) {
      const bool this_one = wispfield::pipl::FourCCText(p.key) == key;
      if (!this_one) left_out.Add(p.key, p.data);
      renamed.Add(this_one ? p.key ^ 0x01 : p.key, p.data);
    }
    EXPECT_EQ(ErrorOf(left_out.Build()), says);
    EXPECT_EQ(ErrorOf(renamed.Build()), says);
  }
}

// Every single-byte change of our list is refused unless it falls on a value that may
// be anything: a character of a name (that stays a character), or a number (a version,
// flags). The header, every property's head and padding, the counts and lengths of the
// strings and the kind never change without the reader saying so.
TEST(PiplReader, SingleByteChangesPassOnlyInsideValues) {
  const auto ours = DecodePipl(Ours());
  ASSERT_TRUE(ours);
  std::vector<bool> value(Ours().size(), false);
  for (const wispfield::pipl::Property& p : ours->properties) {
    const std::string key = wispfield::pipl::FourCCText(p.key);
    const size_t data = p.offset + 16;
    size_t from = 0, to = p.data.size();
    if (key == "kind") continue;
    if (key == "name" || key == "catg" || key == "eMNA") from = 1, to = 1 + p.data[0];  // the characters
    if (key == "8664") to = ours->entry_points.front().function.size();
    for (size_t i = from; i < to; ++i) value[data + i] = true;
  }
  for (const uint8_t mask : {0x01, 0x20, 0x80, 0xFF}) {
    for (size_t offset = 0; offset < Ours().size(); ++offset) {
      Bytes list = Ours();
      list[offset] ^= mask;
      if (DecodePipl(list)) {
        EXPECT_TRUE(value[offset]) << "offset " << offset << ", mask " << int(mask);
      }
    }
  }
}

// Random damage: any outcome but a crash or an unexplained refusal. Meant to be run
// under the sanitizers, which catch a read out of bounds.
TEST(PiplReader, SurvivesRandomDamage) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    Bytes list = Ours();
    const int changes = 1 + int(random() % 4);
    for (int i = 0; i < changes; ++i) list[random() % list.size()] = uint8_t(random());
    if (random() % 4 == 0) list.resize(random() % (list.size() + 64), uint8_t(random()));
    std::string error;
    const auto pipl = DecodePipl(list, &error);
    if (pipl)
      FormatPipl(*pipl);
    else
      EXPECT_FALSE(error.empty());
  }
}

}  // namespace

// Finding the list inside module files: the built Linux module, and PE and ELF files made
// in memory with one fault each.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "piplreader/PiplReader.h"
#include "resources/PiplBytes.h"
#include "tests/resources/ModuleImages.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace wispfield::pipl;
using namespace wispfield::pipl::images;

// A vector copy of the built list, so it can serve as a payload and be compared with what the
// reader returns.
Bytes Ours() { return Bytes(kPiplBytes.begin(), kPiplBytes.end()); }

// A file that cannot be opened gives an empty vector rather than an error, so callers must check
// for emptiness.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. If a list is found
// after all, the failure names its origin and the error text still goes back to the caller.
std::string FindError(const Bytes& file) {
  std::string origin, error;
  EXPECT_FALSE(FindPiplInModule(file, &origin, &error)) << "found in " << origin;
  EXPECT_FALSE(error.empty());
  return error;
}

TEST(PiplModule, BuiltModuleCarriesTheList) {
  const Bytes file = ReadFile(WISPFIELD_MODULE_PATH);
  ASSERT_FALSE(file.empty()) << WISPFIELD_MODULE_PATH;
  std::string origin, error;
  const auto found = FindPiplInModule(file, &origin, &error);
  ASSERT_TRUE(found) << error;
  EXPECT_EQ(*found, Ours());
  EXPECT_NE(origin.find("ELF section .pipl"), std::string::npos) << origin;

  // Reading by path must agree with the search in memory above, down to the origin text.
  const auto pipl = ReadPiplFromModule(WISPFIELD_MODULE_PATH, &error);
  ASSERT_TRUE(pipl) << error;
  EXPECT_EQ(pipl->match_name, "Wispfield");
  EXPECT_EQ(pipl->origin, origin);
}

TEST(PiplModule, FindsTheResourceInPeFiles) {
  // PE32+ and PE32 have optional headers of different sizes, which moves the data directories, yet
  // the list must be reported at the same file offset for both.
  for (bool plus : {true, false}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    PeOptions o;
    o.pe32_plus = plus;
    o.payload = Ours();
    std::string origin, error;
    const auto found = FindPiplInModule(MakePe(o), &origin, &error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(*found, Ours());
    EXPECT_EQ(origin, "PE resource \"PIPL\" 16000, language 1033, at file offset 0x268");
  }
}

TEST(PiplModule, RefusesPeFilesWithoutTheResource) {
  struct Case {
    const char* what;
    void (*change)(PeOptions&);
    const char* says;
  };
  // Each case changes one option of an otherwise valid file, and its text must occur in the error,
  // so a refusal for another reason fails the test.
  const Case cases[] = {
      {"other type", [](PeOptions& o) { o.type = u"PIPX"; }, "no resource of type \"PIPL\""},
      {"longer type name", [](PeOptions& o) { o.type = u"PIPLS"; }, "no resource of type \"PIPL\""},
      {"other id", [](PeOptions& o) { o.id = 16001; }, "no \"PIPL\" resource 16000 (found 16001)"},
      {"other language", [](PeOptions& o) { o.language = 1031; }, "language 1033 (found 1031)"},
      {"type entry holds data", [](PeOptions& o) { o.type_is_data = true; }, "is data, not a directory"},
      {"no resource directory", [](PeOptions& o) { o.has_resource_directory = false; }, "has no resources"},
      {"data outside every section", [](PeOptions& o) { o.data_rva_offset = 0x10000; }, "lies in no section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeOptions o;
    o.payload = Ours();
    c.change(o);
    const std::string error = FindError(MakePe(o));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(PiplModule, FindsTheSectionInElfFiles) {
  struct Case {
    bool wide, big_endian, extended;
  };
  // Four of the eight combinations are enough for each pair of flags to occur in all four of its
  // settings.
  for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true},
                       Case{false, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.wide << c.big_endian << c.extended);
    ElfOptions o;
    o.wide = c.wide;
    o.big_endian = c.big_endian;
    o.extended_numbering = c.extended;
    o.payload = Ours();
    std::string origin, error;
    const auto found = FindPiplInModule(MakeElf(o), &origin, &error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(*found, Ours());
    // The payload directly follows the ELF header, which is 0x40 bytes long in 64-bit files and
    // 0x34 in 32-bit ones.
    EXPECT_EQ(origin,
              c.wide ? "ELF section .pipl at file offset 0x40" : "ELF section .pipl at file offset 0x34");
  }
}

TEST(PiplModule, RefusesElfFilesWithoutTheSection) {
  // One name extends .pipl and the next cuts it short, so a comparison of only the common prefix
  // would wrongly accept one of them.
  ElfOptions other;
  other.section_name = ".piplx";
  other.payload = Ours();
  EXPECT_NE(FindError(MakeElf(other)).find("no .pipl section"), std::string::npos);

  ElfOptions prefix;
  prefix.section_name = ".pip";
  prefix.payload = Ours();
  EXPECT_NE(FindError(MakeElf(prefix)).find("no .pipl section"), std::string::npos);

  // A NOBITS section has the right name but no bytes in the file, so it needs an error of its own.
  ElfOptions nobits;
  nobits.nobits = true;
  nobits.payload = Ours();
  EXPECT_NE(FindError(MakeElf(nobits)).find("takes no space"), std::string::npos);
}

// Cut anywhere, a module file is refused cleanly, or still yields the whole list when
// only the PE file's trailing alignment was cut away.
TEST(PiplModule, RefusesEveryTruncation) {
  PeOptions pe;
  pe.payload = Ours();
  ElfOptions elf;
  elf.payload = Ours();
  for (const Bytes& file : {MakePe(pe), MakeElf(elf)}) {
    // Starts with the empty file and stops one byte short of the whole one.
    for (size_t n = 0; n < file.size(); ++n) {
      std::string origin, error;
      const auto found = FindPiplInModule(Bytes(file.begin(), file.begin() + long(n)), &origin, &error);
      if (!found) {
        EXPECT_FALSE(error.empty()) << n;
      } else if (origin == "file") {
        // Too short to look like a module: taken as a bare list, which does not decode.
        EXPECT_FALSE(DecodePipl(*found)) << n;
      } else {
        EXPECT_EQ(*found, Ours()) << n;
        // The list starts at 0x268 (616) and is 326 bytes long, so a PE file cut below 942 bytes
        // cannot hold all of it.
        EXPECT_GE(n, 0x268 + Ours().size()) << "cut into the list itself";
      }
    }
  }
}

// Random damage to the headers and trees: any outcome but a crash. Meant to be run under
// the sanitizers.
TEST(PiplModule, SurvivesRandomDamage) {
  PeOptions pe;
  pe.payload = Ours();
  ElfOptions elf;
  elf.payload = Ours();
  elf.wide = false;
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (const Bytes& clean : {MakePe(pe), MakeElf(elf)}) {
    for (int round = 0; round < 3000; ++round) {
      Bytes file = clean;
      const int changes = 1 + int(random() % 3);
      for (int i = 0; i < changes; ++i) {
        // The limit is 612 bytes, just below the PE file's list at 616. In the 32-bit ELF file the
        // list starts at 0x34, so there it can be damaged too. The minimum keeps the index inside
        // a shorter file.
        const size_t at = random() % std::min<size_t>(file.size(), 0x200 + 100);  // headers and tree
        // About half the writes are 0xFF, which pushes sizes and offsets towards extreme values.
        file[at] = random() % 2 ? uint8_t(random()) : uint8_t(0xFF);
      }
      std::string origin, error;
      if (const auto found = FindPiplInModule(file, &origin, &error))
        DecodePipl(*found, &error);
      else
        EXPECT_FALSE(error.empty());
    }
  }
}

TEST(PiplModule, ReadsFilesAndReportsThem) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto bare =
      dir / ("wispfield-pipl-bare-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  {
    // The inner block closes the stream, so the bytes are on disk before the reader opens the
    // file.
    std::ofstream out(bare, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPiplBytes.data()), long(kPiplBytes.size()));
  }
  std::string error;
  const auto pipl = ReadPiplFromModule(bare, &error);
  // Not an ASSERT, which would return early and leave the temporary file behind.
  EXPECT_TRUE(pipl) << error;
  if (pipl) {
    EXPECT_EQ(pipl->origin, "file");
  }

  {
    // Opening for output truncates the file, so nothing of the list remains after these 13 bytes.
    std::ofstream out(bare, std::ios::binary);
    out << "MZ not really";
  }
  EXPECT_FALSE(ReadPiplFromModule(bare, &error));
  // Searching backwards from position 0 matches only at the start, so the message must begin with
  // the path.
  EXPECT_EQ(error.rfind(bare.string() + ": ", 0), 0u) << error;
  std::filesystem::remove(bare);

  EXPECT_FALSE(ReadPiplFromModule(dir / "wispfield-no-such-module.aex", &error));
  EXPECT_NE(error.find("wispfield-no-such-module.aex: cannot open"), std::string::npos) << error;
}

}  // namespace

/*
 * Finds a property list inside a module file, decodes it and turns it into text.
 * ReadPiplFromModule loads the file, FindPiplInModule chooses the PE or the ELF search by the
 * leading bytes, and DecodePipl splits the bytes it gets into raw properties before filling the
 * typed fields; FormatPipl prints from both. Fields of the input are read through View, which
 * throws Failure when a range lies outside the bytes. The public functions that decode or search
 * catch it and return an empty optional with a message.
 */
#include "piplreader/PiplReader.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace wispfield::pipl {
namespace {

// What the module files hold; kept here rather than shared with the writer so that the
// reader checks the format, not the writer's idea of it.
constexpr uint32_t Code(const char (&c)[5]) {
  // The array type accepts only four characters and their terminating zero, so a key of the wrong
  // length doesn't compile. Each character goes through uint8_t so that a negative char can't
  // spread ones into the higher bytes. Code("8BIM") is 0x3842494D.
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}
constexpr uint32_t kVendorCode = Code("8BIM");
constexpr uint32_t kEffectKind = Code("eFKT");
// Must be in upper case, because NameIs folds only the stored name before comparing.
constexpr char kTypeName[] = "PIPL";
constexpr uint32_t kId = 16000;
constexpr uint32_t kLanguage = 1033;
// An array and not a pointer, since FindInElf takes the length to compare from sizeof.
constexpr char kSectionName[] = ".pipl";
constexpr uintmax_t kMaxFileSize = uintmax_t(1) << 31;

// Any failure while reading untrusted bytes; caught at each public function.
struct Failure {
  // A data member, unlike the what() of std::exception, from which this type doesn't derive; a
  // handler for std::exception would not catch it.
  std::string what;
};

[[noreturn]] void Fail(std::string what) { throw Failure{std::move(what)}; }

// The digits argument is a minimum width: 0x1F gives 0x1F with 0 digits and 0x001F with 4.
std::string Hex(uint64_t v, int digits = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}
std::string Dec(uint64_t v) { return std::to_string(v); }

// A bounds-checked window onto bytes, in one byte order.
class View {
 public:
  explicit View(std::span<const uint8_t> bytes, bool big_endian = false) : bytes_(bytes), big_(big_endian) {}

  uint64_t size() const { return bytes_.size(); }
  // Written without offset + length, which could wrap for values taken from a file. With 100
  // bytes, offset 98 and length 4 fail because 4 > 2. An empty range at the very end is accepted.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size() && length <= size() - offset; }

  // The name in what is put in front of the message, so each caller says which field or table it
  // was after.
  void Need(uint64_t offset, uint64_t length, const char* what) const {
    if (!Has(offset, length))
      Fail(std::string(what) + " (" + Dec(length) + " bytes at " + Hex(offset) + ") lies outside the " +
           Dec(size()) + " bytes available");
  }
  std::span<const uint8_t> Sub(uint64_t offset, uint64_t length, const char* what) const {
    Need(offset, length, what);
    // The casts can't lose bits, as Need has shown both values to be no larger than the span's own
    // size.
    return bytes_.subspan(size_t(offset), size_t(length));
  }
  uint8_t U8(uint64_t offset, const char* what) const { return Sub(offset, 1, what)[0]; }
  uint16_t U16(uint64_t offset, const char* what) const { return uint16_t(Unsigned(offset, 2, what)); }
  uint32_t U32(uint64_t offset, const char* what) const { return uint32_t(Unsigned(offset, 4, what)); }
  uint64_t U64(uint64_t offset, const char* what) const { return Unsigned(offset, 8, what); }

 private:
  // Puts the value together byte by byte, so the result depends neither on the byte order of the
  // machine nor on the alignment of the offset.
  uint64_t Unsigned(uint64_t offset, unsigned width, const char* what) const {
    auto b = Sub(offset, width, what);
    uint64_t v = 0;
    // The byte picked for step i is the one of weight 8 * i. Bytes 12 34 give 0x3412 in little
    // endian; in big endian the index is reversed and they give 0x1234.
    for (unsigned i = 0; i < width; ++i) v |= uint64_t(b[big_ ? width - 1 - i : i]) << (8 * i);
    return v;
  }

  // Only refers to the bytes, so their owner has to outlive the view and the spans taken from it.
  std::span<const uint8_t> bytes_;
  bool big_;
};

// ------------------------------------------------------------------ the list itself

std::string KeyText(uint32_t key) {
  std::string out(1, '`');
  out += FourCCText(key);
  out += '`';
  return out;
}

// Tests for equality and not for a minimum, so a property with extra bytes is refused and its tail
// is not silently ignored.
void ExpectLength(const Property& p, size_t length) {
  if (p.data.size() != length)
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": data is " + Dec(p.data.size()) + " bytes, expected " +
         Dec(length));
}

uint32_t Word32(const Property& p) {
  ExpectLength(p, 4);
  return View(p.data).U32(0, "data");
}
uint16_t Word16(const Property& p) {
  ExpectLength(p, 2);
  return View(p.data).U16(0, "data");
}
// The view reads little endian by default, so the data 02 00 01 00 is version 2.1.
VersionPair Versions(const Property& p) {
  ExpectLength(p, 4);
  View v(p.data);
  return VersionPair{v.U16(0, "major"), v.U16(2, "minor")};
}

void ExpectZeros(const Property& p, size_t from, const char* what) {
  for (size_t i = from; i < p.data.size(); ++i)
    if (p.data[i] != 0)
      Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": " + what + " byte " + Dec(i) + " of the data is " +
           Hex(p.data[i], 2) + ", expected 0");
}

// Length byte, characters, zeros to a multiple of 4, all counted in the length.
std::string CountedString(const Property& p) {
  // The length byte read next needs at least one byte of data.
  if (p.data.empty()) Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": empty counted string");
  const size_t chars = p.data[0];
  // With the length byte counted, 5 characters take (1 + 5 + 3) & ~3 = 8 bytes, two of them
  // padding. The largest length byte, 255, gives 256.
  const size_t expected = (1 + chars + 3) & ~size_t(3);
  if (p.data.size() != expected)
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": counted string of " + Dec(chars) + " characters takes " +
         Dec(p.data.size()) + " bytes, expected " + Dec(expected));
  ExpectZeros(p, 1 + chars, "padding");
  // The size test above has shown that 1 + chars bytes exist, so both iterators stay inside the
  // data.
  return std::string(p.data.begin() + 1, p.data.begin() + 1 + long(chars));
}

// Characters, a zero, zeros to a multiple of 4, all counted.
std::string TerminatedString(const Property& p) {
  size_t chars = 0;
  while (chars < p.data.size() && p.data[chars] != 0) ++chars;
  // The scan ran to the end without meeting a zero. Empty data ends up here as well.
  if (chars == p.data.size())
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": string has no terminating zero");
  const size_t expected = (chars + 1 + 3) & ~size_t(3);
  if (p.data.size() != expected)
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": terminated string of " + Dec(chars) +
         " characters takes " + Dec(p.data.size()) + " bytes, expected " + Dec(expected));
  // Begins at the terminator, which the scan already found to be zero; the bytes after it are what
  // this adds.
  ExpectZeros(p, chars, "padding");
  return std::string(p.data.begin(), p.data.begin() + long(chars));
}

// Keeps one value for each known key. With a second one accepted, FormatPipl would print the same
// field on two lines, whatever the two properties held.
template <typename T>
void Once(std::optional<T>& slot, T value, const Property& p) {
  if (slot) Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": the property appears twice");
  slot = std::move(value);
}

void DecodeKnown(Pipl& pipl) {
  for (const Property& p : pipl.properties) {
    switch (p.key) {
      case Code("kind"): Once(pipl.kind, Word32(p), p); break;
      case Code("name"): Once(pipl.name, CountedString(p), p); break;
      case Code("catg"): Once(pipl.category, CountedString(p), p); break;
      case Code("eMNA"): Once(pipl.match_name, CountedString(p), p); break;
      case Code("8664"): {
        // The same rule as in Once, done by a search because the entries are in a vector.
        for (const EntryPoint& e : pipl.entry_points)
          if (e.key == p.key) Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": the property appears twice");
        pipl.entry_points.push_back(EntryPoint{p.key, TerminatedString(p)});
        break;
      }
      case Code("ePVR"): Once(pipl.pipl_version, Versions(p), p); break;
      case Code("eSVR"): Once(pipl.spec_version, Versions(p), p); break;
      case Code("eVER"): Once(pipl.effect_version, Word32(p), p); break;
      case Code("eINF"): Once(pipl.info_flags, Word16(p), p); break;
      case Code("eGLO"): Once(pipl.out_flags, Word32(p), p); break;
      case Code("eGL2"): Once(pipl.out_flags2, Word32(p), p); break;
      case Code("aeFL"): Once(pipl.reserved_info, Word32(p), p); break;
      default: break;  // kept raw, shown as bytes
    }
  }
}

// First walks the heads and copies each property's data, then decodes the known keys. No property
// is required to be present, so the optional field of an absent one stays empty, and a 10-byte
// list with a count of 0 is accepted.
Pipl Decode(std::span<const uint8_t> bytes) {
  View v(bytes);
  Pipl pipl;
  pipl.size = bytes.size();
  if (bytes.size() < 10) Fail("the list is " + Dec(bytes.size()) + " bytes, shorter than its 10-byte header");
  pipl.header_word = v.U16(0, "header word");
  if (pipl.header_word != 1) Fail("header word is " + Dec(pipl.header_word) + ", expected 1");
  pipl.list_version = v.U32(2, "list version");
  if (pipl.list_version != 0) Fail("list version is " + Dec(pipl.list_version) + ", expected 0");
  const uint32_t count = v.U32(6, "property count");

  // Kept in 64 bits so that adding a 32-bit length can't wrap it. The first head follows the
  // 10-byte header.
  uint64_t pos = 10;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where = "property " + Dec(uint64_t(i) + 1) + " of " + Dec(count) + " at byte " + Dec(pos);
    // Covers the four reads of the head below and also ends the loop early when the count is
    // larger than the list can hold.
    if (!v.Has(pos, 16)) Fail(where + ": its 16-byte head runs past the end of the " + Dec(v.size()) + "-byte list");
    Property p;
    p.offset = size_t(pos);
    p.vendor = v.U32(pos, "vendor");
    p.key = v.U32(pos + 4, "key");
    p.id = v.U32(pos + 8, "id");
    const uint32_t length = v.U32(pos + 12, "length");
    const std::string named = where + " (" + KeyText(p.key) + ")";
    if (p.vendor != kVendorCode) Fail(named + ": vendor is " + KeyText(p.vendor) + ", expected `8BIM`");
    if (p.id != 0) Fail(named + ": id is " + Dec(p.id) + ", expected 0");
    // The sum is made in 64 bits, since a length near the 32-bit limit would otherwise wrap to a
    // small number. A length of 6 gives 8.
    const uint64_t padded = (uint64_t(length) + 3) & ~uint64_t(3);
    // Tests data and padding together, so the copy and the padding loop below both stay inside the
    // list.
    if (!v.Has(pos + 16, padded))
      Fail(named + ": " + Dec(length) + " bytes of data" + (padded != length ? " and padding" : "") +
           " run past the end of the " + Dec(v.size()) + "-byte list");
    auto data = v.Sub(pos + 16, length, "data");
    p.data.assign(data.begin(), data.end());
    // Runs zero to three times; a length that is already a multiple of 4 has no padding to test.
    for (uint64_t k = length; k < padded; ++k) {
      const uint8_t b = v.U8(pos + 16 + k, "padding");
      if (b != 0) Fail(named + ": padding byte at " + Dec(pos + 16 + k) + " is " + Hex(b, 2) + ", expected 0");
    }
    pipl.properties.push_back(std::move(p));
    // The stored length leaves out the padding, so the step has to use padded or the next head
    // would be read from the wrong place.
    pos += 16 + padded;
  }
  // A list has to end exactly where its last property ends; leftover bytes mean that the count and
  // the size disagree.
  if (pos != v.size())
    Fail(Dec(v.size() - pos) + " bytes follow the last of the " + Dec(count) + " properties, at byte " + Dec(pos));
  // Comes after the walk, so damage to the structure is reported before a bad value within one
  // property.
  DecodeKnown(pipl);
  return pipl;
}

// ------------------------------------------------------------------ PE files

struct PeSection {
  uint32_t virtual_address = 0;
  // The smaller of virtual and raw size, or the raw size when the virtual size is 0. Virtual
  // 0x1234 with raw 0x1400 gives 0x1234; virtual 0x3000 with raw 0x200 gives 0x200.
  uint32_t extent = 0;  // bytes backed by the file
  uint32_t raw_offset = 0;
};

// The constructor reads the headers once and keeps the section ranges and the place of the
// resource directory. Find then walks the directory and uses FileOffset to turn addresses in the
// loaded image into offsets in the file.
class PeImage {
 public:
  explicit PeImage(std::span<const uint8_t> file) : file_(file) {
    const uint32_t pe = file_.U32(0x3C, "offset of the PE header");
    // The bytes P, E, 0, 0 read as a little-endian number.
    if (file_.U32(pe, "PE signature") != 0x00004550) Fail("no PE signature at " + Hex(pe));
    // The COFF header follows the 4-byte signature and is 20 bytes long, which is where opt comes
    // from. The sum is 64 bits wide because pe can be any 32-bit value.
    const uint64_t coff = uint64_t(pe) + 4;
    const uint16_t sections = file_.U16(coff + 2, "section count");
    const uint16_t optional_size = file_.U16(coff + 16, "optional header size");
    const uint64_t opt = coff + 20;
    const uint16_t magic = file_.U16(opt, "optional header magic");
    uint64_t count_at, dirs_at;
    if (magic == 0x20B) {
      // PE32+ has wider address and size fields than PE32, so its data directories start 16 bytes
      // later.
      count_at = 108, dirs_at = 112;
    } else if (magic == 0x10B) {
      count_at = 92, dirs_at = 96;
    } else {
      Fail("optional header magic is " + Hex(magic, 4) + ", neither PE32 nor PE32+");
    }
    const uint32_t dir_count = file_.U32(opt + count_at, "data directory count");
    constexpr uint64_t kResourceDirectory = 2;
    // Directory 2 must exist by count and also lie within the optional header. For PE32+ that
    // header needs at least 112 + 8 * 3 = 136 bytes.
    if (dir_count <= kResourceDirectory || dirs_at + 8 * (kResourceDirectory + 1) > optional_size)
      Fail("the PE header has no resource directory entry");
    resource_rva_ = file_.U32(opt + dirs_at + 8 * kResourceDirectory, "resource directory address");
    resource_size_ = file_.U32(opt + dirs_at + 8 * kResourceDirectory + 4, "resource directory size");

    // Uses the size stored in the file and not a fixed one, because the section table starts
    // wherever the optional header ends.
    const uint64_t table = opt + optional_size;
    file_.Need(table, uint64_t(sections) * 40, "section table");
    for (uint16_t i = 0; i < sections; ++i) {
      const uint64_t s = table + uint64_t(i) * 40;
      const uint32_t virtual_size = file_.U32(s + 8, "section size");
      PeSection sec;
      sec.virtual_address = file_.U32(s + 12, "section address");
      const uint32_t raw_size = file_.U32(s + 16, "section raw size");
      sec.raw_offset = file_.U32(s + 20, "section raw offset");
      // Bytes past the virtual size are not mapped; bytes past the raw size are not in the file.
      sec.extent = virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
      sections_.push_back(sec);
    }
  }

  // The file offset of `length` bytes at `rva`, all within one section's file-backed part.
  uint64_t FileOffset(uint32_t rva, uint32_t length, const char* what) const {
    for (const PeSection& s : sections_) {
      // Skipped before the subtraction below, which would wrap for an address in front of the
      // section.
      if (rva < s.virtual_address) continue;
      const uint64_t into = uint64_t(rva) - s.virtual_address;
      // The first test guards the subtraction in the second. A range that starts in this section
      // but runs past its end doesn't count as found.
      if (into >= s.extent || length > s.extent - into) continue;
      // For a section at address 0x3000 with raw offset 0x1200, address 0x3010 is 0x10 into it and
      // becomes file offset 0x1210.
      const uint64_t offset = s.raw_offset + into;
      // The section header is itself input and can point past the end of the file, so matching a
      // section is not enough.
      file_.Need(offset, length, what);
      return offset;
    }
    Fail(std::string(what) + " (" + Dec(length) + " bytes at address " + Hex(rva) +
         ") lies in no section of the file");
  }

  // Goes down three fixed levels, type, then id, then language, so a directory that refers back to
  // itself can't cause an endless walk. The span returned points into the file's bytes, not into
  // this object.
  std::span<const uint8_t> Find(std::string* origin) const {
    if (resource_rva_ == 0 || resource_size_ == 0) Fail("the module has no resources");
    const uint64_t base = FileOffset(resource_rva_, resource_size_, "resource directory");
    // Offsets inside the directory count from its start, so this narrower view both supplies the
    // base and keeps the walk within the resource data.
    View rsrc(file_.Sub(base, resource_size_, "resource directory"));

    const uint32_t types = SubDirectory(rsrc, EntryByName(rsrc, 0), "resource type \"PIPL\"");
    const uint32_t ids =
        SubDirectory(rsrc, EntryById(rsrc, types, kId, "\"PIPL\" resource"), "resource \"PIPL\" 16000");
    const uint64_t lang =
        EntryById(rsrc, ids, kLanguage, "\"PIPL\" resource 16000 in language");
    // An entry is 8 bytes, the name or id and then the target. A set top bit marks the target as
    // another directory, which the language level must not have.
    const uint32_t target = rsrc.U32(lang + 4, "resource entry");
    if (target & 0x80000000u) Fail("resource \"PIPL\" 16000, language 1033 is a directory, not data");
    // Unlike the offsets in the directory, the data entry holds an address in the loaded image, so
    // it has to go through FileOffset.
    const uint32_t data_rva = rsrc.U32(target, "resource data entry");
    const uint32_t data_size = rsrc.U32(uint64_t(target) + 4, "resource data entry");
    const uint64_t offset = FileOffset(data_rva, data_size, "\"PIPL\" resource data");
    if (origin)
      *origin = "PE resource \"PIPL\" 16000, language 1033, at file offset " + Hex(offset);
    return file_.Sub(offset, data_size, "\"PIPL\" resource data");
  }

 private:
  // A directory's entries: 16-byte head with the named and id entry counts, then 8 bytes each.
  static std::pair<uint64_t, uint32_t> Entries(const View& rsrc, uint64_t dir) {
    // Added as 32-bit numbers, so two full 16-bit counts don't wrap. Named entries come before id
    // entries, and the searches go through both.
    const uint32_t count =
        uint32_t(rsrc.U16(dir + 12, "resource directory")) + rsrc.U16(dir + 14, "resource directory");
    rsrc.Need(dir + 16, uint64_t(count) * 8, "resource directory entries");
    return {dir + 16, count};
  }

  static bool NameIs(const View& rsrc, uint32_t name_field, const char* want) {
    // A set top bit means the rest is the offset of a name; without it the field is a numeric id.
    if (!(name_field & 0x80000000u)) return false;
    const uint64_t at = name_field & 0x7FFFFFFFu;
    const uint16_t length = rsrc.U16(at, "resource name");
    // The stored name has a 16-bit length in front and no terminator. Equal lengths also keep
    // want[i] in range in the loop.
    if (length != std::strlen(want)) return false;
    for (uint16_t i = 0; i < length; ++i) {
      // Characters are 16 bits wide, so the one at i sits 2 + 2 * i bytes after the length field's
      // offset.
      uint16_t c = rsrc.U16(at + 2 + 2 * uint64_t(i), "resource name");
      if (c >= 'a' && c <= 'z') c = uint16_t(c - 'a' + 'A');  // the system compares type names in upper case
      if (c != uint8_t(want[i])) return false;
    }
    return true;
  }

  // Returns the offset of the matching 8-byte entry and not of its target, which SubDirectory
  // reads. The first match wins.
  static uint64_t EntryByName(const View& rsrc, uint64_t dir) {
    auto [first, count] = Entries(rsrc, dir);
    for (uint32_t i = 0; i < count; ++i)
      if (NameIs(rsrc, rsrc.U32(first + 8 * uint64_t(i), "resource entry"), kTypeName))
        return first + 8 * uint64_t(i);
    Fail("the module has no resource of type \"PIPL\"");
  }

  static uint64_t EntryById(const View& rsrc, uint64_t dir, uint32_t id, const char* what) {
    auto [first, count] = Entries(rsrc, dir);
    std::string found;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t name = rsrc.U32(first + 8 * uint64_t(i), "resource entry");
      // A named entry has its top bit set and so can't equal one of the small ids looked for here.
      // The match is exact, with no fallback to another language.
      if (name == id) return first + 8 * uint64_t(i);
      // Collects the ids that are there for the message and stops adding at about 200 characters,
      // so a large directory doesn't produce an endless line.
      if (!(name & 0x80000000u) && found.size() < 200) found += (found.empty() ? "" : ", ") + Dec(name);
    }
    Fail(std::string("no ") + what + " " + Dec(id) + (found.empty() ? "" : " (found " + found + ")"));
  }

  static uint32_t SubDirectory(const View& rsrc, uint64_t entry, const char* what) {
    const uint32_t target = rsrc.U32(entry + 4, "resource entry");
    if (!(target & 0x80000000u)) Fail(std::string(what) + " is data, not a directory");
    // With the top bit removed, the target is an offset from the start of the resource data, ready
    // for the next search.
    return target & 0x7FFFFFFFu;
  }

  View file_;
  uint32_t resource_rva_ = 0;
  uint32_t resource_size_ = 0;
  // Kept in the order of the section table; FileOffset uses the first section that holds the whole
  // range.
  std::vector<PeSection> sections_;
};

// ------------------------------------------------------------------ ELF files

std::span<const uint8_t> FindInElf(std::span<const uint8_t> bytes, std::string* origin) {
  // Used for single bytes alone, where the byte order makes no difference; that order is only
  // known once byte 5 has been read.
  View head(bytes);
  const uint8_t elf_class = head.U8(4, "ELF class");
  const uint8_t order = head.U8(5, "ELF byte order");
  if (elf_class != 1 && elf_class != 2) Fail("ELF class is " + Dec(elf_class) + ", neither 32 nor 64 bits");
  if (order != 1 && order != 2) Fail("ELF byte order is " + Dec(order) + ", neither little nor big endian");
  const bool wide = elf_class == 2;
  const View f(bytes, order == 2);

  // The 64-bit header has wider address and offset fields, so the same items sit further on.
  const uint64_t shoff = wide ? f.U64(0x28, "section header offset") : f.U32(0x20, "section header offset");
  const uint16_t entsize = f.U16(wide ? 0x3A : 0x2E, "section header size");
  uint64_t count = f.U16(wide ? 0x3C : 0x30, "section count");
  uint64_t names = f.U16(wide ? 0x3E : 0x32, "section name table index");
  if (shoff == 0) Fail("the ELF file has no section headers");
  // Larger headers are allowed, because entsize is used as the step between them. Refusing small
  // ones also rules out 0, by which the table size is divided below.
  if (entsize < (wide ? 64 : 40)) Fail("ELF section headers are " + Dec(entsize) + " bytes, too small");

  struct Section {
    uint32_t name, type;
    uint64_t offset, size;
    uint32_t link;
  };
  // Holds count by reference, so the limit follows the correction made to it below.
  auto section = [&](uint64_t i) {
    // Section 0 is let through even while count is 0, since it has to be read to learn the real
    // count.
    if (i >= count && i != 0) Fail("ELF section " + Dec(i) + " does not exist");
    const uint64_t at = shoff + i * entsize;
    f.Need(at, entsize, "ELF section header");
    Section s;
    s.name = f.U32(at, "section name");
    s.type = f.U32(at + 4, "section type");
    s.offset = wide ? f.U64(at + 0x18, "section offset") : f.U32(at + 0x10, "section offset");
    s.size = wide ? f.U64(at + 0x20, "section size") : f.U32(at + 0x14, "section size");
    s.link = f.U32(at + (wide ? 0x28 : 0x18), "section link");
    return s;
  };
  // Counts too large for the header live in section 0.
  if (count == 0) count = section(0).size;
  // 0xFFFF says that the index didn't fit in 16 bits. It must be resolved after count, because
  // section() tests the index against it.
  if (names == 0xFFFF) names = section(0).link;
  // Divides instead of multiplying, as count can be any 64-bit value and a product could wrap.
  // With 1000 bytes left and 64-byte headers, at most 15 fit. The min keeps the subtraction from
  // wrapping when shoff is past the end.
  if (count > (f.size() - std::min<uint64_t>(shoff, f.size())) / entsize)
    Fail("ELF section table (" + Dec(count) + " headers at " + Hex(shoff) + ") runs past the end of the file");

  const Section strtab = section(names);
  const auto table = f.Sub(strtab.offset, strtab.size, "ELF section name table");
  // Including the zero makes the comparison cover the whole name, so a section called .pipl2
  // doesn't match.
  const size_t want = sizeof kSectionName;  // with its terminating zero
  std::optional<Section> found;
  for (uint64_t i = 0; i < count; ++i) {
    const Section s = section(i);
    // Skips a name that has too little room left in the table, so memcmp can't read beyond it. The
    // first test keeps the subtraction in the second from wrapping.
    if (s.name >= table.size() || table.size() - s.name < want) continue;
    if (std::memcmp(table.data() + s.name, kSectionName, want) != 0) continue;
    // Two sections would leave it open which list is meant, so the search goes on after a match to
    // notice this.
    if (found) Fail("the ELF file has two .pipl sections");
    found = s;
  }
  if (!found) Fail("the ELF file has no .pipl section");
  // Type 8 is SHT_NOBITS, whose offset and size describe memory and not bytes stored in the file.
  if (found->type == 8) Fail("the .pipl section takes no space in the file");
  if (origin) *origin = "ELF section .pipl at file offset " + Hex(found->offset);
  return f.Sub(found->offset, found->size, ".pipl section");
}

// A null error means that the caller doesn't want the message.
void SetError(std::string* error, std::string what) {
  if (error) *error = std::move(what);
}

}  // namespace

// ------------------------------------------------------------------ public

EffectVersion DecodeEffectVersion(uint32_t word) {
  // The shifts follow from the widths below each field: 9 bits of build, 2 of stage, 4 of fix, 4
  // of minor, then 3 of major. 0x00080601 gives 1.0.0, stage 3, build 1.
  return EffectVersion{(word >> 19) & 0x7, (word >> 15) & 0xF, (word >> 11) & 0xF, (word >> 9) & 0x3, word & 0x1FF};
}

const char* StageName(unsigned stage) {
  static constexpr const char* kNames[] = {"develop", "alpha", "beta", "release"};
  // A stage taken from DecodeEffectVersion is two bits and always has a name; the question mark is
  // for other callers.
  return stage < 4 ? kNames[stage] : "?";
}

std::string FourCCText(uint32_t code) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t c = uint8_t(code >> shift);
    // The backslash is left out of the plain characters because it starts the escapes. A zero byte
    // comes out as \x00, so four zero bytes take 16 characters.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// The message is set only on failure, so error keeps its old content after a success. The result
// is complete or empty, never partly filled.
std::optional<Pipl> DecodePipl(std::span<const uint8_t> bytes, std::string* error) {
  try {
    return Decode(bytes);
  } catch (const Failure& f) {
    SetError(error, f.what);
  } catch (const std::bad_alloc&) {
    SetError(error, "out of memory");
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> FindPiplInModule(std::span<const uint8_t> file, std::string* origin,
                                                     std::string* error) {
  try {
    std::span<const uint8_t> found;
    // The size is tested before the bytes are read, so an empty or very short file falls through
    // to the last branch.
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
      found = PeImage(file).Find(origin);
    } else if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
      found = FindInElf(file, origin);
    } else {
      // Anything without a PE or ELF signature is taken to be a bare property list. No check is
      // made here; an unrelated file is turned down later by DecodePipl.
      if (origin) *origin = "file";
      found = file;
    }
    // Copies the range, so the caller may release the file's bytes afterwards.
    return std::vector<uint8_t>(found.begin(), found.end());
  } catch (const Failure& f) {
    SetError(error, f.what);
  } catch (const std::bad_alloc&) {
    SetError(error, "out of memory");
  }
  return std::nullopt;
}

std::optional<Pipl> ReadPiplFromModule(const std::filesystem::path& path, std::string* error) {
  const std::string shown = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetError(error, shown + ": cannot open: " + std::strerror(errno));
    return std::nullopt;
  }
  std::vector<uint8_t> file;
  // The size is found by seeking to the end, and tellg gives -1 if that fails, which the test
  // below refuses.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The negative case has to be tested first, since the cast would turn it into a huge number. A
  // size of exactly 2 GiB is still accepted.
  if (size < 0 || uintmax_t(size) > kMaxFileSize) {
    SetError(error, shown + ": not a module file of a size this reader takes");
    return std::nullopt;
  }
  in.seekg(0, std::ios::beg);
  file.resize(size_t(size));
  // A read that delivers fewer bytes than asked for also fails, so a file that shrinks in between
  // is not decoded with zeros at its end.
  if (!in.read(reinterpret_cast<char*>(file.data()), size)) {
    SetError(error, shown + ": read failed");
    return std::nullopt;
  }
  std::string origin, why;
  auto bytes = FindPiplInModule(file, &origin, &why);
  if (!bytes) {
    SetError(error, shown + ": " + why);
    return std::nullopt;
  }
  auto pipl = DecodePipl(*bytes, &why);
  if (!pipl) {
    // Goes from the outside in: the path, then where in the file the list was found, then what is
    // wrong with it.
    SetError(error, shown + ": " + origin + ": " + why);
    return std::nullopt;
  }
  // Only set here. A Pipl taken straight from DecodePipl has an empty origin, and FormatPipl then
  // leaves out the place.
  pipl->origin = origin;
  return pipl;
}

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned char so that bytes from 0x80 up print as two digits and aren't
  // sign-extended. The UTF-8 bytes C3 A9 come out as \xC3\xA9.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string Pair(const VersionPair& v) { return Dec(v.major) + "." + Dec(v.minor); }

std::string RawBytes(const std::vector<uint8_t>& data) {
  std::string out = Dec(data.size()) + " bytes";
  constexpr size_t kShown = 32;
  for (size_t i = 0; i < data.size() && i < kShown; ++i) {
    // Four bytes hold a space, two digits and the terminating zero, with none to spare.
    char buf[4];
    std::snprintf(buf, sizeof buf, " %02X", data[i]);
    out += buf;
  }
  if (data.size() > kShown) out += " ...";
  return out;
}

std::string Line(const Property& p, const std::string& label, const std::string& value) {
  std::string out = "  " + FourCCText(p.key);
  // Adds two blanks after the key and fills up to 8 columns, so plain four-character keys line up
  // and longer escaped ones stay whole.
  out.resize(std::max<size_t>(out.size() + 2, 8), ' ');
  std::string l = label;
  // The longest label used here, Reserved info, has 13 characters and fits in the 15 columns with
  // two blanks.
  l.resize(std::max<size_t>(l.size() + 1, 15), ' ');
  return out + l + value + "\n";
}

}  // namespace

// Follows the stored order and prints one line for each property. The cases have to match those in
// DecodeKnown: a key decoded there but absent here would be shown as unknown bytes.
std::string FormatPipl(const Pipl& pipl) {
  std::string out = "Property list";
  if (!pipl.origin.empty()) out += " in " + pipl.origin;
  out += ": " + Dec(pipl.size) + " bytes, " + Dec(pipl.properties.size()) + " properties\n";
  for (const Property& p : pipl.properties) {
    switch (p.key) {
      case Code("kind"): {
        // Shown as four characters because the value is itself a code. An empty field counts as 0
        // and prints four escaped zero bytes.
        const uint32_t kind = pipl.kind.value_or(0);
        out += Line(p, "Kind", FourCCText(kind) + (kind == kEffectKind ? " (effect)" : ""));
        break;
      }
      case Code("name"): out += Line(p, "Name", Quoted(pipl.name.value_or(""))); break;
      case Code("catg"): out += Line(p, "Category", Quoted(pipl.category.value_or(""))); break;
      case Code("8664"): {
        std::string function;
        for (const EntryPoint& e : pipl.entry_points)
          if (e.key == p.key) function = e.function;
        out += Line(p, "Entry point", Quoted(function) + " (64-bit Windows, x86-64)");
        break;
      }
      case Code("ePVR"): out += Line(p, "PiPL version", Pair(pipl.pipl_version.value_or(VersionPair{}))); break;
      case Code("eSVR"): out += Line(p, "API version", Pair(pipl.spec_version.value_or(VersionPair{}))); break;
      case Code("eVER"): {
        // The word is printed next to its decoded form, so bits that DecodeEffectVersion masks
        // away can still be seen.
        const uint32_t word = pipl.effect_version.value_or(0);
        const EffectVersion v = DecodeEffectVersion(word);
        out += Line(p, "Version",
                    Dec(v.major) + "." + Dec(v.minor) + "." + Dec(v.fix) + " " + StageName(v.stage) + " build " +
                        Dec(v.build) + " (" + Hex(word, 8) + ")");
        break;
      }
      case Code("eINF"): out += Line(p, "Info flags", Hex(pipl.info_flags.value_or(0), 4)); break;
      case Code("eGLO"): out += Line(p, "Out flags", Hex(pipl.out_flags.value_or(0), 8)); break;
      case Code("eGL2"): out += Line(p, "Out flags 2", Hex(pipl.out_flags2.value_or(0), 8)); break;
      case Code("eMNA"): out += Line(p, "Match name", Quoted(pipl.match_name.value_or(""))); break;
      case Code("aeFL"): out += Line(p, "Reserved info", Hex(pipl.reserved_info.value_or(0), 8)); break;
      default: out += Line(p, "(unknown)", RawBytes(p.data)); break;
    }
  }
  return out;
}

}  // namespace wispfield::pipl

// Where a module keeps its list: the "PIPL" resource of a PE file, found through the
// section table and the resource directory tree, or the ".pipl" section of an ELF file.
// Every offset the file gives is checked against the file before it is followed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <vector>

#include "piplreader/PiplReader.h"
#include "piplreader/ReaderInternal.h"

namespace wispfield::pipl {
namespace detail {
namespace {

// ------------------------------------------------------------------ PE files

struct PeSection {
  uint32_t virtual_address = 0;
  uint32_t extent = 0;  // bytes backed by the file
  uint32_t raw_offset = 0;
};

// The constructor reads the headers once, keeping the resource directory's address and size and
// the section list; Find then walks the resource tree, and FileOffset turns image addresses into
// file offsets for it. Addresses in the headers and in data entries are relative to the loaded
// image, so none may be used as a file offset directly.
class PeImage {
 public:
  explicit PeImage(std::span<const uint8_t> file) : file_(file) {
    const uint32_t pe = file_.U32(0x3C, "offset of the PE header");
    if (file_.U32(pe, "PE signature") != 0x00004550) Fail("no PE signature at " + Hex(pe));
    // The signature takes 4 bytes and the COFF header after it 20. With the PE header at 0x80, the
    // COFF header is at 0x84 and the optional header at 0x98. Held in 64 bits so that a large `pe`
    // cannot wrap.
    const uint64_t coff = uint64_t(pe) + 4;
    const uint16_t sections = file_.U16(coff + 2, "section count");
    const uint16_t optional_size = file_.U16(coff + 16, "optional header size");
    const uint64_t opt = coff + 20;
    const uint16_t magic = file_.U16(opt, "optional header magic");
    // Both offsets count from the start of the optional header. PE32+ has 64-bit stack and heap
    // sizes, four fields each 4 bytes wider, which moves the directory count from 92 to 108.
    uint64_t count_at, dirs_at;
    if (magic == 0x20B) {
      count_at = 108, dirs_at = 112;
    } else if (magic == 0x10B) {
      count_at = 92, dirs_at = 96;
    } else {
      Fail("optional header magic is " + Hex(magic, 4) + ", neither PE32 nor PE32+");
    }
    const uint32_t dir_count = file_.U32(opt + count_at, "data directory count");
    constexpr uint64_t kResourceDirectory = 2;
    // The resource entry is the third, so it ends 24 bytes into the directories: at 136 for PE32+,
    // 120 for PE32. The count and the header size must both cover it, otherwise the reads below
    // would take section table bytes for a directory entry.
    if (dir_count <= kResourceDirectory || dirs_at + 8 * (kResourceDirectory + 1) > optional_size)
      Fail("the PE header has no resource directory entry");
    resource_rva_ = file_.U32(opt + dirs_at + 8 * kResourceDirectory, "resource directory address");
    resource_size_ = file_.U32(opt + dirs_at + 8 * kResourceDirectory + 4, "resource directory size");

    // The table begins where the declared optional header size ends, not at a fixed distance. It
    // is checked as a whole here, before the loop steps through its 40-byte headers.
    const uint64_t table = opt + optional_size;
    file_.Need(table, uint64_t(sections) * 40, "section table");
    for (uint16_t i = 0; i < sections; ++i) {
      const uint64_t s = table + uint64_t(i) * 40;
      // A virtual size of 0 sets no limit, and the raw size alone then counts. With 0x1234 virtual
      // and 0x1400 raw bytes, the extent is 0x1234.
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
      if (rva < s.virtual_address) continue;
      const uint64_t into = uint64_t(rva) - s.virtual_address;
      // Written as a subtraction after `into` is known to be below the extent, so it cannot wrap.
      // For a section at 0x3000 with extent 0x800 and raw offset 0x1A00, address 0x3120 gives
      // `into` 0x120 and file offset 0x1B20, with room for at most 0x6E0 bytes.
      if (into >= s.extent || length > s.extent - into) continue;
      const uint64_t offset = s.raw_offset + into;
      // The section header's own raw offset and size may point past the end of the file, so
      // fitting the section is not enough.
      file_.Need(offset, length, what);
      return offset;
    }
    Fail(std::string(what) + " (" + Dec(length) + " bytes at address " + Hex(rva) +
         ") lies in no section of the file");
  }

  // The tree has three levels, in the order type, id, language. Offsets inside it count from the
  // start of the resource directory, hence the separate view `rsrc`, where the root directory is
  // at 0.
  std::span<const uint8_t> Find(std::string* origin) const {
    if (resource_rva_ == 0 || resource_size_ == 0) Fail("the module has no resources");
    const uint64_t base = FileOffset(resource_rva_, resource_size_, "resource directory");
    View rsrc(file_.Sub(base, resource_size_, "resource directory"));

    const uint32_t types = SubDirectory(rsrc, EntryByName(rsrc, 0), "resource type \"PIPL\"");
    const uint32_t ids =
        SubDirectory(rsrc, EntryById(rsrc, types, kId, "\"PIPL\" resource"), "resource \"PIPL\" 16000");
    const uint64_t lang = EntryById(rsrc, ids, kLanguage, "\"PIPL\" resource 16000 in language");
    const uint32_t target = rsrc.U32(lang + 4, "resource entry");
    if (target & 0x80000000u) Fail("resource \"PIPL\" 16000, language 1033 is a directory, not data");
    // Unlike the tree's other offsets, a data entry holds an image address. It goes back through
    // FileOffset and need not lie inside the resource directory.
    const uint32_t data_rva = rsrc.U32(target, "resource data entry");
    const uint32_t data_size = rsrc.U32(uint64_t(target) + 4, "resource data entry");
    const uint64_t offset = FileOffset(data_rva, data_size, "\"PIPL\" resource data");
    if (origin) *origin = "PE resource \"PIPL\" 16000, language 1033, at file offset " + Hex(offset);
    return file_.Sub(offset, data_size, "\"PIPL\" resource data");
  }

 private:
  // A directory's entries: 16-byte head with the named and id entry counts, then 8 bytes each.
  static std::pair<uint64_t, uint32_t> Entries(const View& rsrc, uint64_t dir) {
    const uint32_t count =
        uint32_t(rsrc.U16(dir + 12, "resource directory")) + rsrc.U16(dir + 14, "resource directory");
    rsrc.Need(dir + 16, uint64_t(count) * 8, "resource directory entries");
    return {dir + 16, count};
  }

  // The top bit of an entry's first field marks a name, and the other bits give its offset;
  // without that bit the field is a numeric id. The name is a 16-bit length followed by that many
  // UTF-16 units, with no terminator. Only the file's side is put in upper case, so `want` must
  // already be.
  static bool NameIs(const View& rsrc, uint32_t name_field, const char* want) {
    if (!(name_field & 0x80000000u)) return false;
    const uint64_t at = name_field & 0x7FFFFFFFu;
    const uint16_t length = rsrc.U16(at, "resource name");
    if (length != std::strlen(want)) return false;
    for (uint16_t i = 0; i < length; ++i) {
      uint16_t c = rsrc.U16(at + 2 + 2 * uint64_t(i), "resource name");
      if (c >= 'a' && c <= 'z') c = uint16_t(c - 'a' + 'A');  // the system compares type names in upper case
      if (c != uint8_t(want[i])) return false;
    }
    return true;
  }

  // Returns the offset of the entry itself, not of what it leads to; SubDirectory reads the target
  // from the entry's second field. The first match wins.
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
      // The whole field is compared, so a named entry, with its top bit set, cannot match an id
      // below 0x80000000.
      if (name == id) return first + 8 * uint64_t(i);
      // Collects the ids passed over for the error message. No more are added once the text
      // reaches 200 characters, so a huge directory cannot swell it.
      if (!(name & 0x80000000u) && found.size() < 200) found += (found.empty() ? "" : ", ") + Dec(name);
    }
    Fail(std::string("no ") + what + " " + Dec(id) + (found.empty() ? "" : " (found " + found + ")"));
  }

  // The top bit of an entry's second field says that it leads to another directory; it is cleared
  // to get the offset, so 0x80000018 gives 0x18.
  static uint32_t SubDirectory(const View& rsrc, uint64_t entry, const char* what) {
    const uint32_t target = rsrc.U32(entry + 4, "resource entry");
    if (!(target & 0x80000000u)) Fail(std::string(what) + " is data, not a directory");
    return target & 0x7FFFFFFFu;
  }

  View file_;
  uint32_t resource_rva_ = 0;
  uint32_t resource_size_ = 0;
  std::vector<PeSection> sections_;
};

}  // namespace

std::span<const uint8_t> FindInPe(std::span<const uint8_t> file, std::string* origin) {
  return PeImage(file).Find(origin);
}

// ------------------------------------------------------------------ ELF files

std::span<const uint8_t> FindInElf(std::span<const uint8_t> bytes, std::string* origin) {
  // The class and byte order are single bytes, readable before the order is known. Every wider
  // field is read through `f`, which is told whether the file is big endian.
  View head(bytes);
  const uint8_t elf_class = head.U8(4, "ELF class");
  const uint8_t order = head.U8(5, "ELF byte order");
  if (elf_class != 1 && elf_class != 2) Fail("ELF class is " + Dec(elf_class) + ", neither 32 nor 64 bits");
  if (order != 1 && order != 2) Fail("ELF byte order is " + Dec(order) + ", neither little nor big endian");
  const bool wide = elf_class == 2;
  const View f(bytes, order == 2);

  const uint64_t shoff = wide ? f.U64(0x28, "section header offset") : f.U32(0x20, "section header offset");
  const uint16_t entsize = f.U16(wide ? 0x3A : 0x2E, "section header size");
  uint64_t count = f.U16(wide ? 0x3C : 0x30, "section count");
  uint64_t names = f.U16(wide ? 0x3E : 0x32, "section name table index");
  if (shoff == 0) Fail("the ELF file has no section headers");
  // Larger headers are accepted and stepped over by their declared size. Refusing small ones also
  // keeps `entsize` from being 0 in the division below.
  if (entsize < (wide ? 64 : 40)) Fail("ELF section headers are " + Dec(entsize) + " bytes, too small");

  struct Section {
    uint32_t name, type;
    uint64_t offset, size;
    uint32_t link;
  };
  auto section = [&](uint64_t i) {
    // Section 0 is let through even while `count` is 0, because the real count may have to be read
    // from it.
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
  if (names == 0xFFFF) names = section(0).link;
  // Dividing the room left avoids the overflow that multiplying a 64-bit count could cause, and
  // the minimum keeps the subtraction from wrapping when the table starts past the end. With 10000
  // bytes, a table at 9000 and 64-byte headers, at most 15 fit.
  if (count > (f.size() - std::min<uint64_t>(shoff, f.size())) / entsize)
    Fail("ELF section table (" + Dec(count) + " headers at " + Hex(shoff) +
         ") runs past the end of the file");

  const Section strtab = section(names);
  const auto table = f.Sub(strtab.offset, strtab.size, "ELF section name table");
  const size_t want = sizeof kSectionName;  // with its terminating zero
  std::optional<Section> found;
  for (uint64_t i = 0; i < count; ++i) {
    const Section s = section(i);
    // The first test keeps the subtraction in the second from wrapping, and the second keeps
    // memcmp inside the name table.
    if (s.name >= table.size() || table.size() - s.name < want) continue;
    // The terminating zero is compared too, so a longer name that merely begins with .pipl does
    // not match.
    if (std::memcmp(table.data() + s.name, kSectionName, want) != 0) continue;
    // The scan goes on after a hit so that a second section is refused rather than ignored.
    if (found) Fail("the ELF file has two .pipl sections");
    found = s;
  }
  if (!found) Fail("the ELF file has no .pipl section");
  // Type 8 is SHT_NOBITS, whose offset and size describe no bytes in the file; following them
  // would return unrelated data.
  if (found->type == 8) Fail("the .pipl section takes no space in the file");
  if (origin) *origin = "ELF section .pipl at file offset " + Hex(found->offset);
  return f.Sub(found->offset, found->size, ".pipl section");
}

}  // namespace detail

// ------------------------------------------------------------------ public

std::optional<std::vector<uint8_t>> FindPiplInModule(std::span<const uint8_t> file, std::string* origin,
                                                     std::string* error) {
  try {
    std::span<const uint8_t> found;
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
      found = detail::FindInPe(file, origin);
    } else if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
      found = detail::FindInElf(file, origin);
    } else {
      // With neither signature, the whole input is taken as a bare list. ReadPiplFromModule
      // compares the origin with this exact word, so the two must change together.
      if (origin) *origin = "file";
      found = file;
    }
    // Copied, so the result does not depend on the caller's buffer staying alive.
    return std::vector<uint8_t>(found.begin(), found.end());
  } catch (const detail::Failure& f) {
    detail::SetError(error, f.what);
  } catch (const std::bad_alloc&) {
    detail::SetError(error, "out of memory");
  }
  return std::nullopt;
}

std::optional<Pipl> ReadPiplFromModule(const std::filesystem::path& path, std::string* error) {
  const std::string shown = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    detail::SetError(error, shown + ": cannot open: " + std::strerror(errno));
    return std::nullopt;
  }
  std::vector<uint8_t> file;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed open-ended seek shows up as a size of -1 and is refused here. The upper limit is
  // applied before the buffer is sized to the file.
  if (size < 0 || uintmax_t(size) > detail::kMaxFileSize) {
    detail::SetError(error, shown + ": not a module file of a size this reader takes");
    return std::nullopt;
  }
  in.seekg(0, std::ios::beg);
  file.resize(size_t(size));
  if (!in.read(reinterpret_cast<char*>(file.data()), size)) {
    detail::SetError(error, shown + ": read failed");
    return std::nullopt;
  }
  std::string origin, why;
  auto bytes = FindPiplInModule(file, &origin, &why);
  if (!bytes) {
    detail::SetError(error, shown + ": " + why);
    return std::nullopt;
  }
  auto pipl = DecodePipl(*bytes, &why);
  // A bare list is expected to start with the bytes 1, 0. Without them the decoder's message would
  // mislead, so a plainer one replaces it: a text file starting "He" is reported as no module or
  // list, while one starting 1, 0 keeps the decoder's reason.
  if (!pipl && origin == "file" && (bytes->size() < 2 || (*bytes)[0] != 1 || (*bytes)[1] != 0)) {
    // Not even the start of a list: most likely a file of another kind.
    detail::SetError(error, shown + ": neither a module (a PE or ELF file) nor a property list");
    return std::nullopt;
  }
  if (!pipl) {
    detail::SetError(error, shown + ": " + origin + ": " + why);
    return std::nullopt;
  }
  pipl->origin = origin;
  return pipl;
}

}  // namespace wispfield::pipl

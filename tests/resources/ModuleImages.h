// Small module files made in memory, for the reader's tests: a PE file with one resource
// section holding a three-level resource tree, and an ELF file with a named section.
// Each knob breaks one thing the reader has to notice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wispfield::pipl::images {

class Image {
 public:
  std::vector<uint8_t> bytes;

  void Grow(size_t size) {
    if (bytes.size() < size) bytes.resize(size, 0);
  }
  void Put(size_t at, const std::vector<uint8_t>& data) {
    Grow(at + data.size());
    for (size_t i = 0; i < data.size(); ++i) bytes[at + i] = data[i];
  }
  void Put(size_t at, const std::string& text) { Put(at, std::vector<uint8_t>(text.begin(), text.end())); }
  void Le(size_t at, uint64_t v, int width) {
    Grow(at + size_t(width));
    for (int i = 0; i < width; ++i) bytes[at + size_t(i)] = uint8_t(v >> (8 * i));
  }
  void Be(size_t at, uint64_t v, int width) {
    Grow(at + size_t(width));
    for (int i = 0; i < width; ++i) bytes[at + size_t(width - 1 - i)] = uint8_t(v >> (8 * i));
  }
};

struct PeOptions {
  bool pe32_plus = true;
  std::u16string type = u"PIPL";
  uint32_t id = 16000;
  uint32_t language = 1033;
  bool type_is_data = false;  // the type entry points at data instead of a directory
  bool has_resource_directory = true;
  uint32_t data_rva_offset = 0;  // added to the data entry's address
  std::vector<uint8_t> payload;
};

// Headers, one ".rsrc" section at address 0x1000 whose raw data starts at file offset 0x200.
inline std::vector<uint8_t> MakePe(const PeOptions& o) {
  Image img;
  img.Put(0, std::string("MZ"));
  img.Le(0x3C, 0x40, 4);
  img.Put(0x40, std::string("PE\0\0", 4));
  const size_t coff = 0x44;
  const size_t opt = coff + 20;
  const size_t opt_size = o.pe32_plus ? 112 + 16 * 8 : 96 + 16 * 8;
  img.Le(coff, 0x8664, 2);
  img.Le(coff + 2, 1, 2);  // one section
  img.Le(coff + 16, opt_size, 2);
  img.Le(coff + 18, 0x2022, 2);
  img.Le(opt, o.pe32_plus ? 0x20B : 0x10B, 2);
  const size_t dirs = o.pe32_plus ? 112 : 96;
  img.Le(opt + dirs - 4, 16, 4);  // number of data directories

  // The resource tree: type directory, id directory, language directory, data entry,
  // type name, payload.
  Image rsrc;
  const size_t name_at = 88;
  const size_t payload_at = (name_at + 2 + 2 * o.type.size() + 7) & ~size_t(7);
  rsrc.Le(12, 1, 2);  // one named entry
  rsrc.Le(16, 0x80000000u | name_at, 4);
  rsrc.Le(20, o.type_is_data ? 72 : 0x80000000u | 24, 4);
  rsrc.Le(24 + 14, 1, 2);  // one id entry
  rsrc.Le(40, o.id, 4);
  rsrc.Le(44, 0x80000000u | 48, 4);
  rsrc.Le(48 + 14, 1, 2);
  rsrc.Le(64, o.language, 4);
  rsrc.Le(68, 72, 4);
  rsrc.Le(72, 0x1000 + payload_at + o.data_rva_offset, 4);
  rsrc.Le(76, o.payload.size(), 4);
  rsrc.Le(name_at, o.type.size(), 2);
  for (size_t i = 0; i < o.type.size(); ++i) rsrc.Le(name_at + 2 + 2 * i, o.type[i], 2);
  rsrc.Put(payload_at, o.payload);
  const size_t rsrc_size = rsrc.bytes.size();

  if (o.has_resource_directory) {
    img.Le(opt + dirs + 16, 0x1000, 4);
    img.Le(opt + dirs + 20, rsrc_size, 4);
  }
  const size_t section = opt + opt_size;
  img.Put(section, std::string(".rsrc"));
  img.Le(section + 8, rsrc_size, 4);
  img.Le(section + 12, 0x1000, 4);
  img.Le(section + 16, (rsrc_size + 0x1FF) & ~size_t(0x1FF), 4);
  img.Le(section + 20, 0x200, 4);
  img.Put(0x200, rsrc.bytes);
  img.Grow(0x200 + ((rsrc_size + 0x1FF) & ~size_t(0x1FF)));
  return img.bytes;
}

struct ElfOptions {
  bool wide = true;  // ELF64, else ELF32
  bool big_endian = false;
  std::string section_name = ".pipl";
  bool nobits = false;
  bool extended_numbering = false;  // section count and name index kept in section 0
  std::vector<uint8_t> payload;
};

// Header, payload, section-name table, then three section headers: null, the payload's,
// the name table's.
inline std::vector<uint8_t> MakeElf(const ElfOptions& o) {
  Image img;
  auto put = [&](size_t at, uint64_t v, int width) {
    o.big_endian ? img.Be(at, v, width) : img.Le(at, v, width);
  };
  const size_t header = o.wide ? 64 : 52;
  const size_t entsize = o.wide ? 64 : 40;
  img.Grow(header);
  img.Put(0, std::string("\x7F"
                         "ELF",
                         4));
  img.bytes[4] = o.wide ? 2 : 1;
  img.bytes[5] = o.big_endian ? 2 : 1;
  img.bytes[6] = 1;
  const size_t payload_at = header;
  img.Put(payload_at, o.payload);
  const size_t names_at = payload_at + o.payload.size();
  const std::string names =
      std::string("\0", 1) + o.section_name + std::string("\0", 1) + ".shstrtab" + std::string("\0", 1);
  img.Put(names_at, names);
  const size_t shoff = (names_at + names.size() + 7) & ~size_t(7);
  img.Grow(shoff + 3 * entsize);

  put(o.wide ? 0x28 : 0x20, shoff, o.wide ? 8 : 4);
  put(o.wide ? 0x3A : 0x2E, entsize, 2);
  put(o.wide ? 0x3C : 0x30, o.extended_numbering ? 0 : 3, 2);
  put(o.wide ? 0x3E : 0x32, o.extended_numbering ? 0xFFFF : 2, 2);

  auto section = [&](size_t index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size,
                     uint32_t link) {
    const size_t at = shoff + index * entsize;
    put(at, name, 4);
    put(at + 4, type, 4);
    put(at + (o.wide ? 0x18 : 0x10), offset, o.wide ? 8 : 4);
    put(at + (o.wide ? 0x20 : 0x14), size, o.wide ? 8 : 4);
    put(at + (o.wide ? 0x28 : 0x18), link, 4);
  };
  if (o.extended_numbering) section(0, 0, 0, 0, 3, 2);
  section(1, 1, o.nobits ? 8 : 1, payload_at, o.payload.size(), 0);
  section(2, uint32_t(1 + o.section_name.size() + 1), 3, names_at, names.size(), 0);
  return img.bytes;
}

}  // namespace wispfield::pipl::images

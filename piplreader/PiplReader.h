// Reads a plug-in property list back out of a built module and shows it.
//
// Finds the list in a 64- or 32-bit PE file (the resource of type "PIPL", id 16000,
// language 1033, located through the section table and the resource directory tree), in
// an ELF file (the ".pipl" section), or takes a file that holds nothing but the list.
// Decodes and checks it: header, count, each property's vendor, id, length and padding,
// the encodings of the properties it knows, and that nothing follows the last one; then
// that it is an effect's list as a host reads one: every property the format gives an
// effect present, the effect kind, names without control characters, an entry point
// that names a function, a version word within its fields. Messages say what is wrong
// in words, naming the property and where it lies.
//
// Every read is bounds-checked; any input, however damaged, yields either a list or an
// error text, never a crash. Independent of the effect's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wispfield::pipl {

struct Property {
  uint32_t vendor = 0;  // four-character code, first character in the top byte
  uint32_t key = 0;
  uint32_t id = 0;
  size_t offset = 0;          // of the property's first byte within the list
  std::vector<uint8_t> data;  // `length` bytes, padding not included
};

struct VersionPair {
  uint16_t major = 0;
  uint16_t minor = 0;
};

// The packed effect version word: version bits 19-21, subversion 15-18, fix 11-14,
// stage 9-10 (0 develop, 1 alpha, 2 beta, 3 release), build 0-8.
struct EffectVersion {
  unsigned major = 0, minor = 0, fix = 0, stage = 0, build = 0;
};
EffectVersion DecodeEffectVersion(uint32_t word);
const char* StageName(unsigned stage);

struct EntryPoint {
  uint32_t key = 0;  // the platform's code key, e.g. `8664`
  std::string function;
};

struct Pipl {
  std::string origin;  // where it was found, for display
  size_t size = 0;     // bytes, as stored
  uint16_t header_word = 0;
  uint32_t list_version = 0;
  std::vector<Property> properties;  // in stored order

  // The properties this reader knows, decoded; absent when the list lacks them.
  std::optional<uint32_t> kind;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::vector<EntryPoint> entry_points;
  std::optional<VersionPair> pipl_version;
  std::optional<VersionPair> spec_version;
  std::optional<uint32_t> effect_version;
  std::optional<uint16_t> info_flags;
  std::optional<uint32_t> out_flags;
  std::optional<uint32_t> out_flags2;
  std::optional<std::string> match_name;
  std::optional<uint32_t> reserved_info;
};

// Decodes and checks a list that fills `bytes` exactly. On failure returns nothing and,
// when `error` is given, says what is wrong and where.
std::optional<Pipl> DecodePipl(std::span<const uint8_t> bytes, std::string* error = nullptr);

// The list's bytes inside a module image held in memory: a PE file's "PIPL" resource, an
// ELF file's ".pipl" section, or, for any other file, the whole file. `origin` tells
// which.
std::optional<std::vector<uint8_t>> FindPiplInModule(std::span<const uint8_t> file, std::string* origin,
                                                     std::string* error = nullptr);

// Reads a module file, finds its list and decodes it.
std::optional<Pipl> ReadPiplFromModule(const std::filesystem::path& path, std::string* error = nullptr);

// The list as text, one property a line, in stored order.
std::string FormatPipl(const Pipl& pipl);

// `eFKT`, with characters outside printable ASCII as \xNN.
std::string FourCCText(uint32_t code);

}  // namespace wispfield::pipl

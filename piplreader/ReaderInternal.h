// What the reader's source files share: the format's constants as the reader knows them, the
// failure that any check raises, and a bounds-checked view of untrusted bytes. Not part
// of the reader's interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "piplreader/PiplReader.h"

namespace wispfield::pipl::detail {

// What the module files hold; kept here rather than shared with the writer so that the
// reader checks the format, not the writer's idea of it.
constexpr uint32_t Code(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}
inline constexpr uint32_t kVendorCode = Code("8BIM");
inline constexpr uint32_t kEffectKind = Code("eFKT");
inline constexpr char kTypeName[] = "PIPL";
inline constexpr uint32_t kId = 16000;
inline constexpr uint32_t kLanguage = 1033;
inline constexpr char kSectionName[] = ".pipl";
inline constexpr uintmax_t kMaxFileSize = uintmax_t(1) << 31;

// Any failure while reading untrusted bytes; caught at each public function.
struct Failure {
  std::string what;
};

[[noreturn]] inline void Fail(std::string what) { throw Failure{std::move(what)}; }

inline std::string Hex(uint64_t v, int digits = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}
inline std::string Dec(uint64_t v) { return std::to_string(v); }

// A bounds-checked window onto bytes, in one byte order.
class View {
 public:
  explicit View(std::span<const uint8_t> bytes, bool big_endian = false) : bytes_(bytes), big_(big_endian) {}

  uint64_t size() const { return bytes_.size(); }
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size() && length <= size() - offset; }

  void Need(uint64_t offset, uint64_t length, const char* what) const {
    if (!Has(offset, length))
      Fail(std::string(what) + " (" + Dec(length) + " bytes at " + Hex(offset) + ") lies outside the " +
           Dec(size()) + " bytes available");
  }
  std::span<const uint8_t> Sub(uint64_t offset, uint64_t length, const char* what) const {
    Need(offset, length, what);
    return bytes_.subspan(size_t(offset), size_t(length));
  }
  uint8_t U8(uint64_t offset, const char* what) const { return Sub(offset, 1, what)[0]; }
  uint16_t U16(uint64_t offset, const char* what) const { return uint16_t(Unsigned(offset, 2, what)); }
  uint32_t U32(uint64_t offset, const char* what) const { return uint32_t(Unsigned(offset, 4, what)); }
  uint64_t U64(uint64_t offset, const char* what) const { return Unsigned(offset, 8, what); }

 private:
  uint64_t Unsigned(uint64_t offset, unsigned width, const char* what) const {
    auto b = Sub(offset, width, what);
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t(b[big_ ? width - 1 - i : i]) << (8 * i);
    return v;
  }

  std::span<const uint8_t> bytes_;
  bool big_;
};

// A string in double quotes, with quotes and backslashes escaped and every byte outside
// printable ASCII as \xNN, so that a damaged list cannot garble a terminal.
inline std::string Quoted(const std::string& s) {
  std::string out = "\"";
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

inline void SetError(std::string* error, std::string what) {
  if (error) *error = std::move(what);
}

// The list's bytes inside a PE file (its "PIPL" resource) or an ELF file (its ".pipl"
// section); `origin` says where (ModuleSections.cpp).
std::span<const uint8_t> FindInPe(std::span<const uint8_t> file, std::string* origin);
std::span<const uint8_t> FindInElf(std::span<const uint8_t> file, std::string* origin);

// Decodes and checks a list that fills `bytes` exactly (PiplDecode.cpp).
Pipl Decode(std::span<const uint8_t> bytes);

}  // namespace wispfield::pipl::detail

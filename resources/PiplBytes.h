// The plug-in property list, byte for byte, built at compile time from the effect's
// identity constants. The Linux module carries these bytes in a section of its own, the
// Windows module as its "PIPL" resource (written out by PiplGen.cpp during the build), so
// what the host reads before loading the module and what global setup later declares
// come from one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/WispfieldIdentity.h"

namespace wispfield::pipl {

// A four-character code is an integer whose most significant byte is the first
// character; stored little-endian, its characters appear in reverse.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kVendor = FourCC("8BIM");
inline constexpr uint32_t kKindEffect = FourCC("eFKT");

inline constexpr uint32_t kKeyKind = FourCC("kind");
inline constexpr uint32_t kKeyName = FourCC("name");
inline constexpr uint32_t kKeyCategory = FourCC("catg");
inline constexpr uint32_t kKeyCodeWin64X86 = FourCC("8664");
inline constexpr uint32_t kKeyPiplVersion = FourCC("ePVR");
inline constexpr uint32_t kKeySpecVersion = FourCC("eSVR");
inline constexpr uint32_t kKeyEffectVersion = FourCC("eVER");
inline constexpr uint32_t kKeyInfoFlags = FourCC("eINF");
inline constexpr uint32_t kKeyOutFlags = FourCC("eGLO");
inline constexpr uint32_t kKeyOutFlags2 = FourCC("eGL2");
inline constexpr uint32_t kKeyMatchName = FourCC("eMNA");
inline constexpr uint32_t kKeyReservedInfo = FourCC("aeFL");

inline constexpr uint16_t kHeaderWord = 1;
inline constexpr uint32_t kListVersion = 0;
inline constexpr size_t kHeaderSize = 10;    // header word, list version, count
inline constexpr size_t kPropertyHead = 16;  // vendor, key, id, length

// The Windows resource that holds the list.
inline constexpr char kResourceType[] = "PIPL";
inline constexpr uint16_t kResourceId = 16000;
inline constexpr uint16_t kResourceLanguage = 1033;  // U.S. English
// The ELF section that holds it in the Linux module.
inline constexpr char kElfSection[] = ".pipl";

constexpr size_t PadTo4(size_t n) { return (n + 3) & ~size_t(3); }
// A counted string: length byte, characters, zeros up to a multiple of 4, all counted.
constexpr size_t CountedStringSize(size_t chars) { return PadTo4(1 + chars); }
// A terminated string: characters, a zero, zeros up to a multiple of 4, all counted.
constexpr size_t TerminatedStringSize(size_t chars) { return PadTo4(chars + 1); }

template <size_t N>
constexpr size_t Chars(const char (&)[N]) {
  return N - 1;
}

namespace detail {

namespace id = wispfield::identity;

// Called only where the list being built is wrong. Neither is constexpr, so reaching one
// stops the constant evaluation of the list, and the compiler's message names it.
inline void PropertyDataDoesNotMatchItsLength() {}
inline void PropertiesDoNotFillTheList() {}

// Data lengths of the twelve properties, in list order.
inline constexpr std::array<size_t, 12> kDataLengths = {
    4,                                                 // kind
    CountedStringSize(Chars(id::kEffectName)),         // name
    CountedStringSize(Chars(id::kCategory)),           // catg
    TerminatedStringSize(Chars(id::kEntryPointName)),  // 8664
    4,                                                 // ePVR
    4,                                                 // eSVR
    4,                                                 // eVER
    2,                                                 // eINF (padded to 4, padding not counted)
    4,                                                 // eGLO
    4,                                                 // eGL2
    CountedStringSize(Chars(id::kMatchName)),          // eMNA
    4,                                                 // aeFL
};

constexpr size_t ListSize() {
  size_t size = kHeaderSize;
  for (size_t length : kDataLengths) size += kPropertyHead + PadTo4(length);
  return size;
}

template <size_t N>
class Writer {
 public:
  constexpr explicit Writer(std::array<uint8_t, N>& out) : out_(out) {}
  constexpr size_t position() const { return pos_; }

  constexpr void U8(uint8_t v) { out_[pos_++] = v; }
  constexpr void U16(uint16_t v) {
    U8(uint8_t(v));
    U8(uint8_t(v >> 8));
  }
  constexpr void U32(uint32_t v) {
    U16(uint16_t(v));
    U16(uint16_t(v >> 16));
  }
  constexpr void Zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) U8(0);
  }

  // Opens a property whose data is `length` bytes; Close pads it to a multiple of 4.
  constexpr void Open(uint32_t key, size_t length) {
    U32(kVendor);
    U32(key);
    U32(0);  // property id
    U32(uint32_t(length));
    data_start_ = pos_;
    data_length_ = length;
  }
  constexpr void Close() {
    // The data written must match the length declared; a mismatch stops compilation.
    if (pos_ - data_start_ != data_length_) PropertyDataDoesNotMatchItsLength();
    Zeros(PadTo4(data_length_) - data_length_);
  }

  template <size_t M>
  constexpr void CountedString(uint32_t key, const char (&s)[M]) {
    static_assert(M - 1 <= 255, "a counted string holds at most 255 characters");
    Open(key, CountedStringSize(M - 1));
    U8(uint8_t(M - 1));
    for (size_t i = 0; i + 1 < M; ++i) U8(uint8_t(s[i]));
    Zeros(CountedStringSize(M - 1) - M);
    Close();
  }
  template <size_t M>
  constexpr void TerminatedString(uint32_t key, const char (&s)[M]) {
    Open(key, TerminatedStringSize(M - 1));
    for (size_t i = 0; i + 1 < M; ++i) U8(uint8_t(s[i]));
    Zeros(TerminatedStringSize(M - 1) - (M - 1));
    Close();
  }
  constexpr void Word32(uint32_t key, uint32_t v) {
    Open(key, 4);
    U32(v);
    Close();
  }
  constexpr void Versions(uint32_t key, uint16_t major, uint16_t minor) {
    Open(key, 4);
    U16(major);
    U16(minor);
    Close();
  }

 private:
  std::array<uint8_t, N>& out_;
  size_t pos_ = 0;
  size_t data_start_ = 0;
  size_t data_length_ = 0;
};

}  // namespace detail

inline constexpr size_t kPropertyCount = detail::kDataLengths.size();
inline constexpr size_t kPiplSize = detail::ListSize();
static_assert(kPiplSize == 326, "the property list is 326 bytes with these contents");

constexpr std::array<uint8_t, kPiplSize> BuildPipl() {
  namespace id = wispfield::identity;
  std::array<uint8_t, kPiplSize> bytes{};
  detail::Writer<kPiplSize> w(bytes);
  w.U16(kHeaderWord);
  w.U32(kListVersion);
  w.U32(uint32_t(kPropertyCount));
  w.Word32(kKeyKind, kKindEffect);
  w.CountedString(kKeyName, id::kEffectName);
  w.CountedString(kKeyCategory, id::kCategory);
  w.TerminatedString(kKeyCodeWin64X86, id::kEntryPointName);
  w.Versions(kKeyPiplVersion, id::kPiplVersionMajor, id::kPiplVersionMinor);
  w.Versions(kKeySpecVersion, id::kEffectSpecVersionMajor, id::kEffectSpecVersionMinor);
  w.Word32(kKeyEffectVersion, id::kVersionWord);
  w.Open(kKeyInfoFlags, 2);
  w.U16(0);
  w.Close();
  w.Word32(kKeyOutFlags, id::kGlobalOutFlags);
  w.Word32(kKeyOutFlags2, id::kGlobalOutFlags2);
  w.CountedString(kKeyMatchName, id::kMatchName);
  w.Word32(kKeyReservedInfo, 0);
  if (w.position() != kPiplSize) detail::PropertiesDoNotFillTheList();
  return bytes;
}

inline constexpr std::array<uint8_t, kPiplSize> kPiplBytes = BuildPipl();

}  // namespace wispfield::pipl

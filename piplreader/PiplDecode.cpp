// The list itself: the header, each property's head, data and padding, and the
// encodings of the properties the reader knows.
#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "piplreader/PiplReader.h"
#include "piplreader/ReaderInternal.h"

namespace wispfield::pipl {
namespace detail {
namespace {

// The back quotes show where the key begins and ends in a message, since a key can hold spaces or
// grow past four characters once FourCCText has escaped its unprintable bytes.
std::string KeyText(uint32_t key) {
  std::string out(1, '`');
  out += FourCCText(key);
  out += '`';
  return out;
}

// p.data leaves out the padding that follows it in the list, so the length compared is the stored
// one: a 16-bit word counts 2 bytes here although it takes 4 in the list.
void ExpectLength(const Property& p, size_t length) {
  if (p.data.size() != length)
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": data is " + Dec(p.data.size()) +
         " bytes, expected " + Dec(length));
}

uint32_t Word32(const Property& p) {
  ExpectLength(p, 4);
  return View(p.data).U32(0, "data");
}
uint16_t Word16(const Property& p) {
  ExpectLength(p, 2);
  return View(p.data).U16(0, "data");
}
VersionPair Versions(const Property& p) {
  ExpectLength(p, 4);
  View v(p.data);
  return VersionPair{v.U16(0, "major"), v.U16(2, "minor")};
}

// The index i counts from the start of the data, while p.offset is where the property's head
// starts in the list, so a message gives both. With from at the end of the data there is nothing
// to check.
void ExpectZeros(const Property& p, size_t from, const char* what) {
  for (size_t i = from; i < p.data.size(); ++i)
    if (p.data[i] != 0)
      Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": " + what + " byte " + Dec(i) +
           " of the data is " + Hex(p.data[i], 2) + ", expected 0");
}

// Length byte, characters, zeros to a multiple of 4, all counted in the length.
std::string CountedString(const Property& p) {
  // Has to come before p.data[0], which needs at least one byte.
  if (p.data.empty()) Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": empty counted string");
  const size_t chars = p.data[0];
  // Rounds the length byte and the characters up to a multiple of 4: 4 characters give (1 + 4 + 3)
  // & ~3 = 8, so three zeros follow, and 3 characters give 4 with none. No characters at all still
  // take 4 bytes.
  const size_t expected = (1 + chars + 3) & ~size_t(3);
  if (p.data.size() != expected)
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": counted string of " + Dec(chars) +
         " characters takes " + Dec(p.data.size()) + " bytes, expected " + Dec(expected));
  ExpectZeros(p, 1 + chars, "padding");
  return std::string(p.data.begin() + 1, p.data.begin() + 1 + long(chars));
}

// Characters, a zero, zeros to a multiple of 4, all counted.
std::string TerminatedString(const Property& p) {
  // The scan stops at the first zero, so a zero inside the text ends it and whatever follows has
  // to pass as padding.
  size_t chars = 0;
  while (chars < p.data.size() && p.data[chars] != 0) ++chars;
  if (chars == p.data.size())
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": string has no terminating zero");
  // The added 1 is the terminator: 3 characters fit in 4 bytes, 4 characters need 8.
  const size_t expected = (chars + 1 + 3) & ~size_t(3);
  if (p.data.size() != expected)
    Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": terminated string of " + Dec(chars) +
         " characters takes " + Dec(p.data.size()) + " bytes, expected " + Dec(expected));
  ExpectZeros(p, chars, "padding");
  return std::string(p.data.begin(), p.data.begin() + long(chars));
}

// The value is decoded before the call, so a repeated property that is also malformed is reported
// for its encoding and not for the repetition.
template <typename T>
void Once(std::optional<T>& slot, T value, const Property& p) {
  if (slot) Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": the property appears twice");
  slot = std::move(value);
}

// Needs the raw properties in place and fills the typed fields beside them, leaving the raw
// entries as they are. Unknown keys may repeat. A key added here also needs a case in FormatPipl,
// or it is printed as raw bytes.
void DecodeKnown(Pipl& pipl) {
  for (const Property& p : pipl.properties) {
    switch (p.key) {
      case Code("kind"):
        Once(pipl.kind, Word32(p), p);
        break;
      case Code("name"):
        Once(pipl.name, CountedString(p), p);
        break;
      case Code("catg"):
        Once(pipl.category, CountedString(p), p);
        break;
      case Code("eMNA"):
        Once(pipl.match_name, CountedString(p), p);
        break;
      case Code("8664"): {
        // Entry points are kept in a vector and not in an optional, so Once can't guard them; this
        // search by key does the same job.
        for (const EntryPoint& e : pipl.entry_points)
          if (e.key == p.key)
            Fail(KeyText(p.key) + " at byte " + Dec(p.offset) + ": the property appears twice");
        pipl.entry_points.push_back(EntryPoint{p.key, TerminatedString(p)});
        break;
      }
      case Code("ePVR"):
        Once(pipl.pipl_version, Versions(p), p);
        break;
      case Code("eSVR"):
        Once(pipl.spec_version, Versions(p), p);
        break;
      case Code("eVER"):
        Once(pipl.effect_version, Word32(p), p);
        break;
      case Code("eINF"):
        Once(pipl.info_flags, Word16(p), p);
        break;
      case Code("eGLO"):
        Once(pipl.out_flags, Word32(p), p);
        break;
      case Code("eGL2"):
        Once(pipl.out_flags2, Word32(p), p);
        break;
      case Code("aeFL"):
        Once(pipl.reserved_info, Word32(p), p);
        break;
      default:
        break;  // kept raw, shown as bytes
    }
  }
}

// The properties an effect's list carries, as the list's text names them.
struct KnownProperty {
  uint32_t key;
  const char* label;
};
// CheckAsAnEffectsList demands every key in this table and then dereferences some of the matching
// optionals, so dropping a row can remove the guarantee those dereferences rest on.
constexpr KnownProperty kEffectProperties[] = {
    {Code("kind"), "Kind"},        {Code("name"), "Name"},         {Code("catg"), "Category"},
    {Code("8664"), "Entry point"}, {Code("ePVR"), "PiPL version"}, {Code("eSVR"), "API version"},
    {Code("eVER"), "Version"},     {Code("eINF"), "Info flags"},   {Code("eGLO"), "Out flags"},
    {Code("eGL2"), "Out flags 2"}, {Code("eMNA"), "Match name"},   {Code("aeFL"), "Reserved info"},
};

// "Kind property (`kind`)"
std::string Described(uint32_t key) {
  for (const KnownProperty& known : kEffectProperties)
    if (known.key == key) return std::string(known.label) + " property (" + KeyText(key) + ")";
  return "property " + KeyText(key);
}

// A name the host shows or looks up: not empty, and characters only.
void CheckText(const std::string& text, uint32_t key) {
  if (text.empty()) Fail("the " + Described(key) + " is empty");
  for (size_t i = 0; i < text.size(); ++i) {
    // Goes through uint8_t because a plain char may be signed, and bytes from 0x80 up would then
    // compare below 0x20. Those bytes pass, so text beyond ASCII is accepted.
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x20 || c == 0x7F)
      Fail("the " + Described(key) + " holds the control character " + Hex(c, 2) + " at character " +
           Dec(i + 1) + ": " + Quoted(text));
  }
}

// The name of a function a module can export: a letter or underscore, then letters,
// digits and underscores.
bool IsFunctionName(const std::string& name) {
  // Plain ASCII ranges keep the answer independent of the locale.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The empty test has to come first, as name[0] is read right after it. Main_2 passes, 2Main
  // fails on its first character.
  return !name.empty() && letter(name[0]) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
}

// What a host needs of an effect's list beyond the encoding of each property: every
// property the format gives an effect, the effect kind, names made of characters, an
// entry point that names a function, and a version word within its fields.
void CheckAsAnEffectsList(const Pipl& pipl) {
  // Must run before the dereferences below. For a key found in properties, DecodeKnown has either
  // filled the field or thrown, so after this loop kind, name, category, match_name and
  // effect_version hold values.
  for (const KnownProperty& known : kEffectProperties) {
    const bool present = std::any_of(pipl.properties.begin(), pipl.properties.end(),
                                     [&](const Property& p) { return p.key == known.key; });
    if (!present) Fail("the list has no " + Described(known.key) + ", which every effect's list has");
  }
  if (*pipl.kind != kEffectKind)
    Fail("the " + Described(Code("kind")) + " is " + KeyText(*pipl.kind) +
         " where an effect's list has `eFKT`");
  CheckText(*pipl.name, Code("name"));
  CheckText(*pipl.category, Code("catg"));
  CheckText(*pipl.match_name, Code("eMNA"));
  for (const EntryPoint& entry : pipl.entry_points) {
    // Comes before IsFunctionName so that an empty name or a control character gets its own, more
    // exact message.
    CheckText(entry.function, entry.key);
    if (!IsFunctionName(entry.function))
      Fail("the " + Described(entry.key) + " names " + Quoted(entry.function) +
           ", which is not the name of a function a module can export");
  }
  // These are the low 3 + 4 + 4 + 2 + 9 = 22 bits, the ones DecodeEffectVersion extracts. It drops
  // higher bits without notice: 0x00480601 would read as version 1.0.0, just like 0x00080601.
  constexpr uint32_t kVersionFields = 0x003FFFFF;  // version, subversion, fix, stage, build
  if (*pipl.effect_version & ~kVersionFields)
    Fail("the " + Described(Code("eVER")) + " is " + Hex(*pipl.effect_version, 8) +
         ", which sets bits outside the version, subversion, fix, stage and build");
}

}  // namespace

// Splits the bytes into raw properties, decodes the known ones, then tests the whole as an
// effect's list; each pass relies on what the one before has established. Failures leave by
// exception, so a partly filled Pipl is never returned.
Pipl Decode(std::span<const uint8_t> bytes) {
  View v(bytes);
  Pipl pipl;
  pipl.size = bytes.size();
  // The header is 2 bytes of header word, 4 of list version and 4 of count, so this one test
  // covers the three reads below.
  if (bytes.size() < 10) Fail("the list is " + Dec(bytes.size()) + " bytes, shorter than its 10-byte header");
  pipl.header_word = v.U16(0, "header word");
  if (pipl.header_word != 1)
    Fail("the header is damaged: it begins with the number " + Dec(pipl.header_word) +
         " where a property list begins with 1");
  pipl.list_version = v.U32(2, "list version");
  if (pipl.list_version != 0)
    Fail("the header is damaged: its list version is " + Dec(pipl.list_version) +
         " where a property list has 0");
  const uint32_t count = v.U32(6, "property count");

  uint64_t pos = 10;
  // The count comes from the input and nothing is reserved from it, so a huge value just fails at
  // the first head the list has no room for.
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where =
        "property " + Dec(uint64_t(i) + 1) + " of " + Dec(count) + " at byte " + Dec(pos);
    if (!v.Has(pos, 16))
      Fail(where + ": its 16-byte head runs past the end of the " + Dec(v.size()) + "-byte list");
    Property p;
    p.offset = size_t(pos);
    p.vendor = v.U32(pos, "vendor");
    p.key = v.U32(pos + 4, "key");
    p.id = v.U32(pos + 8, "id");
    const uint32_t length = v.U32(pos + 12, "length");
    const std::string named = where + " (" + KeyText(p.key) + ")";
    if (p.vendor != kVendorCode) Fail(named + ": vendor is " + KeyText(p.vendor) + ", expected `8BIM`");
    if (p.id != 0) Fail(named + ": id is " + Dec(p.id) + ", expected 0");
    // Widened before the 3 is added: a length of 0xFFFFFFFF becomes 0x100000000, where 32-bit
    // arithmetic would wrap to 0 and pass the test below.
    const uint64_t padded = (uint64_t(length) + 3) & ~uint64_t(3);
    if (!v.Has(pos + 16, padded))
      Fail(named + ": " + Dec(length) + " bytes of data" + (padded != length ? " and padding" : "") +
           " run past the end of the " + Dec(v.size()) + "-byte list");
    auto data = v.Sub(pos + 16, length, "data");
    p.data.assign(data.begin(), data.end());
    // The length field doesn't count these bytes. For a length of 5, padded is 8 and the bytes at
    // k = 5, 6 and 7 must be zero.
    for (uint64_t k = length; k < padded; ++k) {
      const uint8_t b = v.U8(pos + 16 + k, "padding");
      if (b != 0)
        Fail(named + ": padding byte at " + Dec(pos + 16 + k) + " is " + Hex(b, 2) + ", expected 0");
    }
    pipl.properties.push_back(std::move(p));
    // A property at 10 with 5 bytes of data takes 16 + 8 bytes, so the next head is at 34.
    pos += 16 + padded;
  }
  // The count and the size have to agree, so trailing bytes are refused. Each step was tested
  // against the end, so pos can't lie beyond it and the subtraction doesn't wrap.
  if (pos != v.size())
    Fail(Dec(v.size() - pos) + " bytes follow the last of the " + Dec(count) + " properties, at byte " +
         Dec(pos));
  DecodeKnown(pipl);
  CheckAsAnEffectsList(pipl);
  return pipl;
}

}  // namespace detail

// From the top down the fields are 3, 4, 4, 2 and 9 bits wide: 0x00091E04 gives major 1, minor 2,
// fix 3, stage 3 and build 4.
EffectVersion DecodeEffectVersion(uint32_t word) {
  return EffectVersion{(word >> 19) & 0x7, (word >> 15) & 0xF, (word >> 11) & 0xF, (word >> 9) & 0x3,
                       word & 0x1FF};
}

const char* StageName(unsigned stage) {
  static constexpr const char* kNames[] = {"develop", "alpha", "beta", "release"};
  return stage < 4 ? kNames[stage] : "?";
}

// A Failure or std::bad_alloc becomes an empty result with a message; other exceptions pass
// through to the caller.
std::optional<Pipl> DecodePipl(std::span<const uint8_t> bytes, std::string* error) {
  try {
    return detail::Decode(bytes);
  } catch (const detail::Failure& f) {
    detail::SetError(error, f.what);
  } catch (const std::bad_alloc&) {
    detail::SetError(error, "out of memory");
  }
  return std::nullopt;
}

}  // namespace wispfield::pipl

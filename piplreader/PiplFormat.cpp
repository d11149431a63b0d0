// The list as text: one property a line, in stored order, with the values the reader
// knows decoded and everything else shown as bytes.
#include <algorithm>
#include <cstdio>
#include <string>

#include "piplreader/PiplReader.h"
#include "piplreader/ReaderInternal.h"

namespace wispfield::pipl {
namespace {

using detail::Code;
using detail::Dec;
using detail::Hex;
using detail::Quoted;

std::string Pair(const VersionPair& v) { return Dec(v.major) + "." + Dec(v.minor); }

// The full size is printed even when the bytes are cut off after kShown, so a shortened line still
// tells how long the property is.
std::string RawBytes(const std::vector<uint8_t>& data) {
  std::string out = Dec(data.size()) + " bytes";
  constexpr size_t kShown = 32;
  for (size_t i = 0; i < data.size() && i < kShown; ++i) {
    // Room for exactly a space, two hex digits and the terminating zero, which is enough because a
    // uint8_t never needs a third digit.
    char buf[4];
    std::snprintf(buf, sizeof buf, " %02X", data[i]);
    out += buf;
  }
  if (data.size() > kShown) out += " ...";
  return out;
}

std::string Line(const Property& p, const std::string& label, const std::string& value) {
  std::string out = "  " + FourCCText(p.key);
  // A plain key gives 2 + 4 + 2 = 8 columns. A key lengthened by escapes pushes its line to the
  // right and is not cut, since the new size is always at least two more than the old.
  out.resize(std::max<size_t>(out.size() + 2, 8), ' ');
  std::string l = label;
  // Labels take 15 columns with at least one blank after them, so behind a plain key the value
  // follows 23 characters.
  l.resize(std::max<size_t>(l.size() + 1, 15), ' ');
  return out + l + value + "\n";
}

}  // namespace

// Takes the highest byte first, so 0x6B696E64 reads as kind. The backslash is escaped too, which
// keeps an escaped byte distinct from a stored backslash followed by x and digits.
std::string FourCCText(uint32_t code) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t c = uint8_t(code >> shift);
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

// The properties vector sets which lines appear and in what order, while the values come from the
// typed fields. DecodePipl fills the field of each known property it stores, so the value_or
// defaults only matter for a Pipl put together in another way.
std::string FormatPipl(const Pipl& pipl) {
  std::string out = "Property list";
  if (!pipl.origin.empty()) out += " in " + pipl.origin;
  out += ": " + Dec(pipl.size) + " bytes, " + Dec(pipl.properties.size()) + " properties\n";
  for (const Property& p : pipl.properties) {
    switch (p.key) {
      case Code("kind"): {
        const uint32_t kind = pipl.kind.value_or(0);
        out += Line(p, "Kind", FourCCText(kind) + (kind == detail::kEffectKind ? " (effect)" : ""));
        break;
      }
      case Code("name"):
        out += Line(p, "Name", Quoted(pipl.name.value_or("")));
        break;
      case Code("catg"):
        out += Line(p, "Category", Quoted(pipl.category.value_or("")));
        break;
      case Code("8664"): {
        // Stays empty if no entry has this key, and the line then shows a pair of quotes with
        // nothing between.
        std::string function;
        for (const EntryPoint& e : pipl.entry_points)
          if (e.key == p.key) function = e.function;
        out += Line(p, "Entry point", Quoted(function) + " (64-bit Windows, x86-64)");
        break;
      }
      case Code("ePVR"):
        out += Line(p, "PiPL version", Pair(pipl.pipl_version.value_or(VersionPair{})));
        break;
      case Code("eSVR"):
        out += Line(p, "API version", Pair(pipl.spec_version.value_or(VersionPair{})));
        break;
      case Code("eVER"): {
        const uint32_t word = pipl.effect_version.value_or(0);
        // The decoded form and the word are both shown, as in 1.2.3 release build 4 (0x00091E04).
        const EffectVersion v = DecodeEffectVersion(word);
        out += Line(p, "Version",
                    Dec(v.major) + "." + Dec(v.minor) + "." + Dec(v.fix) + " " + StageName(v.stage) +
                        " build " + Dec(v.build) + " (" + Hex(word, 8) + ")");
        break;
      }
      case Code("eINF"):
        out += Line(p, "Info flags", Hex(pipl.info_flags.value_or(0), 4));
        break;
      case Code("eGLO"):
        out += Line(p, "Out flags", Hex(pipl.out_flags.value_or(0), 8));
        break;
      case Code("eGL2"):
        out += Line(p, "Out flags 2", Hex(pipl.out_flags2.value_or(0), 8));
        break;
      case Code("eMNA"):
        out += Line(p, "Match name", Quoted(pipl.match_name.value_or("")));
        break;
      case Code("aeFL"):
        out += Line(p, "Reserved info", Hex(pipl.reserved_info.value_or(0), 8));
        break;
      default:
        out += Line(p, "(unknown)", RawBytes(p.data));
        break;
    }
  }
  return out;
}

}  // namespace wispfield::pipl

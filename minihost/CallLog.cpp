/*
 * Turns recorded host calls and the ledger of resources still held into plain text. One line is
 * built per call, from its sequence number and kind name, then the fields that matter for that
 * kind, then its result. The ledger report instead lists what is still outstanding, one line per
 * entry. Both take pixel formats through the same four-character helper, so a format reads alike
 * in either text. Nothing here changes a call or the ledger.
 */
#include "minihost/CallLog.h"

#include <cstdio>
#include <sstream>

namespace minihost {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kAddParam:
      return "add_param";
    case CallKind::kCheckoutParam:
      return "checkout_param";
    case CallKind::kCheckinParam:
      return "checkin_param";
    case CallKind::kProgress:
      return "progress";
    case CallKind::kCopy:
      return "copy";
    case CallKind::kIterate8:
      return "iterate";
    case CallKind::kIterate16:
      return "iterate16";
    case CallKind::kIterateFloat:
      return "iterateFloat";
    case CallKind::kAcquireSuite:
      return "AcquireSuite";
    case CallKind::kReleaseSuite:
      return "ReleaseSuite";
    case CallKind::kNewWorld:
      return "PF_NewWorld";
    case CallKind::kDisposeWorld:
      return "PF_DisposeWorld";
    case CallKind::kGetPixelFormat:
      return "PF_GetPixelFormat";
    case CallKind::kUpdateParamUI:
      return "PF_UpdateParamUI";
    case CallKind::kSprintf:
      return "sprintf";
    case CallKind::kStrcpy:
      return "strcpy";
  }
  // Reached only by a value with no case above. The switch has no default, so a new kind needs a
  // case here or it prints as "?".
  return "?";
}

bool Failable(CallKind kind) { return kind != CallKind::kSprintf && kind != CallKind::kStrcpy; }

namespace {
std::string FormatText(PF_PixelFormat format) {
  char text[5];
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((format >> (8 * i)) & 0xFF);
    text[i] = (c >= 32 && c < 127) ? c : '?';
  }
  text[4] = '\0';
  return text;
}
}  // namespace

std::string Describe(const Call& call) {
  std::ostringstream out;
  out << '#' << call.seq << ' ' << CallKindName(call.kind);
  switch (call.kind) {
    case CallKind::kAddParam:
      out << " index=" << call.index << " \"" << call.record.name << "\" type=" << call.record.param_type
          << " id=" << call.record.uu.id;
      break;
    case CallKind::kCheckoutParam:
      out << " index=" << call.index << " time=" << call.time << '/' << call.time_step << '/'
          << call.time_scale;
      break;
    case CallKind::kCheckinParam:
      out << " index=" << call.index;
      break;
    case CallKind::kProgress:
      out << ' ' << call.count << '/' << call.total;
      break;
    case CallKind::kCopy:
      out << ' ' << call.src_width << 'x' << call.src_height << " -> " << call.width << 'x' << call.height
          << ' ' << FormatText(call.format) << (call.has_area ? " rects" : "");
      break;
    case CallKind::kIterate8:
    case CallKind::kIterate16:
    case CallKind::kIterateFloat:
      // count and total hold the two ends of the progress range here, whereas kProgress prints the
      // same fields as a fraction.
      out << " progress=" << call.count << ".." << call.total << " dst=" << call.width << 'x' << call.height;
      if (call.has_src)
        out << " src=" << call.src_width << 'x' << call.src_height;
      else
        out << " no src";
      if (call.has_area)
        out << " area=" << call.area.left << ',' << call.area.top << ',' << call.area.right << ','
            << call.area.bottom;
      break;
    case CallKind::kAcquireSuite:
    case CallKind::kReleaseSuite:
      out << " \"" << call.name << "\" " << call.version;
      break;
    case CallKind::kNewWorld:
      out << ' ' << call.width << 'x' << call.height << ' ' << FormatText(call.format)
          << (call.clear ? " clear" : " uncleared");
      break;
    case CallKind::kDisposeWorld:
      out << ' ' << call.width << 'x' << call.height << ' ' << FormatText(call.format);
      break;
    case CallKind::kGetPixelFormat:
      out << ' ' << FormatText(call.format);
      break;
    case CallKind::kUpdateParamUI:
      out << " index=" << call.index << " \"" << call.record.name << "\" ui_flags=" << call.record.ui_flags;
      break;
    case CallKind::kSprintf:
    case CallKind::kStrcpy:
      out << " \"" << call.name << '"';
      break;
  }
  // Added for every kind, so a failed call still shows its arguments ahead of its error code.
  out << " -> " << call.result << (call.injected ? " (scripted)" : "");
  return out.str();
}

// Empty when all four lists are, so an empty string means nothing is held and no problem was
// noted. Entries print whatever their count: a suite held twice gives one line ending "held 2
// time(s)".
std::string LedgerState::Report() const {
  std::ostringstream out;
  for (const Suite& suite : suites)
    out << "suite \"" << suite.name << "\" " << suite.version << " held " << suite.count << " time(s)\n";
  for (const Checkout& checkout : checkouts) out << "parameter " << checkout.index << " checked out\n";
  for (const NewWorld& world : worlds)
    out << "world " << world.width << 'x' << world.height << ' ' << FormatText(world.format)
        << " not disposed\n";
  for (const std::string& problem : problems) out << "problem: " << problem << '\n';
  return out.str();
}

}  // namespace minihost

// What the host records about the effect's calls: an ordered log of every host call that
// is not made per pixel, and a ledger of everything taken and given back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Protocol.h"

namespace minihost {

enum class CallKind {
  kAddParam,       // index (as requested), record
  kCheckoutParam,  // index, time, time_step, time_scale, record (as filled)
  kCheckinParam,   // index (of the record given back; -1 when unknown)
  kProgress,       // count, total
  kCopy,           // src_width/height, width/height (destination), format
  kIterate8,       // count = progress base, total = progress final, has_src, has_area, area, sizes
  kIterate16,
  kIterateFloat,
  kAcquireSuite,    // name, version
  kReleaseSuite,    // name, version
  kNewWorld,        // width, height, format, clear
  kDisposeWorld,    // width, height, format
  kGetPixelFormat,  // format (as answered)
  kUpdateParamUI,   // index, record
  kSprintf,         // text (as written)
  kStrcpy,          // text (as copied)
};

const char* CallKindName(CallKind kind);  // "add_param", "checkout_param", ...

// Calls whose result the effect can see, and so that a fault can fail.
bool Failable(CallKind kind);

struct Call {
  std::uint64_t seq = 0;  // 1-based, counted from the host's last ClearLog()
  CallKind kind = CallKind::kAddParam;
  PF_Err result = PF_Err_NONE;
  bool injected = false;  // the result came from a scripted fault
  A_long index = 0;
  A_long time = 0, time_step = 0;
  A_u_long time_scale = 0;
  A_long count = 0, total = 0;
  std::string name;  // suite name; text of sprintf / strcpy
  A_long version = 0;
  A_long width = 0, height = 0;
  A_long src_width = 0, src_height = 0;
  bool has_src = false;
  bool has_area = false;
  PF_Rect area{};
  PF_PixelFormat format = 0;
  bool clear = false;
  PF_ParamDef record{};
};

// One line, e.g. "#3 checkout_param index=5 time=0/1/30 -> 0".
std::string Describe(const Call& call);

// What is held by the effect at a moment, and what went wrong giving things back.
struct LedgerState {
  struct Suite {
    std::string name;
    A_long version;
    int count;  // acquisitions not yet released
  };
  struct Checkout {
    A_long index;
    const PF_ParamDef* record;  // where the host filled it
  };
  struct NewWorld {
    A_long width, height;
    PF_PixelFormat format;
  };
  std::vector<Suite> suites;
  std::vector<Checkout> checkouts;
  std::vector<NewWorld> worlds;
  // Releases of things never taken (or taken twice back), checkins of unknown records,
  // disposals of worlds the host did not make, ...
  std::vector<std::string> problems;

  // Everything taken has been given back, and nothing was given back twice.
  bool Balanced() const { return suites.empty() && checkouts.empty() && worlds.empty() && problems.empty(); }
  // A readable list of what is outstanding and of the problems; "" when balanced.
  std::string Report() const;
};

}  // namespace minihost

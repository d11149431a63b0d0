#include "minihost/CallLog.h"

namespace minihost {
const char* CallKindName(CallKind) { return "?"; }
bool Failable(CallKind) { return false; }
std::string Describe(const Call&) { return {}; }
std::string LedgerState::Report() const { return {}; }
}  // namespace minihost

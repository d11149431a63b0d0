// The built module driven through our host, as a real host would drive it: the tests
// reach the effect only through the MainEntry the module exports.
//
// A test may look at (and change) the records of a command just before the effect sees
// them, through BeforeEntry(); the hook runs after our host has refreshed the records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "minihost/Host.h"
#include "minihost/Module.h"
#include "protocol/Protocol.h"

namespace wispfield::testing {

using EntryHook = std::function<void(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**)>;

// One command at a time per test thread, so the hook and the module's entry can sit in
// thread-local slots that the plain function pointer handed to our host reaches.
struct EntryShim {
  static PF_MainEntryFunc& Real() {
    thread_local PF_MainEntryFunc real = nullptr;
    return real;
  }
  // Points the shim at the module's entry and hands out the shim in its place.
  static PF_MainEntryFunc Install(PF_MainEntryFunc real) {
    Real() = real;
    return &Entry;
  }
  static EntryHook& Hook() {
    thread_local EntryHook hook;
    return hook;
  }
  // When set, the effect is handed this output record instead of our host's.
  static PF_OutData*& OutDataOverride() {
    thread_local PF_OutData* out_data = nullptr;
    return out_data;
  }
  static PF_Err Entry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_LayerDef* output, void* extra) {
    if (OutDataOverride() != nullptr) out_data = OutDataOverride();
    if (Hook()) Hook()(cmd, in_data, out_data, params);
    return Real()(cmd, in_data, out_data, params, output, extra);
  }
};

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() : module_(WISPFIELD_MODULE_PATH), host_(EntryShim::Install(module_.entry())) {}
  ~ModuleTest() override {
    EntryShim::Hook() = nullptr;
    EntryShim::OutDataOverride() = nullptr;
  }

  void BeforeEntry(EntryHook hook) { EntryShim::Hook() = std::move(hook); }

  // Calls of one kind from the host's log, in order.
  std::vector<minihost::Call> CallsOf(minihost::CallKind kind) const {
    std::vector<minihost::Call> calls;
    for (const minihost::Call& call : host_.Log())
      if (call.kind == kind) calls.push_back(call);
    return calls;
  }

  // The log, one described call per line, for failure messages and whole-log comparisons.
  std::vector<std::string> DescribedLog() const {
    std::vector<std::string> lines;
    for (const minihost::Call& call : host_.Log()) lines.push_back(minihost::Describe(call));
    return lines;
  }

  std::string LogText() const {
    std::string text;
    for (const std::string& line : DescribedLog()) text += line + "\n";
    return text;
  }

  minihost::Module module_;
  minihost::Host host_;
};

}  // namespace wispfield::testing

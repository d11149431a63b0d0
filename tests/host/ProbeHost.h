// Runs test code as the effect's side of one command inside our host, so that the suite
// cache, the context and the scoped resources talk to a real host with its log, ledger
// and scripted faults. The effect's own entry point registers the parameters, so that
// checkouts find them as a render would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "minihost/Host.h"
#include "minihost/World.h"
#include "protocol/Protocol.h"

extern "C" PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                            PF_LayerDef* output, void* extra);

namespace wispfield::testing {

using ProbeBody = std::function<void(PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*)>;

// One command at a time on the test's thread: the body sits in a thread-local slot that
// the plain entry function handed to our host can reach.
inline ProbeBody& CurrentProbe() {
  thread_local ProbeBody body;
  return body;
}

inline PF_Err ProbeEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                         PF_LayerDef* output, void* extra) {
  if (cmd == PF_Cmd_PARAMS_SETUP || !CurrentProbe())
    return MainEntry(cmd, in_data, out_data, params, output, extra);
  try {
    CurrentProbe()(in_data, out_data, params, output);
  } catch (...) {
    ADD_FAILURE() << "an exception left the probe";
  }
  return PF_Err_NONE;
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : host_(&ProbeEntry) {
    host_.ParamsSetup();
    host_.ClearLog();
  }
  ~ProbeTest() override { CurrentProbe() = nullptr; }

  // Runs body as one render command (output may be null) and returns the calls it made.
  std::vector<minihost::Call> Run(ProbeBody body, minihost::World* output = nullptr) {
    CurrentProbe() = std::move(body);
    host_.ClearLog();
    host_.Send(PF_Cmd_RENDER, output != nullptr ? output->get() : nullptr);
    CurrentProbe() = nullptr;
    return host_.Log();
  }

  std::vector<minihost::CallKind> KindsOf(const std::vector<minihost::Call>& calls) const {
    std::vector<minihost::CallKind> kinds;
    for (const minihost::Call& call : calls) kinds.push_back(call.kind);
    return kinds;
  }

  std::size_t CountOf(const std::vector<minihost::Call>& calls, minihost::CallKind kind) const {
    std::size_t count = 0;
    for (const minihost::Call& call : calls) count += call.kind == kind;
    return count;
  }

  std::string Text(const std::vector<minihost::Call>& calls) const {
    std::string text;
    for (const minihost::Call& call : calls) text += minihost::Describe(call) + "\n";
    return text;
  }

  minihost::Host host_;
};

}  // namespace wispfield::testing

/*
 * Drives the host with a small scripted effect and checks what passes between them: parameter
 * records, command arguments, the call log, scheduled faults and the ledger of what is still held.
 * A test puts a lambda in g_effect, and a command sent through a Host built on Scripted lands
 * there and calls back through the tables in the in-data. ParamsSetup has to run before parameters
 * are set or checked out, because RegisterThree is what creates indices 1 to 3. The last test
 * needs no host: it loads an effect module from disk and looks at how loading fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "minihost/Host.h"
#include "minihost/Module.h"

namespace minihost {
namespace {

// A stand-in effect whose behaviour each test sets.
using EffectFn = std::function<PF_Err(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*)>;
// Global so that Scripted, which has no captures of its own, can reach it. Empty means that every
// command succeeds.
EffectFn g_effect;
// Drops the trailing void* argument and forwards the rest. With no effect set it answers
// PF_Err_NONE, so a test can build a host and use its callbacks before scripting anything.
PF_Err Scripted(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void*) {
  return g_effect ? g_effect(cmd, in, out, params, output) : PF_Err_NONE;
}

class HostTest : public ::testing::Test {
 protected:
  // Several tests store lambdas that capture their locals by reference. Clearing the function here
  // keeps a later test from calling into a stack frame that is gone.
  void TearDown() override { g_effect = nullptr; }
};

// Registers a popup (1), a fixed slider (2) and a layer (3), stopping at the first error.
PF_Err RegisterThree(PF_InData* in) {
  // Three labels separated by bars, to agree with num_choices. Popup values count from 1, so the
  // default 1 is "Near" and 3 is "Both".
  static const char kNames[] = "Near|Far|Both";
  PF_ParamDef def{};
  def.param_type = PF_Param_POPUP;
  def.uu.id = 1;
  std::strcpy(def.name, "Mode");
  def.u.pd.value = 1;
  def.u.pd.num_choices = 3;
  def.u.pd.dephault = 1;
  def.u.pd.namesptr = kNames;
  // -1 asks to append, so the order of these three calls fixes the indices 1, 2 and 3; index 0 is
  // the input layer.
  if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  // The record is cleared between uses because u is a union: popup values left in it would be read
  // as slider fields.
  def = PF_ParamDef{};
  def.param_type = PF_Param_FIX_SLIDER;
  def.uu.id = 2;
  std::strcpy(def.name, "Amount");
  // Slider values are 16.16 fixed point, so 500 << 16 stands for 500 and the default 3 << 16 is
  // 196608. The valid range is wider than the range the slider shows.
  def.u.fs_d.valid_min = -500 << 16;
  def.u.fs_d.valid_max = 500 << 16;
  def.u.fs_d.slider_min = -100 << 16;
  def.u.fs_d.slider_max = 100 << 16;
  def.u.fs_d.value = def.u.fs_d.dephault = 3 << 16;
  def.u.fs_d.precision = 1;
  if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
  def = PF_ParamDef{};
  def.param_type = PF_Param_LAYER;
  def.uu.id = 3;
  std::strcpy(def.name, "Map");
  def.u.ld.dephault = PF_LayerDefault_NONE;
  return in->inter.add_param(in->effect_ref, -1, &def);
}

// Checks a parameter out at `time` / `scale` with a step of 1 and gives it back at once, so
// reading a value leaves the ledger balanced. The copy returned stays readable after the checkin.
// Pass `err` to see the host's answer; with null a failure goes unnoticed here.
PF_ParamDef CheckoutAt(Host& host, PF_ParamIndex index, A_long time, A_u_long scale, PF_Err* err = nullptr) {
  PF_ParamDef def{};
  PF_InData* in = host.InData();
  PF_Err e = in->inter.checkout_param(in->effect_ref, index, time, 1, scale, &def);
  if (err) *err = e;
  // Only a successful checkout is given back. Checking in a record the host did not hand out would
  // itself be entered in the ledger as a problem.
  if (e == PF_Err_NONE) in->inter.checkin_param(in->effect_ref, &def);
  return def;
}

TEST_F(HostTest, KeepsRegisteredParametersAndAnswersCheckoutsAtAnyTime) {
  g_effect = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    return cmd == PF_Cmd_PARAMS_SETUP ? RegisterThree(in) : PF_Err_NONE;
  };
  Host host(Scripted);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  // The three registered parameters and the input layer at index 0.
  ASSERT_EQ(host.ParamCount(), 4);
  EXPECT_EQ(host.InData()->num_params, 4);
  EXPECT_STREQ(host.Registered(2).def.name, "Amount");
  // The host keeps its own copy of the popup labels.
  EXPECT_EQ(host.Registered(1).popup_names, "Near|Far|Both");
  EXPECT_EQ(host.Registered(1).def.u.pd.namesptr, host.Registered(1).popup_names.c_str());
  EXPECT_NE(host.ParamTable().find("2  \"Amount\"  fixed slider  id 2  valid -500..500  slider -100..100  "
                                   "default 3  precision 1  flags 0x0  ui_flags 0x0"),
            std::string::npos)
      << host.ParamTable();

  EXPECT_EQ(CheckoutAt(host, 2, 0, 30).u.fs_d.value, 3 << 16);  // the default until set
  host.SetKeyframes(2, {{30, 40.0}, {0, 10.0}});                // sorted by the host
  struct Case {
    A_long time;
    PF_Fixed value;
  };
  // Between the keys 10 at time 0 and 40 at time 30 the value runs in a straight line: time 3
  // gives 10 + 30 x 3 / 30 = 13. Outside the keys the nearest one holds, so -5 gives 10 and 99
  // gives 40.
  const Case keyed[] = {{-5, 10 << 16}, {0, 10 << 16},  {3, 13 << 16},
                        {15, 25 << 16}, {30, 40 << 16}, {99, 40 << 16}};
  for (const Case& c : keyed) EXPECT_EQ(CheckoutAt(host, 2, c.time, 30).u.fs_d.value, c.value) << c.time;
  // The function takes over from the keyframes. 45 / 30 = 1.5, and 1.5 x 65536 = 0x18000.
  host.SetFunction(2, [](A_long time, A_u_long scale) { return double(time) / scale; });
  EXPECT_EQ(CheckoutAt(host, 2, 45, 30).u.fs_d.value, 0x18000);  // 1.5 s
  host.SetValue(2, -2.25);
  // -2.25 x 65536 = -147456, which is -0x24000: negative fractions survive the conversion to fixed
  // point.
  EXPECT_EQ(CheckoutAt(host, 2, 45, 30).u.fs_d.value, -0x24000);
  host.SetPopup(1, 3);
  EXPECT_EQ(CheckoutAt(host, 1, 0, 30).u.pd.value, 3);

  // No layer chosen: a world without pixels; a chosen layer: its record.
  PF_ParamDef none = CheckoutAt(host, 3, 0, 30);
  EXPECT_EQ(none.u.ld.data, nullptr);
  EXPECT_EQ(none.u.ld.dephault, PF_LayerDefault_NONE);
  World map(6, 4, Depth::k16);
  host.SetLayer(3, &map);
  PF_ParamDef chosen = CheckoutAt(host, 3, 0, 30);
  EXPECT_EQ(chosen.u.ld.data, map.get()->data);
  EXPECT_EQ(chosen.u.ld.rowbytes, map.rowbytes());
  EXPECT_EQ(chosen.u.ld.world_flags, map.get()->world_flags);
  PF_PixelFormat format = 0;
  // The query gets the checked-out copy of the record, so the host has to find the depth without
  // the address of the map's own record.
  EXPECT_EQ(host.WorldSuite().PF_GetPixelFormat(&chosen.u.ld, &format), PF_Err_NONE);
  EXPECT_EQ(format, PF_PixelFormat_ARGB64);

  PF_Err err;
  // Indices run from 0 to 3, so 4 is the first one past the end. The refused checkout must leave
  // nothing in the ledger, which the last line of the test confirms.
  CheckoutAt(host, 4, 0, 30, &err);
  EXPECT_EQ(err, PF_Err_INVALID_INDEX);
  EXPECT_THROW(host.SetValue(3, 1.0), std::out_of_range);   // a layer
  EXPECT_THROW(host.SetLayer(2, &map), std::out_of_range);  // not a layer
  EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
}

TEST_F(HostTest, CommandsSeeTheRecordsTheHostWasGiven) {
  World input(9, 7, Depth::k8), output(9, 7, Depth::k8);
  PF_ParamDef seen_amount{}, seen_input{};
  PF_InData seen_in{};
  PF_LayerDef* seen_output = nullptr;
  g_effect = [&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params, PF_LayerDef* out) -> PF_Err {
    if (cmd == PF_Cmd_PARAMS_SETUP) return RegisterThree(in);
    // The records are copied while the command runs, so the checks after Render see what the
    // effect saw. Only the output is kept as a pointer, to compare its identity.
    seen_in = *in;
    seen_input = *params[0];
    seen_amount = *params[2];
    seen_output = out;
    // The host ends the parameter array with a null after its four entries. The lambda reports a
    // missing null as an error, which then fails the assertion on Render.
    return params[4] == nullptr ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED;
  };
  Host host(Scripted);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  host.SetInputLayer(&input);
  host.SetKeyframes(2, {{0, 0.0}, {10, 100.0}});
  // Time 4, step 2, scale 10. On the line from 0 at time 0 to 100 at time 10, time 4 gives the 40
  // expected below.
  host.SetTime(4, 2, 10);
  host.SetDownsample({1, 2}, {1, 4});
  host.SetPixelAspect({2, 1});
  host.SetVersion(12, 10);
  ASSERT_EQ(host.Render(output), PF_Err_NONE);
  EXPECT_EQ(seen_output, output.get());
  EXPECT_EQ(seen_input.u.ld.data, input.get()->data);
  EXPECT_EQ(seen_amount.u.fs_d.value, 40 << 16);  // at the current time
  EXPECT_EQ(seen_in.current_time, 4);
  EXPECT_EQ(seen_in.time_step, 2);
  EXPECT_EQ(seen_in.time_scale, 10u);
  EXPECT_EQ(seen_in.downsample_x.den, 2u);
  EXPECT_EQ(seen_in.downsample_y.den, 4u);
  EXPECT_EQ(seen_in.pixel_aspect_ratio.num, 2);
  EXPECT_EQ(seen_in.version.major, 12);
  EXPECT_EQ(seen_in.version.minor, 10);
  EXPECT_EQ(seen_in.width, 9);
  EXPECT_EQ(seen_in.height, 7);
  EXPECT_EQ(seen_in.num_params, 4);
  EXPECT_EQ(seen_in.pica_basicP, host.BasicSuite());
}

TEST_F(HostTest, RefusedAddParamRegistersNothingMore) {
  g_effect = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    return cmd == PF_Cmd_PARAMS_SETUP ? RegisterThree(in) : PF_Err_NONE;
  };
  Host host(Scripted);
  host.Faults().RefuseAddParam(2, PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(host.ParamsSetup(), PF_Err_OUT_OF_MEMORY);
  // The input layer and the popup. The slider was refused, and RegisterThree returned before it
  // came to the layer, which is also why the log holds two calls and not three.
  EXPECT_EQ(host.ParamCount(), 2);
  const std::vector<Call> log = host.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kind, CallKind::kAddParam);
  EXPECT_EQ(log[1].result, PF_Err_OUT_OF_MEMORY);
  EXPECT_TRUE(log[1].injected);
  EXPECT_STREQ(log[1].record.name, "Amount");
  // Only appending is accepted.
  PF_ParamDef def{};
  def.param_type = PF_Param_CHECKBOX;
  EXPECT_EQ(host.InData()->inter.add_param(host.InData()->effect_ref, 7, &def), PF_Err_INVALID_INDEX);
}

// The effect's side of a render, with scoped holders that give back on every path, as
// the real effect's. Every host result is passed on; releases are not examined.
PF_Err ScopedRender(PF_InData* in, PF_LayerDef* output) {
  // The three holders in this function are destroyed in reverse order of declaration: the
  // parameter is checked in, the world disposed of, the suite released. The suite has to be
  // declared first, because disposing of the world still calls through its table.
  struct Suite {
    const SPBasicSuite* basic;
    const PF_WorldSuite2* table = nullptr;
    ~Suite() {
      if (table) basic->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
    }
  } suite{in->pica_basicP};
  const void* table = nullptr;
  if (SPErr err = suite.basic->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &table)) return err;
  // A host can answer 0 and still give no table. Calling through the null pointer would crash, so
  // this becomes an error, and `suite.table` stays null so that the destructor releases nothing.
  if (!table) return PF_Err_BAD_CALLBACK_PARAM;
  suite.table = static_cast<const PF_WorldSuite2*>(table);

  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (PF_Err err = suite.table->PF_GetPixelFormat(output, &format)) return err;
  struct Scratch {
    PF_InData* in;
    const PF_WorldSuite2* suite;
    PF_EffectWorld world{};
    bool held = false;
    ~Scratch() {
      if (held) suite->PF_DisposeWorld(in->effect_ref, &world);
    }
  } scratch{in, suite.table};
  if (PF_Err err = suite.table->PF_NewWorld(in->effect_ref, 4, 3, 0, PF_PixelFormat_ARGB32, &scratch.world))
    return err;
  // Set only once the world exists, so a refused allocation is not followed by a dispose.
  // `map.held` below works the same way.
  scratch.held = true;
  // Any answer but 0 ends the render, a cancel by the user included. The destructors then give
  // back the world and the suite.
  if (PF_Err err = in->inter.progress(in->effect_ref, 1, 2)) return err;
  struct Checkout {
    PF_InData* in;
    PF_ParamDef def{};
    bool held = false;
    ~Checkout() {
      if (held) in->inter.checkin_param(in->effect_ref, &def);
    }
  } map{in};
  if (PF_Err err = in->inter.checkout_param(in->effect_ref, 3, in->current_time, in->time_step,
                                            in->time_scale, &map.def))
    return err;
  map.held = true;
  // Without a chosen layer the checkout succeeds but has no pixels, so there is nothing to copy.
  // The checkin is still owed.
  if (map.def.u.ld.data) {
    if (PF_Err err = in->utils->copy(in->effect_ref, &map.def.u.ld, output, nullptr, nullptr)) return err;
  }
  // No source, area or user pointer is passed. The lambda captures nothing, so it converts to the
  // plain function pointer that iterate takes, and it writes alpha only, leaving the copied
  // colours alone.
  return in->utils->iterate(
      in, 0, output->height, nullptr, nullptr, nullptr,
      [](void*, A_long, A_long, PF_Pixel8*, PF_Pixel8* out) -> PF_Err {
        out->alpha = 255;
        return PF_Err_NONE;
      },
      output);
}

// A host with parameters, an input and a map already set, whose render is ScopedRender. Tests get
// an empty log and no faults scheduled.
class RenderingHost : public HostTest {
 protected:
  void SetUp() override {
    g_effect = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef* output) -> PF_Err {
      if (cmd == PF_Cmd_PARAMS_SETUP) return RegisterThree(in);
      if (cmd == PF_Cmd_RENDER) return ScopedRender(in, output);
      return PF_Err_NONE;
    };
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
    host.SetInputLayer(&input);
    host.SetLayer(3, &map);
    host.SetTime(12, 3, 24);
    // Drops the add_param calls made during setup and restarts the numbering, so the first call of
    // the next render is #1. The expected texts and the replay test rely on that.
    host.ClearLog();
  }
  Host host{Scripted};
  World input{5, 4, Depth::k8}, map{5, 4, Depth::k8}, output{5, 4, Depth::k8};
};

TEST_F(RenderingHost, LogsEveryCallInOrderWithItsArguments) {
  ASSERT_EQ(host.Render(output), PF_Err_NONE);
  // The last three calls come from the destructors in ScopedRender, after iterate has returned.
  const std::vector<CallKind> want = {
      CallKind::kAcquireSuite,  CallKind::kGetPixelFormat, CallKind::kNewWorld, CallKind::kProgress,
      CallKind::kCheckoutParam, CallKind::kCopy,           CallKind::kIterate8, CallKind::kCheckinParam,
      CallKind::kDisposeWorld,  CallKind::kReleaseSuite};
  EXPECT_EQ(host.LogKinds(), want);
  const std::vector<Call> log = host.Log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].seq, i + 1);
    EXPECT_EQ(log[i].result, PF_Err_NONE) << Describe(log[i]);
  }
  EXPECT_EQ(log[0].name, kPFWorldSuite);
  EXPECT_EQ(log[0].version, 2);
  EXPECT_EQ(log[1].format, PF_PixelFormat_ARGB32);
  EXPECT_EQ(Describe(log[2]), "#3 PF_NewWorld 4x3 argb uncleared -> 0");
  EXPECT_EQ(Describe(log[3]), "#4 progress 1/2 -> 0");
  EXPECT_EQ(Describe(log[4]), "#5 checkout_param index=3 time=12/3/24 -> 0");
  EXPECT_EQ(log[4].record.u.ld.data, map.get()->data);
  EXPECT_EQ(Describe(log[5]), "#6 copy 5x4 -> 5x4 argb -> 0");
  EXPECT_EQ(Describe(log[6]), "#7 iterate progress=0..4 dst=5x4 no src -> 0");
  EXPECT_EQ(log[7].index, 3);
  EXPECT_EQ(Describe(log[8]), "#9 PF_DisposeWorld 4x3 argb -> 0");
  EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
}

// Every logged call of a recorded render fails in turn: an acquisition's failure comes
// back as the command's result, a release's is swallowed, and nothing stays held.
TEST_F(RenderingHost, ReplayWithEachCallFailingInTurnLeavesNothingHeld) {
  ASSERT_EQ(host.Render(output), PF_Err_NONE);
  // A copy, because the loop clears the host's log on each round.
  const std::vector<Call> recorded = host.Log();
  ASSERT_EQ(recorded.size(), 10u);
  for (const Call& call : recorded) {
    ASSERT_TRUE(Failable(call.kind));
    // Numbering starts again at 1 for each replay, so call.seq names the same call as in the
    // recorded render. Without this the scheduled number would not match.
    host.ClearLog();
    host.ResetLedger();
    host.Faults().Clear();
    // Each call gets an error of its own, so the result tells which call it came from: the
    // progress call, number 4, must come back as 1004.
    host.Faults().FailCall(call.seq, 1000 + static_cast<PF_Err>(call.seq));
    const PF_Err result = host.Render(output);
    const bool release = call.kind == CallKind::kCheckinParam || call.kind == CallKind::kDisposeWorld ||
                         call.kind == CallKind::kReleaseSuite;
    EXPECT_EQ(result, release ? PF_Err_NONE : 1000 + static_cast<PF_Err>(call.seq)) << Describe(call);
    const std::vector<Call> log = host.Log();
    // Guards the indexing below. An early failure gives a short log: if call 1 fails, no suite is
    // held and nothing follows it.
    ASSERT_GE(log.size(), call.seq);
    EXPECT_TRUE(log[call.seq - 1].injected);
    EXPECT_EQ(log[call.seq - 1].kind, call.kind);
    // Holds for failing releases too: the effect tries each release once, and the host counts the
    // thing as given back even though it answered with an error.
    EXPECT_TRUE(host.Ledger().Balanced()) << Describe(call) << "\n" << host.Ledger().Report();
  }
}

TEST_F(RenderingHost, ScriptedFaultsOfEachKind) {
  // `script` sets up one fault right before the render and `want` is what the render must return.
  // Each row also has to leave the ledger balanced.
  struct Case {
    const char* what;
    std::function<void(Host&)> script;
    PF_Err want;
  };
  const Case cases[] = {
      {"world suite missing", [](Host& h) { h.Faults().RemoveSuite(kPFWorldSuite); }, kSuiteNotFound},
      {"suite answered 0 without a table", [](Host& h) { h.Faults().FailSuite(kPFWorldSuite, 0); },
       PF_Err_BAD_CALLBACK_PARAM},
      {"PF_NewWorld", [](Host& h) { h.Faults().FailNewWorld(PF_Err_OUT_OF_MEMORY); }, PF_Err_OUT_OF_MEMORY},
      {"progress", [](Host& h) { h.Faults().AnswerProgress(PF_Interrupt_CANCEL, 1); }, PF_Interrupt_CANCEL},
      {"checkout", [](Host& h) { h.Faults().FailCheckout(3, 1, PF_Err_INVALID_INDEX); },
       PF_Err_INVALID_INDEX},
      {"copy", [](Host& h) { h.Faults().FailCopy(PF_Err_INTERNAL_STRUCT_DAMAGED); },
       PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"cancelled", [](Host& h) { h.Cancel(); }, PF_Interrupt_CANCEL},
  };
  for (const Case& c : cases) {
    host.Faults().Clear();
    // Needed besides clearing the faults: a progress call that answered PF_Interrupt_CANCEL leaves
    // the host cancelled, and the next row would stop at progress before reaching its own fault.
    host.ClearCancel();
    host.ResetLedger();
    c.script(host);
    EXPECT_EQ(host.Render(output), c.want) << c.what;
    EXPECT_TRUE(host.Ledger().Balanced()) << c.what << "\n" << host.Ledger().Report();
  }
  // Without faults the same render succeeds again.
  host.Faults().Clear();
  // The last row cancelled the host, which would otherwise stop this render as well.
  host.ClearCancel();
  EXPECT_EQ(host.Render(output), PF_Err_NONE);
}

TEST_F(HostTest, NthCallFaultsCountFromWhenTheyAreScheduled) {
  Host host(Scripted);
  PF_InData* in = host.InData();
  auto progress = [&] { return in->inter.progress(in->effect_ref, 0, 1); };
  EXPECT_EQ(progress(), 0);
  // The second call from now answers 99. Had the call above been counted, the very next one would
  // be the second and answer 99 too early.
  host.Faults().AnswerProgress(99, 2);
  EXPECT_EQ(progress(), 0);
  EXPECT_EQ(progress(), 99);
  EXPECT_EQ(progress(), 0);  // once only
  // Answering PF_Interrupt_CANCEL is the user stopping: it stays so.
  host.Faults().AnswerProgress(PF_Interrupt_CANCEL, 2);
  EXPECT_EQ(progress(), 0);
  // Scheduling the answer does not cancel anything; the host counts as cancelled only once the
  // answer has been given.
  EXPECT_FALSE(host.Cancelled());
  EXPECT_EQ(progress(), PF_Interrupt_CANCEL);
  EXPECT_EQ(progress(), PF_Interrupt_CANCEL);
  EXPECT_TRUE(host.Cancelled());

  g_effect = [](PF_Cmd cmd, PF_InData* i, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    return cmd == PF_Cmd_PARAMS_SETUP ? RegisterThree(i) : PF_Err_NONE;
  };
  // The host is still cancelled at this point, yet registering and checking out parameters go on
  // working.
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  PF_Err err;
  // Made before the fault is scheduled, so it must not count towards the second checkout of index
  // 2.
  CheckoutAt(host, 2, 0, 30);
  host.Faults().FailCheckout(2, 2, 55);
  CheckoutAt(host, 1, 0, 30, &err);  // other indices do not count
  EXPECT_EQ(err, 0);
  CheckoutAt(host, 2, 0, 30, &err);
  EXPECT_EQ(err, 0);
  CheckoutAt(host, 2, 0, 30, &err);
  EXPECT_EQ(err, 55);
  CheckoutAt(host, 2, 0, 30, &err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
}

TEST_F(HostTest, BadAllocFromTheWorldAllocationReachesTheEffect) {
  bool caught = false;
  g_effect = [&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    const void* table = nullptr;
    in->pica_basicP->AcquireSuite(kPFWorldSuite, 2, &table);
    const auto* suite = static_cast<const PF_WorldSuite2*>(table);
    PF_EffectWorld w{};
    PF_Err result = PF_Err_NONE;
    // The exception passes out of the host's callback into the effect. It has to be caught here so
    // that the suite is released below on both paths.
    try {
      suite->PF_NewWorld(in->effect_ref, 8, 8, 1, PF_PixelFormat_ARGB128, &w);
    } catch (const std::bad_alloc&) {
      caught = true;
      result = PF_Err_OUT_OF_MEMORY;
    }
    in->pica_basicP->ReleaseSuite(kPFWorldSuite, 2);
    return result;
  };
  Host host(Scripted);
  host.Faults().ThrowBadAllocOnNewWorld();
  EXPECT_EQ(host.Send(PF_Cmd_RENDER), PF_Err_OUT_OF_MEMORY);
  EXPECT_TRUE(caught);
  EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
  // Entry 0 is the suite's acquisition. The allocation is logged as an out-of-memory result
  // although it left by an exception.
  EXPECT_EQ(host.Log()[1].result, PF_Err_OUT_OF_MEMORY);
  EXPECT_TRUE(host.Log()[1].injected);
}

TEST_F(HostTest, SuitesTheirTablesAndTheLedger) {
  struct Acquired {
    SPErr err;
    const void* table;
  };
  std::vector<Acquired> got;
  std::vector<std::pair<std::string, A_long>> ask;
  bool release_extra = false;
  g_effect = [&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    // The same lambda serves several commands, so the answers of the previous one are dropped
    // first.
    got.clear();
    for (const auto& [name, version] : ask) {
      // A marker that is not null, so a null found afterwards proves that the host wrote it when
      // it refused the suite.
      const void* table = reinterpret_cast<const void*>(1);
      SPErr err = in->pica_basicP->AcquireSuite(name.c_str(), version, &table);
      got.push_back({err, table});
    }
    if (release_extra) in->pica_basicP->ReleaseSuite(kPFANSISuite, 1);
    return PF_Err_NONE;
  };
  Host host(Scripted);
  ask = {{kPFANSISuite, 1},          {kPFParamUtilsSuite, 2}, {kPFWorldSuite, 2},   {kPFIterateFloatSuite, 1},
         {kPFSamplingFloatSuite, 1}, {kPFWorldSuite, 1},      {"PF Other Suite", 1}};
  host.Send(PF_Cmd_RENDER);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].table, &host.Utils().ansi);  // the ANSI suite is the ANSI block
  EXPECT_EQ(got[1].table, &host.ParamUtilsSuite());
  EXPECT_EQ(got[2].table, &host.WorldSuite());
  EXPECT_EQ(got[3].table, &host.IterateFloatSuite());
  EXPECT_EQ(got[4].table, &host.SamplingFloatSuite());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].err, 0);
  // The last two requests, a known name with a version the host lacks and an unknown name, are
  // refused in the same way: name and version must both match.
  for (int i = 5; i < 7; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)].err, kSuiteNotFound);
    EXPECT_EQ(got[static_cast<std::size_t>(i)].table, nullptr);
  }
  // Sorted by name and not by the order of the requests. Capitals sort before small letters, so
  // "PF iterateFloat Suite" comes last. The two refused requests do not appear.
  EXPECT_EQ(host.Ledger().Report(),
            "suite \"PF ANSI Suite\" 1 held 1 time(s)\n"
            "suite \"PF Param Utils Suite\" 2 held 1 time(s)\n"
            "suite \"PF SamplingFloat Suite\" 1 held 1 time(s)\n"
            "suite \"PF World Suite\" 2 held 1 time(s)\n"
            "suite \"PF iterateFloat Suite\" 1 held 1 time(s)\n");

  // Giving back more than was taken is a problem, not a balance.
  host.ResetLedger();
  ask = {{kPFANSISuite, 1}};
  release_extra = true;
  // One acquisition and one release cancel out. The next command acquires nothing and releases
  // once, which is the case reported as a problem.
  host.Send(PF_Cmd_RENDER);
  EXPECT_TRUE(host.Ledger().Balanced());
  ask.clear();
  host.Send(PF_Cmd_RENDER);
  EXPECT_EQ(host.Ledger().Report(), "problem: ReleaseSuite of \"PF ANSI Suite\" 1, which is not held\n");

  // A failing suite answers its code and no table.
  host.ResetLedger();
  release_extra = false;
  host.Faults().FailSuite(kPFParamUtilsSuite, 42);
  ask = {{kPFParamUtilsSuite, 2}};
  host.Send(PF_Cmd_RENDER);
  EXPECT_EQ(got[0].err, 42);
  EXPECT_EQ(got[0].table, nullptr);
  EXPECT_TRUE(host.Ledger().Balanced());
}

TEST_F(HostTest, OutstandingCheckoutsAndUnknownCheckinsAreReported) {
  g_effect = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    return cmd == PF_Cmd_PARAMS_SETUP ? RegisterThree(in) : PF_Err_NONE;
  };
  Host host(Scripted);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  PF_InData* in = host.InData();
  PF_ParamDef kept{}, other{};
  ASSERT_EQ(in->inter.checkout_param(in->effect_ref, 2, 0, 1, 30, &kept), 0);
  EXPECT_EQ(host.Ledger().Report(), "parameter 2 checked out\n");
  // `other` was never handed out, and the second checkin of `kept` comes after it was already
  // given back. Both are refused and both stay in the ledger as problems, even though no checkout
  // is outstanding at the end.
  EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &other), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &kept), PF_Err_NONE);
  EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &kept), PF_Err_BAD_CALLBACK_PARAM);
  LedgerState ledger = host.Ledger();
  EXPECT_TRUE(ledger.checkouts.empty());
  EXPECT_EQ(ledger.problems.size(), 2u);
}

TEST_F(HostTest, PixelFormatQueryCanBeScripted) {
  World w(2, 2, Depth::kFloat);
  PF_PixelFormat got = 0;
  Host host(Scripted);
  EXPECT_EQ(host.WorldSuite().PF_GetPixelFormat(w.get(), &got), PF_Err_NONE);
  EXPECT_EQ(got, PF_PixelFormat_ARGB128);
  // The scripted answer replaces the world's real format, still float, and the query itself
  // succeeds even when it reports PF_PixelFormat_INVALID.
  for (PF_PixelFormat format : {PF_PixelFormat_INVALID, PF_PixelFormat_ARGB64}) {
    host.Faults().ReportPixelFormat(format);
    EXPECT_EQ(host.WorldSuite().PF_GetPixelFormat(w.get(), &got), PF_Err_NONE);
    EXPECT_EQ(got, format);
  }
  host.Faults().Clear();
  // A zeroed record that no World stands behind. `got` still holds PF_PixelFormat_ARGB64 from the
  // loop, so the INVALID seen below was written by the host.
  PF_EffectWorld foreign{};
  EXPECT_EQ(host.WorldSuite().PF_GetPixelFormat(&foreign, &got), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(got, PF_PixelFormat_INVALID);
}

TEST_F(HostTest, ParamUIUpdatesAreRecordedAndShown) {
  g_effect = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params, PF_LayerDef*) -> PF_Err {
    if (cmd == PF_Cmd_PARAMS_SETUP) return RegisterThree(in);
    const void* table = nullptr;
    in->pica_basicP->AcquireSuite(kPFParamUtilsSuite, 2, &table);
    // The effect changes a copy, so the new name and flags can reach the host only through
    // PF_UpdateParamUI.
    PF_ParamDef copy = *params[2];
    copy.ui_flags = PF_PUI_DISABLED;
    // Copied with the host's own strcpy, which puts the call into the log as #2 between the
    // acquisition and the update.
    in->utils->ansi.strcpy(copy.name, "Revolutions");
    PF_Err err = static_cast<const PF_ParamUtilsSuite2*>(table)->PF_UpdateParamUI(in->effect_ref, 2, &copy);
    in->pica_basicP->ReleaseSuite(kPFParamUtilsSuite, 2);
    return err;
  };
  Host host(Scripted);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  host.ClearLog();
  ASSERT_EQ(host.UpdateParamsUI(PF_Cmd_USER_CHANGED_PARAM), PF_Err_NONE);
  const std::vector<Call> log = host.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(Describe(log[1]), "#2 strcpy \"Revolutions\" -> 0");
  EXPECT_EQ(Describe(log[2]), "#3 PF_UpdateParamUI index=2 \"Revolutions\" ui_flags=32 -> 0");
  // The log keeps the whole record that was passed, including fields the effect left as they were.
  EXPECT_EQ(log[2].record.u.fs_d.valid_max, 500 << 16);
  EXPECT_STREQ(host.Registered(2).def.name, "Revolutions");
  EXPECT_EQ(host.Registered(2).def.ui_flags, PF_PUI_DISABLED);
  host.RefreshParams();  // as before the next command
  EXPECT_STREQ(host.Params()[2]->name, "Revolutions");
}

TEST_F(HostTest, AnsiBlockFormatsCopiesAndLogsInCommands) {
  g_effect = [](PF_Cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
    char buffer[64];
    // Returns the number of characters written, without the terminating zero: "Name, v1.6" has 10,
    // which the second call prints after the bar.
    int n = in->utils->ansi.sprintf(buffer, "%s, v%d.%d", "Name", 1, 6);
    in->utils->ansi.sprintf(out->return_msg, "%s|%d", buffer, n);
    return PF_Err_NONE;
  };
  Host host(Scripted);
  ASSERT_EQ(host.About(), PF_Err_NONE);
  EXPECT_STREQ(host.OutData()->return_msg, "Name, v1.6|10");
  ASSERT_EQ(host.Log().size(), 2u);
  // The log holds the finished text, not the format string.
  EXPECT_EQ(host.Log()[0].name, "Name, v1.6");
  EXPECT_EQ(host.Utils().ansi.sqrt(2.0), std::sqrt(2.0));
}

TEST(Module, LoadsTheEffectAndExplainsFailures) {
  Module module(WISPFIELD_MODULE_PATH);
  EXPECT_NE(module.entry(), nullptr);
  Module moved(std::move(module));
  EXPECT_NE(moved.entry(), nullptr);
  // Reading the moved-from module is intended: a move must leave it without an entry, so that only
  // `moved` refers to the loaded effect.
  EXPECT_EQ(module.entry(), nullptr);
  try {
    Module missing("/nonexistent/NoSuchEffect.so");
    FAIL() << "loaded a missing file";
  } catch (const ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/NoSuchEffect.so"), std::string::npos) << e.what();
  }
  const std::string text = testing::TempDir() + "not_a_module.so";
  // The temporary stream is destroyed at the end of this statement, so the text is written and the
  // file closed before Module opens it.
  std::ofstream(text) << "plain text";
  // The file exists but is no shared library, a different failure from the missing path above. The
  // braces matter: Module(text) as a statement would declare a variable named text.
  EXPECT_THROW(Module{text}, ModuleError);
  std::remove(text.c_str());
}

}  // namespace
}  // namespace minihost

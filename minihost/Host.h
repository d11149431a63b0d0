// Our host: plays the host's side of the plug-in protocol for one effect instance.
//
// Usage:
//
//   minihost::Module module(WISPFIELD_MODULE_PATH);      // or pass the static MainEntry
//   minihost::Host host(module.entry());
//   host.GlobalSetup();
//   host.ParamsSetup();                                  // the effect registers its parameters
//   minihost::World input(64, 48, minihost::Depth::k16);
//   input.At<PF_Pixel16>(3, 4) = {32768, 100, 200, 300};
//   minihost::World output(64, 48, minihost::Depth::k16, minihost::Fill::kGarbage);
//   host.SetInputLayer(&input);
//   host.SetPopup(wispfield::Type, 3);
//   host.SetKeyframes(wispfield::Amount, {{0, 10.0}, {30, 40.0}});   // at times 0 and 30
//   host.SetTime(15, 1, 30);
//   PF_Err err = host.Render(output);
//   EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
//   for (const minihost::Call& call : host.Log()) std::puts(minihost::Describe(call).c_str());
//
// Rules that hold throughout:
// - The host reaches the effect only through its MainEntry. Every command runs on the
//   calling thread; while it runs, that thread's "current host" is this one (the basic
//   suite's AcquireSuite has no effect reference and finds the host that way). The same
//   holds on the iteration's worker threads.
//   Effect functions called directly by a test, outside any command, reach the only
//   live Host (with several alive, such calls find none and suites are not found).
// - in_data->effect_ref identifies this host; callbacks given another reference answer
//   PF_Err_BAD_CALLBACK_PARAM.
// - Iterations: the pixel function runs once per destination pixel (of the area, clipped
//   to the destination), on Threads() threads with rows handed out in small chunks; the
//   source pixel is null without a source world, and a zeroed pixel where the source does
//   not cover (x, y). The first non-zero result stops the iteration and is returned; a
//   cancelled host stops it with PF_Interrupt_CANCEL.
// - copy: same depth only; equal sizes copy exactly, others resample the whole source
//   rectangle bilinearly onto the whole destination one (pixel centres aligned, edges
//   clamped, the sampling rule of Sampling.h).
// - Every host call that is not made per pixel is logged in order with a sequence number
//   (Log()); per-pixel calls (samples, the ANSI maths, anything from inside a pixel
//   function) are not. Everything acquired is tracked in the ledger (Ledger()).
// - "The nth call" in the fault scripting counts calls of that kind made after the fault
//   is scheduled, from 1; nth 0 means every call.
// - One command at a time per Host; separate Hosts may run on separate threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minihost/CallLog.h"
#include "minihost/World.h"
#include "protocol/Protocol.h"

namespace minihost {

// AcquireSuite's answer for a suite the host does not have.
inline constexpr SPErr kSuiteNotFound = 0x53214664;  // 'S!Fd'

inline constexpr int kMaxParams = 32;

// "fixed slider", "popup", ... as the host shows a parameter type; "type N" for others.
std::string ParamTypeName(PF_ParamType type);

// Round to nearest (ties away from zero), saturating at the PF_Fixed range.
PF_Fixed ToFixed(double value);

struct Keyframe {
  A_long time;  // in the host's time units (as in_data->current_time)
  double value;
};

// A parameter as the effect registered it, with host-owned copies of anything pointed to.
struct RegisteredParam {
  PF_ParamDef def{};        // as added; name and ui_flags follow PF_UpdateParamUI
  std::string popup_names;  // a popup's "|"-joined labels (def.u.pd.namesptr points here)
};

class FaultPlan;

using RowsHandler = std::function<void(const PF_EffectWorld* world, A_long first, A_long last)>;

class Host {
 public:
  explicit Host(PF_MainEntryFunc entry);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ------------------------------------------------------------ commands
  // Each sends one command to MainEntry and returns its result. Before a command the
  // parameter array is refreshed: params[0] holds the input layer, every other record its
  // value at the current time; in_data's width, height and extent_hint are the input
  // layer's. out_data persists between commands (tests may preset it; ResetOutData()).
  PF_Err About();
  PF_Err GlobalSetup();
  PF_Err ParamsSetup();
  PF_Err Render(World& output);
  PF_Err UpdateParamsUI(PF_Cmd cmd = PF_Cmd_UPDATE_PARAMS_UI);  // 13 or 14
  PF_Err Send(PF_Cmd cmd, PF_EffectWorld* output = nullptr, void* extra = nullptr);

  // ------------------------------------------------------------ records
  PF_InData* InData();
  PF_OutData* OutData();
  void ResetOutData();
  // The parameter array handed to MainEntry (kMaxParams entries; the first
  // ParamCount() are in use). Refreshed before every command; RefreshParams() does it now.
  PF_ParamDef** Params();
  void RefreshParams();
  // Mutable: a test may replace any function (e.g. a recording sampler).
  PF_UtilCallbacks& Utils();
  PF_SamplingFloatSuite1& SamplingFloatSuite();
  PF_iterateFloatSuite1& IterateFloatSuite();
  PF_WorldSuite2& WorldSuite();
  PF_ParamUtilsSuite2& ParamUtilsSuite();
  PF_ANSICallbacksSuite1& AnsiSuite();
  const SPBasicSuite* BasicSuite() const;

  // ------------------------------------------------------------ parameters
  // The input layer and every parameter the effect registered (index 0 is the layer).
  int ParamCount() const;
  const RegisteredParam& Registered(PF_ParamIndex index) const;  // throws std::out_of_range
  // One line per parameter: index, name, type, valid and slider ranges, default,
  // precision, flags, ui_flags, popup labels.
  std::string ParamTable() const;

  // Values. Each replaces any earlier value or animation of that parameter; they throw
  // std::out_of_range for an index that is not registered (0 only for layers).
  void SetFixed(PF_ParamIndex index, PF_Fixed value);  // slider / angle / any 32-bit value
  void SetValue(PF_ParamIndex index, double value);    // ToFixed(value)
  // Linear between keyframes, held before the first and after the last (sorted here).
  void SetKeyframes(PF_ParamIndex index, std::vector<Keyframe> keys);
  // Evaluated at each checkout with the checkout's time and time scale.
  void SetFunction(PF_ParamIndex index, std::function<double(A_long time, A_u_long time_scale)> fn);
  void SetPopup(PF_ParamIndex index, A_long value);
  // A layer parameter's world (not owned; must outlive its use). Null: no layer chosen,
  // which checks out with a world whose data is null.
  void SetLayer(PF_ParamIndex index, World* world);
  void SetLayerWorld(PF_ParamIndex index, const PF_EffectWorld* world);  // any record
  void SetInputLayer(World* world) { SetLayer(0, world); }
  // The value a checkout at this time would give (sliders and angles).
  PF_Fixed FixedAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const;

  // ------------------------------------------------------------ settings
  void SetTime(A_long current_time, A_long time_step, A_u_long time_scale);
  void SetDownsample(PF_RationalScale x, PF_RationalScale y);
  void SetPixelAspect(PF_RationalScale ratio);
  void SetVersion(A_short major, A_short minor);  // in_data->version; default 13.28
  // Threads of the iterations, the calling thread included; 0 = every hardware thread
  // (the default); 1 = everything on the calling thread.
  void SetThreads(int threads);
  int Threads() const;
  // Worlds as a production host gives them: one asked for uncleared (PF_NewWorld with
  // clear_pix false) holds whatever its memory held, its padding is left zero
  // (Padding::kZero), and a disposed world's memory is kept for the next world of its
  // size and format. All three save a pass over a frame on the effect's thread before
  // any parallel work. Off (the default, for tests), every uncleared world comes filled
  // with kGarbageWord, so that a pixel read before it is written shows, its padding is
  // marked, and every world is new memory, so that the sanitizers see one used after it
  // was disposed.
  void SetProductionWorlds(bool production);
  // Whether the sampling functions count their samples (SampleCount); on by default.
  // Off spares every sample the count's update in memory, about 3 % of a one-core 8-bit
  // render with 100 px streaks. Set between commands only: it changes the functions the
  // host hands out.
  void SetSampleCounting(bool counting);
  // Row progress of the iterations (base..final) and every progress callback of the
  // effect (count, total). Called on the command's thread only, never concurrently for one
  // command.
  void SetProgressHandler(std::function<void(A_long count, A_long total)> handler);

  // Rows of a destination world an iteration has finished: called on the thread that
  // walked them, after each chunk, with the world and its rows [first, last), for
  // iterations whose area spans the destination's whole width (with a narrower area no
  // row is whole, and nothing is called). Every row of such an iteration is reported
  // once, unless an error or a cancellation stops it. Calls come from several threads
  // at once: the handler is not to block, and is not to touch the world's pixels while
  // the iteration may still write them. Set between commands only; empty: none.
  void SetRowsHandler(RowsHandler handler);

  // Cancellation, as when the user stops the render: every later progress callback answers
  // PF_Interrupt_CANCEL and running iterations stop and return it. Safe to call from any
  // thread or a signal handler.
  void Cancel();
  void ClearCancel();
  bool Cancelled() const;

  // ------------------------------------------------------------ log and ledger
  std::vector<Call> Log() const;
  std::vector<CallKind> LogKinds() const;
  void ClearLog();  // also restarts the sequence numbers at 1
  LedgerState Ledger() const;
  void ResetLedger();
  // Samples taken by the sampling functions during iterations since the last reset
  // (summed from per-thread counters after each iteration).
  std::uint64_t SampleCount() const;
  void ResetSampleCount();

  // ------------------------------------------------------------ fault scripting
  // What the host's calls are to answer instead of their own results (FaultPlan).
  FaultPlan Faults();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Faults scheduled on one host's calls, for tests of the effect's error paths:
//   host.Faults().FailCopy(PF_Err_OUT_OF_MEMORY, 2);
// A view of its host (Host::Faults()), valid while the host lives.
class FaultPlan {
 public:
  // Nothing scheduled from now on (the calls already counted stay counted).
  void Clear();
  // The logged call with this sequence number (see Call::seq) answers code; for releases
  // (ReleaseSuite, checkin_param, PF_DisposeWorld) the resource is released all the same.
  void FailCall(std::uint64_t seq, PF_Err code);
  void RefuseAddParam(int nth, PF_Err code);
  // AcquireSuite of this name (any version) answers code with a null table; code 0 answers
  // success with a null table.
  void FailSuite(const std::string& name, SPErr code);
  void RemoveSuite(const std::string& name) { FailSuite(name, kSuiteNotFound); }
  // PF_GetPixelFormat answers this format for every world (PF_PixelFormat_INVALID too).
  void ReportPixelFormat(PF_PixelFormat format);
  // The nth progress callback answers code. Answering PF_Interrupt_CANCEL also cancels the
  // host from then on (Cancel()); with nth 0 that is at once.
  void AnswerProgress(PF_Err code, int nth = 0);
  void FailCheckout(PF_ParamIndex index, int nth, PF_Err code);
  void FailCopy(PF_Err code, int nth = 0);
  void FailNewWorld(PF_Err code, int nth = 0);
  // The nth PF_NewWorld throws std::bad_alloc from the host's allocation, through the
  // effect's frames.
  void ThrowBadAllocOnNewWorld(int nth = 1);

 private:
  friend class Host;
  explicit FaultPlan(Host::Impl& host) : host_(&host) {}
  Host::Impl* host_;
};

}  // namespace minihost

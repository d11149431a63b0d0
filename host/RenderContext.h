// The per-command record and the scoped host resources a render works through.
#pragma once

#include "host/SuiteCache.h"
#include "protocol/Protocol.h"

namespace wispfield {

// One per render command and one per parameter UI update, built in the command's frame.
struct RenderContext {
  // Opening the suite cache raises PF_Err_BAD_CALLBACK_PARAM when in_data->pica_basicP
  // is null.
  RenderContext(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output);
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  PF_InData* in_data;
  PF_OutData* out_data;
  PF_ParamDef** params;
  PF_LayerDef* output;          // null in the UI update's context
  PF_EffectWorld* input_world;  // the layer held by params[0]; null until the render sets it
  SuiteCache suites;
  PF_PixelFormat pixel_format;  // PF_PixelFormat_INVALID until the first query
};

// One parameter checked out at the time captured when the object is built; checked in
// when the object ends if still held.
class ParamCheckout {
 public:
  ParamCheckout(RenderContext& context, PF_ParamIndex index);
  ~ParamCheckout();
  ParamCheckout(const ParamCheckout&) = delete;
  ParamCheckout& operator=(const ParamCheckout&) = delete;

  PF_Err Checkout();
  // The layer world inside the checked-out record, or null when nothing is held or the
  // layer has no pixels (no layer chosen).
  PF_EffectWorld* World();
  PF_Err Checkin();

  bool held() const { return held_; }
  const PF_ParamDef& def() const { return def_; }

 private:
  bool held_ = false;
  RenderContext* context_;
  PF_ParamDef def_{};
  PF_ParamIndex index_;
  A_long time_;
  A_long time_step_;
  A_u_long time_scale_;
};

// One temporary world owned by the effect; disposed when the object ends if still held.
class ScratchWorld {
 public:
  explicit ScratchWorld(RenderContext& context);
  ~ScratchWorld();
  ScratchWorld(const ScratchWorld&) = delete;
  ScratchWorld& operator=(const ScratchWorld&) = delete;

  // May raise PF_Err_BAD_CALLBACK_PARAM when the host has no "PF World Suite" 2.
  PF_Err Create(A_long width, A_long height, PF_PixelFormat pixel_format, bool clear);
  PF_EffectWorld* World();
  PF_Err Dispose();

  bool held() const { return held_; }

 private:
  bool held_ = false;
  RenderContext* context_;
  PF_EffectWorld world_{};
};

// A slider's or angle's value at the given time, as a real number (angles in degrees).
// A checkout the host refuses reads as 0 and is not checked in.
double ReadParamValue(PF_InData* in_data, PF_ParamIndex index, A_long time, A_long time_step,
                      A_u_long time_scale);

// A popup's 1-based value at the given time (checked out, read, checked in). A refused
// checkout reads as 0 and is not checked in.
A_long ReadPopupValue(PF_InData* in_data, PF_ParamIndex index, A_long time, A_long time_step,
                      A_u_long time_scale);

// The float iteration through "PF iterateFloat Suite" 1, held by a cache of its own for
// the length of the call. Raises PF_Err_BAD_CALLBACK_PARAM when the host cannot supply
// the suite.
PF_Err IterateFloat(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                    const PF_Rect* area, void* refcon, PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst);

// The output's pixel format, learned once per command: from the host's World suite, or
// from the output's world flags when the host has none (never the float format then).
PF_PixelFormat QueryPixelFormat(RenderContext& context);

// Routes the render to the driver of the output's depth; PF_Err_BAD_CALLBACK_PARAM for
// an unknown format.
PF_Err DispatchRender(RenderContext& context);

}  // namespace wispfield

#include "host/RenderContext.h"

#include <cstring>

namespace wispfield {

RenderContext::RenderContext(PF_InData* in, PF_OutData* out, PF_ParamDef** param_list, PF_LayerDef* out_world)
    : in_data(in),
      out_data(out),
      params(param_list),
      output(out_world),
      input_world(nullptr),
      suites(in->pica_basicP),
      pixel_format(PF_PixelFormat_INVALID) {}

// ---------------------------------------------------------------- ParamCheckout

ParamCheckout::ParamCheckout(RenderContext& context, PF_ParamIndex index)
    : context_(&context),
      index_(index),
      time_(context.in_data->current_time),
      time_step_(context.in_data->time_step),
      time_scale_(context.in_data->time_scale) {}

ParamCheckout::~ParamCheckout() { Checkin(); }

PF_Err ParamCheckout::Checkout() {
  if (held_) {
    const PF_Err err = Checkin();
    if (err != PF_Err_NONE) return err;
  }
  PF_InData* in_data = context_->in_data;
  const PF_Err err =
      in_data->inter.checkout_param(in_data->effect_ref, index_, time_, time_step_, time_scale_, &def_);
  if (err == PF_Err_NONE) {
    held_ = true;
  } else {
    // Whatever a refusing host wrote is not a parameter: nothing held reads as all zero.
    std::memset(&def_, 0, sizeof def_);
  }
  return err;
}

PF_EffectWorld* ParamCheckout::World() {
  if (!held_ || def_.u.ld.data == nullptr) return nullptr;
  return &def_.u.ld;
}

PF_Err ParamCheckout::Checkin() {
  if (!held_) return PF_Err_NONE;
  PF_InData* in_data = context_->in_data;
  const PF_Err err = in_data->inter.checkin_param(in_data->effect_ref, &def_);
  std::memset(&def_, 0, sizeof def_);
  held_ = false;
  return err;
}

// ---------------------------------------------------------------- ScratchWorld

ScratchWorld::ScratchWorld(RenderContext& context) : context_(&context) {}

ScratchWorld::~ScratchWorld() { Dispose(); }

PF_Err ScratchWorld::Create(A_long width, A_long height, PF_PixelFormat pixel_format, bool clear) {
  if (held_) {
    const PF_Err err = Dispose();
    if (err != PF_Err_NONE) return err;
  }
  const PF_WorldSuite2* worlds = context_->suites.WorldSuite();
  const PF_Err err = worlds->PF_NewWorld(context_->in_data->effect_ref, width, height,
                                         static_cast<PF_Boolean>(clear ? 1 : 0), pixel_format, &world_);
  if (err == PF_Err_NONE) {
    held_ = true;
  } else {
    // A refused world has no pixels of ours; World() must not hand out what the host wrote.
    std::memset(&world_, 0, sizeof world_);
  }
  return err;
}

PF_EffectWorld* ScratchWorld::World() {
  if (!held_ || world_.data == nullptr) return nullptr;
  return &world_;
}

PF_Err ScratchWorld::Dispose() {
  if (!held_) return PF_Err_NONE;
  // The suite was acquired by Create through the same cache, so this cannot raise.
  const PF_Err err = context_->suites.WorldSuite()->PF_DisposeWorld(context_->in_data->effect_ref, &world_);
  std::memset(&world_, 0, sizeof world_);
  held_ = false;
  return err;
}

// ---------------------------------------------------------------- parameter values

namespace {

// Checks the parameter out into a cleared record, hands the record to read, checks in.
// A refused checkout reads as 0 and is not checked in: the host gave nothing to give
// back, and a check-in it never handed out would unbalance its books.
template <typename Read>
auto WithCheckedOutParam(PF_InData* in_data, PF_ParamIndex index, A_long time, A_long time_step,
                         A_u_long time_scale, Read read) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  const PF_Err err =
      in_data->inter.checkout_param(in_data->effect_ref, index, time, time_step, time_scale, &def);
  if (err != PF_Err_NONE) {
    std::memset(&def, 0, sizeof def);
    return read(def);
  }
  const auto value = read(def);
  in_data->inter.checkin_param(in_data->effect_ref, &def);
  return value;
}

// One suite acquired outside the cache, given back when this ends (whenever the host
// handed out a table, even with an error code).
class HeldSuite {
 public:
  HeldSuite(const SPBasicSuite* basic, const char* name, A_long version)
      : basic_(basic), name_(name), version_(version), err_(basic->AcquireSuite(name, version, &table_)) {}
  ~HeldSuite() {
    if (table_ != nullptr) basic_->ReleaseSuite(name_, version_);
  }
  HeldSuite(const HeldSuite&) = delete;
  HeldSuite& operator=(const HeldSuite&) = delete;

  // Null when the host could not supply it.
  const void* Table() const { return err_ == 0 ? table_ : nullptr; }

 private:
  const SPBasicSuite* basic_;
  const char* name_;
  A_long version_;
  const void* table_ = nullptr;  // before err_, which is filled by the call that sets it
  SPErr err_;
};

}  // namespace

double ReadParamValue(PF_InData* in_data, PF_ParamIndex index, A_long time, A_long time_step,
                      A_u_long time_scale) {
  return WithCheckedOutParam(in_data, index, time, time_step, time_scale, [](const PF_ParamDef& def) {
    // The fixed-point value is the first field of both slider and angle records;
    // 1/65536 is exact in double precision.
    return static_cast<double>(def.u.fs_d.value) * (1.0 / 65536.0);
  });
}

A_long ReadPopupValue(PF_InData* in_data, PF_ParamIndex index, A_long time, A_long time_step,
                      A_u_long time_scale) {
  return WithCheckedOutParam(in_data, index, time, time_step, time_scale,
                             [](const PF_ParamDef& def) { return def.u.pd.value; });
}

// ---------------------------------------------------------------- iteration and dispatch

PF_Err IterateFloat(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                    const PF_Rect* area, void* refcon, PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst) {
  SuiteCache suites(in_data->pica_basicP);
  return suites.IterateFloatSuite()->iterate(in_data, progress_base, progress_final, src, area, refcon,
                                             pix_fn, dst);
}

PF_PixelFormat QueryPixelFormat(RenderContext& context) {
  if (context.pixel_format != PF_PixelFormat_INVALID) return context.pixel_format;
  if (context.output == nullptr) return PF_PixelFormat_INVALID;

  // Acquired outside the cache and given back at once: only this query needs it.
  const HeldSuite worlds(context.in_data->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2);
  if (const void* table = worlds.Table()) {
    static_cast<const PF_WorldSuite2*>(table)->PF_GetPixelFormat(context.output, &context.pixel_format);
  } else {
    context.pixel_format =
        (context.output->world_flags & PF_WorldFlag_DEEP) ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB32;
  }
  return context.pixel_format;
}

}  // namespace wispfield

// Our host's parameters: the callbacks that add, check out, check in and update them,
// the records a checkout gives at a time, and the Host members that set their values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "minihost/Host.h"
#include "minihost/Internal.h"

namespace minihost {

namespace {

// Keeps each parameter in two places under one index: its definition in registered, and an entry
// in values that says whether its number comes from that definition, from keyframes or from a
// function. AddParam fills both, the Host setters change them, and RecordAt joins them into the
// record that CheckoutParam hands out and Refresh puts in params. Index 0 is the input layer, so
// added parameters follow it. A checkout is remembered by its record's address until CheckinParam
// brings that address back.
std::string FixedText(PF_Fixed value) {
  std::ostringstream out;
  out << static_cast<double>(value) / 65536.0;
  return out.str();
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Writes over the first bytes of the union whichever member is in use, so it relies on that member
// beginning with its value. FixedAt reads the number back the same way.
void SetFirstField(PF_ParamDefUnion* u, A_long value) { std::memcpy(u, &value, sizeof value); }

// A call that hands the host a parameter's definition, logged with a copy of it.
Call DefinitionCall(CallKind kind, PF_ParamIndex index, const PF_ParamDef* def) {
  Call call;
  call.kind = kind;
  call.index = index;
  if (def) call.record = *def;
  return call;
}

}  // namespace

// ------------------------------------------------------------------ callbacks

PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  LoggedCall logged(host, DefinitionCall(CallKind::kAddParam, index, def));
  // Counted even when a failure scripted by number already has the call, so the nth add stays the
  // nth add made.
  logged.Count(host->faults.add_param, host->add_param_calls);
  // Answers before anything is stored: a refused parameter leaves count alone, and the next one
  // takes its index.
  if (logged.Failed()) return logged.AnswerInjected();
  PF_Err result = PF_Err_NONE;
  if (!def) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if (index != -1 && index != host->count) {
    // With count at 3, only -1 and 3 pass.
    result = PF_Err_INVALID_INDEX;  // parameters are only appended
  } else if (host->count >= kMaxParams) {
    result = PF_Err_OUT_OF_MEMORY;
  } else {
    RegisteredParam& param = host->registered[static_cast<std::size_t>(host->count)];
    param.def = *def;
    param.popup_names.clear();
    if (def->param_type == PF_Param_POPUP) {
      // The effect's label string is its own; the host keeps a copy for its lifetime.
      if (def->u.pd.namesptr) param.popup_names = def->u.pd.namesptr;
      // Points at the host's own string, which stays put because registered is a fixed array.
      // Without names it is an empty string, not null.
      param.def.u.pd.namesptr = param.popup_names.c_str();
    }
    // A fresh Value is kStored, so checkouts give the number the effect left in the definition
    // until a setter changes it.
    host->values[static_cast<std::size_t>(host->count)] = Host::Impl::Value{};
    ++host->count;
    host->in_data.num_params = host->count;
  }
  return logged.Answer(result);
}

PF_Err CheckoutParam(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_ParamDef* param) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kCheckoutParam;
  call.index = index;
  call.time = what_time;
  call.time_step = time_step;
  call.time_scale = time_scale;
  LoggedCall logged(host, std::move(call));
  // Settled before counting, because the index picks the slot in both checkout arrays. A call with
  // a bad index is logged but counts for no parameter.
  const bool valid = index >= 0 && index < host->count;
  if (valid) {
    const auto i = static_cast<std::size_t>(index);
    logged.Count(host->faults.checkout[i], host->checkout_calls[i]);
  }
  if (logged.Failed()) return logged.AnswerInjected();
  if (!param || !valid) return logged.Answer(!param ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_INVALID_INDEX);
  *param = host->RecordAt(index, what_time, time_scale);
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // Added even if this record is held already: each checkout into it needs a checkin of its own.
    host->checkouts_held.push_back({index, param});
    // The call was logged before its record was filled, so the record is added to the entry here.
    if (logged.slot() != SIZE_MAX) host->log[logged.slot()].record = *param;
  }
  return logged.Answer(PF_Err_NONE);
}

// Settles the ledger first and logs afterwards, since the effect passes only a record and the
// logged index has to be found from it.
PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // Which checkout this gives back: the latest one filled into this record.
  A_long index = -1;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto& held = host->checkouts_held;
    // Newest first: if parameters 2 and then 5 were checked out into one record, the first checkin
    // gives back 5.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->record == param) {
        index = it->index;
        // A reverse iterator's base() is the element after the one it names, so it is stepped once
        // more to erase the right entry.
        held.erase(std::next(it).base());
        found = true;
        break;
      }
    }
    if (!found)
      host->Problem("checkin_param of a record that is not checked out" +
                    std::string(param ? " (id " + std::to_string(param->uu.id) + ")" : " (null)"));
  }
  Call call;
  call.kind = CallKind::kCheckinParam;
  call.index = index;
  LoggedCall logged(host, std::move(call));
  // A scripted failure still takes the record back: the effect cannot do more than give
  // it back once.
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(found ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM);
}

PF_Err UpdateParamUI(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const PF_ParamDef* defP) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  LoggedCall logged(host, DefinitionCall(CallKind::kUpdateParamUI, param_index, defP));
  if (logged.Failed()) return logged.AnswerInjected();
  PF_Err result = PF_Err_NONE;
  if (!defP) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if (param_index <= 0 || param_index >= host->count) {
    // Unlike a checkout, index 0 is refused here: it is the input layer, not something the effect
    // added.
    result = PF_Err_INVALID_INDEX;
  } else {
    // What the host shows from now on: the record's name and UI flags.
    PF_ParamDef& shown = host->registered[static_cast<std::size_t>(param_index)].def;
    std::memcpy(shown.name, defP->name, sizeof shown.name);
    // The effect's name may fill the array without a terminator, and ParamTable prints it as a C
    // string.
    shown.name[sizeof shown.name - 1] = '\0';
    shown.ui_flags = defP->ui_flags;
  }
  return logged.Answer(result);
}

// ------------------------------------------------------------------ values

std::string ParamTypeName(PF_ParamType type) {
  switch (type) {
    case PF_Param_LAYER:
      return "layer";
    case PF_Param_SLIDER:
      return "slider";
    case PF_Param_FIX_SLIDER:
      return "fixed slider";
    case PF_Param_ANGLE:
      return "angle";
    case PF_Param_CHECKBOX:
      return "checkbox";
    case PF_Param_COLOR:
      return "color";
    case PF_Param_POINT:
      return "point";
    case PF_Param_POPUP:
      return "popup";
    default:
      return "type " + std::to_string(type);
  }
}

// Converts to 16.16 fixed point, rounding to nearest and holding what does not fit at the ends of
// the range: 1.5 gives 98304, while 40000 would need 2621440000 and gives 2147483647.
PF_Fixed ToFixed(double value) {
  const double scaled = std::round(value * 65536.0);
  // The negated comparison also catches NaN, which fails every comparison; it becomes 0, as
  // casting it to an integer would be undefined.
  if (!(scaled > -2147483648.0)) return std::isnan(scaled) ? 0 : std::numeric_limits<PF_Fixed>::min();
  if (scaled >= 2147483647.0) return std::numeric_limits<PF_Fixed>::max();
  return static_cast<PF_Fixed>(scaled);
}

// Only a function is given time_scale. Keyframe times are compared with time as they are, so both
// must be in the same units.
PF_Fixed Host::Impl::FixedAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const {
  const auto i = static_cast<std::size_t>(index);
  const Value& value = values[i];
  switch (value.kind) {
    case Value::kFunction:
      return ToFixed(value.fn(time, time_scale));
    case Value::kKeyframes: {
      const std::vector<Keyframe>& keys = value.keys;
      // front() and back() need a key, which SetKeyframes guarantees. Times at or beyond the ends
      // take the end value, so the search below has a key on both sides.
      if (time <= keys.front().time) return ToFixed(keys.front().value);
      if (time >= keys.back().time) return ToFixed(keys.back().value);
      // Finds the first key strictly later than time. A time exactly on a key therefore has that
      // key as before, and the two times differ, so the division is never by zero.
      auto after = std::upper_bound(keys.begin(), keys.end(), time,
                                    [](A_long t, const Keyframe& key) { return t < key.time; });
      auto before = after - 1;
      const double t =
          static_cast<double>(time - before->time) / static_cast<double>(after->time - before->time);
      // With 10 at time 0 and 20 at time 100, time 25 gives t 0.25 and 12.5, returned as 819200.
      return ToFixed(before->value + (after->value - before->value) * t);
    }
    case Value::kStored:
      break;
  }
  A_long stored;
  // Taken as raw bits without scaling: 16.16 for a fixed slider or an angle, the plain choice
  // number for a popup.
  std::memcpy(&stored, &registered[i].def.u, sizeof stored);
  return stored;
}

PF_ParamDef Host::Impl::RecordAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const {
  const auto i = static_cast<std::size_t>(index);
  PF_ParamDef record = registered[i].def;
  if (record.param_type == PF_Param_LAYER) {
    // Assigning the world below overwrites the whole layer definition, this default included, so
    // it is saved here and put back after.
    const A_long dephault = record.u.ld.dephault;
    if (values[i].layer) {
      record.u.ld = *values[i].layer;
    } else {
      record.u.ld = PF_LayerDef{};  // no layer chosen: a world without pixels
    }
    record.u.ld.dephault = dephault;
  } else if (values[i].kind != Value::kStored) {
    SetFirstField(&record.u, FixedAt(index, time, time_scale));
  }
  return record;
}

// Rebuilds the records for the current time and takes the frame size from the input layer. The
// entries of params point into records, so a changed value or time shows there only after this has
// run again.
void Host::Impl::Refresh() {
  for (int i = 0; i < kMaxParams; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (i < count) {
      records[s] = RecordAt(i, in_data.current_time, in_data.time_scale);
      params[s] = &records[s];
    } else {
      // Clears slots past count, so they read as null rather than as a leftover record.
      params[s] = nullptr;
    }
  }
  in_data.num_params = count;
  const PF_EffectWorld* input = values[0].layer;
  in_data.width = input ? input->width : 0;
  in_data.height = input ? input->height : 0;
  in_data.extent_hint = PF_Rect{0, 0, in_data.width, in_data.height};
}

int Host::ParamCount() const { return impl_->count; }

// Refers to the host's own entry, not a copy, so a later SetFixed, SetPopup or UpdateParamUI shows
// through it.
const RegisteredParam& Host::Registered(PF_ParamIndex index) const {
  if (index < 0 || index >= impl_->count) throw std::out_of_range("no parameter " + std::to_string(index));
  return impl_->registered[static_cast<std::size_t>(index)];
}

std::string Host::ParamTable() const {
  std::ostringstream out;
  for (int i = 0; i < impl_->count; ++i) {
    const PF_ParamDef& def = impl_->registered[static_cast<std::size_t>(i)].def;
    out << i << "  ";
    if (i == 0) {
      out << "(input layer)  layer\n";
      continue;
    }
    out << '"' << def.name << "\"  " << ParamTypeName(def.param_type) << "  id " << def.uu.id;
    switch (def.param_type) {
      case PF_Param_FIX_SLIDER: {
        const PF_FixedSliderDef& s = def.u.fs_d;
        out << "  valid " << FixedText(s.valid_min) << ".." << FixedText(s.valid_max) << "  slider "
            << FixedText(s.slider_min) << ".." << FixedText(s.slider_max) << "  default "
            << FixedText(s.dephault) << "  precision " << s.precision;
        break;
      }
      case PF_Param_ANGLE:
        out << "  default " << FixedText(def.u.ad.dephault);
        break;
      case PF_Param_POPUP:
        out << "  choices " << def.u.pd.num_choices << "  default " << def.u.pd.dephault << "  \""
            << impl_->registered[static_cast<std::size_t>(i)].popup_names << '"';
        break;
      case PF_Param_LAYER:
        out << "  default " << (def.u.ld.dephault == PF_LayerDefault_NONE ? "none" : "this layer");
        break;
      default:
        break;
    }
    out << "  flags " << Hex(static_cast<std::uint32_t>(def.flags)) << "  ui_flags "
        << Hex(static_cast<std::uint32_t>(def.ui_flags)) << '\n';
  }
  return out.str();
}

namespace {
// The setters' guard: the parameter must exist and be a layer or not, as the flag says. Writing a
// number into a layer's union would overwrite part of its world description.
void CheckIndex(const Host::Impl& impl, PF_ParamIndex index, bool layer) {
  if (index < 0 || index >= impl.count) throw std::out_of_range("no parameter " + std::to_string(index));
  const bool is_layer = impl.registered[static_cast<std::size_t>(index)].def.param_type == PF_Param_LAYER;
  if (is_layer != layer)
    throw std::out_of_range("parameter " + std::to_string(index) +
                            (layer ? " is not a layer" : " is a layer"));
}
}  // namespace

// Resetting the entry drops earlier keyframes or a function; the number then goes into the
// definition itself.
void Host::SetFixed(PF_ParamIndex index, PF_Fixed value) {
  CheckIndex(*impl_, index, false);
  const auto i = static_cast<std::size_t>(index);
  impl_->values[i] = Impl::Value{};
  SetFirstField(&impl_->registered[i].def.u, value);
}

// Scales by 65536, so it suits fixed-point parameters; a popup's choice goes through SetPopup
// unscaled.
void Host::SetValue(PF_ParamIndex index, double value) { SetFixed(index, ToFixed(value)); }

void Host::SetKeyframes(PF_ParamIndex index, std::vector<Keyframe> keys) {
  CheckIndex(*impl_, index, false);
  if (keys.empty()) throw std::invalid_argument("keyframes: at least one is needed");
  // Stable, so keys that share a time keep the order given; between the first and last times,
  // FixedAt lands on the last of them.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
  Impl::Value& value = impl_->values[static_cast<std::size_t>(index)];
  value = Impl::Value{};
  value.kind = Impl::Value::kKeyframes;
  value.keys = std::move(keys);
}

void Host::SetFunction(PF_ParamIndex index, std::function<double(A_long, A_u_long)> fn) {
  CheckIndex(*impl_, index, false);
  // Refused here, since calling an empty function would otherwise throw later, in the middle of a
  // checkout.
  if (!fn) throw std::invalid_argument("SetFunction: empty function");
  Impl::Value& value = impl_->values[static_cast<std::size_t>(index)];
  value = Impl::Value{};
  value.kind = Impl::Value::kFunction;
  value.fn = std::move(fn);
}

void Host::SetPopup(PF_ParamIndex index, A_long value) {
  CheckIndex(*impl_, index, false);
  const auto i = static_cast<std::size_t>(index);
  impl_->values[i] = Impl::Value{};
  impl_->registered[i].def.u.pd.value = value;
}

// A null world takes the layer away, and checkouts then give a world without pixels.
void Host::SetLayer(PF_ParamIndex index, World* world) {
  SetLayerWorld(index, world ? world->get() : nullptr);
}

void Host::SetLayerWorld(PF_ParamIndex index, const PF_EffectWorld* world) {
  CheckIndex(*impl_, index, true);
  // Only the pointer is kept: the world must outlive its use here, and RecordAt sees later changes
  // to it.
  impl_->values[static_cast<std::size_t>(index)].layer = world;
}

PF_Fixed Host::FixedAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const {
  CheckIndex(*impl_, index, false);
  return impl_->FixedAt(index, time, time_scale);
}

}  // namespace minihost

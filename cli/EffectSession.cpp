#include "cli/EffectSession.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/WispfieldParams.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

fs::path DefaultPluginPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path folder = ec ? fs::path(".") : self.parent_path();
  const fs::path beside = folder / "Wispfield.so";
  if (fs::exists(beside, ec)) return beside;
  return (folder / kInstalledModuleFolder / "Wispfield.so").lexically_normal();
}

namespace {

struct NamedCode {
  PF_Err code;
  const char* words;
  const char* constant;
};

constexpr NamedCode kNamedCodes[] = {
    {PF_Err_NONE, "no error", "PF_Err_NONE"},
    {PF_Err_OUT_OF_MEMORY, "out of memory", "PF_Err_OUT_OF_MEMORY"},
    {PF_Err_INTERNAL_STRUCT_DAMAGED, "internal structure damaged", "PF_Err_INTERNAL_STRUCT_DAMAGED"},
    {PF_Err_INVALID_INDEX, "invalid index", "PF_Err_INVALID_INDEX"},
    {PF_Err_UNRECOGNIZED_PARAM_TYPE, "unrecognized parameter type", "PF_Err_UNRECOGNIZED_PARAM_TYPE"},
    {PF_Err_INVALID_CALLBACK, "invalid callback", "PF_Err_INVALID_CALLBACK"},
    {PF_Err_BAD_CALLBACK_PARAM, "bad callback parameter", "PF_Err_BAD_CALLBACK_PARAM"},
    {PF_Interrupt_CANCEL, "cancelled", "PF_Interrupt_CANCEL"},
    {PF_Err_CANNOT_PARSE_KEYFRAME_TEXT, "cannot parse keyframe text", "PF_Err_CANNOT_PARSE_KEYFRAME_TEXT"},
};

const NamedCode* FindNamedCode(PF_Err err) {
  for (const NamedCode& named : kNamedCodes)
    if (named.code == err) return &named;
  return nullptr;
}

}  // namespace

std::string ErrorCodeName(PF_Err err) {
  const NamedCode* named = FindNamedCode(err);
  return named ? named->words : std::string();
}

std::string ErrorCodeConstant(PF_Err err) {
  const NamedCode* named = FindNamedCode(err);
  return named ? named->constant : std::string();
}

std::string DescribeError(PF_Err err) {
  const NamedCode* named = FindNamedCode(err);
  if (!named) return "error code " + std::to_string(err);
  return std::string(named->words) + " (" + named->constant + ")";
}

namespace {

double FromFixed(PF_Fixed value) { return static_cast<double>(value) / 65536.0; }

}  // namespace

// ---------------------------------------------------------------- session

std::unique_ptr<EffectSession> EffectSession::Open(const fs::path& plugin, std::string* error) {
  std::unique_ptr<EffectSession> session(new EffectSession);
  session->plugin_ = plugin;
  try {
    session->module_ = std::make_unique<minihost::Module>(plugin.string());
  } catch (const minihost::ModuleError& e) {
    if (error) *error = "cannot load the plug-in: " + std::string(e.what());
    return nullptr;
  }
  session->host_ = std::make_unique<minihost::Host>(session->module_->entry());
  // The tool is a production host: worlds the effect asks for uncleared are not filled
  // with a test pattern first, and a sequence reuses one frame's map memory for the next.
  session->host_->SetProductionWorlds(true);
  // Nothing of the tool reads the host's count of samples, which costs every sample.
  session->host_->SetSampleCounting(false);
  if (PF_Err err = session->host_->GlobalSetup()) {
    if (error) *error = "the plug-in '" + plugin.string() + "' failed global setup: " + DescribeError(err);
    return nullptr;
  }
  if (PF_Err err = session->host_->ParamsSetup()) {
    if (error) *error = "the plug-in '" + plugin.string() + "' failed parameter setup: " + DescribeError(err);
    return nullptr;
  }
  if (session->host_->ParamCount() < wispfield::ParamCount) {
    if (error) {
      *error = "the plug-in '" + plugin.string() + "' registered " +
               std::to_string(session->host_->ParamCount()) + " parameters, not " +
               std::to_string(wispfield::ParamCount);
    }
    return nullptr;
  }
  return session;
}

EffectSession::~EffectSession() {
  // The host must end before the module that holds the code it calls.
  host_.reset();
  module_.reset();
}

int EffectSession::ParamCount() const { return host_->ParamCount(); }

ParamInfo EffectSession::Info(PF_ParamIndex index) const {
  const PF_ParamDef& def = host_->Registered(index).def;
  ParamInfo info;
  info.index = index;
  info.name = std::string(def.name, strnlen(def.name, sizeof def.name));
  info.type = def.param_type;
  info.flags = def.flags;
  switch (def.param_type) {
    case PF_Param_FIX_SLIDER:
      info.has_range = true;
      info.valid = {FromFixed(def.u.fs_d.valid_min), FromFixed(def.u.fs_d.valid_max)};
      info.slider = {FromFixed(def.u.fs_d.slider_min), FromFixed(def.u.fs_d.slider_max)};
      info.dephault = FromFixed(def.u.fs_d.dephault);
      info.precision = def.u.fs_d.precision;
      break;
    case PF_Param_ANGLE:
      // An angle whose registered bounds are equal has no bounds but the 16.16 range.
      info.has_range = def.u.ad.valid_min < def.u.ad.valid_max;
      info.valid = {FromFixed(def.u.ad.valid_min), FromFixed(def.u.ad.valid_max)};
      info.dephault = FromFixed(def.u.ad.dephault);
      info.precision = 1;
      break;
    case PF_Param_POPUP:
      info.has_range = true;
      info.valid = {1.0, static_cast<double>(def.u.pd.num_choices)};
      info.dephault = def.u.pd.dephault;
      break;
    case PF_Param_LAYER:
      info.dephault = def.u.ld.dephault;
      break;
    default:
      break;
  }
  return info;
}

bool EffectSession::Validate(const RenderValues& settings, std::string* error) {
  auto fail = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  for (auto [index, value] :
       {std::pair{PF_ParamIndex{Type}, settings.type}, {PF_ParamIndex{Property}, settings.property}}) {
    ParamInfo info = Info(index);
    if (value && (*value < info.valid.min || *value > info.valid.max)) {
      return fail("\"" + info.name + "\" has no choice " + std::to_string(*value));
    }
  }

  // The name at index 4 depends on the type, as the user sees it in the host.
  host_->SetPopup(Type, settings.type.value_or(static_cast<int32_t>(Info(Type).dephault)));
  host_->UpdateParamsUI();

  for (size_t row = 0; row < kSliderCount; ++row) {
    const std::optional<ParamTrack>& track = settings.sliders.rows[row];
    if (!track) continue;
    ParamInfo info = Info(kSliderOptions[row].index);
    if (track->Animated() && info.CannotTimeVary()) {
      return fail("\"" + info.name + "\" cannot vary in time: give one value, not keyframes");
    }
    ValueRange range = info.valid;
    if (!info.has_range) range = {-32768.0, 32767.0};  // what 16.16 fixed point holds
    if (!CheckRange(*track, info.name, range, info.precision, error)) return false;
  }
  return true;
}

void EffectSession::Apply(const RenderValues& settings) {
  auto popup = [&](PF_ParamIndex index, const std::optional<int32_t>& value) {
    host_->SetPopup(index, value.value_or(static_cast<int32_t>(Info(index).dephault)));
  };
  popup(Type, settings.type);
  popup(Property, settings.property);

  auto slider = [&](PF_ParamIndex index, const std::optional<ParamTrack>& track) {
    if (!track) {
      host_->SetFixed(index, host_->Registered(index).def.param_type == PF_Param_ANGLE
                                 ? host_->Registered(index).def.u.ad.dephault
                                 : host_->Registered(index).def.u.fs_d.dephault);
    } else if (!track->Animated()) {
      host_->SetValue(index, track->Keys().front().value);
    } else {
      std::vector<minihost::Keyframe> keys;
      for (const Keyframe& key : track->Keys()) {
        keys.push_back({static_cast<A_long>(key.frame * settings.time.time_step), key.value});
      }
      host_->SetKeyframes(index, std::move(keys));
    }
  };
  for (size_t row = 0; row < kSliderCount; ++row)
    slider(kSliderOptions[row].index, settings.sliders.rows[row]);

  host_->SetDownsample({1, static_cast<A_u_long>(settings.downsample.x)},
                       {1, static_cast<A_u_long>(settings.downsample.y)});
  host_->SetPixelAspect({settings.aspect.num, settings.aspect.den});
  host_->SetThreads(settings.threads);
}

PF_Err EffectSession::RenderFrame(HostImage& input, HostImage* map, const RenderValues& settings,
                                  int64_t frame, HostImage* output,
                                  const std::function<void(double)>& progress, const OutputWatch* watch) {
  // An output of the input's size and depth is reused (a sequence hands back the last
  // frame's but one, its pages already the process's), cleared first: uncleared, what an
  // earlier frame left in it reached the file (the colour under transparent pixels), and
  // a frame must come out the same wherever it falls in a sequence and on any number of
  // threads. Any other is replaced by a new one.
  HostImage result;
  const bool reused = output && output->Width() == input.Width() && output->Height() == input.Height() &&
                      output->GetDepth() == input.GetDepth();
  if (reused) {
    result = std::move(*output);
    for (int y = 0; y < result.Height(); ++y) std::memset(result.Row(y), 0, result.RowBytes());
  } else {
    result = HostImage(input.Width(), input.Height(), input.GetDepth());
  }

  Apply(settings);
  // A new output that one thread is to write: its pages taken at once (on more threads
  // their first writes fault them in side by side).
  if (!reused && host_->Threads() == 1) result.World().PopulatePages();
  host_->SetInputLayer(&input.World());
  host_->SetLayer(VectorMap, map ? &map->World() : nullptr);
  host_->SetTime(static_cast<A_long>(frame * settings.time.time_step), settings.time.time_step,
                 settings.time.time_scale);

  double shown = 0.0;
  if (progress) {
    host_->SetProgressHandler([&](A_long count, A_long total) {
      if (total <= 0) return;
      // The effect reports its own steps against 65536 (the map built, the map
      // softened: half the work); the iteration then reports rows against the layer's
      // height, never that large, and fills the second half.
      double share = static_cast<double>(count) / total;
      double done = total == 65536 ? share : 0.5 + 0.5 * share;
      done = std::clamp(done, 0.0, 1.0);
      if (done > shown) {
        shown = done;
        progress(done);
      }
    });
  }
  // Ends the watch on every way out of the render, before `result` can go.
  struct WatchEnd {
    minihost::Host* host;
    const OutputWatch* watch;
    ~WatchEnd() {
      host->SetRowsHandler({});
      if (watch && watch->ended) watch->ended();
    }
  };
  PF_Err err = PF_Err_NONE;
  {
    if (watch && watch->starting) watch->starting(result);
    const WatchEnd watch_end{host_.get(), watch};
    if (watch && watch->rows) {
      // The output's rows alone; the effect's own worlds are none of the watcher's business.
      host_->SetRowsHandler([rows = &watch->rows, data = result.World().get()->data](
                                const PF_EffectWorld* world, A_long first, A_long last) {
        if (world->data == data) (*rows)(first, last);
      });
    }
    err = host_->Render(result.World());
  }
  host_->SetProgressHandler({});
  host_->SetInputLayer(nullptr);
  host_->SetLayer(VectorMap, nullptr);
  if (err == PF_Err_NONE && output) *output = std::move(result);
  return err;
}

std::optional<std::string> EffectSession::AboutText(std::string* error) {
  host_->ResetOutData();
  if (PF_Err err = host_->About()) {
    if (error) *error = "the plug-in's about command failed: " + DescribeError(err);
    return std::nullopt;
  }
  const char* message = host_->OutData()->return_msg;
  std::string text(message, strnlen(message, sizeof host_->OutData()->return_msg));
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text;
}

}  // namespace wispfield::cli

#include "minihost/Host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "minihost/Internal.h"
#include "minihost/Sampling.h"

namespace minihost {

// ------------------------------------------------------------------ thread state

constinit thread_local std::uint64_t detail::t_samples = 0;
thread_local Host::Impl* detail::t_current_host = nullptr;
thread_local bool detail::t_in_pixel_function = false;

namespace {

// Live hosts, so that a reference can be checked before it is used and so that a test
// calling effect functions directly (outside any command) still reaches its only host.
std::mutex g_hosts_mutex;
std::vector<Host::Impl*> g_hosts;

// Makes a host the thread's current one for the length of a command.
class CurrentHostScope {
 public:
  explicit CurrentHostScope(Host::Impl* host) : saved_(detail::t_current_host) {
    detail::t_current_host = host;
  }
  ~CurrentHostScope() { detail::t_current_host = saved_; }
  CurrentHostScope(const CurrentHostScope&) = delete;
  CurrentHostScope& operator=(const CurrentHostScope&) = delete;

 private:
  Host::Impl* saved_;
};

Host::Impl* Checked(PF_ProgPtr effect_ref) { return ImplOf(effect_ref); }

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

void SetFirstField(PF_ParamDefUnion* u, A_long value) { std::memcpy(u, &value, sizeof value); }

// ------------------------------------------------------------------ interaction callbacks

PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kAddParam;
  call.index = index;
  if (def) call.record = *def;
  LoggedCall logged(host, std::move(call));
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->add_param_fault.Fires(++host->add_param_calls)) logged.Inject(host->add_param_fault.code);
  }
  if (logged.Failed()) return logged.AnswerInjected();
  PF_Err result = PF_Err_NONE;
  if (!def) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if (index != -1 && index != host->count) {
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
      param.def.u.pd.namesptr = param.popup_names.c_str();
    }
    host->values[static_cast<std::size_t>(host->count)] = Host::Impl::Value{};
    ++host->count;
    host->in_data.num_params = host->count;
  }
  return logged.Answer(result);
}

PF_Err CheckoutParam(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_ParamDef* param) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kCheckoutParam;
  call.index = index;
  call.time = what_time;
  call.time_step = time_step;
  call.time_scale = time_scale;
  LoggedCall logged(host, std::move(call));
  const bool valid = index >= 0 && index < host->count;
  if (valid) {
    std::lock_guard<std::mutex> lock(host->mutex);
    const auto i = static_cast<std::size_t>(index);
    if (host->checkout_faults[i].Fires(++host->checkout_calls[i]))
      logged.Inject(host->checkout_faults[i].code);
  }
  if (logged.Failed()) return logged.AnswerInjected();
  if (!param || !valid) return logged.Answer(!param ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_INVALID_INDEX);
  *param = host->RecordAt(index, what_time, time_scale);
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->checkouts_held.push_back({index, param});
    if (logged.slot() != SIZE_MAX) host->log[logged.slot()].record = *param;
  }
  return logged.Answer(PF_Err_NONE);
}

PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // Which checkout this gives back: the latest one filled into this record.
  A_long index = -1;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto& held = host->checkouts_held;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->record == param) {
        index = it->index;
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

PF_Err Progress(PF_ProgPtr effect_ref, A_long count, A_long total) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kProgress;
  call.count = count;
  call.total = total;
  LoggedCall logged(host, std::move(call));
  if (host->progress_handler && !detail::t_in_pixel_function) host->progress_handler(count, total);
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->progress_fault.Fires(++host->progress_calls) && !logged.Failed()) {
      logged.Inject(host->progress_fault.code);
      if (logged.Injected() == PF_Interrupt_CANCEL) host->cancelled.store(true);
    }
  }
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(host->cancelled.load() ? PF_Interrupt_CANCEL : PF_Err_NONE);
}

// ------------------------------------------------------------------ copy

template <typename Pixel>
Pixel* PixelAt(const PF_EffectWorld& world, A_long x, A_long y) {
  return reinterpret_cast<Pixel*>(static_cast<std::uint8_t*>(world.data) +
                                  static_cast<std::ptrdiff_t>(y) * world.rowbytes) +
         x;
}

// The source position of destination pixel i of n, over a source of m pixels: pixel
// centres aligned, in 16.16, clamped to the source so that no neighbour beyond it is
// weighted. Integer arithmetic only, so both builds resample alike.
void SourcePosition(A_long i, A_long n, A_long m, A_long* index, PF_Fixed* fraction) {
  std::int64_t position =
      ((2 * static_cast<std::int64_t>(i) + 1) * m * 65536) / (2 * static_cast<std::int64_t>(n)) - 32768;
  position = std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(m - 1) * 65536);
  *index = static_cast<A_long>(position >> 16);
  *fraction = static_cast<PF_Fixed>(position & 0xFFFF);
}

template <typename Pixel>
void CopyRect(const PF_EffectWorld& src, const PF_Rect& s, const PF_EffectWorld& dst, const PF_Rect& d) {
  const A_long sw = s.right - s.left, sh = s.bottom - s.top;
  const A_long dw = d.right - d.left, dh = d.bottom - d.top;
  if (sw == dw && sh == dh) {
    for (A_long y = 0; y < dh; ++y)
      std::memmove(PixelAt<Pixel>(dst, d.left, d.top + y), PixelAt<Pixel>(src, s.left, s.top + y),
                   static_cast<std::size_t>(dw) * sizeof(Pixel));
    return;
  }
  // Bilinear resampling of the whole source rectangle onto the whole destination one,
  // through the host's own sampling rule on a view of the source rectangle.
  PF_EffectWorld view = src;
  view.data = PixelAt<Pixel>(src, s.left, s.top);
  view.width = sw;
  view.height = sh;
  std::vector<Pixel> row(static_cast<std::size_t>(dw));
  for (A_long y = 0; y < dh; ++y) {
    A_long iy;
    PF_Fixed fy;
    SourcePosition(y, dh, sh, &iy, &fy);
    for (A_long x = 0; x < dw; ++x) {
      A_long ix;
      PF_Fixed fx;
      SourcePosition(x, dw, sw, &ix, &fx);
      SampleBilinear(view, static_cast<PF_Fixed>(static_cast<std::uint32_t>(ix) << 16) | fx,
                     static_cast<PF_Fixed>(static_cast<std::uint32_t>(iy) << 16) | fy,
                     &row[static_cast<std::size_t>(x)]);
    }
    // Written after the row is complete, so a source that overlaps the destination is read
    // before it is overwritten within the row.
    std::memcpy(PixelAt<Pixel>(dst, d.left, d.top + y), row.data(), row.size() * sizeof(Pixel));
  }
}

bool ClipRect(const PF_Rect* rect, const PF_EffectWorld& world, PF_Rect* out) {
  PF_Rect r{0, 0, world.width, world.height};
  if (rect) {
    r.left = std::max(r.left, rect->left);
    r.top = std::max(r.top, rect->top);
    r.right = std::min(r.right, rect->right);
    r.bottom = std::min(r.bottom, rect->bottom);
  }
  *out = r;
  return r.right > r.left && r.bottom > r.top;
}

PF_Err Copy(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
            const PF_Rect* dst_r) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kCopy;
  PF_PixelFormat src_format = 0, dst_format = 0;
  const bool src_known = src && FormatOfWorld(*src, &src_format);
  const bool dst_known = dst && FormatOfWorld(*dst, &dst_format);
  if (src) {
    call.src_width = src->width;
    call.src_height = src->height;
    call.has_src = true;
  }
  if (dst) {
    call.width = dst->width;
    call.height = dst->height;
  }
  call.format = src_format;
  call.has_area = src_r != nullptr || dst_r != nullptr;
  LoggedCall logged(host, std::move(call));
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->copy_fault.Fires(++host->copy_calls)) logged.Inject(host->copy_fault.code);
  }
  if (logged.Failed()) return logged.AnswerInjected();
  PF_Err result = PF_Err_NONE;
  PF_Rect s, d;
  Depth depth;
  if (!src || !dst || !src->data || !dst->data || !src_known || !dst_known || src_format != dst_format ||
      !DepthOf(src_format, &depth)) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if (ClipRect(src_r, *src, &s) && ClipRect(dst_r, *dst, &d)) {
    switch (depth) {
      case Depth::k8:
        CopyRect<PF_Pixel8>(*src, s, *dst, d);
        break;
      case Depth::k16:
        CopyRect<PF_Pixel16>(*src, s, *dst, d);
        break;
      case Depth::kFloat:
        CopyRect<PF_PixelFloat>(*src, s, *dst, d);
        break;
    }
  }
  return logged.Answer(result);
}

// ------------------------------------------------------------------ basic suite

SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
  Host::Impl* host = detail::CurrentHost();
  if (suite) *suite = nullptr;
  if (!host) return kSuiteNotFound;
  Call call;
  call.kind = CallKind::kAcquireSuite;
  call.name = name ? name : "";
  call.version = version;
  LoggedCall logged(host, call);
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto fault = host->suite_faults.find(call.name);
    if (fault != host->suite_faults.end() && !logged.Failed()) {
      logged.Inject(fault->second);
      scripted = true;
    }
  }
  // A suite scripted to answer 0 still hands out no table.
  if (logged.Failed() || scripted) return logged.AnswerInjected();
  const void* table = nullptr;
  const std::string& n = call.name;
  if (n == kPFANSISuite && version == kPFANSISuiteVersion1) {
    table = &host->utils.ansi;
  } else if (n == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion2) {
    table = &host->param_utils;
  } else if (n == kPFWorldSuite && version == kPFWorldSuiteVersion2) {
    table = &host->world_suite;
  } else if (n == kPFIterateFloatSuite && version == kPFIterateFloatSuiteVersion1) {
    table = &host->iterate_float;
  } else if (n == kPFSamplingFloatSuite && version == kPFSamplingFloatSuiteVersion1) {
    table = &host->sampling_float;
  }
  if (!suite || !table) return logged.Answer(suite ? kSuiteNotFound : PF_Err_BAD_CALLBACK_PARAM);
  *suite = table;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    ++host->suites_held[{n, version}];
  }
  return logged.Answer(PF_Err_NONE);
}

SPErr ReleaseSuite(const char* name, A_long version) {
  Host::Impl* host = detail::CurrentHost();
  if (!host) return kSuiteNotFound;
  Call call;
  call.kind = CallKind::kReleaseSuite;
  call.name = name ? name : "";
  call.version = version;
  SPErr result = PF_Err_NONE;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto held = host->suites_held.find({call.name, version});
    if (held == host->suites_held.end()) {
      host->Problem("ReleaseSuite of \"" + call.name + "\" " + std::to_string(version) +
                    ", which is not held");
      result = kSuiteNotFound;
    } else if (--held->second == 0) {
      host->suites_held.erase(held);
    }
  }
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(result);
}

// ------------------------------------------------------------------ suites

PF_Err UpdateParamUI(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const PF_ParamDef* defP) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kUpdateParamUI;
  call.index = param_index;
  if (defP) call.record = *defP;
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();
  PF_Err result = PF_Err_NONE;
  if (!defP) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if (param_index <= 0 || param_index >= host->count) {
    result = PF_Err_INVALID_INDEX;
  } else {
    // What the host shows from now on: the record's name and UI flags.
    PF_ParamDef& shown = host->registered[static_cast<std::size_t>(param_index)].def;
    std::memcpy(shown.name, defP->name, sizeof shown.name);
    shown.name[sizeof shown.name - 1] = '\0';
    shown.ui_flags = defP->ui_flags;
  }
  return logged.Answer(result);
}

PF_Err NewWorld(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear_pix,
                PF_PixelFormat pixel_format, PF_EffectWorld* world) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kNewWorld;
  call.width = width;
  call.height = height;
  call.format = pixel_format;
  call.clear = clear_pix != 0;
  LoggedCall logged(host, std::move(call));
  bool throw_bad_alloc = false;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    const std::uint64_t number = ++host->new_world_calls;
    if (host->new_world_fault.Fires(number)) logged.Inject(host->new_world_fault.code);
    throw_bad_alloc = host->bad_alloc_fault.Fires(number) && !logged.Failed();
  }
  if (throw_bad_alloc) {
    logged.Answer(PF_Err_OUT_OF_MEMORY, true);
    throw std::bad_alloc();
  }
  if (logged.Failed()) return logged.AnswerInjected();
  Depth depth;
  PF_Err result = PF_Err_NONE;
  if (!world || width < 0 || height < 0 || !DepthOf(pixel_format, &depth)) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    try {
      const bool production = host->production_worlds.load();
      std::unique_ptr<World> made;
      if (production) {
        std::lock_guard<std::mutex> lock(host->mutex);
        World* spare = host->spare_world.get();
        if (spare && spare->width() == width && spare->height() == height && spare->depth() == depth)
          made = std::move(host->spare_world);
      }
      if (made) {
        made->Renew(clear_pix ? std::optional<Fill>(Fill::kZero) : std::nullopt);
      } else {
        made = std::make_unique<World>(width, height, depth,
                                       clear_pix || production ? Fill::kZero : Fill::kGarbage,
                                       production ? Padding::kZero : Padding::kMarked);
      }
      *world = *made->get();
      std::lock_guard<std::mutex> lock(host->mutex);
      host->worlds_held[made.get()] = std::move(made);
    } catch (const std::bad_alloc&) {
      result = PF_Err_OUT_OF_MEMORY;
    }
  }
  return logged.Answer(result);
}

PF_Err DisposeWorld(PF_ProgPtr effect_ref, PF_EffectWorld* world) {
  Host::Impl* host = Checked(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kDisposeWorld;
  PF_Err result = PF_Err_NONE;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto held = world ? host->worlds_held.find(world->reserved1) : host->worlds_held.end();
    if (held == host->worlds_held.end()) {
      host->Problem("PF_DisposeWorld of a world the host did not make (or disposed already)");
      result = PF_Err_BAD_CALLBACK_PARAM;
    } else {
      call.width = held->second->width();
      call.height = held->second->height();
      call.format = held->second->format();
      if (host->production_worlds.load()) host->spare_world = std::move(held->second);
      host->worlds_held.erase(held);
    }
  }
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(result);
}

PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* pixel_format) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  const bool known = world && FormatOfWorld(*world, &format);
  Host::Impl* host = detail::CurrentHost();
  PF_Err result = known ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
  if (!host) {
    if (pixel_format) *pixel_format = format;
    return pixel_format ? result : PF_Err_BAD_CALLBACK_PARAM;
  }
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->reported_format) {
      format = *host->reported_format;
      result = PF_Err_NONE;
    }
  }
  Call call;
  call.kind = CallKind::kGetPixelFormat;
  call.format = format;
  if (world) {
    call.width = world->width;
    call.height = world->height;
  }
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();
  if (!pixel_format) return logged.Answer(PF_Err_BAD_CALLBACK_PARAM);
  *pixel_format = format;
  return logged.Answer(result);
}

}  // namespace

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

// ------------------------------------------------------------------ shared helpers

Host::Impl* detail::CurrentHost() {
  if (t_current_host) return t_current_host;
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  return g_hosts.size() == 1 ? g_hosts.front() : nullptr;
}

Host::Impl* ImplOf(PF_ProgPtr effect_ref) {
  if (!effect_ref) return nullptr;
  auto* host = static_cast<Host::Impl*>(effect_ref);
  // The current host is by far the common answer and needs no lock.
  if (host == detail::t_current_host) return host;
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  return std::find(g_hosts.begin(), g_hosts.end(), host) != g_hosts.end() ? host : nullptr;
}

PF_Fixed ToFixed(double value) {
  const double scaled = std::round(value * 65536.0);
  if (!(scaled > -2147483648.0)) return std::isnan(scaled) ? 0 : std::numeric_limits<PF_Fixed>::min();
  if (scaled >= 2147483647.0) return std::numeric_limits<PF_Fixed>::max();
  return static_cast<PF_Fixed>(scaled);
}

// ------------------------------------------------------------------ Impl

Host::Impl::Impl(PF_MainEntryFunc main_entry) : entry(main_entry) {
  utils.subpixel_sample = SubpixelSample8;
  utils.subpixel_sample16 = SubpixelSample16;
  utils.copy = Copy;
  utils.iterate = Iterate8;
  utils.iterate16 = Iterate16;
  utils.ansi = detail::AnsiCallbacks();
  basic.AcquireSuite = AcquireSuite;
  basic.ReleaseSuite = ReleaseSuite;
  param_utils.PF_UpdateParamUI = UpdateParamUI;
  world_suite.PF_NewWorld = NewWorld;
  world_suite.PF_DisposeWorld = DisposeWorld;
  world_suite.PF_GetPixelFormat = GetPixelFormat;
  iterate_float.iterate = IterateFloat;
  sampling_float.nn_sample_float = NearestSampleFloat;
  sampling_float.subpixel_sample_float = SubpixelSampleFloat;

  in_data.inter.checkout_param = CheckoutParam;
  in_data.inter.checkin_param = CheckinParam;
  in_data.inter.add_param = AddParam;
  in_data.inter.progress = Progress;
  in_data.utils = &utils;
  in_data.effect_ref = this;
  in_data.quality = 1;
  in_data.version = PF_SpecVersion{13, 28};
  in_data.serial_num = 1;
  in_data.appl_id = static_cast<A_long>(kMagic);
  in_data.num_params = 1;
  in_data.current_time = 0;
  in_data.time_step = 1;
  in_data.total_time = 1;
  in_data.local_time_step = 1;
  in_data.time_scale = 30;
  in_data.downsample_x = PF_RationalScale{1, 1};
  in_data.downsample_y = PF_RationalScale{1, 1};
  in_data.pixel_aspect_ratio = PF_RationalScale{1, 1};
  in_data.pica_basicP = &basic;

  PF_ParamDef& input = registered[0].def;
  input.param_type = PF_Param_LAYER;
  input.u.ld.dephault = PF_LayerDefault_MYSELF;

  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts.push_back(this);
}

Host::Impl::~Impl() {
  magic = 0;
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts.erase(std::remove(g_hosts.begin(), g_hosts.end(), this), g_hosts.end());
}

int Host::Impl::EffectiveThreads() const {
  const int set = threads.load();
  if (set > 0) return set;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

PF_Fixed Host::Impl::FixedAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const {
  const auto i = static_cast<std::size_t>(index);
  const Value& value = values[i];
  switch (value.kind) {
    case Value::kFunction:
      return ToFixed(value.fn(time, time_scale));
    case Value::kKeyframes: {
      const std::vector<Keyframe>& keys = value.keys;
      if (time <= keys.front().time) return ToFixed(keys.front().value);
      if (time >= keys.back().time) return ToFixed(keys.back().value);
      auto after = std::upper_bound(keys.begin(), keys.end(), time,
                                    [](A_long t, const Keyframe& key) { return t < key.time; });
      auto before = after - 1;
      const double t =
          static_cast<double>(time - before->time) / static_cast<double>(after->time - before->time);
      return ToFixed(before->value + (after->value - before->value) * t);
    }
    case Value::kStored:
      break;
  }
  A_long stored;
  std::memcpy(&stored, &registered[i].def.u, sizeof stored);
  return stored;
}

PF_ParamDef Host::Impl::RecordAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const {
  const auto i = static_cast<std::size_t>(index);
  PF_ParamDef record = registered[i].def;
  if (record.param_type == PF_Param_LAYER) {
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

void Host::Impl::Refresh() {
  for (int i = 0; i < kMaxParams; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (i < count) {
      records[s] = RecordAt(i, in_data.current_time, in_data.time_scale);
      params[s] = &records[s];
    } else {
      params[s] = nullptr;
    }
  }
  in_data.num_params = count;
  const PF_EffectWorld* input = values[0].layer;
  in_data.width = input ? input->width : 0;
  in_data.height = input ? input->height : 0;
  in_data.extent_hint = PF_Rect{0, 0, in_data.width, in_data.height};
}

PF_Err Host::Impl::Begin(Call call, std::size_t* slot) {
  if (detail::t_in_pixel_function) {
    *slot = SIZE_MAX;
    return PF_Err_NONE;
  }
  std::lock_guard<std::mutex> lock(mutex);
  call.seq = next_seq++;
  PF_Err injected = PF_Err_NONE;
  auto fault = fail_seq.find(call.seq);
  if (fault != fail_seq.end() && Failable(call.kind)) injected = fault->second;
  *slot = log.size();
  log.push_back(std::move(call));
  return injected;
}

void Host::Impl::Finish(std::size_t slot, PF_Err result, bool injected) {
  if (slot == SIZE_MAX) return;
  std::lock_guard<std::mutex> lock(mutex);
  log[slot].result = result;
  log[slot].injected = injected;
}

void Host::Impl::Problem(std::string text) { problems.push_back(std::move(text)); }

// ------------------------------------------------------------------ Host

Host::Host(PF_MainEntryFunc entry) : impl_(new Impl(entry)) {
  if (!entry) throw std::invalid_argument("a host needs the effect's MainEntry");
}
Host::~Host() = default;

PF_Err Host::About() { return Send(PF_Cmd_ABOUT); }
PF_Err Host::GlobalSetup() { return Send(PF_Cmd_GLOBAL_SETUP); }
PF_Err Host::ParamsSetup() { return Send(PF_Cmd_PARAMS_SETUP); }
PF_Err Host::Render(World& output) {
  impl_->out_data.width = output.width();
  impl_->out_data.height = output.height();
  return Send(PF_Cmd_RENDER, output.get());
}
PF_Err Host::UpdateParamsUI(PF_Cmd cmd) { return Send(cmd); }

PF_Err Host::Send(PF_Cmd cmd, PF_EffectWorld* output, void* extra) {
  CurrentHostScope scope(impl_.get());
  impl_->Refresh();
  return impl_->entry(cmd, &impl_->in_data, &impl_->out_data, impl_->params.data(), output, extra);
}

PF_InData* Host::InData() { return &impl_->in_data; }
PF_OutData* Host::OutData() { return &impl_->out_data; }
void Host::ResetOutData() { impl_->out_data = PF_OutData{}; }
PF_ParamDef** Host::Params() { return impl_->params.data(); }
void Host::RefreshParams() { impl_->Refresh(); }
PF_UtilCallbacks& Host::Utils() { return impl_->utils; }
PF_SamplingFloatSuite1& Host::SamplingFloatSuite() { return impl_->sampling_float; }
PF_iterateFloatSuite1& Host::IterateFloatSuite() { return impl_->iterate_float; }
PF_WorldSuite2& Host::WorldSuite() { return impl_->world_suite; }
PF_ParamUtilsSuite2& Host::ParamUtilsSuite() { return impl_->param_utils; }
PF_ANSICallbacksSuite1& Host::AnsiSuite() { return impl_->utils.ansi; }
const SPBasicSuite* Host::BasicSuite() const { return &impl_->basic; }

int Host::ParamCount() const { return impl_->count; }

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
void CheckIndex(const Host::Impl& impl, PF_ParamIndex index, bool layer) {
  if (index < 0 || index >= impl.count) throw std::out_of_range("no parameter " + std::to_string(index));
  const bool is_layer = impl.registered[static_cast<std::size_t>(index)].def.param_type == PF_Param_LAYER;
  if (is_layer != layer)
    throw std::out_of_range("parameter " + std::to_string(index) +
                            (layer ? " is not a layer" : " is a layer"));
}
}  // namespace

void Host::SetFixed(PF_ParamIndex index, PF_Fixed value) {
  CheckIndex(*impl_, index, false);
  const auto i = static_cast<std::size_t>(index);
  impl_->values[i] = Impl::Value{};
  SetFirstField(&impl_->registered[i].def.u, value);
}

void Host::SetValue(PF_ParamIndex index, double value) { SetFixed(index, ToFixed(value)); }

void Host::SetKeyframes(PF_ParamIndex index, std::vector<Keyframe> keys) {
  CheckIndex(*impl_, index, false);
  if (keys.empty()) throw std::invalid_argument("keyframes: at least one is needed");
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
  Impl::Value& value = impl_->values[static_cast<std::size_t>(index)];
  value = Impl::Value{};
  value.kind = Impl::Value::kKeyframes;
  value.keys = std::move(keys);
}

void Host::SetFunction(PF_ParamIndex index, std::function<double(A_long, A_u_long)> fn) {
  CheckIndex(*impl_, index, false);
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

void Host::SetLayer(PF_ParamIndex index, World* world) {
  SetLayerWorld(index, world ? world->get() : nullptr);
}

void Host::SetLayerWorld(PF_ParamIndex index, const PF_EffectWorld* world) {
  CheckIndex(*impl_, index, true);
  impl_->values[static_cast<std::size_t>(index)].layer = world;
}

PF_Fixed Host::FixedAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const {
  CheckIndex(*impl_, index, false);
  return impl_->FixedAt(index, time, time_scale);
}

void Host::SetTime(A_long current_time, A_long time_step, A_u_long time_scale) {
  impl_->in_data.current_time = current_time;
  impl_->in_data.time_step = time_step;
  impl_->in_data.local_time_step = time_step;
  impl_->in_data.time_scale = time_scale;
}

void Host::SetDownsample(PF_RationalScale x, PF_RationalScale y) {
  impl_->in_data.downsample_x = x;
  impl_->in_data.downsample_y = y;
}

void Host::SetPixelAspect(PF_RationalScale ratio) { impl_->in_data.pixel_aspect_ratio = ratio; }

void Host::SetVersion(A_short major, A_short minor) { impl_->in_data.version = PF_SpecVersion{major, minor}; }

void Host::SetThreads(int threads) { impl_->threads.store(std::max(0, threads)); }
void Host::SetProductionWorlds(bool production) {
  impl_->production_worlds.store(production);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->spare_world.reset();
}

int Host::Threads() const { return impl_->EffectiveThreads(); }

void Host::SetProgressHandler(std::function<void(A_long, A_long)> handler) {
  impl_->progress_handler = std::move(handler);
}

void Host::Cancel() { impl_->cancelled.store(true); }
void Host::ClearCancel() { impl_->cancelled.store(false); }
bool Host::Cancelled() const { return impl_->cancelled.load(); }

std::vector<Call> Host::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

std::vector<CallKind> Host::LogKinds() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<CallKind> kinds;
  for (const Call& call : impl_->log) kinds.push_back(call.kind);
  return kinds;
}

void Host::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
  impl_->next_seq = 1;
}

LedgerState Host::Ledger() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  LedgerState state;
  for (const auto& [key, count] : impl_->suites_held) state.suites.push_back({key.first, key.second, count});
  for (const auto& held : impl_->checkouts_held) state.checkouts.push_back({held.index, held.record});
  for (const auto& [address, world] : impl_->worlds_held)
    state.worlds.push_back({world->width(), world->height(), world->format()});
  state.problems = impl_->problems;
  return state;
}

void Host::ResetLedger() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->suites_held.clear();
  impl_->checkouts_held.clear();
  impl_->worlds_held.clear();
  impl_->problems.clear();
}

std::uint64_t Host::SampleCount() const { return impl_->samples.load(); }
void Host::ResetSampleCount() { impl_->samples.store(0); }

void Host::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fail_seq.clear();
  impl_->add_param_fault = impl_->progress_fault = impl_->copy_fault = impl_->new_world_fault =
      impl_->bad_alloc_fault = NthFault{};
  impl_->checkout_faults.fill(NthFault{});
  impl_->suite_faults.clear();
  impl_->reported_format.reset();
}

void Host::FailCall(std::uint64_t seq, PF_Err code) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fail_seq[seq] = code;
}

void Host::RefuseAddParam(int nth, PF_Err code) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->add_param_fault.Arm(impl_->add_param_calls, nth, code);
}

void Host::FailSuite(const std::string& name, SPErr code) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->suite_faults[name] = code;
}

void Host::ReportPixelFormat(PF_PixelFormat format) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reported_format = format;
}

void Host::AnswerProgress(PF_Err code, int nth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->progress_fault.Arm(impl_->progress_calls, nth, code);
  if (nth <= 0 && code == PF_Interrupt_CANCEL) impl_->cancelled.store(true);
}

void Host::FailCheckout(PF_ParamIndex index, int nth, PF_Err code) {
  if (index < 0 || index >= kMaxParams) throw std::out_of_range("no parameter " + std::to_string(index));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto i = static_cast<std::size_t>(index);
  impl_->checkout_faults[i].Arm(impl_->checkout_calls[i], nth, code);
}

void Host::FailCopy(PF_Err code, int nth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->copy_fault.Arm(impl_->copy_calls, nth, code);
}

void Host::FailNewWorld(PF_Err code, int nth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->new_world_fault.Arm(impl_->new_world_calls, nth, code);
}

void Host::ThrowBadAllocOnNewWorld(int nth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->bad_alloc_fault.Arm(impl_->new_world_calls, nth, PF_Err_OUT_OF_MEMORY);
}

}  // namespace minihost

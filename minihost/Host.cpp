// Our host's core: the live hosts and the thread's current one, the host's own state,
// the call log's numbering, the commands and the settings, and the progress callback.
// The other callbacks the effect is handed live one topic a file: parameters
// (HostParams.cpp), copy (HostCopy.cpp), suites and worlds (HostSuites.cpp); the fault
// scripting is HostFaults.cpp.
#include "minihost/Host.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "minihost/Internal.h"
#include "minihost/Sampling.h"

namespace minihost {

// ------------------------------------------------------------------ thread state

constinit thread_local std::uint64_t detail::t_samples = 0;
// Null outside a command. CurrentHostScope sets and restores it, and CurrentHost() and ImplOf()
// try it first because reading it needs no lock.
thread_local Host::Impl* detail::t_current_host = nullptr;
// While this is set on a thread, Begin() leaves calls out of the log and Progress() skips the
// handler.
thread_local bool detail::t_in_pixel_function = false;

namespace {

// Live hosts, so that a reference can be checked before it is used and so that a test
// calling effect functions directly (outside any command) still reaches its only host.
std::mutex g_hosts_mutex;
// Plain pointers that own nothing: the Impl constructor adds its host and the destructor takes it
// out, both under g_hosts_mutex.
std::vector<Host::Impl*> g_hosts;

// Makes a host the thread's current one for the length of a command.
class CurrentHostScope {
 public:
  // The earlier host is saved rather than assumed null, so a command sent to one host from inside
  // another's command on the same thread hands the thread back correctly.
  explicit CurrentHostScope(Host::Impl* host) : saved_(detail::t_current_host) {
    detail::t_current_host = host;
  }
  // Runs on an exception too, so an effect that throws out of its entry does not leave the thread
  // pointing at this host.
  ~CurrentHostScope() { detail::t_current_host = saved_; }
  CurrentHostScope(const CurrentHostScope&) = delete;
  CurrentHostScope& operator=(const CurrentHostScope&) = delete;

 private:
  Host::Impl* saved_;
};

}  // namespace

// ------------------------------------------------------------------ interaction callbacks

PF_Err Progress(PF_ProgPtr effect_ref, A_long count, A_long total) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kProgress;
  call.count = count;
  call.total = total;
  LoggedCall logged(host, std::move(call));
  // Called before host->mutex is taken: the mutex is not recursive, and a handler that reads Log()
  // would otherwise deadlock. A handler that calls Cancel() is also seen by this same callback,
  // since cancelled is read last.
  if (host->progress_handler && !detail::t_in_pixel_function) host->progress_handler(count, total);
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // The count goes up before Failed() is looked at, so a call that already carries a fault still
    // counts towards "the nth progress call".
    if (host->faults.progress.Fires(++host->progress_calls) && !logged.Failed()) {
      logged.Inject(host->faults.progress.code);
      // Makes a scripted cancel last: if the 2nd call is scripted to cancel, the 3rd finds
      // cancelled set and answers PF_Interrupt_CANCEL without a fault of its own.
      if (logged.Injected() == PF_Interrupt_CANCEL) host->cancelled.store(true);
    }
  }
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(host->cancelled.load() ? PF_Interrupt_CANCEL : PF_Err_NONE);
}

// ------------------------------------------------------------------ finding a host

Host::Impl* detail::CurrentHost() {
  if (t_current_host) return t_current_host;
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  // With two or more hosts alive there is no way to tell which one is meant, so the answer is null
  // rather than a guess.
  return g_hosts.size() == 1 ? g_hosts.front() : nullptr;
}

// Turns the effect's reference back into a host. The pointer is only compared, not dereferenced,
// until it matches a live host, so a stale or foreign reference gives null and the callback can
// answer an error.
Host::Impl* ImplOf(PF_ProgPtr effect_ref) {
  if (!effect_ref) return nullptr;
  auto* host = static_cast<Host::Impl*>(effect_ref);
  // The current host is by far the common answer and needs no lock.
  if (host == detail::t_current_host) return host;
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  return std::find(g_hosts.begin(), g_hosts.end(), host) != g_hosts.end() ? host : nullptr;
}

// ------------------------------------------------------------------ Impl

Host::Impl::Impl(PF_MainEntryFunc main_entry) : entry(main_entry) {
  UseSampler(true);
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

  in_data.inter.checkout_param = CheckoutParam;
  in_data.inter.checkin_param = CheckinParam;
  in_data.inter.add_param = AddParam;
  in_data.inter.progress = Progress;
  in_data.utils = &utils;
  // The reference ImplOf() gets back. It is this object's address, as are the utils and basic
  // pointers in in_data, so an Impl must stay where it was built; Host holds it by unique_ptr.
  in_data.effect_ref = this;
  in_data.quality = 1;
  in_data.version = PF_SpecVersion{13, 28};
  in_data.serial_num = 1;
  in_data.appl_id = static_cast<A_long>(kMagic);
  // Counts the input layer, which exists at index 0 before the effect has registered anything.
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

  // Listed last, so that another thread can find this host only once its callback tables and
  // in_data are filled.
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts.push_back(this);
}

// The host leaves the list before its members are destroyed, so a lookup through the list cannot
// return one that is half gone.
Host::Impl::~Impl() {
  magic = 0;
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts.erase(std::remove(g_hosts.begin(), g_hosts.end(), this), g_hosts.end());
}

int Host::Impl::EffectiveThreads() const {
  const int set = threads.load();
  if (set > 0) return set;
  // The standard lets this return 0 when the number is not known; the iterations still need one
  // thread.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Numbers and appends a call under one lock, so log order and sequence order agree, and returns
// the fault scripted for that number, if any. Finish() fills in the result later through the slot.
PF_Err Host::Impl::Begin(Call call, std::size_t* slot) {
  if (detail::t_in_pixel_function) {
    *slot = SIZE_MAX;
    // SIZE_MAX marks a call without a log entry, which Finish() ignores. Such a call uses up no
    // sequence number, so per-pixel calls do not shift the numbers that FailCall() aims at.
    return PF_Err_NONE;
  }
  std::lock_guard<std::mutex> lock(mutex);
  call.seq = next_seq++;
  PF_Err injected = PF_Err_NONE;
  auto fault = faults.by_seq.find(call.seq);
  // A fault aimed at a call that is not Failable is passed over, and the call is logged as usual.
  if (fault != faults.by_seq.end() && Failable(call.kind)) injected = fault->second;
  *slot = log.size();
  log.push_back(std::move(call));
  return injected;
}

// The slot is an index and not a pointer because other calls may be logged in between, and the
// vector may then move its entries.
void Host::Impl::Finish(std::size_t slot, PF_Err result, bool injected) {
  if (slot == SIZE_MAX) return;
  std::lock_guard<std::mutex> lock(mutex);
  log[slot].result = result;
  log[slot].injected = injected;
}

// Takes no lock itself. Ledger() and ResetLedger() use the list under the mutex, so the caller
// must already hold it.
void Host::Impl::Problem(std::string text) { problems.push_back(std::move(text)); }

// ------------------------------------------------------------------ Host

Host::Host(PF_MainEntryFunc entry) : impl_(new Impl(entry)) {
  // The Impl is already built and listed here; the throw destroys impl_, whose destructor takes it
  // off the list again.
  if (!entry) throw std::invalid_argument("a host needs the effect's MainEntry");
}
// Defined here because unique_ptr needs the complete Impl to delete it, and Host.h only declares
// it.
Host::~Host() = default;

PF_Err Host::About() { return Send(PF_Cmd_ABOUT); }
PF_Err Host::GlobalSetup() { return Send(PF_Cmd_GLOBAL_SETUP); }
PF_Err Host::ParamsSetup() { return Send(PF_Cmd_PARAMS_SETUP); }
PF_Err Host::Render(World& output) {
  // The effect finds the output's size in out_data as well as in the world. The values stay there
  // after the command.
  impl_->out_data.width = output.width();
  impl_->out_data.height = output.height();
  return Send(PF_Cmd_RENDER, output.get());
}
PF_Err Host::UpdateParamsUI(PF_Cmd cmd) { return Send(cmd); }

PF_Err Host::Send(PF_Cmd cmd, PF_EffectWorld* output, void* extra) {
  // Must come before the entry call: AcquireSuite is given no effect reference and finds its host
  // through the thread.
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
// The same table that Utils().ansi holds, so a function replaced through one shows in the other.
PF_ANSICallbacksSuite1& Host::AnsiSuite() { return impl_->utils.ansi; }
const SPBasicSuite* Host::BasicSuite() const { return &impl_->basic; }

// Times are in units of 1/time_scale second: SetTime(15, 1, 30) is 0.5 s with steps of 1/30 s.
// Parameter records follow at the next Send() or RefreshParams().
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

// Negative counts become 0, which EffectiveThreads() reads as every hardware thread.
void Host::SetThreads(int threads) { impl_->threads.store(std::max(0, threads)); }
void Host::SetProductionWorlds(bool production) {
  impl_->production_worlds.store(production);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Dropped whichever way the setting goes, so no memory kept under the old setting is handed out
  // under the new one.
  impl_->spare_world.reset();
}

int Host::Threads() const { return impl_->EffectiveThreads(); }

// The sampler's build for this processor, chosen once rather than per sample.
void Host::Impl::UseSampler(bool counted) {
  const SamplerFunctions sampler = SamplerFunctionsFor(BestSamplerPath(), counted);
  // Overwrites these three entries, so a sampler a test has put there is lost when
  // SetSampleCounting() is called. The nearest-pixel sampler is not touched.
  utils.subpixel_sample = sampler.sample8;
  utils.subpixel_sample16 = sampler.sample16;
  sampling_float.subpixel_sample_float = sampler.sample_float;
}

void Host::SetSampleCounting(bool counting) { impl_->UseSampler(counting); }

void Host::SetProgressHandler(std::function<void(A_long, A_long)> handler) {
  // Stored without a lock while Progress() reads it without one, so set it between commands.
  impl_->progress_handler = std::move(handler);
}

void Host::SetRowsHandler(RowsHandler handler) { impl_->rows_handler = std::move(handler); }

// Send() does not clear the flag, so later commands are cancelled too until ClearCancel().
void Host::Cancel() { impl_->cancelled.store(true); }
void Host::ClearCancel() { impl_->cancelled.store(false); }
bool Host::Cancelled() const { return impl_->cancelled.load(); }

std::vector<Call> Host::Log() const {
  // The log is copied under the lock, so the caller can walk the result while further calls are
  // logged.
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
  // Restarted together with the emptied log, so an entry's seq stays its position plus one.
  impl_->next_seq = 1;
}

LedgerState Host::Ledger() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  LedgerState state;
  // Keyed by name and version, so two versions of one suite are listed apart. Balanced() tests for
  // an empty list, so an entry has to leave suites_held when its last acquisition is released.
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

}  // namespace minihost

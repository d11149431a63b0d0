// The host's own state, shared by its implementation files; not part of the interface.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "minihost/Host.h"

namespace minihost {

class WorkerPool;

namespace detail {

// Samples taken on this thread; summed into the host after each iteration, so the count
// costs one thread-local increment per sample and no shared write. constinit: without
// it every access from another file goes through a call that checks for a dynamic
// initialiser first, on every sample.
extern constinit thread_local std::uint64_t t_samples;
// The host whose command (or iteration) this thread is running.
extern thread_local Host::Impl* t_current_host;
// True while this thread runs pixel functions: calls made from there are per pixel, and
// are neither logged nor numbered.
extern thread_local bool t_in_pixel_function;

// The thread's current host, or the only live host when none is current.
Host::Impl* CurrentHost();

// The ANSI block, with our cosine and sine.
PF_ANSICallbacks AnsiCallbacks();

}  // namespace detail

// A fault on the nth call of one kind, counted from when it was scheduled.
struct NthFault {
  bool armed = false;
  std::uint64_t at = 0;  // the kind's call count that fails; 0: every call
  PF_Err code = PF_Err_NONE;

  void Arm(std::uint64_t calls_so_far, int nth, PF_Err fault_code) {
    armed = true;
    at = nth <= 0 ? 0 : calls_so_far + static_cast<std::uint64_t>(nth);
    code = fault_code;
  }
  // Called with the kind's count including this call; true when this call fails.
  bool Fires(std::uint64_t call_number) {
    if (!armed) return false;
    if (at == 0) return true;
    if (call_number != at) return false;
    armed = false;
    return true;
  }
};

// Everything a FaultPlan has scheduled; the call counts it is armed against stay with the
// host, so that clearing the plan does not restart them.
struct ScheduledFaults {
  std::map<std::uint64_t, PF_Err> by_seq;  // by the call's sequence number
  NthFault add_param, progress, copy, new_world, bad_alloc;
  std::array<NthFault, kMaxParams> checkout{};
  std::map<std::string, SPErr> suites;  // by name, any version
  std::optional<PF_PixelFormat> reported_format;
};

struct Host::Impl {
  static constexpr std::uint32_t kMagic = 0x4D484F53u;
  std::uint32_t magic = kMagic;

  explicit Impl(PF_MainEntryFunc main_entry);
  ~Impl();

  PF_MainEntryFunc entry;
  PF_InData in_data{};
  PF_OutData out_data{};
  PF_UtilCallbacks utils{};  // utils.ansi is also the "PF ANSI Suite" table
  SPBasicSuite basic{};
  PF_ParamUtilsSuite2 param_utils{};
  PF_WorldSuite2 world_suite{};
  PF_iterateFloatSuite1 iterate_float{};
  PF_SamplingFloatSuite1 sampling_float{};

  // ---------------------------------------------------------------- parameters
  struct Value {
    enum Kind { kStored, kKeyframes, kFunction } kind = kStored;
    std::vector<Keyframe> keys;
    std::function<double(A_long, A_u_long)> fn;
    const PF_EffectWorld* layer = nullptr;  // layer parameters
  };
  int count = 1;  // the input layer and the registered parameters
  std::array<RegisteredParam, kMaxParams> registered{};
  std::array<Value, kMaxParams> values{};
  std::array<PF_ParamDef, kMaxParams> records{};
  std::array<PF_ParamDef*, kMaxParams> params{};

  // The record a checkout at this time gives.
  PF_ParamDef RecordAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const;
  PF_Fixed FixedAt(PF_ParamIndex index, A_long time, A_u_long time_scale) const;
  void Refresh();

  // ---------------------------------------------------------------- settings
  std::atomic<int> threads{0};  // as set; 0 = every hardware thread
  std::atomic<bool> production_worlds{false};
  std::function<void(A_long, A_long)> progress_handler;
  RowsHandler rows_handler;
  std::atomic<bool> cancelled{false};
  std::unique_ptr<WorkerPool> pool;  // made at the first iteration; remade when threads change
  std::mutex pool_mutex;             // one iteration at a time per host
  std::atomic<std::uint64_t> samples{0};
  int EffectiveThreads() const;
  void UseSampler(bool counted);  // the sampling functions for this processor

  // ---------------------------------------------------------------- log, ledger, faults
  mutable std::mutex mutex;  // guards everything below
  std::vector<Call> log;
  std::uint64_t next_seq = 1;

  std::map<std::pair<std::string, A_long>, int> suites_held;
  struct HeldCheckout {
    A_long index;
    const PF_ParamDef* record;
  };
  std::vector<HeldCheckout> checkouts_held;
  std::map<const void*, std::unique_ptr<World>> worlds_held;  // PF_NewWorld worlds by address
  std::unique_ptr<World> spare_world;                         // the last one disposed, with production worlds
  std::vector<std::string> problems;

  std::uint64_t add_param_calls = 0, progress_calls = 0, copy_calls = 0, new_world_calls = 0;
  std::array<std::uint64_t, kMaxParams> checkout_calls{};
  ScheduledFaults faults;

  // Starts a call: numbers and logs it unless made per pixel, and returns the scripted
  // failure of that number (0 for none). *slot is where to finish it (SIZE_MAX: unlogged).
  PF_Err Begin(Call call, std::size_t* slot);
  void Finish(std::size_t slot, PF_Err result, bool injected);
  void Problem(std::string text);  // caller holds mutex
};

// One callback's entry in the call log, from its start to its answer. Making it starts
// the call (Begin), which may bring a failure scripted for the call's number; the
// callback adds any fault of its own with Inject, then answers once: with the scripted
// failure (AnswerInjected) or with its own result (Answer).
class LoggedCall {
 public:
  LoggedCall(Host::Impl* host, Call call) : host_(host), injected_(host->Begin(std::move(call), &slot_)) {}
  LoggedCall(const LoggedCall&) = delete;
  LoggedCall& operator=(const LoggedCall&) = delete;

  bool Failed() const { return injected_ != PF_Err_NONE; }
  PF_Err Injected() const { return injected_; }
  // A fault of the callback's own, taken unless one is scripted for the number already.
  void Inject(PF_Err code) {
    if (injected_ == PF_Err_NONE) injected_ = code;
  }
  // Counts the call in its kind's count, under the host's lock, and takes the fault that
  // `fault` has scheduled for that number.
  void Count(NthFault& fault, std::uint64_t& calls) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    if (fault.Fires(++calls)) Inject(fault.code);
  }
  PF_Err AnswerInjected() { return Answer(injected_, true); }
  PF_Err Answer(PF_Err result, bool injected = false) {
    host_->Finish(slot_, result, injected);
    return result;
  }
  // Where the call is logged (SIZE_MAX: per pixel, unlogged), for what the answer adds.
  std::size_t slot() const { return slot_; }

 private:
  Host::Impl* host_;
  std::size_t slot_ = SIZE_MAX;
  PF_Err injected_;
};

// The Impl behind an effect reference, or null for a reference that is not a live host.
Host::Impl* ImplOf(PF_ProgPtr effect_ref);

// The callbacks and suite functions handed to the effect, one file per topic.
// Parameters (HostParams.cpp).
PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def);
PF_Err CheckoutParam(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_ParamDef* param);
PF_Err CheckinParam(PF_ProgPtr effect_ref, PF_ParamDef* param);
PF_Err UpdateParamUI(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const PF_ParamDef* defP);
// Progress (Host.cpp).
PF_Err Progress(PF_ProgPtr effect_ref, A_long count, A_long total);
// Copy (HostCopy.cpp).
PF_Err Copy(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
            const PF_Rect* dst_r);
// The basic suite and the World suite (HostSuites.cpp).
SPErr AcquireSuite(const char* name, A_long version, const void** suite);
SPErr ReleaseSuite(const char* name, A_long version);
PF_Err NewWorld(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear_pix,
                PF_PixelFormat pixel_format, PF_EffectWorld* world);
PF_Err DisposeWorld(PF_ProgPtr effect_ref, PF_EffectWorld* world);
PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);

// Iterations (Iteration.cpp).
PF_Err Iterate8(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                const PF_Rect* area, void* refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst);
PF_Err Iterate16(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                 const PF_Rect* area, void* refcon, PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst);
PF_Err IterateFloat(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                    const PF_Rect* area, void* refcon, PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst);

// Runs one job on a fixed set of threads: the caller (worker 0) and threads - 1 workers
// that wait between jobs, so an iteration pays no thread start-up.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return size_; }
  // Calls job(i) once on every thread of the pool, i from 0 (the caller) to size() - 1,
  // and returns when all have returned.
  void Run(const std::function<void(int)>& job);

 private:
  struct State;
  int size_;
  std::unique_ptr<State> state_;
};

// The host's pool for one job over `rows` rows, held with its lock for as long as the
// lease lives: one job at a time per host. None (the caller works alone) on one thread,
// for a single row, or for a job started from inside a pixel function, whose pool is
// busy with the job that called it.
class PoolLease {
 public:
  PoolLease(Host::Impl* host, A_long rows);
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;

  WorkerPool* pool() const { return pool_; }
  int size() const { return pool_ ? pool_->size() : 1; }

 private:
  std::unique_lock<std::mutex> lock_;
  WorkerPool* pool_ = nullptr;
};

}  // namespace minihost

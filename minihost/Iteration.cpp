// The host's pixel iterators: every destination pixel once, rows spread over a pool of
// threads.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "minihost/Internal.h"

namespace minihost {

// ------------------------------------------------------------------ worker pool

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  const std::function<void(int)>* job = nullptr;
  std::uint64_t generation = 0;
  int running = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

WorkerPool::WorkerPool(int threads) : size_(std::max(1, threads)), state_(new State) {
  State* state = state_.get();
  for (int i = 1; i < size_; ++i) {
    state->threads.emplace_back([state, i] {
      std::uint64_t seen = 0;
      for (;;) {
        const std::function<void(int)>* job;
        {
          std::unique_lock<std::mutex> lock(state->mutex);
          state->wake.wait(lock, [&] { return state->stop || state->generation != seen; });
          if (state->stop) return;
          seen = state->generation;
          job = state->job;
        }
        (*job)(i);
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->running == 0) state->done.notify_one();
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  for (std::thread& thread : state_->threads) thread.join();
}

PoolLease::PoolLease(Host::Impl* host, A_long rows) {
  if (detail::t_in_pixel_function) return;
  lock_ = std::unique_lock<std::mutex>(host->pool_mutex);
  const int threads = host->EffectiveThreads();
  if (threads > 1 && rows > 1) {
    if (!host->pool || host->pool->size() != threads) host->pool.reset(new WorkerPool(threads));
    pool_ = host->pool.get();
  }
}

void WorkerPool::Run(const std::function<void(int)>& job) {
  if (size_ > 1) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->job = &job;
    state_->running = size_ - 1;
    ++state_->generation;
  }
  state_->wake.notify_all();
  job(0);
  if (size_ > 1) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->running == 0; });
    state_->job = nullptr;
  }
}

// ------------------------------------------------------------------ iteration

namespace {

// Sets a thread up as one of the host's pixel threads for the length of a job.
class PixelThreadScope {
 public:
  explicit PixelThreadScope(Host::Impl* host)
      : host_(host),
        saved_host_(detail::t_current_host),
        saved_flag_(detail::t_in_pixel_function),
        samples_at_start_(detail::t_samples) {
    detail::t_current_host = host;
    detail::t_in_pixel_function = true;
  }
  ~PixelThreadScope() {
    host_->samples.fetch_add(detail::t_samples - samples_at_start_, std::memory_order_relaxed);
    detail::t_current_host = saved_host_;
    detail::t_in_pixel_function = saved_flag_;
  }
  PixelThreadScope(const PixelThreadScope&) = delete;
  PixelThreadScope& operator=(const PixelThreadScope&) = delete;

 private:
  Host::Impl* host_;
  Host::Impl* saved_host_;
  bool saved_flag_;
  std::uint64_t samples_at_start_;
};

template <typename Pixel>
Pixel* PixelAt(PF_EffectWorld* world, A_long x, A_long y) {
  return reinterpret_cast<Pixel*>(static_cast<std::uint8_t*>(world->data) +
                                  static_cast<std::ptrdiff_t>(y) * world->rowbytes) +
         x;
}

constexpr CallKind KindOf(const PF_Pixel8*) { return CallKind::kIterate8; }
constexpr CallKind KindOf(const PF_Pixel16*) { return CallKind::kIterate16; }
constexpr CallKind KindOf(const PF_PixelFloat*) { return CallKind::kIterateFloat; }

template <typename Pixel>
using PixelFunc = PF_Err (*)(void*, A_long, A_long, Pixel*, Pixel*);

A_long ProgressAt(A_long base, A_long final, A_long done, A_long rows) {
  return static_cast<A_long>(base + static_cast<std::int64_t>(final - base) * done / rows);
}

// Width of the runs of columns a chunk of rows is walked in: 4 KiB of pixels (1024 at
// 8 bits, 256 in float).
constexpr A_long kRunBytes = 4096;

// Row cost varies (streaks near an edge are short), so rows are handed out in chunks
// from one counter rather than split in equal bands. Chunks shrink as the rows run out
// (a quarter of each thread's share of what is left, at most 8 rows), so that the
// threads finish together: fixed chunks of 8 rows of a 3840-pixel frame with 72-point
// streaks are about 30 ms of one thread's work, which the last one alone kept running
// after the rest. Whole 3840 x 2160 8-bit renders on 15 threads: 1.95 -> 1.84 s
// (median of five).
class RowChunks {
 public:
  RowChunks(A_long rows, int team)
      : rows_(rows), team_(team), max_chunk_(std::max<A_long>(1, std::min<A_long>(8, rows / (team * 16)))) {}

  // The next chunk, [*first, *last) in rows counted from the area's top; false when
  // every row has been handed out.
  bool Take(A_long* first, A_long* last) {
    A_long at = next_row_.value.load(std::memory_order_relaxed);
    for (;;) {
      if (at >= rows_) return false;
      const A_long take = std::clamp<A_long>((rows_ - at) / (team_ * 4), 1, max_chunk_);
      if (next_row_.value.compare_exchange_weak(at, at + take, std::memory_order_relaxed)) {
        *first = at;
        *last = at + take;
        return true;
      }
    }
  }

  // Counts a finished chunk; answers how many rows are finished in all.
  A_long Finish(A_long first, A_long last) {
    return rows_done_.value.fetch_add(last - first, std::memory_order_relaxed) + (last - first);
  }

 private:
  // The shared counters each on a cache line of their own: every thread takes a chunk
  // from one and adds its rows to the other, and neither should slow the other down.
  struct alignas(64) Counter {
    std::atomic<A_long> value{0};
  };
  const A_long rows_;
  const int team_;
  const A_long max_chunk_;
  Counter next_row_, rows_done_;
};

// What one iteration call hands every pixel function.
template <typename Pixel>
struct PixelJob {
  PF_EffectWorld* src;
  PF_EffectWorld* dst;
  PF_Rect rect;
  void* refcon;
  PixelFunc<Pixel> fn;
};

// Calls the pixel function for rows [first, last) of the area (counted from its top):
// all the chunk's rows for one run of columns, then the next run. What the pixel
// functions sample around a run (its rows and columns widened by the reach of their
// streaks) then stays in the core's own cache for the whole chunk. Walked a whole row
// at a time, every output row brought all the source rows its streaks reach through
// the cache again: about 50 rows of 61 KB for 100-pixel streaks at 30 degrees in a
// 3840-pixel float frame, against 512 KB of cache per core here. 3840 x 2160 Direction
// Center, 100-pixel streaks, medians of interleaved runs: one thread 8.4 -> 7.6 s at
// 8 bits and 8.8 -> 7.6 s at 16; on 15 threads float 504 -> 454 ms. 20-pixel streaks,
// whose reach fits the cache either way, stay where they were. The first error stops
// the walk and is answered.
template <typename Pixel>
PF_Err WalkChunk(const PixelJob<Pixel>& job, A_long first, A_long last) {
  const PF_Rect& rect = job.rect;
  PF_EffectWorld* src = job.src;
  Pixel outside{};  // the source pixel handed for a point the source does not cover
  for (A_long x0 = rect.left, x1; x0 < rect.right; x0 = x1) {
    x1 = x0 + std::min<A_long>(rect.right - x0, kRunBytes / static_cast<A_long>(sizeof(Pixel)));
    for (A_long y = rect.top + first; y < rect.top + last; ++y) {
      Pixel* out = PixelAt<Pixel>(job.dst, x0, y);
      const bool src_row = src != nullptr && src->data != nullptr && y >= 0 && y < src->height;
      for (A_long x = x0; x < x1; ++x, ++out) {
        Pixel* in = nullptr;
        if (src != nullptr) {
          if (src_row && x >= 0 && x < src->width) {
            in = PixelAt<Pixel>(src, x, y);
          } else {
            outside = Pixel{};
            in = &outside;
          }
        }
        const PF_Err err = job.fn(job.refcon, x, y, in, out);
        if (err != PF_Err_NONE) return err;
      }
    }
  }
  return PF_Err_NONE;
}

template <typename Pixel>
PF_Err RunIteration(Host::Impl* host, A_long base, A_long final, const PixelJob<Pixel>& pixels) {
  const A_long rows = pixels.rect.bottom - pixels.rect.top;
  const A_long columns = pixels.rect.right - pixels.rect.left;
  const bool report = static_cast<bool>(host->progress_handler) && !detail::t_in_pixel_function;
  if (rows <= 0 || columns <= 0) {
    if (report) host->progress_handler(final, final);
    return PF_Err_NONE;
  }

  // Only whole rows are told: a listener stores rows once every pixel of them is final.
  const RowsHandler* rows_done =
      host->rows_handler && pixels.rect.left == 0 && pixels.rect.right == pixels.dst->width
          ? &host->rows_handler
          : nullptr;
  const PoolLease lease(host, rows);
  WorkerPool* pool = lease.pool();
  RowChunks chunks(rows, lease.size());
  std::atomic<PF_Err> error{PF_Err_NONE};
  std::atomic<bool> stop{false};
  auto fail = [&](PF_Err err) {
    PF_Err none = PF_Err_NONE;
    error.compare_exchange_strong(none, err);
    stop.store(true, std::memory_order_relaxed);
  };

  auto job = [&](int worker) {
    PixelThreadScope scope(host);
    A_long first, last;
    while (!stop.load(std::memory_order_relaxed)) {
      if (host->cancelled.load(std::memory_order_relaxed)) return fail(PF_Interrupt_CANCEL);
      if (!chunks.Take(&first, &last)) return;
      if (const PF_Err err = WalkChunk(pixels, first, last); err != PF_Err_NONE) return fail(err);
      if (rows_done) (*rows_done)(pixels.dst, pixels.rect.top + first, pixels.rect.top + last);
      const A_long done = chunks.Finish(first, last);
      // Only the calling thread reports, so the handler needs no lock and never runs on
      // two threads at once.
      if (worker == 0 && report) host->progress_handler(ProgressAt(base, final, done, rows), final);
    }
  };

  if (pool) {
    pool->Run(job);
  } else {
    job(0);
  }
  const PF_Err result = error.load();
  if (result == PF_Err_NONE && report) host->progress_handler(final, final);
  return result;
}

template <typename Pixel>
PF_Err IterateCall(PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src, const PF_Rect* area,
                   void* refcon, PixelFunc<Pixel> fn, PF_EffectWorld* dst) {
  Host::Impl* host = in_data ? ImplOf(in_data->effect_ref) : nullptr;
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;

  Call call;
  call.kind = KindOf(static_cast<const Pixel*>(nullptr));
  call.count = base;
  call.total = final;
  call.has_src = src != nullptr;
  if (src) {
    call.src_width = src->width;
    call.src_height = src->height;
  }
  call.has_area = area != nullptr;
  if (area) call.area = *area;
  if (dst) {
    call.width = dst->width;
    call.height = dst->height;
  }
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();

  PF_Err result = PF_Err_NONE;
  PF_PixelFormat format;
  const PF_PixelFormat wanted = FormatOf(PixelDepth<Pixel>::value);
  if (!fn || !dst || !dst->data) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if ((FormatOfWorld(*dst, &format) && format != wanted) ||
             (src && src->data && FormatOfWorld(*src, &format) && format != wanted)) {
    // An iterator of one depth over a world of another would read and write out of step.
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    PF_Rect rect{0, 0, dst->width, dst->height};
    if (area) {
      rect.left = std::max(rect.left, area->left);
      rect.top = std::max(rect.top, area->top);
      rect.right = std::min(rect.right, area->right);
      rect.bottom = std::min(rect.bottom, area->bottom);
    }
    result = RunIteration<Pixel>(host, base, final, PixelJob<Pixel>{src, dst, rect, refcon, fn});
  }
  return logged.Answer(result);
}

}  // namespace

PF_Err Iterate8(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                const PF_Rect* area, void* refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst) {
  return IterateCall<PF_Pixel8>(in_data, progress_base, progress_final, src, area, refcon, pix_fn, dst);
}
PF_Err Iterate16(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                 const PF_Rect* area, void* refcon, PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst) {
  return IterateCall<PF_Pixel16>(in_data, progress_base, progress_final, src, area, refcon, pix_fn, dst);
}
PF_Err IterateFloat(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                    const PF_Rect* area, void* refcon, PF_IteratePixelFloatFunc pix_fn, PF_EffectWorld* dst) {
  return IterateCall<PF_PixelFloat>(in_data, progress_base, progress_final, src, area, refcon, pix_fn, dst);
}

}  // namespace minihost

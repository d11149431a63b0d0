/*
 * Renders submitted settings on one worker thread, showing a quick reduced draft of a large
 * picture before the full frame. Submit keeps at most one waiting job and cancels the running one;
 * Run takes that job, RenderJob renders it on layers from LayersFor, and Publish hands each frame
 * to callers blocked in Wait. The mutex guards the waiting job, the request list, the frames and
 * the version number that wakes those callers. It is released while a render runs, and the layer
 * cache is used on the worker thread without it.
 */
#include "cli/preview/Renderer.h"

#include <algorithm>
#include <cmath>

#include "cli/files/ImageFiles.h"

namespace wispfield::cli::preview {

namespace fs = std::filesystem;

namespace {

// Requests whose outcome the page can still ask for.
constexpr size_t kKeptRequests = 64;
// A draft has at most this many pixels, or a sixteenth of the full frame when that is
// more; a frame no larger than this gets no draft.
constexpr int64_t kDraftPixels = 65536;

inline uint8_t To8(uint8_t value) { return value; }
// Full scale is 32768, not 65535. Adding half the divisor rounds to nearest: 16384 gives (16384 *
// 255 + 16384) / 32768 = 128.
inline uint8_t To8(uint16_t value) {
  return static_cast<uint8_t>((std::min<uint32_t>(value, 32768u) * 255u + 16384u) / 32768u);
}
// Values outside 0 to 1 are clipped, so highlights above 1 all show as 255.
inline uint8_t To8(float value) {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(value * 255.0f));
}

// `out` must already hold width * height * 4 bytes. Rows are written without gaps, in RGBA order
// whatever the order inside Pixel.
template <typename Pixel>
void ToRgba(const HostImage& image, std::vector<uint8_t>* out) {
  uint8_t* dst = out->data();
  for (int y = 0; y < image.Height(); ++y) {
    const Pixel* row = image.PixelRow<Pixel>(y);
    for (int x = 0; x < image.Width(); ++x, dst += 4) {
      dst[0] = To8(row[x].red);
      dst[1] = To8(row[x].green);
      dst[2] = To8(row[x].blue);
      dst[3] = To8(row[x].alpha);
    }
  }
}

// Rounds up, so a partial last block still counts as a pixel: 1001 by 4 is 251.
int Ceil(int value, int factor) { return (value + factor - 1) / factor; }

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

std::vector<uint8_t> DisplayRgba(const HostImage& image) {
  // The cast comes first so that the whole product is computed in size_t, not int.
  std::vector<uint8_t> out(static_cast<size_t>(image.Width()) * image.Height() * 4);
  switch (image.GetDepth()) {
    case Depth::k8:
      ToRgba<PF_Pixel8>(image, &out);
      break;
    case Depth::k16:
      ToRgba<PF_Pixel16>(image, &out);
      break;
    case Depth::k32:
      ToRgba<PF_PixelFloat>(image, &out);
      break;
  }
  return out;
}

int DraftFactor(int width, int height) {
  const int64_t pixels = int64_t{width} * height;
  if (pixels <= kDraftPixels) return 1;
  // For 1920x1080 the goal is 2073600 / 16 = 129600 pixels; factor 3 leaves 230400, factor 4
  // exactly 129600, so 4 is chosen. At 1921x1081 rounding up gives 481 * 271 = 130351, over the
  // goal of 129787, so the factor becomes 5.
  const int64_t goal = std::max(kDraftPixels, pixels / 16);
  int factor = 2;
  while (int64_t{Ceil(width, factor)} * Ceil(height, factor) > goal) ++factor;
  return factor;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kWaiting:
      return "waiting";
    case Outcome::kRendering:
      return "rendering";
    case Outcome::kDone:
      return "done";
    case Outcome::kCancelled:
      return "cancelled";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kFailed:
      return "failed";
  }
  return "?";
}

Renderer::Renderer(std::unique_ptr<EffectSession> session, fs::path input, std::optional<fs::path> map)
    : session_(std::move(session)), input_(std::move(input)), map_(std::move(map)) {
  // Started in the body, when every member is constructed, because Run locks the mutex at once.
  thread_ = std::thread([this] { Run(); });
}

Renderer::~Renderer() {
  // The worker must be told to stop before the join, or the join would wait forever on an idle
  // worker.
  Stop();
  if (thread_.joinable()) thread_.join();
}

uint64_t Renderer::Submit(Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Raising this number also makes LatestFull return null until the full frame of this request is
  // published.
  job.id = ++latest_request_;
  // After a stop the caller still gets an id, but nothing is queued and no outcome is recorded for
  // it.
  if (stopping_) return job.id;
  if (pending_) SetOutcome(pending_->id, Outcome::kSkipped);
  const uint64_t id = job.id;
  SetOutcome(id, Outcome::kWaiting);
  pending_ = std::move(job);
  // The running render answers its next progress callback with the cancel code.
  if (running_) session_->Host().Cancel();
  work_.notify_all();
  changed_.notify_all();
  return id;
}

void Renderer::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  // This cancel cannot be lost: Run checks stopping_ under the same lock before it clears a
  // cancel.
  session_->Host().Cancel();
  ++version_;
  work_.notify_all();
  changed_.notify_all();
}

RendererState Renderer::Wait(uint64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when the version is already past `after`. On a timeout the state is returned
  // all the same, with a version no greater than `after`.
  changed_.wait_for(lock, timeout, [&] { return stopping_ || version_ > after; });
  RendererState state;
  state.version = version_;
  state.frame = frame_;
  state.requests.assign(requests_.begin(), requests_.end());
  return state;
}

std::shared_ptr<const Frame> Renderer::LatestFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

std::shared_ptr<const Frame> Renderer::LatestFull() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full frame of an older request is withheld, so a caller never takes it for the newest
  // settings.
  return full_ && full_->request == latest_request_ ? full_ : nullptr;
}

// The caller holds mutex_; taking it again here would deadlock.
void Renderer::SetOutcome(uint64_t id, Outcome outcome, std::string stage, std::string error) {
  auto found =
      std::find_if(requests_.begin(), requests_.end(), [&](const RequestStatus& s) { return s.id == id; });
  // An id already dropped from the list is added again at the back.
  if (found == requests_.end()) {
    requests_.push_back({id, outcome, std::move(stage), std::move(error)});
    while (requests_.size() > kKeptRequests) requests_.pop_front();
  } else {
    *found = {id, outcome, std::move(stage), std::move(error)};
  }
  ++version_;
  changed_.notify_all();
}

// Takes the lock itself, so it must be called without it.
void Renderer::Publish(std::shared_ptr<Frame> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame->seq = ++frames_;
  // Copied before the move below, which leaves `frame` empty.
  if (!frame->draft) full_ = frame;
  frame_ = std::move(frame);
  ++version_;
  changed_.notify_all();
}

void Renderer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
    if (stopping_) return;
    Job job = std::move(*pending_);
    // Moving the job out leaves the optional engaged. Without the reset, RenderJob would see a
    // newer change waiting and skip its own job.
    pending_.reset();
    running_ = job.id;
    // Under the lock: a cancel from here on is for a newer request.
    session_->Host().ClearCancel();
    SetOutcome(job.id, Outcome::kRendering);
    lock.unlock();
    RenderJob(job);
    lock.lock();
    running_ = 0;
  }
}

// Returns null with `error` set when a file can't be read. Results are cached by depth and both
// factors.
std::shared_ptr<Renderer::Layers> Renderer::LayersFor(std::optional<Depth> depth, int factor_x, int factor_y,
                                                      std::string* error) {
  // Once the file's own depth is known, a job that names none finds the layers already read at it.
  if (!depth && file_depth_) depth = file_depth_;
  if (depth) {
    auto found = layers_.find({static_cast<int>(*depth), factor_x, factor_y});
    if (found != layers_.end()) return found->second;
  }
  // The layers at full size, read as `wispfield render` reads them: the input at the
  // asked depth (or its own), the map at the input's.
  std::shared_ptr<Layers> base;
  if (depth) {
    auto found = layers_.find({static_cast<int>(*depth), 1, 1});
    if (found != layers_.end()) base = found->second;
  }
  if (!base) {
    base = std::make_shared<Layers>();
    auto input = ReadImageFile(input_, depth, nullptr, error);
    if (!input) return nullptr;
    base->input = std::move(*input);
    if (!depth) file_depth_ = depth = base->input.GetDepth();
    if (map_) {
      base->map = ReadImageFile(*map_, base->input.GetDepth(), nullptr, error);
      // Nothing has been cached yet, so the next job tries both files again.
      if (!base->map) return nullptr;
    }
    // One depth at a time is kept: a depth change reads the files again.
    std::erase_if(layers_,
                  [&](const auto& entry) { return std::get<0>(entry.first) != static_cast<int>(*depth); });
    layers_[{static_cast<int>(*depth), 1, 1}] = base;
  }
  if (factor_x == 1 && factor_y == 1) return base;
  auto reduced = std::make_shared<Layers>();
  // Reduced from the full-size layers, not from another reduction, so losses don't add up.
  reduced->input = Reduce(base->input, factor_x, factor_y);
  if (base->map) reduced->map = Reduce(*base->map, factor_x, factor_y);
  layers_[{static_cast<int>(*depth), factor_x, factor_y}] = reduced;
  return reduced;
}

void Renderer::RenderJob(const Job& job) {
  const Downsample user = job.settings.downsample;
  std::string error;
  // "Full" means at the user's own downsample, which may be smaller than the file.
  std::shared_ptr<Layers> full = LayersFor(job.depth, user.x, user.y, &error);
  if (!full) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetOutcome(job.id, Outcome::kFailed, "full", error);
    return;
  }
  const int full_width = full->input.Width(), full_height = full->input.Height();
  const int draft = DraftFactor(full_width, full_height);

  for (const bool is_draft : {true, false}) {
    if (is_draft && draft == 1) continue;
    const char* stage = is_draft ? "draft" : "full";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A newer change came before this stage began: it is not started at all.
      if (pending_ || stopping_) {
        SetOutcome(job.id, Outcome::kSkipped, stage);
        return;
      }
    }
    RenderValues settings = job.settings;
    std::shared_ptr<Layers> layers = full;
    if (is_draft) {
      // The factors multiply: a user factor of 2 with a draft factor of 4 renders the draft at 8.
      settings.downsample = {user.x * draft, user.y * draft};
      layers = LayersFor(job.depth, settings.downsample.x, settings.downsample.y, &error);
      if (!layers) {
        std::lock_guard<std::mutex> lock(mutex_);
        SetOutcome(job.id, Outcome::kFailed, stage, error);
        return;
      }
    }
    // The host's log of calls would grow with every render of a long session.
    session_->Host().ClearLog();
    auto output = std::make_shared<HostImage>();
    const auto start = std::chrono::steady_clock::now();
    const PF_Err err = session_->RenderFrame(layers->input, layers->map ? &*layers->map : nullptr, settings,
                                             0, output.get());
    // Times the effect alone, without reading, reducing or converting the layers.
    const double ms = Milliseconds(std::chrono::steady_clock::now() - start);
    if (err != PF_Err_NONE) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A newer request or a stop ends the whole job here, so a cancelled draft is not followed by
      // a full render.
      if (err == PF_Interrupt_CANCEL) {
        SetOutcome(job.id, Outcome::kCancelled, stage);
      } else {
        SetOutcome(job.id, Outcome::kFailed, stage, "the effect returned " + DescribeError(err));
      }
      return;
    }
    auto frame = std::make_shared<Frame>();
    frame->request = job.id;
    frame->draft = is_draft;
    frame->width = output->Width();
    frame->height = output->Height();
    frame->full_width = full_width;
    frame->full_height = full_height;
    frame->downsample_x = settings.downsample.x;
    frame->downsample_y = settings.downsample.y;
    frame->render_ms = ms;
    frame->rgba = DisplayRgba(*output);
    // Only a full frame keeps the image at its render depth, which saving needs. The move must
    // follow the conversion above.
    if (!is_draft) frame->image = std::move(output);
    Publish(std::move(frame));
  }
  // The full frame is published before this, so a waiting caller can see it while its request
  // still reads as rendering.
  std::lock_guard<std::mutex> lock(mutex_);
  SetOutcome(job.id, Outcome::kDone);
}

}  // namespace wispfield::cli::preview

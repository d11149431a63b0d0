// The preview's renders: one thread renders the latest change through the module, a
// draft at reduced resolution first (the host's downsampling, as the compositing host
// does while the user drags a slider) and then the full frame. A change that arrives
// while a render runs cancels it through the host's progress callback, and a change not
// yet started is replaced by the newer one, so no stale work waits in line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/EffectSession.h"
#include "cli/HostImage.h"
#include "cli/Options.h"

namespace wispfield::cli::preview {

// The pixels as a page draws them: straight RGBA, 8 bits a channel, rows packed. 8-bit
// images come out exactly; the other depths are rounded for display only.
std::vector<uint8_t> DisplayRgba(const HostImage& image);

// One render the page asked for.
struct Job {
  uint64_t id = 0;  // given by Submit
  RenderValues settings;
  std::optional<Depth> depth;  // absent: the input file's own
};

// A finished render, draft or full.
struct Frame {
  uint64_t seq = 0;  // counts every frame made, across requests
  uint64_t request = 0;
  bool draft = false;
  int width = 0;
  int height = 0;
  int full_width = 0;  // the size the full frame of this request has
  int full_height = 0;
  int downsample_x = 1;  // as handed to the host
  int downsample_y = 1;
  double render_ms = 0.0;  // the module's render alone
  std::vector<uint8_t> rgba;
  std::shared_ptr<const HostImage> image;  // the render itself, at its depth
};

// kCancelled: a render of the request was stopped by the host's cancel code; kSkipped:
// a newer request came before the request (or its next stage, named) began.
enum class Outcome { kWaiting, kRendering, kDone, kCancelled, kSkipped, kFailed };
const char* OutcomeName(Outcome outcome);

struct RequestStatus {
  uint64_t id = 0;
  Outcome outcome = Outcome::kWaiting;
  std::string stage;  // the stage cancelled, skipped or failed: "draft" or "full"
  std::string error;
};

struct RendererState {
  uint64_t version = 0;                 // grows with every change below
  std::shared_ptr<const Frame> frame;   // the latest frame made
  std::vector<RequestStatus> requests;  // the most recent, oldest first
};

class Renderer {
 public:
  // Takes the session for its own thread; the layers are read from the files as each
  // depth is first asked for, as `wispfield render` reads them.
  Renderer(std::unique_ptr<EffectSession> session, std::filesystem::path input,
           std::optional<std::filesystem::path> map);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Replaces whatever waits and cancels whatever renders; the job's id, given here so
  // that ids grow in the order jobs arrive.
  uint64_t Submit(Job job);
  // Ends the thread: the running render is cancelled, waiters are woken.
  void Stop();

  // The state once its version is above `after`, or as it is when `timeout` passes or the
  // renderer stops.
  RendererState Wait(uint64_t after, std::chrono::milliseconds timeout);
  std::shared_ptr<const Frame> LatestFrame();
  // The full frame of the latest request, once it is done; null before.
  std::shared_ptr<const Frame> LatestFull();

 private:
  struct Layers {
    HostImage input;
    std::optional<HostImage> map;
  };

  void Run();
  void RenderJob(const Job& job);
  // Null with `error` when a file cannot be read.
  std::shared_ptr<Layers> LayersFor(std::optional<Depth> depth, int factor_x, int factor_y,
                                    std::string* error);
  void SetOutcome(uint64_t id, Outcome outcome, std::string stage = {},
                  std::string error = {});  // under mutex_
  void Publish(std::shared_ptr<Frame> frame);

  std::unique_ptr<EffectSession> session_;
  std::filesystem::path input_;
  std::optional<std::filesystem::path> map_;
  // Read by the render thread alone: the layers by depth and downsampling.
  std::map<std::tuple<int, int, int>, std::shared_ptr<Layers>> layers_;
  std::optional<Depth> file_depth_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable changed_;
  std::optional<Job> pending_;
  uint64_t running_ = 0;
  bool stopping_ = false;
  uint64_t version_ = 0;
  uint64_t frames_ = 0;
  uint64_t latest_request_ = 0;
  std::shared_ptr<const Frame> frame_;
  std::shared_ptr<const Frame> full_;
  std::deque<RequestStatus> requests_;
  std::thread thread_;
};

// How far the draft of a full render of `width` x `height` (after the user's own
// downsampling) is reduced further: 1 when the frame is small enough to need no draft.
int DraftFactor(int width, int height);

}  // namespace wispfield::cli::preview

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli/Commands.h"
#include "cli/EffectSession.h"
#include "cli/FrameParts.h"
#include "cli/Interrupt.h"
#include "cli/Progress.h"
#include "cli/files/CodecFiles.h"
#include "cli/files/GeneralFiles.h"
#include "cli/files/ImageFiles.h"
#include "protocol/WispfieldParams.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

void PrintError(const std::string& message) { std::fprintf(stderr, "wispfield: %s\n", message.c_str()); }

namespace {

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// One frame of a render: which files, and the frame whose parameter values it gets.
struct FrameJob {
  int64_t frame = 0;
  fs::path input;
  fs::path output;
  std::optional<fs::path> map;
};

// Everything the outputs must not be: every input and map file, by canonical name
// and, for files that exist, by device and inode (hard links).
class ProtectedFiles {
 public:
  void Add(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    names_.insert(ec ? path.string() : canonical.string());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) inodes_.insert({st.st_dev, st.st_ino});
  }
  bool Contains(const fs::path& path) const {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (names_.count(ec ? path.string() : canonical.string())) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && inodes_.count({st.st_dev, st.st_ino});
  }

 private:
  std::unordered_set<std::string> names_;
  std::set<std::pair<dev_t, ino_t>> inodes_;
};

std::optional<std::vector<FrameJob>> PlanFrames(const RenderCommand& command, const RenderRequest& request,
                                                std::string* error) {
  auto fail = [&](std::string message) -> std::optional<std::vector<FrameJob>> {
    *error = std::move(message);
    return std::nullopt;
  };
  std::string why;
  auto input_pattern = ParseFramePattern(command.input, &why);
  if (!why.empty()) return fail("INPUT: " + why);
  auto output_pattern = ParseFramePattern(command.output, &why);
  if (!why.empty()) return fail("-o: " + why);
  std::optional<FramePattern> map_pattern;
  if (command.map) {
    map_pattern = ParseFramePattern(*command.map, &why);
    if (!why.empty()) return fail("--map: " + why);
  }

  std::vector<FrameJob> jobs;
  if (!request.frames) {
    if (input_pattern || output_pattern || map_pattern) {
      return fail(
          "--frames: a file name holds a frame number placeholder; give the frames as --frames FIRST-LAST");
    }
    jobs.push_back({0, command.input, command.output,
                    command.map ? std::optional<fs::path>(*command.map) : std::nullopt});
    return jobs;
  }
  const FrameList& list = *request.frames;
  if (!output_pattern && (list.Count() > 1 || input_pattern || map_pattern)) {
    return fail(
        "-o: a sequence needs a frame number placeholder in the output name (name.####.exr or "
        "name.%04d.exr)");
  }
  for (const int64_t frame : list.frames) {
    FrameJob job;
    job.frame = frame;
    job.input = input_pattern ? input_pattern->Format(frame) : command.input;
    job.output = output_pattern ? output_pattern->Format(frame) : command.output;
    if (command.map) job.map = map_pattern ? map_pattern->Format(frame) : *command.map;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

bool RefuseOverwrites(const std::vector<FrameJob>& jobs, std::string* error) {
  ProtectedFiles inputs;
  for (const FrameJob& job : jobs) {
    inputs.Add(job.input);
    if (job.map) inputs.Add(*job.map);
  }
  for (const FrameJob& job : jobs) {
    // "-" is standard input as an input and standard output as an output.
    if (job.output != "-" && inputs.Contains(job.output)) {
      *error = "-o: refusing to write over an input or map file: " + Quote(job.output);
      return false;
    }
  }
  return true;
}

Depth ToDepth(int bits) { return bits == 8 ? Depth::k8 : bits == 16 ? Depth::k16 : Depth::k32; }

// The layers of one frame as the render takes them: the input at the asked depth (its
// file's own when none is asked), the map at the input's (the host gives every layer
// of a render in one depth), both reduced by the downsampling. Without an input,
// `error` says which file failed and why. The map may be shared with other frames
// (below); the host only reads it.
struct FrameFiles {
  std::optional<HostImage> input;
  std::shared_ptr<HostImage> map;
  std::shared_ptr<const SourceFile> source;  // what the input file held besides its pixels
  std::string error;
};

// The last map read, for the frames after it: a sequence whose map is one file for
// every frame reads and reduces it once, not once a frame. Keyed by the file's name
// and the depth it was read at (a sequence without --depth takes each input's own).
// Only ReadFrameFiles touches it, under its lock: the reads of two frames ahead may run
// at once, and the second then waits for the map the first is reading.
struct MapCache {
  std::mutex lock;
  fs::path path;
  Depth depth = Depth::k8;
  std::shared_ptr<HostImage> image;
};

FrameFiles ReadFrameFiles(const FrameJob& job, std::optional<Depth> depth, const RenderValues& settings,
                          MapCache* maps) {
  FrameFiles files;
  files.input = ReadImageFile(job.input, depth, nullptr, &files.error, settings.threads, &files.source);
  if (!files.input) return files;
  const Depth map_depth = files.input->GetDepth();
  std::lock_guard<std::mutex> hold(maps->lock);
  if (job.map && maps->image && maps->path == *job.map && maps->depth == map_depth) {
    files.map = maps->image;
  } else if (job.map) {
    std::optional<HostImage> map =
        ReadImageFile(*job.map, map_depth, nullptr, &files.error, settings.threads);
    if (!map) {
      files.input.reset();
      return files;
    }
    const Downsample& ds = settings.downsample;
    if (ds.x > 1 || ds.y > 1) *map = Reduce(*map, ds.x, ds.y);
    files.map = std::make_shared<HostImage>(std::move(*map));
    maps->path = *job.map;
    maps->depth = map_depth;
    maps->image = files.map;
  }
  const Downsample& ds = settings.downsample;
  if (ds.x > 1 || ds.y > 1) *files.input = Reduce(*files.input, ds.x, ds.y);
  return files;
}

// Every output checked before anything is read or rendered: its format, its folder, its
// name, what is in the way (CheckOutputFile). A test file is made once per folder.
bool CheckOutputs(const std::vector<FrameJob>& jobs, const OutputChoices& choices, std::string* error) {
  std::set<fs::path> tried;
  for (const FrameJob& job : jobs) {
    const bool first_in_folder = tried.insert(job.output.parent_path()).second;
    if (!CheckOutputFile(job.output, choices, first_in_folder, error, job.input)) return false;
  }
  return true;
}

// How the outputs are stored, as the command asks.
OutputChoices ChoicesOf(const RenderCommand& command, const RenderRequest& request) {
  OutputChoices choices{nullptr, request.format, request.bits, request.compression};
  choices.no_clobber = command.no_clobber;
  choices.threads = request.settings.threads;
  return choices;
}

// What became of one frame's output.
struct WriteOutcome {
  bool written = false;
  bool cancelled = false;  // by a signal, before the file took its name
  std::string error;
  HostImage pixels;  // the frame's pixels, written or not, handed back for the next frames
};

// `early`: the output begun while it rendered, finished here.
WriteOutcome WriteFrame(const HostImage& output, const FrameJob& job, const OutputChoices& choices,
                        EarlyOutput* early = nullptr) {
  WriteOutcome outcome;
  const auto keep_going = [] { return !InterruptGuard::Interrupted(); };
  outcome.written =
      early ? early->Finish(output, &outcome.error, keep_going, &outcome.cancelled)
            : WriteImageFile(output, job.output, &outcome.error, keep_going, &outcome.cancelled, choices);
  return outcome;
}

// Frame-sized images given back to the system beside the rest of the work: freeing a
// 3840 x 2160 float frame's 133 MB took about 20 ms on one thread, and a render frees
// its input and its output. An input goes on a thread of its own while its frame's output
// is written; the last output, once written, in shares on a few threads (about twice as
// fast on four) while the session ends. On one thread each goes at once, where it is
// given. Everything given has been freed when this ends.
class ImageRelease {
 public:
  explicit ImageRelease(int threads)
      : threads_(threads == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : threads) {}
  ImageRelease(const ImageRelease&) = delete;
  ImageRelease& operator=(const ImageRelease&) = delete;

  void Release(HostImage image, int shares = 1) {
    shares = std::clamp(shares, 1, threads_);
    if (threads_ <= 1 || image.Empty()) return;  // freed here, as `image` ends
    // A sequence's earlier inputs, long freed: their threads joined.
    if (releasing_.size() > 8) releasing_.clear();
    // The last share to end frees what is left.
    auto held = std::make_shared<HostImage>(std::move(image));
    for (int k = 0; k < shares; ++k) {
      releasing_.emplace_back([held, k, shares] { held->World().DiscardPages(k, shares); });
    }
  }

 private:
  const int threads_;
  std::vector<std::jthread> releasing_;
};

// One frame's output on its way to its file, written at once or on a thread of its own,
// which then holds the pixels until it is done. Wait gives the outcome, once.
class PendingWrite {
 public:
  void Start(HostImage output, const FrameJob& job, OutputChoices choices, bool in_background,
             std::unique_ptr<EarlyOutput> early = nullptr) {
    job_ = &job;
    if (in_background) {
      outcome_ = std::async(std::launch::async,
                            [image = std::move(output), &job, choices = std::move(choices)]() mutable {
                              WriteOutcome outcome = WriteFrame(image, job, choices);
                              outcome.pixels = std::move(image);
                              return outcome;
                            });
    } else {
      std::promise<WriteOutcome> done;
      WriteOutcome outcome = WriteFrame(output, job, choices, early.get());
      outcome.pixels = std::move(output);
      done.set_value(std::move(outcome));
      outcome_ = done.get_future();
    }
  }
  bool Active() const { return outcome_.valid(); }
  const FrameJob& Job() const { return *job_; }
  WriteOutcome Wait() { return outcome_.get(); }

 private:
  std::future<WriteOutcome> outcome_;
  const FrameJob* job_ = nullptr;
};

// One render or sequence, frame by frame: each frame's files read (the next one's while
// the current one renders, when there are threads to spare), rendered, and written (on a
// thread of its own meanwhile), every outcome reported in frame order and nothing
// written after a failed frame.
class SequenceRenderer {
 public:
  // The frames of `command`, or nothing with a usage error in `error`.
  static std::optional<std::vector<FrameJob>> Plan(const RenderCommand& command, const RenderRequest& request,
                                                   std::string* error) {
    auto jobs = PlanFrames(command, request, error);
    if (!jobs || !RefuseOverwrites(*jobs, error)) return std::nullopt;
    return jobs;
  }

  SequenceRenderer(EffectSession& session, const RenderCommand& command, const RenderRequest& request,
                   std::vector<FrameJob> jobs, ImageRelease& release)
      : session_(session),
        release_(release),
        quiet_(command.quiet),
        settings_(request.settings),
        depth_(request.depth ? std::optional<Depth>(ToDepth(*request.depth)) : std::nullopt),
        jobs_(std::move(jobs)),
        output_(ChoicesOf(command, request)),
        bar_(!command.quiet),
        several_threads_(settings_.threads == 0 ? std::thread::hardware_concurrency() > 1
                                                : settings_.threads > 1),
        // With more than one thread, a sequence reads the next frames' files and writes
        // the last frame's output while the current frame renders. The file work runs
        // mostly on one thread; done in turn, it leaves the render's threads idle
        // meanwhile, on a large frame for about as long as the render itself. On one
        // thread everything happens in turn.
        overlap_(jobs_.size() > 1 && several_threads_) {}

  // The exit status of the whole sequence.
  int Run() {
    const int status = RunFrames();
    // The last frame's images, with nothing reading or writing them any more, go beside
    // the session's end.
    if (ahead_.empty() && !pending_.Active()) {
      release_.Release(std::move(spare_output_), kShares);
      if (maps_.image.use_count() == 1) release_.Release(std::move(*maps_.image), kShares);
    }
    return status;
  }

 private:
  static constexpr int kShares = 4;
  static constexpr size_t kTwoAheadBytes = size_t{64} << 20;

  int RunFrames() {
    for (size_t n = 0; n < jobs_.size(); ++n) {
      if (auto status = RenderOne(n)) return *status;
    }
    if (auto status = FinishWrite()) return *status;
    std::fflush(stdout);
    return kExitOk;
  }

  // Reads, renders and starts writing frame n; an exit status when the sequence ends here.
  std::optional<int> RenderOne(size_t n) {
    const FrameJob& job = jobs_[n];
    if (InterruptGuard::Interrupted()) {
      if (auto status = FinishWrite()) return status;
      return Cancelled(job);
    }
    FrameFiles files;
    if (!ahead_.empty()) {
      files = ahead_.front().get();
      ahead_.pop_front();
    } else {
      files = ReadFrameFiles(job, depth_, settings_, &maps_);
    }
    if (!files.input) {
      if (auto status = FinishWrite()) return status;
      // A read broken off by Ctrl-C is the cancellation, not a bad file.
      if (InterruptGuard::Interrupted()) return Cancelled(job);
      PrintError(files.error);
      return kExitFailed;
    }
    if (overlap_) {
      // Frames whose reading takes longer than their render (a PNG inflates on one
      // thread) are read two ahead, each on its own thread; large frames one ahead, so
      // that a sequence holds few frames at once.
      const size_t bytes = files.input->RowBytes() * static_cast<size_t>(files.input->Height());
      const size_t most = bytes <= kTwoAheadBytes ? 2 : 1;
      for (size_t k = n + 1 + ahead_.size(); k < jobs_.size() && ahead_.size() < most; ++k) {
        ahead_.push_back(std::async(std::launch::async, ReadFrameFiles, std::cref(jobs_[k]), depth_,
                                    std::cref(settings_), &maps_));
      }
    }

    const int64_t count = static_cast<int64_t>(jobs_.size());
    bar_.StartFrame(static_cast<int64_t>(n) + 1, count);
    // The memory of a frame already written, when there is one: a 3840 x 2160 float
    // frame's 130 MB need not come fresh from the system, zeroed page by page, again.
    HostImage output = std::move(spare_output_);
    // A frame written in turn after its render starts its file while it renders, where
    // the format allows (EarlyOutput): most of the output's rows are final long before
    // the last, and storing a 3840 x 2160 float frame took one thread 30-35 ms after an
    // 80 ms render on 15; stored ahead, 5-10 ms are left after it (the check of what was
    // stored early). A sequence writes each frame beside the next one's render already.
    std::unique_ptr<EarlyOutput> early;
    EffectSession::OutputWatch watch;
    if (!overlap_ && several_threads_) {
      watch.starting = [&](const HostImage& image) {
        OutputChoices choices = output_;
        choices.source = files.source;
        early = EarlyOutput::Start(image, job.output, choices);
      };
      watch.rows = [&](int first, int last) {
        if (early) early->RowsDone(first, last);
      };
      watch.ended = [&] {
        if (early) early->Stop();
      };
    }
    PF_Err err = session_.RenderFrame(
        *files.input, files.map.get(), settings_, job.frame, &output, [&](double done) { bar_.Update(done); },
        overlap_ ? nullptr : &watch);
    bar_.Clear();
    // The input is not needed for writing.
    release_.Release(std::move(*files.input));
    files.input.reset();
    // The last frame's outcome comes first, whatever became of this one.
    if (auto status = FinishWrite()) return status;
    if (err == PF_Interrupt_CANCEL || InterruptGuard::Interrupted()) return Cancelled(job);
    if (err != PF_Err_NONE) {
      PrintError("rendering " + Quote(job.input) + " failed: the effect returned " + DescribeError(err));
      return kExitFailed;
    }
    OutputChoices choices = output_;
    choices.source = std::move(files.source);
    pending_.Start(std::move(output), job, std::move(choices), overlap_, std::move(early));
    if (!overlap_) return FinishWrite();
    return std::nullopt;
  }

  // Waits for the write in flight and reports it; an exit status when it did not land.
  std::optional<int> FinishWrite() {
    if (!pending_.Active()) return std::nullopt;
    const FrameJob& job = pending_.Job();
    WriteOutcome outcome = pending_.Wait();
    spare_output_ = std::move(outcome.pixels);
    if (outcome.cancelled) return Cancelled(job);
    if (!outcome.written) {
      bar_.Clear();
      PrintError(outcome.error);
      return kExitFailed;
    }
    if (!quiet_ && job.output != "-") {
      std::printf("wrote %s\n", job.output.c_str());
      std::fflush(stdout);  // at once, into a log file too: a farm task's shows how far it got
    }
    return std::nullopt;
  }

  int Cancelled(const FrameJob& job) {
    bar_.Clear();
    PrintError(InterruptGuard::Cancellation() + "; " + Quote(job.output) + " not written");
    return kExitFailed;
  }

  EffectSession& session_;
  ImageRelease& release_;
  const bool quiet_;
  const RenderValues& settings_;
  const std::optional<Depth> depth_;
  const std::vector<FrameJob> jobs_;
  const OutputChoices output_;  // without a source, which each frame's input gives
  ProgressBar bar_;
  const bool several_threads_;  // the render's; on one, files are read and written in turn
  const bool overlap_;
  MapCache maps_;
  HostImage spare_output_;
  // Declared after what their threads read (the jobs, the settings, the map cache), so
  // that they end, waiting for those threads, first.
  std::deque<std::future<FrameFiles>> ahead_;  // the next frames' reads, in order
  PendingWrite pending_;
};

// Keeps the frames of the asked share, then drops those whose output exists when asked
// to; says which were dropped.
bool SelectFrames(const RenderCommand& command, std::vector<FrameJob>* jobs) {
  if (command.part) {
    if (!command.args.frames) {
      PrintError("--part: give the frames to share with --frames");
      return false;
    }
    std::string error;
    auto getenv = [](const char* name) -> const char* { return std::getenv(name); };
    auto part = ResolvePart(*command.part, getenv, &error);
    if (!part) {
      PrintError("--part: " + error);
      return false;
    }
    const size_t asked = jobs->size();
    const Share share = ShareOf(asked, *part);
    jobs->erase(jobs->begin() + static_cast<ptrdiff_t>(share.end), jobs->end());
    jobs->erase(jobs->begin(), jobs->begin() + static_cast<ptrdiff_t>(share.begin));
    if (jobs->empty() && !command.quiet) {
      std::printf("part %lld/%lld: no frames (%zu frames in %lld parts)\n", static_cast<long long>(part->k),
                  static_cast<long long>(part->n), asked, static_cast<long long>(part->n));
    }
  }
  if (command.skip_existing) {
    std::vector<int64_t> skipped;
    std::vector<FrameJob> rest;
    for (FrameJob& job : *jobs) {
      std::error_code ec;
      // Outputs take their names only once complete, so one that is there is whole.
      if (fs::is_regular_file(job.output, ec)) {
        skipped.push_back(job.frame);
      } else {
        rest.push_back(std::move(job));
      }
    }
    *jobs = std::move(rest);
    if (!skipped.empty() && !command.quiet) {
      std::printf("skipped %s %s: the output exists\n", skipped.size() == 1 ? "frame" : "frames",
                  CompactFrames(skipped).c_str());
      std::fflush(stdout);
    }
  }
  return true;
}

// What a render has once its options, files and values have passed the checks made
// before the first frame.
struct PreparedRender {
  RenderRequest request;
  std::vector<FrameJob> jobs;
  std::unique_ptr<EffectSession> session;
};

// The caller holds an InterruptGuard: checking the outputs makes a test file in each
// folder, which a signal must not leave behind. `outputs` false leaves them unchecked.
std::optional<PreparedRender> PrepareRender(const fs::path& plugin, const RenderCommand& command, int* status,
                                            bool outputs = true) {
  auto fail = [&](const std::string& message, int code) -> std::optional<PreparedRender> {
    if (!message.empty()) PrintError(message);
    *status = code;
    return std::nullopt;
  };
  std::string error;
  auto request = ParseRenderArgs(command.args, &error);
  if (!request) return fail(error, kExitUsage);
  auto jobs = SequenceRenderer::Plan(command, *request, &error);
  if (!jobs) return fail(error, kExitUsage);
  if (!SelectFrames(command, &*jobs)) return fail("", kExitUsage);
  // Before anything is read or rendered.
  if (outputs && !CheckOutputs(*jobs, ChoicesOf(command, *request), &error)) return fail(error, kExitFailed);

  auto session = EffectSession::Open(plugin, &error);
  if (!session) return fail(error, kExitFailed);
  if (request->type_keyframed) {
    ParamInfo type = session->Info(Type);
    return fail(type.CannotTimeVary()
                    ? "--type: \"" + type.name + "\" cannot vary in time: give one type, not keyframes"
                    : "--type: keyframes for \"" + type.name + "\" are not supported",
                kExitUsage);
  }
  if (!session->Validate(request->settings, &error)) return fail(error, kExitUsage);
  return PreparedRender{std::move(*request), std::move(*jobs), std::move(session)};
}

}  // namespace

std::optional<std::vector<PlannedOutput>> CheckRender(const fs::path& plugin, const RenderCommand& command,
                                                      int* status, bool files) {
  InterruptGuard interrupt(nullptr);
  auto prepared = PrepareRender(plugin, command, status, files);
  if (!prepared) return std::nullopt;
  auto fail = [&](const std::string& message) -> std::optional<std::vector<PlannedOutput>> {
    PrintError(message);
    *status = kExitFailed;
    return std::nullopt;
  };
  std::vector<PlannedOutput> outputs;
  for (const FrameJob& job : prepared->jobs) {
    outputs.push_back({job.frame, job.output});
    if (!files) continue;
    for (const fs::path* file : {&job.input, job.map ? &*job.map : nullptr}) {
      if (file && ::access(file->c_str(), R_OK) != 0) {
        return fail("cannot read " + Quote(*file) + ": " + std::strerror(errno));
      }
    }
  }
  return outputs;
}

int RunRender(const fs::path& plugin, const RenderCommand& command) {
  // Ends last, once the images it frees beside the session's end are gone.
  std::optional<ImageRelease> release;
  // One image helper for every file of the run that needs it, ended and reaped on every
  // way out.
  ImageHelperScope image_helper;
  // Declared before the guard, so that it outlives it: the guard, gone first, stops
  // signals reaching the host before the host itself goes, on every way out.
  std::optional<PreparedRender> prepared;
  // From before the first file is made (the outputs' test files): a signal from here on
  // is answered by cleaning up.
  InterruptGuard interrupt(nullptr);
  int status = kExitOk;
  prepared = PrepareRender(plugin, command, &status);
  if (!prepared) return status;
  LimitImageLibraryThreads(prepared->request.settings.threads);
  interrupt.Cancels(&prepared->session->Host());
  release.emplace(prepared->request.settings.threads);
  int st =
      SequenceRenderer(*prepared->session, command, prepared->request, std::move(prepared->jobs), *release)
          .Run();
  prepared.reset();
  return st;
}

}  // namespace wispfield::cli

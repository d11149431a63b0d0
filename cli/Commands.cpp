/*
 * Carries out the tool's commands: rendering frames, checking a render without running it, and
 * printing the effect's parameters, its about text and a module's property list. A render and its
 * check share PrepareRender, which turns the options into one FrameJob per frame and opens the
 * effect session, so both refuse the same bad requests before any frame is touched. RunRender then
 * narrows the job list and takes each job through reading, rendering and writing, with at most one
 * read and one write running beside the render. Those background tasks hold references into the
 * prepared job list and settings, which must therefore stay in place until the tasks end. Failures
 * are printed here and come back to the caller as exit statuses.
 */
#include "cli/Commands.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli/EffectSession.h"
#include "cli/FrameParts.h"
#include "cli/ImageFiles.h"
#include "cli/Interrupt.h"
#include "cli/Messages.h"
#include "cli/Progress.h"
#include "resources/PiplReader.h"
#include "shell/Params.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

// Flushed at once, so the message is out even if the stream is buffered and the process ends soon
// after.
void PrintError(const std::string& message) {
  std::FILE* out = MessageStream();
  std::fprintf(out, "wispfield: %s\n", message.c_str());
  std::fflush(out);
}

namespace {

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// One frame of a render: which files, and the frame whose parameter values it gets.
struct FrameJob {
  // Stays 0 when no --frames was given, so a single image is rendered with the values of frame 0.
  int64_t frame = 0;
  fs::path input;
  fs::path output;
  // Empty when no map was given; the render then receives a null map.
  std::optional<fs::path> map;
};

// Everything the outputs must not be: every input and map file, by canonical name
// and, for files that exist, by device and inode (hard links).
class ProtectedFiles {
 public:
  // weakly_canonical also accepts a path whose last parts do not exist, so a missing file can be
  // added. If it fails, the path is kept as written, and Contains falls back the same way so that
  // the two still compare equal.
  void Add(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    names_.insert(ec ? path.string() : canonical.string());
    struct stat st {};
    // stat follows symbolic links, so a link is recorded as the file it points to. A file that is
    // missing adds no inode and is no error here; reading it reports that later.
    if (::stat(path.c_str(), &st) == 0) inodes_.insert({st.st_dev, st.st_ino});
  }
  // The name is compared first because an output that does not exist yet has no inode and can
  // match only by name. The inode then catches an existing output that is the same file under
  // another name.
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

// Turns the file names and the frame range into jobs in rising frame order. On a usage error it
// fills `error`, starting with the option at fault, and returns nothing.
std::optional<std::vector<FrameJob>> PlanFrames(const RenderCommand& command, const RenderRequest& request,
                                                std::string* error) {
  auto fail = [&](std::string message) -> std::optional<std::vector<FrameJob>> {
    *error = std::move(message);
    return std::nullopt;
  };
  std::string why;
  // No pattern with an empty `why` means a plain name without a placeholder, which is valid; only
  // a filled `why` is an error. Each parse is checked before the next one reuses the string.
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
  // Without a range there is no number to put into a placeholder, so all three names must be plain
  // and exactly one job results.
  if (!request.frames) {
    if (input_pattern || output_pattern || map_pattern) {
      return fail("--frames: a file name holds a frame number placeholder; give the frames as --frames FIRST-LAST");
    }
    jobs.push_back({0, command.input, command.output, command.map ? std::optional<fs::path>(*command.map) : std::nullopt});
    return jobs;
  }
  const FrameRange range = *request.frames;
  // A plain output name is accepted only for one frame made from plain inputs: 5-5 with in.exr and
  // out.exr gives one job with the values of frame 5. With 1-3, three frames would land in the
  // same file.
  if (!output_pattern && (range.Count() > 1 || input_pattern || map_pattern)) {
    return fail("-o: a sequence needs a frame number placeholder in the output name (name.####.exr or name.%04d.exr)");
  }
  // Both ends are included, so 1-3 gives three jobs. An input or map without a placeholder is
  // repeated for every frame, which lets one still image be rendered with values that change over
  // time.
  for (int64_t frame = range.first; frame <= range.last; ++frame) {
    FrameJob job;
    job.frame = frame;
    job.input = input_pattern ? input_pattern->Format(frame) : command.input;
    job.output = output_pattern ? output_pattern->Format(frame) : command.output;
    if (command.map) job.map = map_pattern ? map_pattern->Format(frame) : *command.map;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// All inputs are gathered before the first output is checked, because one frame's output may be
// another frame's input: reading f.1 and f.2 while writing f.2 and f.3 would destroy frame 2's
// input during frame 1.
bool RefuseOverwrites(const std::vector<FrameJob>& jobs, std::string* error) {
  ProtectedFiles inputs;
  for (const FrameJob& job : jobs) {
    inputs.Add(job.input);
    if (job.map) inputs.Add(*job.map);
  }
  for (const FrameJob& job : jobs) {
    if (inputs.Contains(job.output)) {
      *error = "-o: refusing to write over an input or map file: " + Quote(job.output);
      return false;
    }
  }
  return true;
}

// Every value other than 8 and 16 becomes 32-bit, so the number must have been checked before.
Depth ToDepth(int bits) { return bits == 8 ? Depth::k8 : bits == 16 ? Depth::k16 : Depth::k32; }

// The layers of one frame as the render takes them: the input at the asked depth (its
// file's own when none is asked), the map at the input's (the host gives every layer
// of a render in one depth), both reduced by the downsampling. Without an input,
// `error` says which file failed and why.
struct FrameFiles {
  std::optional<HostImage> input;
  std::optional<HostImage> map;
  std::string error;
};

// May run on a background thread: it only reads its arguments and returns everything, the error
// text included, in its own FrameFiles.
FrameFiles ReadFrameFiles(const FrameJob& job, std::optional<Depth> depth, const RenderSettings& settings) {
  FrameFiles files;
  files.input = ReadImageFile(job.input, depth, nullptr, &files.error, settings.threads);
  if (!files.input) return files;
  if (job.map) {
    files.map = ReadImageFile(*job.map, files.input->GetDepth(), nullptr, &files.error, settings.threads);
    if (!files.map) {
      // Callers test only `input`, so a map that cannot be read has to take the input away too, or
      // the frame would render without its map.
      files.input.reset();
      return files;
    }
  }
  const Downsample& ds = settings.downsample;
  // Reduced after both reads and by the same factors, so that map and input keep matching each
  // other. Factors of 1 by 1 leave the images as read.
  if (ds.x > 1 || ds.y > 1) {
    *files.input = Reduce(*files.input, ds.x, ds.y);
    if (files.map) *files.map = Reduce(*files.map, ds.x, ds.y);
  }
  return files;
}

// What became of one frame's output.
struct WriteOutcome {
  bool written = false;
  bool cancelled = false;  // by Ctrl-C, before the file took its name
  std::string error;
};

// The first callback lets the writer ask whether to go on; it answers no once Ctrl-C has been
// pressed, and the outcome then tells a cancelled write from a failed one.
WriteOutcome WriteFrame(const HostImage& output, const FrameJob& job) {
  WriteOutcome outcome;
  outcome.written = WriteImageFile(
      output, job.output, &outcome.error, [] { return !InterruptGuard::Interrupted(); }, &outcome.cancelled);
  return outcome;
}

// One frame's output on its way to its file, written at once or on a thread of its own,
// which then holds the pixels until it is done. Wait gives the outcome, once.
class PendingWrite {
 public:
  // Keeps only the job's address, so the job list must not move or shrink while a write is active.
  // Any earlier write must have been waited for: replacing its future would lose its outcome.
  void Start(HostImage output, const FrameJob& job, bool in_background) {
    job_ = &job;
    if (in_background) {
      // The image is moved into the task, which leaves the caller free to start the next frame.
      // The future of std::async waits in its destructor, so leaving the render early still lets
      // this write end first.
      outcome_ = std::async(std::launch::async,
                            [image = std::move(output), &job] { return WriteFrame(image, job); });
    } else {
      // A write done in place is wrapped in a future that is ready already, so Active and Wait
      // behave the same in both modes.
      std::promise<WriteOutcome> done;
      done.set_value(WriteFrame(output, job));
      outcome_ = done.get_future();
    }
  }
  // True from Start until Wait, since get() empties the future. A second Wait without a new Start
  // is not allowed.
  bool Active() const { return outcome_.valid(); }
  const FrameJob& Job() const { return *job_; }
  WriteOutcome Wait() { return outcome_.get(); }

 private:
  std::future<WriteOutcome> outcome_;
  const FrameJob* job_ = nullptr;
};

// What a render has once its options, files and values have passed the checks made
// before the first frame.
struct PreparedRender {
  RenderRequest request;
  std::vector<FrameJob> jobs;
  std::unique_ptr<EffectSession> session;
};

// Runs the checks that need only the command line first and loads the plugin after them. `status`
// is written only on failure, with the usage code for a bad request and the failure code when the
// plugin cannot be opened.
std::optional<PreparedRender> PrepareRender(const fs::path& plugin, const RenderCommand& command, int* status) {
  auto fail = [&](const std::string& message, int code) -> std::optional<PreparedRender> {
    PrintError(message);
    *status = code;
    return std::nullopt;
  };
  std::string error;
  auto request = ParseRenderArgs(command.args, &error);
  if (!request) return fail(error, kExitUsage);
  auto jobs = PlanFrames(command, *request, &error);
  if (!jobs) return fail(error, kExitUsage);
  if (!RefuseOverwrites(*jobs, &error)) return fail(error, kExitUsage);

  auto session = EffectSession::Open(plugin, &error);
  if (!session) return fail(error, kExitFailed);
  // Keyframes for the type are refused either way; the session is asked only to choose the
  // message, according to whether the effect itself declares the parameter fixed in time.
  if (request->type_keyframed) {
    ParamInfo type = session->Info(Type);
    return fail(type.CannotTimeVary() ? "--type: \"" + type.name + "\" cannot vary in time: give one type, not keyframes"
                                      : "--type: keyframes for \"" + type.name + "\" are not supported",
                kExitUsage);
  }
  if (!session->Validate(request->settings, &error)) return fail(error, kExitUsage);
  return PreparedRender{std::move(*request), std::move(*jobs), std::move(session)};
}

// Keeps the frames of the asked share, then drops those whose output exists when asked
// to; says which were dropped.
bool SelectFrames(const RenderCommand& command, std::vector<FrameJob>* jobs) {
  // The share is cut before existing outputs are dropped, so it depends only on the frames asked
  // for. In the other order, tasks started at different times would divide different lists and
  // could repeat or miss frames.
  if (command.part) {
    if (!command.args.frames) {
      PrintError("--part: give the frames to share with --frames");
      return false;
    }
    std::string error;
    auto part = ResolvePart(*command.part, [](const char* name) { return std::getenv(name); }, &error);
    if (!part) {
      PrintError("--part: " + error);
      return false;
    }
    const size_t asked = jobs->size();
    const Share share = ShareOf(asked, *part);
    // The tail goes first so that share.begin still counts from the original front. With 10 jobs
    // and a share from 4 to 7, erasing 7 to 9 and then 0 to 3 leaves jobs 4, 5 and 6.
    jobs->erase(jobs->begin() + static_cast<ptrdiff_t>(share.end), jobs->end());
    jobs->erase(jobs->begin(), jobs->begin() + static_cast<ptrdiff_t>(share.begin));
    // An empty share is no error: the render then does nothing and ends with success.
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
        // Kept jobs retain their order. If the existence test itself fails, the output counts as
        // absent and the frame is rendered.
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

}  // namespace

// Opens the effect and tests file permissions but reads no pixels and writes nothing. The result
// covers every planned frame, since --part and --skip-existing are not applied here.
std::optional<std::vector<PlannedOutput>> CheckRender(const fs::path& plugin, const RenderCommand& command,
                                                      int* status) {
  auto prepared = PrepareRender(plugin, command, status);
  if (!prepared) return std::nullopt;
  auto fail = [&](const std::string& message) -> std::optional<std::vector<PlannedOutput>> {
    PrintError(message);
    *status = kExitFailed;
    return std::nullopt;
  };
  std::set<fs::path> folders;
  std::vector<PlannedOutput> outputs;
  for (const FrameJob& job : prepared->jobs) {
    // The null entry stands for a missing map and is passed over in the loop.
    for (const fs::path* file : {&job.input, job.map ? &*job.map : nullptr}) {
      if (file && ::access(file->c_str(), R_OK) != 0) {
        return fail("cannot read " + Quote(*file) + ": " + std::strerror(errno));
      }
    }
    fs::path folder = job.output.parent_path();
    // A bare name such as out.exr has an empty parent, which access would reject; it means the
    // current folder.
    if (folder.empty()) folder = ".";
    // insert reports true only the first time, so a folder shared by a whole sequence is tested
    // once. Creating a file in a folder needs both write and search permission.
    if (folders.insert(folder).second && ::access(folder.c_str(), W_OK | X_OK) != 0) {
      return fail("cannot write into the output folder " + Quote(folder) + ": " + std::strerror(errno));
    }
    outputs.push_back({job.frame, job.output});
  }
  return outputs;
}

int RunRender(const fs::path& plugin, const RenderCommand& command) {
  int status = kExitOk;
  auto prepared = PrepareRender(plugin, command, &status);
  if (!prepared) return status;
  if (!SelectFrames(command, &prepared->jobs)) return kExitUsage;
  const RenderRequest* request = &prepared->request;
  const std::vector<FrameJob>* jobs = &prepared->jobs;
  EffectSession* session = prepared->session.get();

  LimitImageLibraryThreads(request->settings.threads);
  // Declared after `prepared`, so it is destroyed before the session whose host it points to.
  InterruptGuard interrupt(&session->Host());
  ProgressBar bar(!command.quiet);
  const int64_t count = static_cast<int64_t>(jobs->size());
  const RenderSettings& settings = request->settings;
  const std::optional<Depth> depth =
      request->depth ? std::optional<Depth>(ToDepth(*request->depth)) : std::nullopt;
  // Shared by every way a frame can be cancelled; the progress bar is cleared first so that the
  // message starts on a clean line.
  auto cancelled = [&](const FrameJob& job) {
    bar.Clear();
    PrintError("cancelled: " + DescribeError(PF_Interrupt_CANCEL) + "; " + Quote(job.output) +
               " not written");
    return kExitFailed;
  };

  // With more than one thread, a sequence reads the next frame's files and writes the
  // last frame's output while the current frame renders. The file work runs mostly on
  // one thread; done in turn, it leaves the render's threads idle meanwhile, on a large
  // frame for about as long as the render itself. Every outcome is still reported in
  // frame order, and nothing after a failed frame is written. On one thread everything
  // happens in turn.
  const bool overlap =
      count > 1 && (settings.threads == 0 ? std::thread::hardware_concurrency() > 1 : settings.threads > 1);
  // Holds at most one frame read ahead. On an early return its destructor waits for the read,
  // which uses the jobs and settings declared above it.
  std::future<FrameFiles> next_files;
  PendingWrite pending;
  // Waits for the write in flight and reports it; an exit status when it did not land.
  auto finish_write = [&]() -> std::optional<int> {
    // No value means carry on, either because nothing was in flight or because the write
    // succeeded.
    if (!pending.Active()) return std::nullopt;
    const FrameJob& job = pending.Job();
    // Empties `pending`, so calling finish_write again before the next Start does nothing.
    const WriteOutcome outcome = pending.Wait();
    if (outcome.cancelled) return cancelled(job);
    if (!outcome.written) {
      bar.Clear();
      PrintError(outcome.error);
      return kExitFailed;
    }
    if (!command.quiet) {
      std::printf("wrote %s\n", job.output.c_str());
      std::fflush(stdout);  // at once, into a log file too: a farm task's shows how far it got
    }
    return std::nullopt;
  };

  for (int64_t n = 0; n < count; ++n) {
    const FrameJob& job = (*jobs)[n];
    if (InterruptGuard::Interrupted()) {
      // The earlier frame's write is settled first; if it failed, its message and status win over
      // this cancellation.
      if (auto status = finish_write()) return *status;
      return cancelled(job);
    }
    // The first frame, and every frame when nothing overlaps, is read here. Otherwise this waits
    // for the read begun during the previous turn and empties the future for the next one.
    FrameFiles files = next_files.valid() ? next_files.get() : ReadFrameFiles(job, depth, settings);
    if (!files.input) {
      if (auto status = finish_write()) return *status;
      PrintError(files.error);
      return kExitFailed;
    }
    // With three frames overlapping, the second turn reads frame 3 and renders frame 2 while frame
    // 1 is being written. The job and settings go by reference, which holds because neither
    // changes after this point.
    if (overlap && n + 1 < count) {
      next_files = std::async(std::launch::async, ReadFrameFiles, std::cref((*jobs)[n + 1]), depth,
                              std::cref(settings));
    }

    bar.StartFrame(n + 1, count);
    HostImage output;
    PF_Err err = session->RenderFrame(*files.input, files.map ? &*files.map : nullptr, settings, job.frame,
                                      &output, [&](double done) { bar.Update(done); });
    bar.Clear();
    // The last frame's outcome comes first, whatever became of this one.
    if (auto status = finish_write()) return *status;
    // Interrupted is asked as well because Ctrl-C may come too late for the render to return a
    // cancel; the finished frame is then still not written.
    if (err == PF_Interrupt_CANCEL || InterruptGuard::Interrupted()) return cancelled(job);
    if (err != PF_Err_NONE) {
      PrintError("rendering " + Quote(job.input) + " failed: the effect returned " + DescribeError(err));
      return kExitFailed;
    }
    // The slot is free here, because finish_write above has already taken the previous outcome.
    pending.Start(std::move(output), job, overlap);
    if (!overlap) {
      if (auto status = finish_write()) return *status;
    }
  }
  // The last frame's write has no later turn to report it, so it is settled here before success is
  // returned.
  if (auto status = finish_write()) return *status;
  std::fflush(stdout);
  return kExitOk;
}

// ---------------------------------------------------------------- params, about, pipl

namespace {

// Known bits are named in the order of the table and removed from `rest`; whatever remains is
// shown in hex, so an unfamiliar flag still appears. With no flags at all it gives "-", which
// keeps the table cell filled.
std::string FlagNames(PF_ParamFlags flags, PF_ParamUIFlags ui_flags) {
  std::string names;
  auto add = [&](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  const std::pair<PF_ParamFlags, const char*> known[] = {
      {PF_ParamFlag_CANNOT_TIME_VARY, "cannot time vary"},
      {PF_ParamFlag_COLLAPSE_TWIRLY, "collapse twirly"},
      {PF_ParamFlag_SUPERVISE, "supervise"},
  };
  PF_ParamFlags rest = flags;
  for (auto [bit, name] : known) {
    if (flags & bit) add(name);
    rest &= ~bit;
  }
  if (rest) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(rest));
    add(hex);
  }
  if (ui_flags & PF_PUI_DISABLED) add("disabled");
  // The "ui" prefix keeps these leftover bits apart from the hex of the ordinary flags.
  if (ui_flags & ~PF_PUI_DISABLED) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "ui 0x%X", static_cast<unsigned>(ui_flags & ~PF_PUI_DISABLED));
    add(hex);
  }
  return names.empty() ? "-" : names;
}

// The popup label of a 1-based value, from the "|"-joined labels.
std::string Label(const std::string& labels, int value) {
  // Skips value - 1 separators. For "A|B|C" and 2, the bar at 1 moves start to 2 and the next bar
  // at 3 ends the label, giving "B". The last label has no bar after it and runs to the end; a
  // value past the last label gives an empty string.
  size_t start = 0;
  for (int i = 1; i < value; ++i) {
    start = labels.find('|', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return labels.substr(start, labels.find('|', start) - start);
}

// The default covers the input layer at index 0, and any index that has no option of its own.
const char* OptionOf(PF_ParamIndex index) {
  switch (index) {
    case Type:
      return "--type";
    case Amount:
      return "--amount";
    case AngleOffset:
      return "--angle-offset";
    case RidgeSmoothness:
      return "--ridge-smoothness";
    case VectorMap:
      return "--map";
    case Property:
      return "--property";
    case MapSoftness:
      return "--map-softness";
    default:
      return "INPUT";
  }
}

}  // namespace

int RunParams(const fs::path& plugin) {
  std::string error;
  auto session = EffectSession::Open(plugin, &error);
  if (!session) {
    PrintError(error);
    return kExitFailed;
  }
  struct Row {
    // The header row, the widths and both print loops rely on this count of nine, so a new column
    // has to change them all.
    std::string cells[9];
  };
  std::vector<Row> rows;
  rows.push_back({{"index", "name", "type", "valid range", "slider range", "default", "precision", "flags", "option"}});
  std::vector<std::string> choices;
  // Rows are collected before anything is printed, because a column's width depends on its longest
  // cell in all rows.
  for (PF_ParamIndex index = 0; index < session->ParamCount(); ++index) {
    const minihost::RegisteredParam& reg = session->Host().Registered(index);
    ParamInfo info = session->Info(index);
    Row row;
    row.cells[0] = std::to_string(index);
    row.cells[1] = index == 0 && info.name.empty() ? "(input layer)" : info.name;
    row.cells[2] = minihost::ParamTypeName(info.type);
    // Fields that a parameter type does not have keep the dash.
    row.cells[3] = row.cells[4] = row.cells[5] = row.cells[6] = "-";
    switch (info.type) {
      case PF_Param_FIX_SLIDER:
        // Ranges and default use the slider's own precision, so they read as the effect declares
        // them.
        row.cells[3] = FormatNumber(info.valid.min, info.precision) + " to " + FormatNumber(info.valid.max, info.precision);
        row.cells[4] = FormatNumber(info.slider.min, info.precision) + " to " + FormatNumber(info.slider.max, info.precision);
        row.cells[5] = FormatNumber(info.dephault, info.precision);
        row.cells[6] = std::to_string(info.precision);
        break;
      case PF_Param_ANGLE:
        row.cells[3] = info.has_range ? FormatNumber(info.valid.min, 4) + " to " + FormatNumber(info.valid.max, 4) + " deg"
                                      : "any (degrees)";
        row.cells[5] = FormatNumber(info.dephault, 4);
        break;
      case PF_Param_POPUP: {
        int value = static_cast<int>(info.dephault);
        row.cells[3] = "1 to " + FormatNumber(info.valid.max, 0);
        // An empty label means the default lies past the last name; the number then stands alone.
        std::string label = Label(reg.popup_names, value);
        row.cells[5] = std::to_string(value) + (label.empty() ? "" : " (" + label + ")");
        // The full list of names is kept for printing below the table, where it cannot stretch a
        // column.
        choices.push_back(info.name + ": " + reg.popup_names);
        break;
      }
      case PF_Param_LAYER:
        // Index 0 is the input itself, so its default stays a dash.
        if (index != 0) {
          const int layer = static_cast<int>(info.dephault);
          row.cells[5] = layer == PF_LayerDefault_NONE     ? "none"
                         : layer == PF_LayerDefault_MYSELF ? "this layer"
                                                           : std::to_string(layer);
        }
        break;
      default:
        break;
    }
    row.cells[7] = FlagNames(info.flags, reg.def.ui_flags);
    row.cells[8] = OptionOf(index);
    rows.push_back(std::move(row));
  }

  size_t widths[9] = {};
  for (const Row& row : rows) {
    for (int c = 0; c < 9; ++c) widths[c] = std::max(widths[c], row.cells[c].size());
  }
  for (const Row& row : rows) {
    std::string line;
    for (int c = 0; c < 9; ++c) {
      line += row.cells[c];
      // Pads to the column width plus a gap of two: "0" under "index" gets 5 - 1 + 2 = 6 spaces.
      // The last column is not padded.
      if (c < 8) line += std::string(widths[c] - row.cells[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  if (!choices.empty()) std::printf("\n");
  for (const std::string& line : choices) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return kExitOk;
}

int RunAbout(const fs::path& plugin) {
  std::string error;
  auto session = EffectSession::Open(plugin, &error);
  if (!session) {
    PrintError(error);
    return kExitFailed;
  }
  auto text = session->AboutText(&error);
  if (!text) {
    PrintError(error);
    return kExitFailed;
  }
  std::printf("%s\n", text->c_str());
  std::fflush(stdout);
  return kExitOk;
}

// Reads the list straight from the module file without opening an effect session, unlike the
// commands above.
int RunPipl(const fs::path& module) {
  std::string error;
  auto list = pipl::ReadPiplFromModule(module, &error);
  if (!list) {
    PrintError("cannot read the property list of " + Quote(module) + ": " + error);
    return kExitFailed;
  }
  std::fputs(pipl::FormatPipl(*list).c_str(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace wispfield::cli

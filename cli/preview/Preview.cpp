#include "cli/preview/Preview.h"

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "cli/Commands.h"
#include "cli/EffectSession.h"
#include "cli/Options.h"
#include "cli/files/ImageFiles.h"
#include "cli/preview/PageFiles.h"
#include "cli/preview/Renderer.h"
#include "protocol/WispfieldParams.h"

extern char** environ;

namespace wispfield::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using preview::Frame;
using preview::Job;
using preview::Renderer;

// How long a page's wait for news is held open before it is answered unchanged.
constexpr auto kWaitTimeout = std::chrono::seconds(20);
constexpr size_t kMaxBody = 64 * 1024;

// 128 random bits in hex, from the kernel.
std::string NewToken() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No getrandom (old kernels): the library's source, which reads the same device.
      std::random_device device;
      for (; filled < sizeof bytes; ++filled) bytes[filled] = static_cast<unsigned char>(device());
      break;
    }
    filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Compares every character whatever the first difference, so the time taken says
// nothing of how much of a guess was right.
bool SameToken(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// Only the names this server answers under: a page of another site whose name was made
// to point at the loopback address sends its own name and is refused.
bool HostAllowed(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string name = host.substr(0, host.size() - suffix.size());
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "127.0.0.1" || name == "localhost";
}

// A word for the shell: as it is when it holds only safe characters, else in single
// quotes.
std::string ShellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._-+/:=@,%") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ShortestNumber(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

const NamedChoice* ChoiceOf(const std::vector<NamedChoice>& choices, int value) {
  for (const NamedChoice& choice : choices) {
    if (choice.value == value) return &choice;
  }
  return nullptr;
}

std::vector<std::string> SplitLabels(const std::string& labels) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= labels.size()) {
    size_t bar = labels.find('|', start);
    if (bar == std::string::npos) bar = labels.size();
    out.push_back(labels.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

// The render option of each parameter the page sets, in the order of the parameters:
// the two popups and the command line's sliders. The page names each by its key, the
// option without its dashes ("map_softness").
struct ParamOption {
  PF_ParamIndex index;
  const char* option;
  std::string key;
};

std::vector<ParamOption> ParamOptions() {
  std::vector<ParamOption> options = {{Type, "--type", {}}, {Property, "--property", {}}};
  for (const SliderOption& slider : kSliderOptions) options.push_back({slider.index, slider.option, {}});
  for (ParamOption& option : options) {
    option.key = std::string(option.option).substr(2);
    std::replace(option.key.begin(), option.key.end(), '-', '_');
  }
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return options;
}

std::optional<ParamOption> OptionFor(PF_ParamIndex index) {
  for (ParamOption& option : ParamOptions()) {
    if (option.index == index) return option;
  }
  return std::nullopt;
}

std::optional<std::string>& ArgOf(RenderArgs& args, PF_ParamIndex index) {
  return index == Type ? args.type : index == Property ? args.property : args.sliders[index];
}
const std::optional<std::string>& ArgOf(const RenderArgs& args, PF_ParamIndex index) {
  return index == Type ? args.type : index == Property ? args.property : args.sliders[index];
}

// Everything the handlers share.
struct Preview {
  fs::path plugin;
  std::string input;
  std::optional<std::string> map;
  std::optional<std::string> depth_arg;
  int port = 0;
  std::string token;
  bool quiet = false;

  // The session that answers the page's questions (parameters, UI updates, checks);
  // the renderer has a session of its own, so a question never waits for a render.
  std::mutex ui_mutex;
  std::unique_ptr<EffectSession> ui;
  std::unique_ptr<Renderer> renderer;

  // The layers as the page shows them beside the render.
  HostImage source;
  // What the input file held besides its pixels: a saved render is written as the render
  // command writes it.
  std::shared_ptr<const SourceFile> source_file;
  std::optional<HostImage> map_image;
  std::vector<uint8_t> source_rgba, map_rgba;

  // A name beside the input that is no existing file (so neither the input nor the
  // map): NAME-TAG.EXT, then NAME-TAG-2.EXT and on. The copied command writes
  // NAME-wispfield.EXT and Save NAME-preview.EXT, so that running the one never
  // replaces what the other wrote.
  fs::path FreeName(const std::string& tag) const {
    const fs::path in(input);
    for (int n = 1;; ++n) {
      std::string name =
          in.stem().string() + "-" + tag + (n > 1 ? "-" + std::to_string(n) : "") + in.extension().string();
      fs::path candidate = in.parent_path() / name;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
  }
};

json ParamsJson(Preview& p) {
  std::lock_guard<std::mutex> lock(p.ui_mutex);
  EffectSession& session = *p.ui;
  json params = json::array();
  for (PF_ParamIndex index = 1; index < session.ParamCount(); ++index) {
    const minihost::RegisteredParam& reg = session.Host().Registered(index);
    const ParamInfo info = session.Info(index);
    json param = {{"index", index},
                  {"name", info.name},
                  {"enabled", (reg.def.ui_flags & PF_PUI_DISABLED) == 0},
                  {"animatable", !info.CannotTimeVary()}};
    if (const auto option = OptionFor(index)) {
      param["key"] = option->key;
      param["option"] = option->option;
    }
    switch (info.type) {
      case PF_Param_POPUP:
        param["kind"] = "popup";
        param["choices"] = SplitLabels(reg.popup_names);
        param["default"] = static_cast<int>(info.dephault);
        break;
      case PF_Param_FIX_SLIDER:
        param["kind"] = "slider";
        param["valid"] = {info.valid.min, info.valid.max};
        param["slider"] = {info.slider.min, info.slider.max};
        param["default"] = info.dephault;
        param["precision"] = info.precision;
        break;
      case PF_Param_ANGLE:
        param["kind"] = "angle";
        if (info.has_range) param["valid"] = {info.valid.min, info.valid.max};
        param["default"] = info.dephault;
        param["precision"] = info.precision;
        break;
      case PF_Param_LAYER:
        param["kind"] = "layer";
        param["layer"] = p.map ? fs::path(*p.map).filename().string() : std::string();
        break;
      default:
        param["kind"] = "other";
        break;
    }
    params.push_back(std::move(param));
  }
  return params;
}

json InfoJson(Preview& p) {
  json info = {{"params", ParamsJson(p)},
               {"input", fs::path(p.input).filename().string()},
               {"width", p.source.Width()},
               {"height", p.source.Height()},
               {"file_depth", static_cast<int>(p.source.GetDepth())},
               {"depth", p.depth_arg ? json(*p.depth_arg) : json(nullptr)},
               {"max_downsample", kMaxDownsample}};
  info["map"] = p.map ? json(fs::path(*p.map).filename().string()) : json(nullptr);
  return info;
}

void SendJson(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, const std::string& message, int status = 400) {
  SendJson(res, {{"error", message}}, status);
}

// The text of a value from the page as the command line would have it.
std::optional<std::string> ValueText(const json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number()) return ShortestNumber(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The page's values as the render command's options. Popups come as their 1-based
// values and become the option's names; everything else is checked by the command
// line's own parser.
std::optional<RenderArgs> ArgsFromPage(const json& body, std::string* error) {
  RenderArgs args;
  if (!body.is_object()) {
    *error = "expected an object of values";
    return std::nullopt;
  }
  for (const ParamOption& option : ParamOptions()) {
    auto found = body.find(option.key);
    if (found == body.end() || found->is_null()) continue;
    auto text = ValueText(*found);
    if (!text) {
      *error = std::string(option.option) + ": expected a number";
      return std::nullopt;
    }
    if (option.index == Type || option.index == Property) {
      const auto& choices = option.index == Type ? TypeChoices() : PropertyChoices();
      int value = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (ec == std::errc() && end == text->data() + text->size()) {
        if (const NamedChoice* choice = ChoiceOf(choices, value)) *text = choice->name;
      }
    } else if (text->find_first_of("@,") != std::string::npos) {
      *error = std::string(option.option) + ": the preview takes one value, not keyframes";
      return std::nullopt;
    }
    ArgOf(args, option.index) = *text;
  }
  for (auto [key, field] : {std::pair{"depth", &RenderArgs::depth},
                            {"downsample", &RenderArgs::downsample},
                            {"pixel_aspect", &RenderArgs::pixel_aspect}}) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) continue;
    auto text = ValueText(*found);
    if (!text) {
      *error =
          std::string("--") + (std::string(key) == "pixel_aspect" ? "pixel-aspect" : key) + ": expected text";
      return std::nullopt;
    }
    args.*field = *text;
  }
  return args;
}

// The `wispfield render` command that gives the same pixels as the full frame.
std::string CommandLine(Preview& p, const RenderArgs& args, const fs::path& output, bool revolutions) {
  std::vector<std::string> words = {"wispfield"};
  if (p.plugin != DefaultPluginPath()) words.insert(words.end(), {"--plugin", p.plugin.string()});
  words.insert(words.end(), {"render", p.input, "-o", output.string()});
  if (p.map) words.insert(words.end(), {"--map", *p.map});
  for (const ParamOption& option : ParamOptions()) {
    const std::optional<std::string>& value = ArgOf(args, option.index);
    if (!value) continue;
    // The slider under the name the page shows for it.
    const char* name = option.index == RidgeSmoothness && revolutions ? "--revolutions" : option.option;
    words.insert(words.end(), {name, *value});
  }
  if (args.depth) words.insert(words.end(), {"--depth", *args.depth});
  if (args.downsample && *args.downsample != "1" && *args.downsample != "1,1") {
    words.insert(words.end(), {"--downsample", *args.downsample});
  }
  if (args.pixel_aspect && *args.pixel_aspect != "1:1")
    words.insert(words.end(), {"--pixel-aspect", *args.pixel_aspect});
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + ShellWord(word);
  return line;
}

void HandleRender(Preview& p, const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  std::string error;
  auto args = ArgsFromPage(body, &error);
  if (!args) return SendError(res, error);
  auto request = ParseRenderArgs(*args, &error);
  if (!request) return SendError(res, error);
  bool revolutions = false;
  {
    std::lock_guard<std::mutex> lock(p.ui_mutex);
    if (!p.ui->Validate(request->settings, &error)) return SendError(res, error);
    revolutions = p.ui->Info(RidgeSmoothness).name == "Revolutions";
  }
  Job job;
  job.settings = request->settings;
  if (request->depth) job.depth = static_cast<Depth>(*request->depth);
  const fs::path output = p.FreeName("wispfield");
  const std::string command = CommandLine(p, *args, output, revolutions);
  const uint64_t id = p.renderer->Submit(std::move(job));
  SendJson(res, {{"request", id}, {"command", command}});
}

json FrameJson(const Frame& frame) {
  return {{"seq", frame.seq},
          {"request", frame.request},
          {"stage", frame.draft ? "draft" : "full"},
          {"width", frame.width},
          {"height", frame.height},
          {"full_width", frame.full_width},
          {"full_height", frame.full_height},
          {"downsample", {frame.downsample_x, frame.downsample_y}},
          {"ms", frame.render_ms}};
}

// The pixels go out from where they lie, held by `owner` until sent, not copied into
// the answer first (a full frame is tens of megabytes).
void SendPixels(httplib::Response& res, std::shared_ptr<const void> owner, const std::vector<uint8_t>& rgba,
                int width, int height) {
  res.set_header("X-Width", std::to_string(width));
  res.set_header("X-Height", std::to_string(height));
  const uint8_t* data = rgba.data();
  res.set_content_provider(
      rgba.size(), "application/octet-stream",
      [owner = std::move(owner), data](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(data) + offset, length);
      });
}

void Routes(Preview& p, httplib::Server& server) {
  for (const preview::PageFile& file : preview::kPageFiles) {
    const std::string path = std::string(file.name) == "index.html" ? "/" : "/" + std::string(file.name);
    server.Get(path, [&p, &file](const httplib::Request&, httplib::Response& res) {
      std::string text(file.data);
      // The page names the token in the addresses it asks for.
      for (size_t at; (at = text.find("__TOKEN__")) != std::string::npos;) text.replace(at, 9, p.token);
      res.set_content(text, file.type);
    });
  }
  server.Get("/api/info",
             [&p](const httplib::Request&, httplib::Response& res) { SendJson(res, InfoJson(p)); });
  server.Post("/api/ui", [&p](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // As a 64-bit number: narrowed first, a value far out of range would wrap onto a choice.
    auto type = body.is_object() && body.contains("type") && body["type"].is_number_integer()
                    ? std::optional<int64_t>(body["type"].get<int64_t>())
                    : std::nullopt;
    if (!type) return SendError(res, "--type: expected the popup's value");
    {
      std::lock_guard<std::mutex> lock(p.ui_mutex);
      ParamInfo info = p.ui->Info(Type);
      if (*type < info.valid.min || *type > info.valid.max) {
        return SendError(res, "\"" + info.name + "\" has no choice " + std::to_string(*type));
      }
      // As the host does when the user changes the supervised popup.
      p.ui->Host().SetPopup(Type, static_cast<int>(*type));
      if (PF_Err err = p.ui->Host().UpdateParamsUI(PF_Cmd_USER_CHANGED_PARAM)) {
        return SendError(res, "the effect's parameter update failed: " + DescribeError(err), 500);
      }
    }
    SendJson(res, {{"params", ParamsJson(p)}});
  });
  server.Post("/api/render",
              [&p](const httplib::Request& req, httplib::Response& res) { HandleRender(p, req, res); });
  server.Get("/api/wait", [&p](const httplib::Request& req, httplib::Response& res) {
    uint64_t after = 0;
    const std::string text = req.get_param_value("after");
    std::from_chars(text.data(), text.data() + text.size(), after);
    preview::RendererState state = p.renderer->Wait(after, kWaitTimeout);
    json requests = json::array();
    for (const preview::RequestStatus& s : state.requests) {
      requests.push_back({{"id", s.id},
                          {"outcome", preview::OutcomeName(s.outcome)},
                          {"stage", s.stage},
                          {"error", s.error}});
    }
    SendJson(res, {{"version", state.version},
                   {"frame", state.frame ? FrameJson(*state.frame) : json(nullptr)},
                   {"requests", requests}});
  });
  server.Get("/api/frame", [&p](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<const Frame> frame = p.renderer->LatestFrame();
    if (!frame) return SendError(res, "nothing rendered yet", 404);
    res.set_header("X-Frame", FrameJson(*frame).dump());
    SendPixels(res, frame, frame->rgba, frame->width, frame->height);
  });
  server.Get("/api/image", [&p](const httplib::Request& req, httplib::Response& res) {
    const std::string which = req.get_param_value("which");
    // The layers live as long as the server.
    if (which == "source")
      return SendPixels(res, nullptr, p.source_rgba, p.source.Width(), p.source.Height());
    if (which == "map") {
      // Without a chosen layer the effect reads the map from its own layer.
      if (!p.map_image) return SendPixels(res, nullptr, p.source_rgba, p.source.Width(), p.source.Height());
      return SendPixels(res, nullptr, p.map_rgba, p.map_image->Width(), p.map_image->Height());
    }
    SendError(res, "no such image", 404);
  });
  server.Post("/api/save", [&p](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    uint64_t wanted = body.is_object() && body.contains("request") && body["request"].is_number_unsigned()
                          ? body["request"].get<uint64_t>()
                          : 0;
    std::shared_ptr<const Frame> full = p.renderer->LatestFull();
    if (!full || full->request != wanted) {
      return SendError(res, "the full render of this change is not done yet", 409);
    }
    const fs::path output = p.FreeName("preview");
    std::string error;
    OutputChoices choices;
    choices.source = p.source_file;
    // A file that took the name since it was chosen is left as it is.
    choices.no_clobber = true;
    if (!WriteImageFile(*full->image, output, &error, {}, nullptr, choices)) {
      return SendError(res, error, 500);
    }
    if (!p.quiet) {
      std::printf("wrote %s\n", output.c_str());
      std::fflush(stdout);
    }
    SendJson(res, {{"saved", output.string()}});
  });
}

// Asks the desktop to open the page; a machine without one only says so. The opener,
// and the browser it may start, get the signals as a program expects them: not blocked
// as the server's threads have them, and SIGPIPE at its default, not ignored.
pid_t OpenInBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  int err = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    PrintError("--open: cannot start xdg-open (" + std::string(std::strerror(err)) +
               "); open the address yourself");
    return -1;
  }
  return pid;
}

}  // namespace

int RunPreview(const fs::path& plugin, const PreviewCommand& command) {
  // The signals end the server on a thread of their own, later; every other thread,
  // the image library's and the host's included, is started with them blocked, so that
  // none of them takes a signal meant for that wait. A Ctrl-C during the start waits
  // for it too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Preview p;
  p.plugin = plugin;
  p.input = command.input;
  p.map = command.map;
  p.depth_arg = command.depth;
  p.quiet = command.quiet;
  // The renders read the files again as the depth changes, and Save and the copied
  // command name files beside the input: standard input serves none of these.
  const std::string* map_file = command.map ? &*command.map : nullptr;
  for (const auto& [option, file] : {std::pair{"INPUT", &command.input}, {"--map", map_file}}) {
    if (file && *file == "-") {
      PrintError(std::string(option) + ": the preview reads a file, not standard input ('-')");
      return kExitUsage;
    }
  }
  std::string error;
  RenderArgs args;
  args.depth = command.depth;
  auto request = ParseRenderArgs(args, &error);
  if (!request) {
    PrintError(error);
    return kExitUsage;
  }
  const std::optional<Depth> depth =
      request->depth ? std::optional<Depth>(static_cast<Depth>(*request->depth)) : std::nullopt;
  auto source = ReadImageFile(p.input, depth, nullptr, &error, 0, &p.source_file);
  if (!source) {
    PrintError(error);
    return kExitFailed;
  }
  p.source = std::move(*source);
  p.source_rgba = preview::DisplayRgba(p.source);
  if (p.map) {
    p.map_image = ReadImageFile(*p.map, p.source.GetDepth(), nullptr, &error);
    if (!p.map_image) {
      PrintError(error);
      return kExitFailed;
    }
    p.map_rgba = preview::DisplayRgba(*p.map_image);
  }

  p.ui = EffectSession::Open(plugin, &error);
  auto render_session = p.ui ? EffectSession::Open(plugin, &error) : nullptr;
  if (!render_session) {
    PrintError(error);
    return kExitFailed;
  }
  // As a host does when it first shows the effect's controls.
  if (PF_Err err = p.ui->Host().UpdateParamsUI(PF_Cmd_UPDATE_PARAMS_UI)) {
    PrintError("the effect's parameter update failed: " + DescribeError(err));
    return kExitFailed;
  }

  p.renderer = std::make_unique<Renderer>(std::move(render_session), fs::path(p.input),
                                          p.map ? std::optional<fs::path>(*p.map) : std::nullopt);
  p.token = NewToken();

  httplib::Server server;
  // The library's default also shares the port (SO_REUSEPORT): a second server of the
  // same user could then take half of this page's connections. Only a quick rebind after
  // an earlier server's end is wanted.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Small answers go out at once, not held back for the acknowledgement of the last.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(1);
  server.set_payload_max_length(kMaxBody);
  server.set_default_headers(
      {{"Cache-Control", "no-store"},
       {"X-Content-Type-Options", "nosniff"},
       {"Referrer-Policy", "no-referrer"},
       {"X-Frame-Options", "DENY"},
       {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}});
  server.set_pre_routing_handler([&p](const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(req.get_header_value("Host"), p.port) || !SameToken(req.get_param_value("t"), p.token)) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Routes(p, server);

  if (command.port) {
    p.port = *command.port;
    if (!server.bind_to_port("127.0.0.1", p.port)) {
      PrintError("--port: cannot listen on 127.0.0.1:" + std::to_string(p.port) + ": " +
                 std::strerror(errno));
      return kExitFailed;
    }
  } else {
    p.port = server.bind_to_any_port("127.0.0.1");
    if (p.port <= 0) {
      PrintError("cannot listen on 127.0.0.1: " + std::string(std::strerror(errno)));
      return kExitFailed;
    }
  }

  std::atomic<bool> listening_done{false};
  std::thread signals([&] {
    bool stopping = false;
    while (!listening_done.load()) {
      timespec wait{0, 100'000'000};
      if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) stopping = true;
      if (stopping) {
        // Until the server has started listening a stop does nothing, so it is repeated.
        p.renderer->Stop();
        server.stop();
      }
    }
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/?t=" + p.token;
  std::printf("wispfield preview: %s\n%s", url.c_str(), p.quiet ? "" : "(Ctrl-C stops it)\n");
  std::fflush(stdout);
  pid_t opener = command.open ? OpenInBrowser(url) : -1;

  // False only when accepting connections failed, not after a stop.
  const bool served = server.listen_after_bind();
  const int accept_errno = errno;
  listening_done.store(true);
  signals.join();
  p.renderer.reset();
  if (opener > 0) waitpid(opener, nullptr, WNOHANG);
  if (!served) {
    PrintError("the server stopped accepting connections: " + std::string(std::strerror(accept_errno)));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace wispfield::cli

// The effect module as the tool drives it: loaded at run time, set up as a host sets it
// up (global setup, then parameter setup), and rendered one frame at a time through our
// host. Everything the tool knows of the parameters (names, ranges, defaults, flags) is
// read back from what the module registered.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/HostImage.h"
#include "cli/Keyframes.h"
#include "cli/Options.h"
#include "minihost/Host.h"
#include "minihost/Module.h"
#include "protocol/Protocol.h"

namespace wispfield::cli {

// Where an installed tool finds its module, relative to the tool's own folder (as
// cmake --install places them, under any prefix).
#ifndef WISPFIELD_INSTALLED_MODULE_FOLDER
#define WISPFIELD_INSTALLED_MODULE_FOLDER "../lib/wispfield"
#endif
inline constexpr const char* kInstalledModuleFolder = WISPFIELD_INSTALLED_MODULE_FOLDER;

// The module found from the running executable's own path rather than the working
// folder: Wispfield.so beside it (the build), else in kInstalledModuleFolder from it.
std::filesystem::path DefaultPluginPath();

// A host error code in words: "out of memory" for PF_Err_OUT_OF_MEMORY, "cancelled" for
// PF_Interrupt_CANCEL, ...; empty for codes the protocol does not name.
std::string ErrorCodeName(PF_Err err);
// The protocol's name of the code, "PF_Err_OUT_OF_MEMORY"; empty for codes it does not name.
std::string ErrorCodeConstant(PF_Err err);
// "out of memory (PF_Err_OUT_OF_MEMORY)", or "error code N" for a code without a name.
std::string DescribeError(PF_Err err);

// One registered parameter as the tool uses it.
struct ParamInfo {
  PF_ParamIndex index = 0;
  std::string name;  // as shown now (the name at index 4 follows the type)
  PF_ParamType type = 0;
  PF_ParamFlags flags = 0;
  bool has_range = false;  // sliders: valid_min..valid_max; angles: none registered
  ValueRange valid;
  ValueRange slider;
  double dephault = 0.0;  // sliders and angles as real numbers; popups and layers as integers
  int precision = 0;
  bool CannotTimeVary() const { return (flags & PF_ParamFlag_CANNOT_TIME_VARY) != 0; }
};

class EffectSession {
 public:
  // Loads the module and sends global setup and parameter setup; nothing on failure,
  // with a message naming the module and the reason.
  static std::unique_ptr<EffectSession> Open(const std::filesystem::path& plugin, std::string* error);
  ~EffectSession();

  minihost::Host& Host() { return *host_; }
  const std::filesystem::path& PluginPath() const { return plugin_; }

  int ParamCount() const;
  ParamInfo Info(PF_ParamIndex index) const;

  // Checks every value against the registered valid ranges and time-variability flags;
  // the message names the parameter as shown and the range. Also lets the module rename
  // its parameters for the chosen type first, as the host does when the type changes.
  bool Validate(const RenderValues& settings, std::string* error);

  // Renders one frame: the input's world (and the "Vector Map" layer's, or none) are
  // handed to the host as they are, not copied, and the host renders into the output's
  // own world; the parameter values are those of `frame`, the output has the input's
  // size and depth. The images are not changed, but the host takes writable worlds. An
  // `output` that already has that size and depth lends its memory to the render (its
  // pixels are all rewritten); on failure it is left empty or as it was.
  // `progress` receives the share done, 0 to 1. `watch`, when given, sees the output
  // render (OutputWatch).
  struct OutputWatch;
  PF_Err RenderFrame(HostImage& input, HostImage* map, const RenderValues& settings, int64_t frame,
                     HostImage* output, const std::function<void(double)>& progress = {},
                     const OutputWatch* watch = nullptr);

  // Who is told about the output world while it renders: `starting` with the image the
  // host renders into, before the render; `rows` (on the render's threads, several at
  // once) with the output's rows an iteration has finished, which a later iteration may
  // still write again; `ended` once the render has returned, on every way out, before
  // the image moves or goes.
  struct OutputWatch {
    std::function<void(const HostImage& output)> starting;
    std::function<void(int first, int last)> rows;
    std::function<void()> ended;
  };

  // The about text with carriage returns turned into line breaks.
  std::optional<std::string> AboutText(std::string* error);

 private:
  EffectSession() = default;
  void Apply(const RenderValues& settings);

  std::filesystem::path plugin_;
  std::unique_ptr<minihost::Module> module_;
  std::unique_ptr<minihost::Host> host_;
};

}  // namespace wispfield::cli

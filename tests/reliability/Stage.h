// One command of the effect set up in our host, made afresh for every run so that no
// scripted fault, cancellation or ledger entry of one run carries over to the next.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "minihost/Host.h"
#include "minihost/Module.h"
#include "minihost/World.h"
#include "protocol/Protocol.h"

namespace wispfield::reliability {

enum class Command { kParamsSetup, kRender, kUpdateParamsUI };

struct Scene {
  Command command = Command::kRender;
  // Render only.
  minihost::Depth depth = minihost::Depth::k8;
  A_long type = 1;
  bool map_layer = false;
  A_long width = 9, height = 6;
  A_long frame = 0;
  PF_RationalScale downsample{1, 1};  // both directions
  PF_RationalScale pixel_aspect{1, 1};
  // Parameter UI update only.
  PF_Cmd ui_cmd = PF_Cmd_UPDATE_PARAMS_UI;
  A_short major = 13, minor = 28;

  std::string Name() const;
};

// For test failure messages.
inline void PrintTo(const Scene& scene, std::ostream* out) { *out << scene.Name(); }

// Deterministic pixels of every depth, different for each seed, with 16-bit channels
// within 0..32768 and float channels mostly within 0..1.
void PaintPattern(minihost::World& world, unsigned seed);

// Bytes of every row's pixels, padding excluded.
std::vector<std::uint8_t> PixelBytes(const minihost::World& world);

class Stage {
 public:
  // threads: the host's iteration threads (Host::SetThreads).
  Stage(const minihost::Module& module, const Scene& scene, int threads = 2);
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Sends the scene's command with the log cleared just before, so that its calls are
  // numbered from 1.
  PF_Err Run();

  minihost::Host& host() { return host_; }
  const minihost::World& output() const { return output_; }
  // Input and map layer unchanged, nothing written into any world's row padding.
  bool LayersUntouched() const;
  bool OutputPaddingIntact() const { return output_.PaddingIntact(); }

 private:
  Scene scene_;
  minihost::World input_;
  minihost::World map_;
  minihost::World output_;
  std::vector<std::uint8_t> input_bytes_;
  std::vector<std::uint8_t> map_bytes_;
  minihost::Host host_;
};

}  // namespace wispfield::reliability

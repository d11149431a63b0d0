// Fuzz entry for the tool's option and keyframe parsing: any text, split at line breaks
// into the render options' values, must give either settings or a message, never a
// crash or a hang; what is accepted must hold its promises (keys in frame order, one
// per frame, finite values between the extremes). Built with clang's libFuzzer when the
// compiler is clang (target cli_parse_fuzz).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "cli/Keyframes.h"
#include "cli/Options.h"

namespace {

using namespace wispfield::cli;

void CheckTrack(const ParamTrack& track) {
  const auto& keys = track.Keys();
  if (keys.empty()) __builtin_trap();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!std::isfinite(keys[i].value)) __builtin_trap();
    if (i > 0 && keys[i].frame <= keys[i - 1].frame) __builtin_trap();
  }
  for (double frame : {-1e7, 0.0, 0.5, 7.0, 1e7}) {
    double value = track.At(frame);
    if (!(value >= track.Min() && value <= track.Max())) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RenderArgs args;
  std::optional<std::string>* fields[] = {&args.type,         &args.amount, &args.angle_offset, &args.ridge,
                                          &args.property,     &args.map_softness, &args.depth,  &args.downsample,
                                          &args.pixel_aspect, &args.frames, &args.fps,          &args.threads};
  size_t field = 0, start = 0;
  while (start <= text.size() && field < std::size(fields)) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    *fields[field++] = std::string(text.substr(start, end - start));
    start = end + 1;
  }

  std::string error;
  auto request = ParseRenderArgs(args, &error);
  if (!request) {
    if (error.empty()) __builtin_trap();
  } else {
    for (const auto* track : {&request->settings.amount, &request->settings.angle_offset, &request->settings.ridge,
                              &request->settings.map_softness}) {
      if (*track) CheckTrack(**track);
    }
  }

  error.clear();
  if (auto track = ParamTrack::Parse(text, &error)) {
    CheckTrack(*track);
  } else if (error.empty()) {
    __builtin_trap();
  }
  if (auto pattern = ParseFramePattern(text, &error)) {
    pattern->Format(0);
    pattern->Format(kMaxFrameNumber);
  }
  return 0;
}

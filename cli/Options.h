// The parsing of the render options' values: the popup names, the downsampling, the
// pixel aspect ratio, the frame range, frame patterns in file names and the check of a
// value against a parameter's valid range.
//
// Everything here takes untrusted text (it is fuzzed), never throws and returns either
// a value or nothing with a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Keyframes.h"
#include "protocol/WispfieldParams.h"

namespace wispfield::cli {

// A name the user types and the popup value it stands for (1-based, as the host
// delivers popup values).
struct NamedChoice {
  const char* name;
  int32_t value;
};

// "natural", "constant-length", "perpendicular", "direction-center", "direction-fading".
const std::vector<NamedChoice>& TypeChoices();
// "red", "green", "blue", "alpha", "luminance", "lightness", "hue", "saturation".
const std::vector<NamedChoice>& PropertyChoices();

// Case-insensitive; a blank or an underscore may stand for the hyphen, so that the
// popup's own label ("Constant Length") is accepted too.
std::optional<int32_t> ParseChoice(const std::vector<NamedChoice>& choices, std::string_view text);
// "a|b|c" for messages and help.
std::string ChoiceList(const std::vector<NamedChoice>& choices);

inline constexpr int kMaxDownsample = 8;

struct Downsample {
  int x = 1;
  int y = 1;
};
// "N" or "X,Y", each from 1 to kMaxDownsample.
std::optional<Downsample> ParseDownsample(std::string_view text, std::string* error);

struct PixelAspect {
  int32_t num = 1;
  uint32_t den = 1;
};
inline constexpr int32_t kMaxAspectTerm = 100'000;
// "NUM:DEN", both whole numbers from 1 to kMaxAspectTerm, the ratio from 1/100 to 100.
std::optional<PixelAspect> ParsePixelAspect(std::string_view text, std::string* error);

// The frames to render, in the order given, none twice.
struct FrameList {
  std::vector<int64_t> frames;
  int64_t Count() const { return static_cast<int64_t>(frames.size()); }
};
// Frame x time_step must fit the host's signed 32-bit time at 1001 ticks per frame.
inline constexpr int64_t kMaxFrameNumber = 2'000'000;
// Items joined by commas, each a frame "N", a range "FIRST-LAST" or a range with a step
// "FIRST-LASTxSTEP" (FIRST, FIRST + STEP, ... up to LAST): "1-10,20,30-40x2". Frames
// from 0 to kMaxFrameNumber, FIRST <= LAST, STEP >= 1; blanks around an item are
// ignored; a frame given twice is refused.
std::optional<FrameList> ParseFrameList(std::string_view text, std::string* error);

// A file name holding a frame number: a run of '#' or a printf-style %d / %0Nd in the
// file name part, exactly one of them. A lone '#' stands for four digits, as in the
// usual frame-sequence notation; a run of two or more gives as many digits as there
// are hashes ("##": 2, "####": 4).
struct FramePattern {
  std::string prefix;  // everything before the placeholder, the folder included
  std::string suffix;
  int width = 1;  // the least number of digits, zero-padded
  std::string Format(int64_t frame) const;
};
// Nothing (and no error) for a name without a placeholder; an error for a name with
// more than one, or with a malformed % form.
std::optional<FramePattern> ParseFramePattern(std::string_view path, std::string* error);

// Frames per second: a real number from 0.01 to 1000. The host's time values follow
// from it (TimeBase).
std::optional<double> ParseFps(std::string_view text, std::string* error);

// How the host counts time: current_time = frame x time_step on a clock of time_scale
// ticks per second.
struct TimeBase {
  int32_t time_step = 1;
  uint32_t time_scale = 24;
};
// A whole rate ticks once per frame; the broadcast rates N x 1000/1001 tick 1001 times a
// frame on a clock of N x 1000 (29.97: 30000 and 1001); any other rate ticks 1000 times
// a frame.
TimeBase TimeBaseForFps(double fps);

// A parameter's valid range as the module registered it.
struct ValueRange {
  double min = 0.0;
  double max = 0.0;
};
// Every key of `track` inside [range.min, range.max]; otherwise a message naming the
// parameter (as shown, e.g. "Amount") and the range.
bool CheckRange(const ParamTrack& track, std::string_view shown_name, const ValueRange& range, int precision,
                std::string* error);

// The sliders (and the angle) the tool sets from its options, one row each: adding one
// to the tool is adding its row here. Everything else the tool knows of them (the name
// as shown, the valid range, precision, default, whether it is an angle, whether it may
// vary in time) it reads back from what the module registered.
struct SliderOption {
  const char* option;  // as messages name it
  const char* names;   // as the command line takes it: the option and its aliases
  ParamIndex index;
  const char* help;
};
inline constexpr SliderOption kSliderOptions[] = {
    {"--amount", "--amount", Amount, "\"Amount\": streak length in pixels (keyframes allowed)"},
    {"--angle-offset", "--angle-offset", AngleOffset, "\"Angle Offset\" in degrees (keyframes allowed)"},
    {"--ridge-smoothness", "--ridge-smoothness,--revolutions", RidgeSmoothness,
     "\"Ridge Smoothness\", shown as \"Revolutions\" for the direction types (keyframes allowed)"},
    {"--map-softness", "--map-softness", MapSoftness, "\"Map Softness\" in pixels (keyframes allowed)"},
};
inline constexpr size_t kSliderCount = std::size(kSliderOptions);

// The row of kSliderOptions that sets parameter `index`; kSliderCount for none.
constexpr size_t SliderRow(PF_ParamIndex index) {
  size_t row = 0;
  while (row < kSliderCount && kSliderOptions[row].index != index) ++row;
  return row;
}

// One value per slider row, reached by row or by the parameter's index.
template <typename T>
struct PerSlider {
  std::array<T, kSliderCount> rows{};
  T& operator[](PF_ParamIndex index) { return rows.at(SliderRow(index)); }
  const T& operator[](PF_ParamIndex index) const { return rows.at(SliderRow(index)); }
};

// The values of one render or sequence, checked for form; absent values keep the
// module's defaults. The registered ranges are checked later, against the module.
struct RenderValues {
  std::optional<int32_t> type;
  std::optional<int32_t> property;
  PerSlider<std::optional<ParamTrack>> sliders;  // sliders[Amount], ...
  Downsample downsample;
  PixelAspect aspect;
  TimeBase time;
  int threads = 0;  // 0: every hardware thread
};

// The render options' texts as typed; absent when not given.
struct RenderArgs {
  std::optional<std::string> type;
  std::optional<std::string> property;
  PerSlider<std::optional<std::string>> sliders;  // sliders[Amount], ...
  std::optional<std::string> depth;
  std::optional<std::string> downsample;
  std::optional<std::string> pixel_aspect;
  std::optional<std::string> frames;
  std::optional<std::string> fps;
  std::optional<std::string> threads;
  std::optional<std::string> format;
  std::optional<std::string> bits;
  std::optional<std::string> compression;
};

inline constexpr int kMaxThreads = 1024;

struct RenderRequest {
  RenderValues settings;
  std::optional<int> depth;  // 8, 16 or 32; absent: the input file's
  std::optional<FrameList> frames;
  // How outputs are stored: a format name ("png", "tiff", "exr"; empty: the output
  // name's extension), the colour channels' bits (0: the input's) and the format's own
  // compression level (-1: the tool's default).
  std::string format;
  int bits = 0;
  int compression = -1;
  // "--type" was given keyframes; whether that is allowed is the module's to say (its
  // flags), so it is refused once the module is loaded.
  bool type_keyframed = false;
};

// Checks the form of every option; the message starts with the option's name
// ("--amount: not a number: 'x'").
std::optional<RenderRequest> ParseRenderArgs(const RenderArgs& args, std::string* error);

// A number as the parameter table shows it: with `precision` decimals, trailing zeros
// dropped.
std::string FormatNumber(double value, int precision);

}  // namespace wispfield::cli

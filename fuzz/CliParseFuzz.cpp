// The command line tool's parsing of keyframes and option values on arbitrary text. The
// first byte picks the parser, the rest is the text. Every parser gives either a value
// or a message; what it accepts must keep the promises its header makes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "cli/Keyframes.h"
#include "cli/Options.h"

namespace {

using namespace wispfield::cli;

// The trap ends the process on the spot, which makes the fuzzer keep the input as a crash; unlike
// assert, it does not vanish in a build with NDEBUG.
void Require(bool promise) {
  if (!promise) __builtin_trap();
}

// Expects a track that a parser has accepted: case 0 passes one straight from ParamTrack::Parse,
// case 8 each slider that ParseRenderArgs filled in.
void CheckTrack(const ParamTrack& track) {
  const auto& keys = track.Keys();
  Require(!keys.empty() && keys.size() <= kMaxKeyframes);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Require(std::isfinite(keys[i].value));
    Require(keys[i].frame >= -kMaxKeyframeFrame && keys[i].frame <= kMaxKeyframeFrame);
    // Strictly greater, so two keys on one frame trap as well as keys out of order. The test of i
    // comes first because the first key has no predecessor to read.
    Require(i == 0 || keys[i].frame > keys[i - 1].frame);
    Require(keys[i].value >= track.Min() && keys[i].value <= track.Max());
    // Every key is met exactly on its own frame.
    if (track.Animated()) Require(track.At(static_cast<double>(keys[i].frame)) == keys[i].value);
  }
  if (!track.Animated()) Require(keys.size() == 1);
  // These times fall before, among and far beyond typical keys, whole and fractional.
  // Interpolation that overshoots the track's own extremes traps, and so does NaN, since it fails
  // both comparisons.
  for (const double frame : {-1e9, -1.5, 0.0, 0.25, 7.0, 1e9}) {
    const double value = track.At(frame);
    Require(value >= track.Min() && value <= track.Max());
  }
  // A range check either passes every key or says which one fails.
  std::string error;
  // The expected answer is worked out again key by key, with both ends inclusive: a key of 500
  // passes and one of 500.5 must make CheckRange return false.
  const ValueRange range{-500.0, 500.0};
  const bool inside = CheckRange(track, "Amount", range, 1, &error);
  bool all_inside = true;
  for (const auto& key : keys) all_inside = all_inside && key.value >= range.min && key.value <= range.max;
  Require(inside == all_inside);
  // rfind with position 0 can match only at the start, so this is a prefix test; the value after
  // "got" is left open.
  Require(inside || error.rfind("\"Amount\" must lie between -500 and 500, got ", 0) == 0);
}

// Holds in one direction only: a missing value needs a message, but a message beside a value is
// not refused here.
template <typename T>
void CheckMessage(const std::optional<T>& value, const std::string& error) {
  Require(value.has_value() || !error.empty());
}

// Takes the raw bits of up to eight bytes, so NaN, infinities and denormals all occur. Shorter
// text leaves the remaining bytes zero, and empty text gives 0.0.
double DoubleFrom(std::string_view text) {
  double value = 0.0;
  std::memcpy(&value, text.data(), std::min(text.size(), sizeof value));
  return value;
}

// Fields of the render options, one a line, in the order of RenderArgs.
RenderArgs SplitArgs(std::string_view text) {
  RenderArgs args;
  // In the order the seeds were written for.
  std::optional<std::string>* fields[] = {&args.type,
                                          &args.sliders[wispfield::Amount],
                                          &args.sliders[wispfield::AngleOffset],
                                          &args.sliders[wispfield::RidgeSmoothness],
                                          &args.property,
                                          &args.sliders[wispfield::MapSoftness],
                                          &args.depth,
                                          &args.downsample,
                                          &args.pixel_aspect,
                                          &args.frames,
                                          &args.fps,
                                          &args.threads};
  std::size_t field = 0, start = 0;
  // For "a\n\nb", start goes 0, 2, 3 and then 5, past the size of 4: the first field gets "a", the
  // second stays absent and the third gets "b". Lines beyond the last field are ignored.
  while (start <= text.size() && field < std::size(fields)) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // An empty line leaves the option out.
    if (end > start) *fields[field] = std::string(text.substr(start, end - start));
    ++field;
    start = end + 1;
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no parser to pick, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  // The remainder lets every byte value reach a parser: 10 picks case 0 again, and the character
  // '0', which is 48, picks case 8.
  switch (data[0] % 10) {
    case 0: {
      const auto track = ParamTrack::Parse(text, &error);
      CheckMessage(track, error);
      if (track) CheckTrack(*track);
      break;
    }
    case 1: {
      // ParseReal reports no message, so only finiteness is checked. The result of ParseInteger is
      // dropped: that call can fail the run only by crashing or through a sanitizer.
      if (const auto real = ParseReal(text)) Require(std::isfinite(*real));
      ParseInteger(text);
      break;
    }
    case 2: {
      const auto downsample = ParseDownsample(text, &error);
      CheckMessage(downsample, error);
      if (downsample)
        Require(downsample->x >= 1 && downsample->x <= kMaxDownsample && downsample->y >= 1 &&
                downsample->y <= kMaxDownsample);
      break;
    }
    case 3: {
      const auto aspect = ParsePixelAspect(text, &error);
      CheckMessage(aspect, error);
      if (aspect) {
        Require(aspect->num >= 1 && aspect->num <= kMaxAspectTerm && aspect->den >= 1 &&
                aspect->den <= kMaxAspectTerm);
        // Cross-multiplying keeps the ratio test in integers, and 64 bits leave room for the
        // factor of 100. It accepts 100:1 and 1:100 but not 101:1.
        Require(int64_t{aspect->num} <= 100 * int64_t{aspect->den} &&
                int64_t{aspect->den} <= 100 * int64_t{aspect->num});
      }
      break;
    }
    case 4: {
      const auto frames = ParseFrameList(text, &error);
      CheckMessage(frames, error);
      if (frames) {
        Require(!frames->frames.empty());
        // Sorting a copy puts the extremes at the ends and equal frames side by side, so front,
        // back and adjacent_find cover range and duplicates. The check for an empty list must come
        // first, as front needs an element.
        std::vector<int64_t> sorted = frames->frames;
        std::sort(sorted.begin(), sorted.end());
        Require(sorted.front() >= 0 && sorted.back() <= kMaxFrameNumber);
        Require(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
      }
      break;
    }
    case 5: {
      if (const auto pattern = ParseFramePattern(text, &error)) {
        Require(error.empty() && pattern->width >= 1);
        for (const int64_t frame : {int64_t{0}, int64_t{7}, kMaxFrameNumber}) {
          const std::string name = pattern->Format(frame);
          // At least, not exactly, this long, since a number may have more digits than the width.
          // This check also has to precede the suffix comparison, whose start would wrap below
          // zero on a shorter name.
          Require(name.size() >=
                  pattern->prefix.size() + pattern->suffix.size() + static_cast<std::size_t>(pattern->width));
          Require(name.compare(0, pattern->prefix.size(), pattern->prefix) == 0);
          Require(name.compare(name.size() - pattern->suffix.size(), pattern->suffix.size(),
                               pattern->suffix) == 0);
        }
      }
      break;
    }
    case 6: {
      const auto fps = ParseFps(text, &error);
      CheckMessage(fps, error);
      if (fps) {
        Require(*fps >= 0.01 && *fps <= 1000.0);
        const TimeBase time = TimeBaseForFps(*fps);
        // The step matters for the 32-bit check below: with a step of 1001 it holds only while
        // kMaxFrameNumber is at most 2145338.
        Require(time.time_step == 1 || time.time_step == 1000 || time.time_step == 1001);
        Require(time.time_scale >= 1);
        // The last frame's time still fits the host's signed 32-bit time.
        Require(kMaxFrameNumber * time.time_step <= std::numeric_limits<int32_t>::max());
      }
      break;
    }
    case 7: {
      // The same text is tried against both lists. Choices count from 1, so the list's size is
      // itself a valid value and 0 is not.
      for (const auto* choices : {&TypeChoices(), &PropertyChoices()}) {
        if (const auto value = ParseChoice(*choices, text))
          Require(*value >= 1 && *value <= static_cast<int32_t>(choices->size()));
      }
      break;
    }
    case 8: {
      const auto request = ParseRenderArgs(SplitArgs(text), &error);
      CheckMessage(request, error);
      if (!request) {
        // A refusal has to open with the dashes of an option. The break then keeps the code below
        // from dereferencing an empty request.
        Require(error.rfind("--", 0) == 0);
        break;
      }
      const RenderValues& s = request->settings;
      // A slider whose line was empty or missing may have no track; those present must meet the
      // same promises as a track parsed alone.
      for (const auto& track : s.sliders.rows)
        if (track) CheckTrack(*track);
      Require(s.downsample.x >= 1 && s.downsample.x <= kMaxDownsample);
      Require(s.downsample.y >= 1 && s.downsample.y <= kMaxDownsample);
      Require(s.aspect.num >= 1 && s.aspect.den >= 1);
      Require(s.threads >= 0 && s.threads <= kMaxThreads);
      Require(s.time.time_scale >= 1 && s.time.time_step >= 1);
      if (request->depth) Require(*request->depth == 8 || *request->depth == 16 || *request->depth == 32);
      if (s.type) Require(*s.type >= 1 && *s.type <= 5);
      if (s.property) Require(*s.property >= 1 && *s.property <= 8);
      break;
    }
    case 9: {
      // A number shown with up to six decimals reads back as itself, to those decimals.
      const double value = DoubleFrom(text);
      // The ninth byte, when there is one, gives a precision from -1 to 7, one step outside 0 to 6
      // at either end: a byte of 0 gives -1 and a byte of 8 gives 7. The unsigned cast keeps the
      // remainder from going negative.
      const int precision =
          text.size() > sizeof value ? static_cast<unsigned char>(text[sizeof value]) % 9 - 1 : 6;
      const std::string shown = FormatNumber(value, precision);
      Require(!shown.empty());
      // NaN and infinities need only some text; the round trip is asked of finite values alone.
      if (std::isfinite(value)) {
        const auto back = ParseReal(shown);
        Require(back.has_value());
        const int p = precision < 0 ? 0 : precision > 6 ? 6 : precision;
        // Half a unit of the last decimal shown: at precision 2 the step is 0.005, so 1.234 shown
        // as 1.23 is off by 0.004 and passes. The term scaled by the value allows for the coarse
        // spacing of large doubles, which at 1e20 lie 16384 apart.
        const double step = 0.5 * std::pow(10.0, -p);
        Require(std::fabs(*back - value) <= step * (1 + 1e-9) + std::fabs(value) * 1e-15);
      }
      break;
    }
  }
  return 0;
}

// A parameter value as the user types it on the command line: either one number, or
// keyframes `VALUE@FRAME` joined by commas, interpolated linearly between keys and held
// before the first and after the last.
//
// The parser takes untrusted text (it is fuzzed) and never throws: it returns either a
// track or a message saying what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispfield::cli {

struct Keyframe {
  int64_t frame = 0;
  double value = 0.0;
};

// Frames further out than this are refused: they would overflow the host's 32-bit
// time values at any frame rate the tool accepts.
inline constexpr int64_t kMaxKeyframeFrame = 2'000'000;
// Keyframes given for one parameter; more than this is a typing accident.
inline constexpr size_t kMaxKeyframes = 10'000;

class ParamTrack {
 public:
  ParamTrack() = default;
  static ParamTrack Constant(double value);

  // "12.5" or "0@1,40@24". Keys may come in any order; two keys on one frame, a key
  // without a frame next to plain numbers, and numbers that are not finite are refused.
  static std::optional<ParamTrack> Parse(std::string_view text, std::string* error);

  bool Animated() const { return keys_.size() > 1 || (keys_.size() == 1 && keyed_); }
  // The keys in frame order; a constant is one key whose frame does not matter.
  const std::vector<Keyframe>& Keys() const { return keys_; }

  // The value at a frame: linear between the neighbouring keys, held outside them.
  double At(double frame) const;

  double Min() const;
  double Max() const;

 private:
  std::vector<Keyframe> keys_;
  bool keyed_ = false;  // written with @FRAME, even if there is only one key
};

// Parses one finite real number filling all of `text` (no blanks, no hexadecimal, no
// "inf" or "nan"). A number too large for a double (1e400) is refused with
// `*out_of_range` set, so that it can be reported as such rather than as no number; one
// too close to zero for a double (1e-400) is zero.
std::optional<double> ParseReal(std::string_view text, bool* out_of_range = nullptr);
// Parses one decimal integer filling all of `text`, with an optional leading '-'.
std::optional<int64_t> ParseInteger(std::string_view text);

}  // namespace wispfield::cli

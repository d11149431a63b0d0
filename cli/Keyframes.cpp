#include "cli/Keyframes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace wispfield::cli {

namespace {

// from_chars takes no leading '+'; users do type one.
std::string_view StripPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// Beyond any exponent a double can use, with room to add a place without overflow.
constexpr int64_t kFarOut = int64_t{1} << 40;

constexpr const char* kHugeNote = " (larger than any number the tool holds, about 1.8e308)";

std::string Quoted(std::string_view text) {
  // Bounded so that a megabyte of garbage does not become a megabyte of message.
  constexpr size_t kShown = 40;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "'" + shown + "'";
}

// For a well-formed number that a double cannot hold: whether it is too large (rather
// than too close to zero), from the decimal place of its first significant digit.
bool TooLarge(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    const std::string_view digits = text.substr(e + 1);
    if (auto x = ParseInteger(digits)) {
      exponent = *x;
    } else {
      // More digits than 64 bits hold: as far out as it gets, on the side of its sign.
      exponent = !digits.empty() && digits[0] == '-' ? -kFarOut : kFarOut;
    }
    exponent = std::clamp(exponent, -kFarOut, kFarOut);
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The power of ten of the first non-zero digit.
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] < '1' || mantissa[i] > '9') continue;
    const int64_t place = i < point ? static_cast<int64_t>(point - i) - 1 : -static_cast<int64_t>(i - point);
    return place + exponent > 0;
  }
  return false;
}

}  // namespace

std::optional<double> ParseReal(std::string_view text, bool* out_of_range) {
  if (out_of_range) *out_of_range = false;
  text = StripPlus(text);
  if (text.empty()) return std::nullopt;
  // Only digits, one sign, a point and a decimal exponent: rules out "inf", "nan" and
  // the hexadecimal forms from_chars would otherwise take in some modes.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (TooLarge(text)) {
      if (out_of_range) *out_of_range = true;
      return std::nullopt;
    }
    return text[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  text = StripPlus(text);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ParamTrack ParamTrack::Constant(double value) {
  ParamTrack track;
  track.keys_.push_back({0, value});
  return track;
}

std::optional<ParamTrack> ParamTrack::Parse(std::string_view text, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<ParamTrack> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (text.empty()) return fail("empty value");

  ParamTrack track;
  bool plain = false;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return fail("empty keyframe in " + Quoted(text));
    if (track.keys_.size() >= kMaxKeyframes)
      return fail("more than " + std::to_string(kMaxKeyframes) + " keyframes");

    size_t at = item.find('@');
    if (at == std::string_view::npos) {
      plain = true;
      bool huge = false;
      auto value = ParseReal(item, &huge);
      if (!value)
        return fail((huge ? "out of range: " : "not a number: ") + Quoted(item) + (huge ? kHugeNote : ""));
      track.keys_.push_back({0, *value});
    } else {
      track.keyed_ = true;
      bool huge = false;
      auto value = ParseReal(item.substr(0, at), &huge);
      if (!value) {
        return fail((huge ? "out of range: " : "not a number: ") + Quoted(item.substr(0, at)) +
                    " in keyframe " + Quoted(item) + (huge ? kHugeNote : ""));
      }
      auto frame = ParseInteger(item.substr(at + 1));
      if (!frame)
        return fail("not a frame number: " + Quoted(item.substr(at + 1)) + " in keyframe " + Quoted(item));
      if (*frame < -kMaxKeyframeFrame || *frame > kMaxKeyframeFrame) {
        return fail("frame " + std::to_string(*frame) + " is beyond +/-" + std::to_string(kMaxKeyframeFrame));
      }
      track.keys_.push_back({*frame, *value});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  if (plain && (track.keyed_ || track.keys_.size() > 1)) {
    return fail("write either one number or keyframes VALUE@FRAME joined by commas: " + Quoted(text));
  }
  std::stable_sort(track.keys_.begin(), track.keys_.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
  for (size_t i = 1; i < track.keys_.size(); ++i) {
    if (track.keys_[i].frame == track.keys_[i - 1].frame) {
      return fail("two keyframes on frame " + std::to_string(track.keys_[i].frame));
    }
  }
  return track;
}

double ParamTrack::At(double frame) const {
  if (keys_.empty()) return 0.0;
  if (keys_.size() == 1 || frame <= static_cast<double>(keys_.front().frame)) return keys_.front().value;
  if (frame >= static_cast<double>(keys_.back().frame)) return keys_.back().value;
  auto next = std::upper_bound(keys_.begin(), keys_.end(), frame,
                               [](double f, const Keyframe& k) { return f < static_cast<double>(k.frame); });
  const Keyframe& b = *next;
  const Keyframe& a = *(next - 1);
  double t = (frame - static_cast<double>(a.frame)) / static_cast<double>(b.frame - a.frame);
  // std::lerp stays between the two values, also for values so far apart that their
  // difference would overflow.
  return std::lerp(a.value, b.value, t);
}

double ParamTrack::Min() const {
  double m = keys_.empty() ? 0.0 : keys_.front().value;
  for (const auto& k : keys_) m = std::min(m, k.value);
  return m;
}

double ParamTrack::Max() const {
  double m = keys_.empty() ? 0.0 : keys_.front().value;
  for (const auto& k : keys_) m = std::max(m, k.value);
  return m;
}

}  // namespace wispfield::cli

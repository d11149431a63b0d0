/*
 * Turns the render options' texts into typed values, or into one message about the first text that
 * is refused. ParseRenderArgs drives it: it takes each option that was given, hands its text to
 * the matching parser and stores the result in a RenderRequest, leaving defaults where an option
 * is absent. The parsers share a pattern: split the text, let ParseInteger or ParseReal judge each
 * number, check its bounds, and only then narrow it to the stored type. CheckRange stands apart,
 * since it needs a parameter's registered range, which ParseRenderArgs does not have.
 */
#include "cli/Options.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace wispfield::cli {

namespace {

// T appears only in the return type, so each caller has to name it: Fail<Downsample>(...). A null
// `error` drops the message but still gives nothing.
template <typename T>
std::optional<T> Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return std::nullopt;
}

// Quotes the user's text for a message. Beyond 40 bytes it is cut and marked, with the dots inside
// the quotes, so a huge argument cannot flood the line.
std::string Shown(std::string_view text) {
  constexpr size_t kShown = 40;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "'" + shown + "'";
}

// Works on ASCII alone and ignores the locale; any other byte comes back unchanged.
char Fold(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == ' ' || c == '_') return '-';
  return c;
}

}  // namespace

// ParseChoice folds the typed text but not these names, so a name added here must be lower case
// with hyphens, or nothing typed will match it.
const std::vector<NamedChoice>& TypeChoices() {
  static const std::vector<NamedChoice> choices = {
      {"natural", 1},          {"constant-length", 2},  {"perpendicular", 3},
      {"direction-center", 4}, {"direction-fading", 5},
  };
  return choices;
}

const std::vector<NamedChoice>& PropertyChoices() {
  static const std::vector<NamedChoice> choices = {
      {"red", 1},       {"green", 2},     {"blue", 3}, {"alpha", 4},
      {"luminance", 5}, {"lightness", 6}, {"hue", 7},  {"saturation", 8},
  };
  return choices;
}

std::optional<int32_t> ParseChoice(const std::vector<NamedChoice>& choices, std::string_view text) {
  for (const auto& choice : choices) {
    std::string_view name = choice.name;
    // Equal lengths are needed before the loop below, which indexes `text` by positions in `name`.
    // It also means that an abbreviation such as "perp" matches nothing.
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = Fold(text[i]) == name[i];
    if (same) return choice.value;
  }
  return std::nullopt;
}

std::string ChoiceList(const std::vector<NamedChoice>& choices) {
  std::string list;
  for (const auto& choice : choices) {
    if (!list.empty()) list += '|';
    list += choice.name;
  }
  return list;
}

std::optional<Downsample> ParseDownsample(std::string_view text, std::string* error) {
  auto factor = [&](std::string_view part) -> std::optional<int> {
    auto n = ParseInteger(part);
    // The bounds are checked on the 64-bit number, so the cast to int below cannot cut anything
    // off.
    if (!n || *n < 1 || *n > kMaxDownsample) return std::nullopt;
    return static_cast<int>(*n);
  };
  const std::string expected =
      "expected N or X,Y with whole numbers from 1 to " + std::to_string(kMaxDownsample);
  size_t comma = text.find(',');
  // A single number serves both axes: "2" gives {2, 2}.
  if (comma == std::string_view::npos) {
    auto n = factor(text);
    if (!n) return Fail<Downsample>(error, expected + ", got " + Shown(text));
    return Downsample{*n, *n};
  }
  // Split at the first comma only. In "2,3,4" the second part is "3,4", which is no integer, so
  // the whole text is refused.
  auto x = factor(text.substr(0, comma));
  auto y = factor(text.substr(comma + 1));
  if (!x || !y) return Fail<Downsample>(error, expected + ", got " + Shown(text));
  return Downsample{*x, *y};
}

std::optional<PixelAspect> ParsePixelAspect(std::string_view text, std::string* error) {
  const std::string expected =
      "expected NUM:DEN with whole numbers from 1 to " + std::to_string(kMaxAspectTerm);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail<PixelAspect>(error, expected + ", got " + Shown(text));
  auto num = ParseInteger(text.substr(0, colon));
  auto den = ParseInteger(text.substr(colon + 1));
  // Bounding both terms first keeps the ratio test that follows exact: it multiplies instead of
  // dividing, and its products stay within 10,000,000. So 100:1 passes and 101:1 does not.
  if (!num || !den || *num < 1 || *den < 1 || *num > kMaxAspectTerm || *den > kMaxAspectTerm) {
    return Fail<PixelAspect>(error, expected + ", got " + Shown(text));
  }
  // Beyond these the streaks of one axis shrink to nothing or grow past any image.
  if (*num > 100 * *den || *den > 100 * *num) {
    return Fail<PixelAspect>(error, "the ratio must lie between 1:100 and 100:1, got " + Shown(text));
  }
  return PixelAspect{static_cast<int32_t>(*num), static_cast<uint32_t>(*den)};
}

std::optional<FrameList> ParseFrameList(std::string_view text, std::string* error) {
  const std::string expected =
      "expected frames N, FIRST-LAST or FIRST-LASTxSTEP joined by commas (1-10,20,30-40x2), "
      "whole numbers from 0 to " +
      std::to_string(kMaxFrameNumber);
  auto frame = [](std::string_view part) -> std::optional<int64_t> {
    auto n = ParseInteger(part);
    if (!n || *n < 0 || *n > kMaxFrameNumber) return std::nullopt;
    return n;
  };
  auto trim = [](std::string_view part) {
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    return part;
  };
  // Frames are appended as the items come, not sorted: "20,1-3" gives 20, 1, 2, 3.
  FrameList list;
  // Which frames are taken; kMaxFrameNumber + 1 flags at most.
  std::vector<bool> taken;
  size_t start = 0;
  while (true) {
    // Each round takes the text up to the next comma. After a trailing comma `start` equals the
    // text's length, which substr allows; the item is then empty and refused, as is the one
    // between two commas.
    const size_t comma = text.find(',', start);
    const std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.empty()) return Fail<FrameList>(error, expected + ", got " + Shown(text));
    // A dash after the first character: "-3" is a (refused) negative frame, not a range.
    const size_t dash = item.find('-', 1);
    const size_t times = item.find('x');
    // The first number ends at the dash or the 'x', whichever comes first; with neither, min gives
    // npos and the whole item is taken. "30-40x2" splits into 30, 40 and 2.
    const auto first = frame(item.substr(0, std::min(dash, times)));
    auto last = first;
    int64_t step = 1;
    bool formed = true;
    if (dash != std::string_view::npos) {
      // With the 'x' before the dash, as in "5x2-7", this length wraps to a huge count, which
      // substr cuts to the end of the item. The item is refused all the same, because `formed`
      // becomes false below.
      last = frame(
          item.substr(dash + 1, times == std::string_view::npos ? std::string_view::npos : times - dash - 1));
    }
    if (times != std::string_view::npos) {
      // A step only after a range.
      const auto given = dash != std::string_view::npos && times > dash ? ParseInteger(item.substr(times + 1))
                                                                        : std::nullopt;
      formed = given && *given >= 1 && *given <= kMaxFrameNumber;
      if (formed) step = *given;
    }
    if (!first || !last || !formed) return Fail<FrameList>(error, expected + ", got " + Shown(item));
    if (*last < *first) {
      return Fail<FrameList>(error,
                             "FIRST-LAST with FIRST after LAST: " + Shown(item) + " (" + expected + ")");
    }
    // Grows only, and only after `last` has passed its bound, so one item cannot ask for more than
    // kMaxFrameNumber + 1 flags.
    if (taken.size() <= static_cast<size_t>(*last)) taken.resize(static_cast<size_t>(*last) + 1);
    // LAST is taken only when the steps land on it: "1-6x2" gives 1, 3, 5. A step longer than the
    // range gives FIRST alone.
    for (int64_t f = *first; f <= *last; f += step) {
      // Refusing repeats also bounds the list, however many items are typed: it cannot outgrow the
      // number of valid frames.
      if (taken[static_cast<size_t>(f)]) {
        return Fail<FrameList>(error, "frame " + std::to_string(f) + " is given twice in " + Shown(text));
      }
      taken[static_cast<size_t>(f)] = true;
      list.frames.push_back(f);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

// The width is a minimum, so a longer number is written in full: with width 2, frame 123 gives
// "123". Widths from ParseFramePattern stay within 18, and a 64-bit number needs at most 20
// characters, so `digits` has room.
std::string FramePattern::Format(int64_t frame) const {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", width, static_cast<long long>(frame));
  return prefix + digits + suffix;
}

std::optional<FramePattern> ParseFramePattern(std::string_view path, std::string* error) {
  // Cleared first because an empty result has two meanings: with an empty message the name has no
  // placeholder, with a message it is malformed.
  if (error) error->clear();
  // Only the file name part: a folder may well be called "take#2".
  size_t name_start = path.find_last_of('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;

  std::optional<FramePattern> found;
  // Stores what surrounds the placeholder at [begin, end), and returns false if one was already
  // found. For "out/f_##.png" the prefix is "out/f_", the suffix ".png" and the width 2.
  auto record = [&](size_t begin, size_t end, int width) -> bool {
    if (found) return false;
    found = FramePattern{std::string(path.substr(0, begin)), std::string(path.substr(end)), width};
    return true;
  };
  const std::string twice = "more than one frame number placeholder in " + Shown(path);

  for (size_t i = name_start; i < path.size(); ++i) {
    if (path[i] == '#') {
      size_t end = i;
      while (end < path.size() && path[end] == '#') ++end;
      if (end - i > 18)
        return Fail<FramePattern>(error, "frame number placeholder too wide in " + Shown(path));
      const int width = end - i == 1 ? 4 : static_cast<int>(end - i);
      if (!record(i, end, width)) return Fail<FramePattern>(error, twice);
      // Stops on the last '#', so that the loop's ++i moves past the run; otherwise its remaining
      // hashes would count as a second placeholder.
      i = end - 1;
    } else if (path[i] == '%') {
      if (i + 1 < path.size() && path[i + 1] == '%') {  // "%%" is a literal percent sign
        return Fail<FramePattern>(error, "'%%' is not supported in file names: " + Shown(path));
      }
      size_t end = i + 1;
      // Plain "%d" keeps this width, that is, no padding. A width is read only after a '0', so
      // "%4d" stops at the '4' and is refused below for want of a 'd'.
      int width = 1;
      if (end < path.size() && path[end] == '0') {
        ++end;
        size_t digits_begin = end;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
        auto w = ParseInteger(path.substr(digits_begin, end - digits_begin));
        if (!w || *w < 1 || *w > 18) {
          return Fail<FramePattern>(
              error, "malformed frame number placeholder in " + Shown(path) + " (use %d or %0Nd)");
        }
        width = static_cast<int>(*w);
      }
      if (end >= path.size() || path[end] != 'd') {
        return Fail<FramePattern>(
            error, "malformed frame number placeholder in " + Shown(path) + " (use %d or %0Nd)");
      }
      if (!record(i, end + 1, width)) return Fail<FramePattern>(error, twice);
      i = end;
    }
  }
  return found;
}

std::optional<double> ParseFps(std::string_view text, std::string* error) {
  auto fps = ParseReal(text);
  // ParseReal is not asked whether the number was out of range, so 1e400 gets the same message as
  // text that is no number.
  if (!fps || *fps < 0.01 || *fps > 1000.0) {
    return Fail<double>(error, "expected a frame rate from 0.01 to 1000, got " + Shown(text));
  }
  return fps;
}

// Expects a rate that ParseFps accepted: its limits keep the scale above zero and within 32 bits.
TimeBase TimeBaseForFps(double fps) {
  // Whole rates must go first: 1000 x 1.001 is 1001, which the next test would take for a
  // broadcast rate.
  if (fps == std::floor(fps)) return TimeBase{1, static_cast<uint32_t>(fps)};
  // The broadcast rates 23.976, 29.97, 59.94 are N x 1000/1001 frames a second.
  double ntsc = fps * 1.001;
  // The tolerance admits rates typed with three decimals or fewer: 23.976 x 1.001 is 23.999976,
  // giving 1001 and 24000. But 23.98 gives 24.00398, too far from 24, and falls through to 1000
  // and 23980.
  if (std::fabs(ntsc - std::round(ntsc)) < 1e-3)
    return TimeBase{1001, static_cast<uint32_t>(std::lround(ntsc) * 1000)};
  return TimeBase{1000, static_cast<uint32_t>(std::llround(fps * 1000.0))};
}

std::string FormatNumber(double value, int precision) {
  if (precision < 0) precision = 0;
  if (precision > 6) precision = 6;
  // Room for the largest double in full: a sign, 309 digits, the point and 6 decimals.
  char text[320];
  std::snprintf(text, sizeof text, "%.*f", precision, value);
  std::string s = text;
  // Zeros are dropped only behind a decimal point; without this test 100 at precision 0 would
  // become "1".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A small negative value can round to zero and keep its sign: -0.001 at precision 2 prints
  // "-0.00", which is "-0" by now.
  if (s == "-0") s = "0";
  return s;
}

// Checking the keys is enough for every frame, since values between keys are interpolated linearly
// and those outside are held. The first key out of range, in frame order, is the one reported.
bool CheckRange(const ParamTrack& track, std::string_view shown_name, const ValueRange& range, int precision,
                std::string* error) {
  for (const auto& key : track.Keys()) {
    if (key.value < range.min || key.value > range.max) {
      if (error) {
        *error = "\"" + std::string(shown_name) + "\" must lie between " +
                 FormatNumber(range.min, precision) + " and " + FormatNumber(range.max, precision) +
                 ", got " + FormatNumber(key.value, 6);
        if (track.Animated()) *error += " at frame " + std::to_string(key.frame);
      }
      return false;
    }
  }
  return true;
}

// Stops at the first option that fails, in the order of the blocks below rather than the order
// typed.
std::optional<RenderRequest> ParseRenderArgs(const RenderArgs& args, std::string* error) {
  RenderRequest request;
  RenderValues& settings = request.settings;
  std::string why;
  auto fail = [&](const char* option, const std::string& message) -> std::optional<RenderRequest> {
    if (error) *error = std::string(option) + ": " + message;
    return std::nullopt;
  };

  if (args.type) {
    // No type name holds '@' or ',', so either one marks keyframes. They are not parsed here:
    // `type` stays absent and only the flag is set.
    if (args.type->find('@') != std::string::npos || args.type->find(',') != std::string::npos) {
      request.type_keyframed = true;
    } else if (auto type = ParseChoice(TypeChoices(), *args.type)) {
      settings.type = *type;
    } else {
      return fail("--type", "expected one of " + ChoiceList(TypeChoices()) + ", got " + Shown(*args.type));
    }
  }
  if (args.property) {
    if (auto property = ParseChoice(PropertyChoices(), *args.property)) {
      settings.property = *property;
    } else {
      return fail("--property",
                  "expected one of " + ChoiceList(PropertyChoices()) + ", got " + Shown(*args.property));
    }
  }

  for (size_t row = 0; row < kSliderCount; ++row) {
    // The rows of `args.sliders`, kSliderOptions and `settings.sliders` correspond, so one index
    // gives the text, the option's name for the message and the place for the track.
    const std::optional<std::string>& text = args.sliders.rows[row];
    if (!text) continue;
    auto track = ParamTrack::Parse(*text, &why);
    if (!track) return fail(kSliderOptions[row].option, why);
    settings.sliders.rows[row] = std::move(*track);
  }

  if (args.depth) {
    auto depth = ParseInteger(*args.depth);
    if (!depth || (*depth != 8 && *depth != 16 && *depth != 32)) {
      return fail("--depth", "expected 8, 16 or 32, got " + Shown(*args.depth));
    }
    request.depth = static_cast<int>(*depth);
  }
  if (args.downsample) {
    auto downsample = ParseDownsample(*args.downsample, &why);
    if (!downsample) return fail("--downsample", why);
    settings.downsample = *downsample;
  }
  if (args.pixel_aspect) {
    auto aspect = ParsePixelAspect(*args.pixel_aspect, &why);
    if (!aspect) return fail("--pixel-aspect", why);
    settings.aspect = *aspect;
  }
  if (args.frames) {
    auto frames = ParseFrameList(*args.frames, &why);
    if (!frames) return fail("--frames", why);
    request.frames = *frames;
  }
  if (args.fps) {
    auto fps = ParseFps(*args.fps, &why);
    if (!fps) return fail("--fps", why);
    // Without --fps the TimeBase default stays: one tick a frame, 24 a second.
    settings.time = TimeBaseForFps(*fps);
  }
  if (args.threads) {
    auto threads = ParseInteger(*args.threads);
    if (!threads || *threads < 0 || *threads > kMaxThreads) {
      return fail("--threads", "expected a whole number from 0 (every hardware thread) to " +
                                   std::to_string(kMaxThreads) + ", got " + Shown(*args.threads));
    }
    settings.threads = static_cast<int>(*threads);
  }
  if (args.format) {
    std::string name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes beyond ASCII can be where char is signed.
    for (char c : *args.format) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "png" && name != "tiff" && name != "tif" && name != "exr" && name != "openexr") {
      return fail("--format", "expected png, tiff or exr, got " + Shown(*args.format));
    }
    // Stored in lower case but otherwise as typed: "TIF" becomes "tif", not "tiff", so whoever
    // reads the format has to know both spellings.
    request.format = name;
  }
  if (args.bits) {
    auto bits = ParseInteger(*args.bits);
    if (!bits || (*bits != 8 && *bits != 16 && *bits != 32)) {
      return fail("--bits", "expected 8, 16 or 32, got " + Shown(*args.bits));
    }
    request.bits = static_cast<int>(*bits);
  }
  if (args.compression) {
    auto level = ParseInteger(*args.compression);
    if (!level || *level < 0 || *level > 9) {
      return fail("--compression",
                  "expected a level from 0 (none, fastest) to 9 (smallest), got " + Shown(*args.compression));
    }
    request.compression = static_cast<int>(*level);
  }
  return request;
}

}  // namespace wispfield::cli

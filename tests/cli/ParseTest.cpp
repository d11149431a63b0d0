// The option and keyframe parsing of the command line tool, without the tool.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/Keyframes.h"
#include "cli/Options.h"

namespace wispfield::cli {
namespace {

// ---------------------------------------------------------------- keyframes

TEST(ParamTrackTest, AcceptsNumbersAndKeyframes) {
  // A bare number becomes one key on frame 0 and is not animated, while "7@3" also yields a single
  // key yet counts as animated. What decides is the '@' form of the text, not the number of keys.
  struct Case {
    const char* text;
    std::vector<Keyframe> keys;  // in frame order
    bool animated;
  };
  const Case cases[] = {
      {"12.5", {{0, 12.5}}, false},
      {"-3", {{0, -3.0}}, false},
      {"+4", {{0, 4.0}}, false},
      {".5", {{0, 0.5}}, false},
      {"1e2", {{0, 100.0}}, false},
      {"7@3", {{3, 7.0}}, true},
      {"0@1,40@24", {{1, 0.0}, {24, 40.0}}, true},
      {"40@24,0@1", {{1, 0.0}, {24, 40.0}}, true},  // any order
      {"-20@-5,30@+5", {{-5, -20.0}, {5, 30.0}}, true},
      {"1@0,2@1,3@2", {{0, 1.0}, {1, 2.0}, {2, 3.0}}, true},
  };
  for (const Case& c : cases) {
    std::string error;
    auto track = ParamTrack::Parse(c.text, &error);
    // The fatal form is needed because the lines below dereference the track. The size check after
    // the next line guards the indexing of Keys() in the same way.
    ASSERT_TRUE(track) << c.text << ": " << error;
    EXPECT_EQ(track->Animated(), c.animated) << c.text;
    ASSERT_EQ(track->Keys().size(), c.keys.size()) << c.text;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(track->Keys()[i].frame, c.keys[i].frame) << c.text;
      EXPECT_EQ(track->Keys()[i].value, c.keys[i].value) << c.text;
    }
  }
}

TEST(ParamTrackTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    // Where a row quotes the bad piece, it pins which part of the list is blamed: "3@1@2" is split
    // at the first '@', so the frame text is '1@2'. "1@2000001" is a readable integer past the
    // frame limit and gets "beyond", whereas the 22-digit frame cannot be converted and is "not a
    // frame number".
    const char* message;  // part of the error
  };
  const Case cases[] = {
      {"", "empty value"},
      {"abc", "not a number: 'abc'"},
      {"1,2", "write either one number or keyframes"},
      {"5,0@1", "write either one number or keyframes"},
      {"0@1,", "empty keyframe"},
      {",0@1", "empty keyframe"},
      {"0@1,,2@3", "empty keyframe"},
      {"@1", "not a number: ''"},
      {"3@", "not a frame number: ''"},
      {"3@1.5", "not a frame number: '1.5'"},
      {"3@1@2", "not a frame number: '1@2'"},
      {"1@2,3@2", "two keyframes on frame 2"},
      {"inf", "not a number"},
      {"nan", "not a number"},
      {"1e999", "out of range: '1e999'"},
      {"1e400@3", "out of range: '1e400' in keyframe '1e400@3'"},
      {"-1e400", "out of range: '-1e400'"},
      {"0x10", "not a number"},
      {" 5", "not a number"},
      {"5 ", "not a number"},
      {"++5", "not a number"},
      {"1@9999999999999999999999", "not a frame number"},
      {"1@2000001", "beyond"},
      {"1@-2000001", "beyond"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParamTrack::Parse(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
}

TEST(ParamTrackTest, MessagesStayShortForLongInput) {
  // Errors quote the text they refuse, so a long argument would flood the terminal unless the
  // quote is shortened.
  std::string garbage(100000, 'x');
  std::string error;
  EXPECT_FALSE(ParamTrack::Parse(garbage, &error));
  EXPECT_LT(error.size(), 120u);
}

TEST(ParamTrackTest, RefusesMoreKeysThanTheLimit) {
  std::string text;
  // The loop includes kMaxKeyframes itself, so the text holds one key too many. It reads
  // "0@0,1@1,2@2" and so on; with distinct, rising frames, neither a duplicate nor a malformed key
  // can cause the refusal.
  for (size_t i = 0; i <= kMaxKeyframes; ++i)
    text += (i ? "," : "") + std::to_string(i) + "@" + std::to_string(i);
  std::string error;
  EXPECT_FALSE(ParamTrack::Parse(text, &error));
  // Checking the wording proves that the count was refused and not some other property of the
  // text.
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

TEST(ParamTrackTest, InterpolatesLinearlyAndHoldsOutside) {
  // A null error pointer is allowed when the caller does not want the message. Between keys the
  // value follows a straight line: at 3.5 it is 10 + (1.5 / 2) * 20 = 25, and at 6 it is 30 - (2 /
  // 4) * 30 = 15.
  auto track = ParamTrack::Parse("10@2,30@4,0@8", nullptr);
  ASSERT_TRUE(track);
  const std::pair<double, double> expected[] = {
      {-100.0, 10.0}, {0.0, 10.0}, {2.0, 10.0}, {3.0, 20.0}, {3.5, 25.0},
      {4.0, 30.0},    {6.0, 15.0}, {8.0, 0.0},  {9.0, 0.0},  {1e9, 0.0},
  };
  // Interpolated values may differ in the last bits, hence the tolerant comparison.
  for (auto [frame, value] : expected) EXPECT_DOUBLE_EQ(track->At(frame), value) << "frame " << frame;
  // The extremes can be compared exactly because they are key values: straight lines and held ends
  // never leave the range the keys span.
  EXPECT_EQ(track->Min(), 0.0);
  EXPECT_EQ(track->Max(), 30.0);
  EXPECT_EQ(ParamTrack::Constant(7.0).At(123.0), 7.0);
}

TEST(ParseNumberTest, IntegersAndReals) {
  EXPECT_EQ(ParseInteger("42"), 42);
  EXPECT_EQ(ParseInteger("-7"), -7);
  EXPECT_EQ(ParseInteger("+7"), 7);
  // Integers are judged by their form, not their value: "4.0" and "1e3" are whole numbers but are
  // still refused.
  EXPECT_FALSE(ParseInteger("4.0"));
  EXPECT_FALSE(ParseInteger("1e3"));
  EXPECT_FALSE(ParseInteger(""));
  EXPECT_FALSE(ParseInteger("-"));
  // Twenty nines exceed 64 bits and must be refused, not wrapped or clamped to some other number.
  EXPECT_FALSE(ParseInteger("99999999999999999999"));
  EXPECT_EQ(ParseReal("-2.25"), -2.25);
  // A real needs at least one digit before any exponent, so "." and "e5" fail although ".5" is
  // accepted as a track value.
  EXPECT_FALSE(ParseReal("."));
  EXPECT_FALSE(ParseReal("1.2.3"));
  EXPECT_FALSE(ParseReal("e5"));
}

// A number a double cannot hold is out of range when it is too large, whatever its
// form, and zero when it is too close to zero; only text that is no number at all is
// called that.
TEST(ParseNumberTest, TooLargeIsOutOfRangeAndTooSmallIsZero) {
  struct Case {
    const char* text;
    bool parsed;
    double value;  // when parsed
    bool out_of_range;
  };
  // About 1e400 written without an exponent, so overflow has to be noticed from the digits alone.
  // Both strings must outlive the table, whose rows keep only their c_str() pointers.
  const std::string four_hundred_digits(400, '9');
  // This is 1e-401, far below the smallest subnormal double of about 4.9e-324.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // The size of the whole value counts, not that of the exponent: "0.01e311" is 1e309 and too
  // large, while "0.001e311" is 1e308 and fits.
  const Case cases[] = {
      {"1e400", false, 0.0, true},
      {"-1e400", false, 0.0, true},
      {"+1e400", false, 0.0, true},
      {"1.8e308", false, 0.0, true},
      {"0.01e311", false, 0.0, true},
      {"0.001e311", true, 1e308, false},
      {"1e99999999999999999999", false, 0.0, true},  // an exponent beyond 64 bits
      {four_hundred_digits.c_str(), false, 0.0, true},
      {"1.7976931348623157e308", true, 1.7976931348623157e308, false},
      {"1e-400", true, 0.0, false},
      {"-1e-400", true, -0.0, false},
      {"1e-99999999999999999999", true, 0.0, false},
      {"10000e-324", true, 1e-320, false},  // a subnormal, held as such
      {tiny.c_str(), true, 0.0, false},
      {"abc", false, 0.0, false},
      {"1e", false, 0.0, false},
      {"inf", false, 0.0, false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of what is expected, so a parser that leaves it untouched
    // fails the row. It has to be written on success as well as on refusal.
    bool out_of_range = !c.out_of_range;
    auto value = ParseReal(c.text, &out_of_range);
    EXPECT_EQ(value.has_value(), c.parsed) << c.text;
    EXPECT_EQ(out_of_range, c.out_of_range) << c.text;
    if (value && c.parsed) {
      EXPECT_EQ(*value, c.value) << c.text;
      // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign; "-1e-400" must keep
      // its minus.
      EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;
    }
  }
}

// ---------------------------------------------------------------- choices

TEST(ChoiceTest, TypeAndPropertyNames) {
  struct Case {
    const std::vector<NamedChoice>* choices;
    const char* text;
    // Zero is free to mean refusal because the choice values in these tables start at 1.
    int32_t value;  // 0: refused
  };
  const Case cases[] = {
      {&TypeChoices(), "natural", 1},
      {&TypeChoices(), "constant-length", 2},
      {&TypeChoices(), "Constant Length", 2},  // the popup's own label
      {&TypeChoices(), "PERPENDICULAR", 3},
      {&TypeChoices(), "direction_center", 4},
      {&TypeChoices(), "direction-fading", 5},
      {&TypeChoices(), "direction", 0},
      {&TypeChoices(), "natural ", 0},
      {&TypeChoices(), "3", 0},
      {&TypeChoices(), "", 0},
      {&PropertyChoices(), "red", 1},
      {&PropertyChoices(), "Green", 2},
      {&PropertyChoices(), "blue", 3},
      {&PropertyChoices(), "alpha", 4},
      {&PropertyChoices(), "luminance", 5},
      {&PropertyChoices(), "lightness", 6},
      {&PropertyChoices(), "hue", 7},
      {&PropertyChoices(), "saturation", 8},
      {&PropertyChoices(), "light", 0},
  };
  for (const Case& c : cases) {
    // Matching ignores case and treats space, hyphen and underscore inside a name alike. Otherwise
    // the whole name must match: "direction" begins two names and is refused, as are a trailing
    // space and the choice's number.
    auto value = ParseChoice(*c.choices, c.text);
    if (c.value == 0) {
      EXPECT_FALSE(value) << c.text;
    } else {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  EXPECT_EQ(ChoiceList(TypeChoices()),
            "natural|constant-length|perpendicular|direction-center|direction-fading");
}

// ---------------------------------------------------------------- render option values

TEST(OptionValueTest, DownsampleAspectFramesAndRate) {
  std::string error;
  // A single number applies to both axes, while a pair is read as x, then y.
  auto ds = ParseDownsample("3", &error);
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->x, 3);
  EXPECT_EQ(ds->y, 3);
  ds = ParseDownsample("2,8", &error);
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->x, 2);
  EXPECT_EQ(ds->y, 8);
  // "0" and "9" lie just outside the range, whose upper end 8 was accepted above. An empty half
  // such as "2," does not fall back to the single-number form.
  for (const char* bad : {"0", "9", "-1", "2,", ",2", "2,3,4", "1.5", "", "x"}) {
    EXPECT_FALSE(ParseDownsample(bad, &error)) << bad;
  }

  auto aspect = ParsePixelAspect("2:1", &error);
  ASSERT_TRUE(aspect);
  EXPECT_EQ(aspect->num, 2);
  EXPECT_EQ(aspect->den, 1u);
  aspect = ParsePixelAspect("10:11", &error);
  ASSERT_TRUE(aspect);
  EXPECT_EQ(aspect->num, 10);
  EXPECT_EQ(aspect->den, 11u);
  // Both the ratio and its terms are limited: "101:1" is too stretched, but "100001:100000" is
  // almost square and is refused all the same.
  for (const char* bad :
       {"2", "0:1", "1:0", "-1:1", "1:-1", "101:1", "1:101", "2:1:1", "a:b", "100001:100000", ":"}) {
    EXPECT_FALSE(ParsePixelAspect(bad, &error)) << bad;
  }

  EXPECT_EQ(ParseFps("24", &error), 24.0);
  // "0.001" shows that being positive is not enough; the rate has a lower bound above zero.
  for (const char* bad : {"0", "-24", "1001", "0.001", "fast"}) EXPECT_FALSE(ParseFps(bad, &error)) << bad;
}

TEST(OptionValueTest, FrameListsInTheOrderGivenWithSteps) {
  // LAST is a limit that the steps need not land on: "1-10x4" gives 1, 5, 9 and stops because 13
  // is past 10, and "2-3x9" gives only 2. Ranges may overlap as long as no frame repeats, as in
  // "0-6x2,1-5x2".
  struct Case {
    const char* text;
    std::vector<int64_t> frames;
  };
  const Case cases[] = {
      {"7", {7}},
      {"0", {0}},
      {"1-4", {1, 2, 3, 4}},
      {"3-3", {3}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-10x4", {1, 5, 9}},
      {"2-3x9", {2}},
      {"1-3,20,30-36x2", {1, 2, 3, 20, 30, 32, 34, 36}},
      {"20,1-2", {20, 1, 2}},  // in the order given
      {"1-2, 5 ,9", {1, 2, 5, 9}},
      {"+1-+2", {1, 2}},
      {"1999999-2000000", {1999999, 2000000}},
      {"0-6x2,1-5x2", {0, 2, 4, 6, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto list = ParseFrameList(c.text, &error);
    ASSERT_TRUE(list) << c.text << ": " << error;
    EXPECT_EQ(list->frames, c.frames) << c.text;
    EXPECT_EQ(list->Count(), static_cast<int64_t>(c.frames.size())) << c.text;
  }
  // Both ends are included, so the longest list from zero has one frame more than its last number.
  EXPECT_EQ(ParseFrameList("0-2000000", nullptr)->Count(), 2000001);
}

TEST(OptionValueTest, FrameListsRefusedWithWhatIsWrong) {
  // Unlike keyframes, frame lists take no negative numbers, since '-' separates FIRST from LAST.
  // Duplicates are found among the expanded frames: "0-10x2" reaches 4, so a later "4" repeats it.
  struct Case {
    const char* text;
    const char* message;
  };
  const std::string expected = "expected frames N, FIRST-LAST or FIRST-LASTxSTEP joined by commas";
  const Case cases[] = {
      {"", "expected frames"},
      {"5-4", "FIRST after LAST: '5-4'"},
      {"1-3,9-2", "FIRST after LAST: '9-2'"},
      {"-1-3", "got '-1-3'"},
      {"-3", "got '-3'"},
      {"1-", "got '1-'"},
      {"-", "got '-'"},
      {"1-2-3", "got '1-2-3'"},
      {"a-b", "got 'a-b'"},
      {"0-2000001", "got '0-2000001'"},
      {"2000001", "got '2000001'"},
      {"1,,2", "got '1,,2'"},
      {"1,2,", "got '1,2,'"},
      {",1", "got ',1'"},
      {"1-10x0", "got '1-10x0'"},
      {"1-10x-2", "got '1-10x-2'"},
      {"1-10x", "got '1-10x'"},
      {"5x2", "got '5x2'"},
      {"1x2-5", "got '1x2-5'"},
      {"1-10x2.5", "got '1-10x2.5'"},
      {"1.5", "got '1.5'"},
      {"1-5,3", "frame 3 is given twice in '1-5,3'"},
      {"0-10x2,4", "frame 4 is given twice"},
      {"7,7", "frame 7 is given twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseFrameList(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
  // A reversed range is well-formed text with its own complaint, yet the message must still spell
  // out the accepted syntax.
  std::string error;
  ParseFrameList("5-4", &error);
  EXPECT_NE(error.find(expected), std::string::npos) << error;
}

TEST(OptionValueTest, TimeBaseOfRates) {
  // The rate equals scale / step. Whole rates use a step of 1. A rounded broadcast rate is mapped
  // to its exact fraction: 23.976 becomes 24000 / 1001. Other rates are held in thousandths, so
  // 12.5 becomes 12500 / 1000.
  struct Case {
    double fps;
    int32_t step;
    uint32_t scale;
  };
  const Case cases[] = {
      {24.0, 1, 24},         {25.0, 1, 25},        {30000.0 / 1001.0, 1001, 30000},
      {23.976, 1001, 24000}, {59.94, 1001, 60000}, {12.5, 1000, 12500},
      {0.5, 1000, 500},
  };
  for (const Case& c : cases) {
    TimeBase base = TimeBaseForFps(c.fps);
    EXPECT_EQ(base.time_step, c.step) << c.fps;
    EXPECT_EQ(base.time_scale, c.scale) << c.fps;
  }
  // The last frame a sequence may have still fits the host's 32-bit time.
  EXPECT_LE(kMaxFrameNumber * 1001, int64_t{INT32_MAX});
  // 1001 is the largest step in the table above. At frame 2000000 the time is 2002000000, still
  // under 2147483647; raising either frame limit much further would overflow.
  EXPECT_LE(kMaxKeyframeFrame * 1001, int64_t{INT32_MAX});
}

// ---------------------------------------------------------------- frame patterns

TEST(FramePatternTest, FindsOnePlaceholderInTheFileName) {
  struct Case {
    const char* path;
    bool found;
    const char* frame7;  // the name of frame 7
  };
  const Case cases[] = {
      {"shot.####.exr", true, "shot.0007.exr"},
      {"out/shot.%04d.exr", true, "out/shot.0007.exr"},
      {"shot.%d.png", true, "shot.7.png"},
      {"#.png", true, "0007.png"},  // a lone hash is four digits
      {"shot.#.exr", true, "shot.0007.exr"},
      {"shot.##.exr", true, "shot.07.exr"},
      {"shot.###.exr", true, "shot.007.exr"},
      {"shot.######.tif", true, "shot.000007.tif"},
      {"take#2/shot.png", false, ""},  // a folder's hash is not a placeholder
      {"still.png", false, ""},
  };
  for (const Case& c : cases) {
    // A path without a placeholder is valid, so the parser returns nothing and must also clear an
    // old message. The empty error is what tells this result from a malformed pattern.
    std::string error = "stale";
    auto pattern = ParseFramePattern(c.path, &error);
    EXPECT_EQ(pattern.has_value(), c.found) << c.path;
    EXPECT_TRUE(error.empty()) << c.path << ": " << error;
    if (pattern) {
      EXPECT_EQ(pattern->Format(7), c.frame7) << c.path;
    }
  }
  auto pattern = ParseFramePattern("a.##.png", nullptr);
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->Format(1234), "a.1234.png");  // wider numbers are not cut
}

TEST(FramePatternTest, RefusesAmbiguousOrMalformedPlaceholders) {
  // Two placeholders are refused even when their styles differ. In the printf style only "%d" and
  // a zero-padded width are understood: "%5d" lacks the zero, "%0d" lacks the width, and "%0100d"
  // asks for too many digits.
  for (const char* bad : {"a.##.b.##.png", "a.%04d.####.png", "a.%d.%d.png", "a.%5d.png", "a.%0d.png",
                          "a.%s.png", "a.%.png", "a.%%.png", "a.%04x.png", "a.%0100d.png"}) {
    std::string error;
    EXPECT_FALSE(ParseFramePattern(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// ---------------------------------------------------------------- ranges and the whole set

TEST(RangeTest, MessageNamesTheParameterAndTheRange) {
  std::string error;
  // Both ends of the range are allowed, as this line and the next one show.
  EXPECT_TRUE(CheckRange(*ParamTrack::Parse("500", nullptr), "Amount", {-500, 500}, 1, &error));
  EXPECT_TRUE(CheckRange(*ParamTrack::Parse("-500", nullptr), "Amount", {-500, 500}, 1, &error));
  EXPECT_FALSE(CheckRange(*ParamTrack::Parse("500.01", nullptr), "Amount", {-500, 500}, 1, &error));
  // The refused value keeps its decimals. Rounded to one place it would read 500, which is within
  // the range, and the message would contradict itself.
  EXPECT_EQ(error, "\"Amount\" must lie between -500 and 500, got 500.01");
  // The first key is in range and the second is not, so the message must name the frame of the
  // offending key. A plain number, as above, gets no frame.
  EXPECT_FALSE(CheckRange(*ParamTrack::Parse("1@1,101@9", nullptr), "Ridge Smoothness", {0, 100}, 2, &error));
  EXPECT_EQ(error, "\"Ridge Smoothness\" must lie between 0 and 100, got 101 at frame 9");
  EXPECT_EQ(FormatNumber(15.0, 1), "15");
  EXPECT_EQ(FormatNumber(0.25, 2), "0.25");
  // Negative zero is printed without its sign.
  EXPECT_EQ(FormatNumber(-0.0, 1), "0");
  // The largest values are shown in full, not cut short into a smaller number.
  EXPECT_EQ(ParseReal(FormatNumber(1e300, 6)), 1e300);
  // 309 digits and the minus sign make 310 characters, with no decimal point or trailing zeros.
  EXPECT_EQ(FormatNumber(-1.7976931348623157e308, 6).size(), 310u);
  EXPECT_FALSE(CheckRange(*ParamTrack::Parse("1e300", nullptr), "Amount", {-500, 500}, 1, &error));
  // For a plain number the value is the last word of the message, so the text after the final
  // space must parse back to the same double.
  EXPECT_EQ(ParseReal(error.substr(error.rfind(' ') + 1)), 1e300) << error;
}

TEST(RenderArgsTest, EachBadValueIsNamedByItsOption) {
  struct Case {
    RenderArgs args;
    const char* option;
  };
  // Each row spoils one option and leaves the others unset, so the error can only come from that
  // option. The size is fixed here and must grow with any added row.
  std::vector<Case> cases(12);
  cases[0].args.type = "spiral", cases[0].option = "--type: ";
  cases[1].args.property = "depth", cases[1].option = "--property: ";
  cases[2].args.sliders[Amount] = "x", cases[2].option = "--amount: ";
  cases[3].args.sliders[AngleOffset] = "1@", cases[3].option = "--angle-offset: ";
  // An option given as empty text is an error, whereas one that is not given at all is accepted.
  cases[4].args.sliders[RidgeSmoothness] = "", cases[4].option = "--ridge-smoothness: ";
  cases[5].args.sliders[MapSoftness] = "1,2", cases[5].option = "--map-softness: ";
  cases[6].args.depth = "24", cases[6].option = "--depth: ";
  cases[7].args.downsample = "0", cases[7].option = "--downsample: ";
  cases[8].args.pixel_aspect = "2", cases[8].option = "--pixel-aspect: ";
  cases[9].args.frames = "3-1", cases[9].option = "--frames: ";
  cases[10].args.fps = "0", cases[10].option = "--fps: ";
  cases[11].args.threads = "-1", cases[11].option = "--threads: ";
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseRenderArgs(c.args, &error)) << c.option;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(error.rfind(c.option, 0), 0u) << error;
  }
}

TEST(RenderArgsTest, GoodValuesArriveInTheSettings) {
  RenderArgs args;
  args.type = "direction-fading";
  args.property = "hue";
  args.sliders[Amount] = "0@1,50@3";
  args.depth = "16";
  args.downsample = "2,4";
  args.pixel_aspect = "2:1";
  args.frames = "1-3";
  args.fps = "25";
  args.threads = "3";
  std::string error;
  auto request = ParseRenderArgs(args, &error);
  ASSERT_TRUE(request) << error;
  // The settings carry the choice numbers that ParseChoice returns, so "direction-fading" arrives
  // as 5 and "hue" as 7.
  EXPECT_EQ(request->settings.type, 5);
  EXPECT_EQ(request->settings.property, 7);
  ASSERT_TRUE(request->settings.sliders[Amount]);
  EXPECT_TRUE(request->settings.sliders[Amount]->Animated());
  // A slider that was not given stays empty and is not filled with a default here, so later code
  // can tell the two apart.
  EXPECT_FALSE(request->settings.sliders[AngleOffset]);
  EXPECT_EQ(request->depth, 16);
  EXPECT_EQ(request->settings.downsample.x, 2);
  EXPECT_EQ(request->settings.downsample.y, 4);
  EXPECT_EQ(request->settings.aspect.num, 2);
  EXPECT_EQ(request->frames->Count(), 3);
  EXPECT_EQ(request->settings.time.time_scale, 25u);
  EXPECT_EQ(request->settings.threads, 3);
  EXPECT_FALSE(request->type_keyframed);

  RenderArgs keyed;
  // This text is not a valid choice name, yet parsing succeeds and only sets the flag. The '@'
  // form has to be recognised before the name lookup would refuse it.
  keyed.type = "natural@1,perpendicular@5";
  request = ParseRenderArgs(keyed, &error);
  ASSERT_TRUE(request);  // refused later, by the module's own flags
  EXPECT_TRUE(request->type_keyframed);
}

}  // namespace
}  // namespace wispfield::cli

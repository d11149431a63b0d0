// The property readers: one pixel of each depth to one map value, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "protocol/WispfieldParams.h"
#include "render/PropertyMap.h"

namespace wispfield {
namespace {

// The popup's values, as the readers take them.
constexpr A_long Of(MapProperty property) { return static_cast<A_long>(property); }
constexpr A_long kRed = Of(MapProperty::Red), kGreen = Of(MapProperty::Green), kBlue = Of(MapProperty::Blue),
                 kAlpha = Of(MapProperty::Alpha), kLuminance = Of(MapProperty::Luminance),
                 kLightness = Of(MapProperty::Lightness), kHue = Of(MapProperty::Hue),
                 kSaturation = Of(MapProperty::Saturation);

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

constexpr float kC8 = 0.003921568859368563f;     // 1/255 in single
constexpr float kH360 = 0.0027777778450399637f;  // 1/360 in single

PF_Pixel8 P8(int a, int r, int g, int b) {
  return {static_cast<A_u_char>(a), static_cast<A_u_char>(r), static_cast<A_u_char>(g),
          static_cast<A_u_char>(b)};
}
PF_Pixel16 P16(int a, int r, int g, int b) {
  return {static_cast<A_u_short>(a), static_cast<A_u_short>(r), static_cast<A_u_short>(g),
          static_cast<A_u_short>(b)};
}

struct Case8 {
  const char* name;
  PF_Pixel8 pixel;
  A_long property;
  uint32_t expected_bits;
};

TEST(ReadProperty8, ExactValues) {
  const Case8 cases[] = {
      // Opaque white: full scale everywhere but hue and saturation.
      {"white red", P8(255, 255, 255, 255), kRed, 0x3f800000},
      {"white green", P8(255, 255, 255, 255), kGreen, 0x3f800000},
      {"white blue", P8(255, 255, 255, 255), kBlue, 0x3f800000},
      {"white alpha", P8(255, 255, 255, 255), kAlpha, 0x3f800000},
      {"white luminance", P8(255, 255, 255, 255), kLuminance, 0x3f800000},
      {"white lightness", P8(255, 255, 255, 255), kLightness, 0x3f800000},
      {"white hue", P8(255, 255, 255, 255), kHue, 0x00000000},
      {"white saturation", P8(255, 255, 255, 255), kSaturation, 0x00000000},
      // Transparent red: only the alpha-weighted properties see the transparency.
      {"clear red: red", P8(0, 255, 0, 0), kRed, 0x3f800000},
      {"clear red: green", P8(0, 255, 0, 0), kGreen, 0x00000000},
      {"clear red: alpha", P8(0, 255, 0, 0), kAlpha, 0x00000000},
      {"clear red: luminance", P8(0, 255, 0, 0), kLuminance, 0x00000000},
      {"clear red: lightness", P8(0, 255, 0, 0), kLightness, 0x00000000},
      {"clear red: hue", P8(0, 255, 0, 0), kHue, 0x00000000},
      {"clear red: saturation", P8(0, 255, 0, 0), kSaturation, 0x3f800000},
      // 128 x (1/255 in single), rounded once.
      {"128 blue", P8(255, 0, 0, 128), kBlue, 0x3f008081},
      // (128 x (1 / 255)) x 60 degrees, then x 1/360.
      {"orange hue", P8(255, 255, 128, 0), kHue, Bits(0.08366014063358307f)},
      {"orange saturation", P8(255, 255, 128, 0), kSaturation, 0x3f800000},
      // Largest minus smallest, not divided by the largest.
      {"dull red saturation", P8(255, 100, 50, 50), kSaturation, Bits(50 * kC8)},
      // S x A x 1/(385 x 255 x 255) in double, S = 7170.
      {"luminance", P8(200, 10, 20, 30), kLuminance, 0x3d6a9f22},
      // T x A x 1/(3 x 255 x 255), T = 60.
      {"lightness", P8(200, 10, 20, 30), kLightness, Bits(0.061514802277088165f)},
      // Not a property the popup offers: a flat map.
      {"property 0", P8(255, 255, 255, 255), 0, 0x00000000},
      {"property 9", P8(255, 255, 255, 255), 9, 0x00000000},
      {"property -1", P8(255, 255, 255, 255), -1, 0x00000000},
  };
  for (const Case8& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bits(ReadProperty8(&c.pixel, c.property)), c.expected_bits);
  }
}

TEST(ReadProperty16, ExactValues) {
  struct Case {
    const char* name;
    PF_Pixel16 pixel;
    A_long property;
    float expected;
  };
  const Case cases[] = {
      {"full scale", P16(32768, 32768, 0, 0), kRed, 1.0f},
      {"half scale", P16(32768, 0, 16384, 0), kGreen, 0.5f},
      {"alpha", P16(8192, 0, 0, 0), kAlpha, 0.25f},
      {"white luminance", P16(32768, 32768, 32768, 32768), kLuminance, 1.0f},
      {"white lightness", P16(32768, 32768, 32768, 32768), kLightness, 1.0f},
      {"luminance", P16(20000, 1000, 2000, 3000), kLuminance, 0.034688740968704224f},
      {"lightness", P16(20000, 1000, 2000, 3000), kLightness, 0.03725290298461914f},
      // (16384 x (1 / 32768)) x 60 = 30 degrees.
      {"orange hue", P16(32768, 32768, 16384, 0), kHue, 30.0f * kH360},
      {"saturation", P16(0, 30000, 10000, 20000), kSaturation, 20000.0f / 32768.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bits(ReadProperty16(&c.pixel, c.property)), Bits(c.expected));
  }
}

TEST(ReadPropertyFloat, PassesChannelsThroughUnbounded) {
  const PF_PixelFloat bright{1.0f, 2.5f, -0.75f, 0.0f};
  EXPECT_EQ(ReadPropertyFloat(&bright, kRed), 2.5f);
  EXPECT_EQ(ReadPropertyFloat(&bright, kGreen), -0.75f);
  EXPECT_EQ(ReadPropertyFloat(&bright, kBlue), 0.0f);
  EXPECT_EQ(ReadPropertyFloat(&bright, kAlpha), 1.0f);
  EXPECT_EQ(ReadPropertyFloat(&bright, kSaturation), 3.25f);
  EXPECT_EQ(ReadPropertyFloat(&bright, 0), 0.0f);
}

TEST(ReadPropertyFloat, SumsAreSingleInTheirOrder) {
  // Channels for which another order of the single-precision sums changes the last bit.
  const PF_PixelFloat p{0x1.aae954p-2f, 0x1.967512p-1f, 0x1.15aec4p-2f, 0x1.62aab2p-2f};
  EXPECT_EQ(Bits(ReadPropertyFloat(&p, kLuminance)), 0x3e3cea1fu);
  EXPECT_EQ(Bits(ReadPropertyFloat(&p, kLightness)), 0x3e48d8a5u);
}

TEST(HueDegrees, PrimariesAndSecondaries) {
  struct Case {
    const char* name;
    int r, g, b;
    float degrees;
    uint32_t map_bits;  // degrees x 1/360 in single
  };
  const Case cases[] = {
      {"red", 255, 0, 0, 0.0f, 0x00000000},     {"yellow", 255, 255, 0, 60.0f, 0x3e2aaaab},
      {"green", 0, 255, 0, 120.0f, 0x3eaaaaab}, {"cyan", 0, 255, 255, 180.0f, 0x3f000000},
      {"blue", 0, 0, 255, 240.0f, 0x3f2aaaab},  {"magenta", 255, 0, 255, 300.0f, 0x3f555556},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PF_Pixel8 p8 = P8(255, c.r, c.g, c.b);
    const PF_Pixel16 p16 = P16(32768, c.r * 128, c.g * 128, c.b * 128);
    const PF_PixelFloat pf{1.0f, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f};
    EXPECT_EQ(HueDegrees8(&p8), c.degrees);
    EXPECT_EQ(HueDegrees16(&p16), c.degrees);
    EXPECT_EQ(HueDegreesFloat(&pf), c.degrees);
    EXPECT_EQ(Bits(ReadProperty8(&p8, kHue)), c.map_bits);
    EXPECT_EQ(Bits(ReadProperty16(&p16, kHue)), c.map_bits);
    EXPECT_EQ(Bits(ReadPropertyFloat(&pf, kHue)), c.map_bits);
  }
}

TEST(HueDegrees, BranchOrderAndTies) {
  struct Case {
    const char* name;
    int r, g, b;
    float degrees;
  };
  const Case cases[] = {
      // (128 x (1 / 255)) x 60 in single, not 128 / 255 x 60.
      {"orange", 255, 128, 0, 0x1.e1e1e4p+4f},
      {"red = green > blue", 200, 200, 100, 60.0f},
      // 41 x (1 / 41) is just below 1 in single: the red branch would give 59.999996.
      {"red = green > blue, inexact reciprocal", 141, 141, 100, 60.0f},
      {"red = blue > green", 200, 100, 200, 300.0f},
      {"green = blue > red", 100, 200, 200, 180.0f},
      {"grey", 77, 77, 77, 0.0f},
      {"black", 0, 0, 0, 0.0f},
      // Red largest, blue above green: the negative hue wraps to just below 360.
      {"rose", 255, 0, 1, (-1.0f * (1.0f / 255.0f)) * 60.0f + 360.0f},
      // Blue largest with red above green: the blue branch.
      {"violet", 128, 0, 255, (128.0f * (1.0f / 255.0f) + 4.0f) * 60.0f},
      // Green largest, blue above red.
      {"spring", 0, 255, 64, (64.0f * (1.0f / 255.0f) + 2.0f) * 60.0f},
      // Green largest, red above blue: d = G - B.
      {"chartreuse", 100, 255, 50, (-50.0f * (1.0f / 205.0f) + 2.0f) * 60.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PF_Pixel8 p8 = P8(255, c.r, c.g, c.b);
    EXPECT_EQ(Bits(HueDegrees8(&p8)), Bits(c.degrees));
  }
  // Orange's map value, rounded from the single-precision degrees.
  const PF_Pixel8 orange = P8(255, 255, 128, 0);
  EXPECT_EQ(Bits(HueDegrees8(&orange)), 0x41f0f0f2u);
}

TEST(HueDegrees, FloatComparisonsWithNaNAreFalse) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // red > green is false, green > blue is false: the last branch, d = B - R = NaN,
  // which is not 0, so the result is NaN rather than a grey 0.
  const PF_PixelFloat p{1.0f, nan, 0.5f, 0.75f};
  EXPECT_TRUE(std::isnan(HueDegreesFloat(&p)));
  // Negative channels: ordinary float arithmetic, no clamping.
  const PF_PixelFloat q{1.0f, -1.0f, 0.0f, 0.0f};
  EXPECT_EQ(HueDegreesFloat(&q), 180.0f);
}

TEST(Chroma, LargestMinusSmallestInEveryOrder) {
  struct Case {
    int r, g, b, chroma;
  };
  const Case cases[] = {{255, 128, 0, 255}, {100, 50, 50, 50},  {10, 200, 90, 190}, {10, 20, 250, 240},
                        {250, 20, 90, 230}, {90, 250, 20, 230}, {30, 30, 30, 0},    {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    const PF_Pixel8 p8 = P8(0, c.r, c.g, c.b);
    const PF_Pixel16 p16 = P16(0, c.r * 128, c.g * 128, c.b * 128);
    const PF_PixelFloat pf{0.0f, static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)};
    EXPECT_EQ(Chroma8(&p8), c.chroma);
    EXPECT_EQ(Chroma16(&p16), c.chroma * 128);
    EXPECT_EQ(ChromaFloat(&pf), static_cast<float>(c.chroma));
  }
  const PF_Pixel16 full = P16(0, 32768, 0, 0);
  EXPECT_EQ(Chroma16(&full), 32768);
}

// The row readers choose the property once per row; every pixel must still come out as
// the single-pixel reader gives it, for every property and for codes outside 1 to 8.
TEST(ReadPropertyRow, MatchesThePixelReaderForEveryProperty) {
  PF_Pixel8 row8[13];
  PF_Pixel16 row16[13];
  PF_PixelFloat rowf[13];
  for (int i = 0; i < 13; ++i) {
    row8[i] = P8((i * 37) % 256, (i * 91 + 5) % 256, (i * 53) % 256, (255 - i * 19) % 256);
    row16[i] = P16((i * 2741) % 32769, (i * 9001 + 7) % 32769, (i * 613) % 32769, 32768 - i * 1999);
    rowf[i] = {0.25f * static_cast<float>(i % 5), 1.5f - 0.3f * static_cast<float>(i),
               0.1f * static_cast<float>(i),
               i == 6 ? std::numeric_limits<float>::quiet_NaN() : -0.2f * static_cast<float>(i)};
  }
  for (A_long property : {-1, 0, kRed, kGreen, kBlue, kAlpha, kLuminance, kLightness, kHue, kSaturation, 9}) {
    SCOPED_TRACE(property);
    float values8[13], values16[13], valuesf[13];
    ReadPropertyRow8(row8, 13, property, values8);
    ReadPropertyRow16(row16, 13, property, values16);
    ReadPropertyRowFloat(rowf, 13, property, valuesf);
    for (int i = 0; i < 13; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Bits(values8[i]), Bits(ReadProperty8(&row8[i], property)));
      EXPECT_EQ(Bits(values16[i]), Bits(ReadProperty16(&row16[i], property)));
      EXPECT_EQ(Bits(valuesf[i]), Bits(ReadPropertyFloat(&rowf[i], property)));
    }
  }
}

}  // namespace
}  // namespace wispfield

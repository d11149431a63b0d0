// One float per map-source pixel: the chosen property of that pixel. The streak
// kernels steer by the slopes and values of this map.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

// The chosen MapProperty of one pixel. Red to Alpha and Saturation are normalised to
// full scale (float pixels pass through unbounded); Luminance and Lightness are
// weighted by alpha; Hue is degrees / 360. A property outside 1 to 8 reads 0, which
// gives a flat map.
float ReadProperty8(const PF_Pixel8* pixel, A_long property);
float ReadProperty16(const PF_Pixel16* pixel, A_long property);
float ReadPropertyFloat(const PF_PixelFloat* pixel, A_long property);

// The same for `count` pixels in a row, into values[0 .. count).
void ReadPropertyRow8(const PF_Pixel8* pixels, A_long count, A_long property, float* values);
void ReadPropertyRow16(const PF_Pixel16* pixels, A_long count, A_long property, float* values);
void ReadPropertyRowFloat(const PF_PixelFloat* pixels, A_long count, A_long property, float* values);

// Hue in degrees, 0 up to but excluding 360; a grey pixel gives 0.
float HueDegrees8(const PF_Pixel8* pixel);
float HueDegrees16(const PF_Pixel16* pixel);
float HueDegreesFloat(const PF_PixelFloat* pixel);

// Largest minus smallest of red, green and blue.
A_u_char Chroma8(const PF_Pixel8* pixel);
A_u_short Chroma16(const PF_Pixel16* pixel);
float ChromaFloat(const PF_PixelFloat* pixel);

}  // namespace wispfield

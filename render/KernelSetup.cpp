/*
 * Turns the effect's controls into the record the kernels read. The controls are first read into a
 * plain struct, which is then combined with the pixel scale, the input layer and the map. Map
 * softness and property stay in that struct and are not copied into the record.
 */
#include "render/KernelSetup.h"

#include <cstring>

#include "host/RenderContext.h"
#include "protocol/WispfieldParams.h"

namespace wispfield {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kQuarterTurn = 1.5707963267948966;
constexpr double kFullTurn = 6.283185307179586;
constexpr double kRidgeScale = 0.002;

// Values above 5 also count as direction types; 0, from a refused popup, does not.
bool IsDirectionType(A_long type) { return type >= static_cast<A_long>(BlurType::DirectionCenter); }

}  // namespace

RenderSettings ReadRenderSettings(PF_InData* in_data) {
  const A_long time = in_data->current_time;
  const A_long step = in_data->time_step;
  const A_u_long scale = in_data->time_scale;
  RenderSettings settings;
  settings.map_softness = ReadParamValue(in_data, MapSoftness, time, step, scale);
  settings.ridge_slider = ReadParamValue(in_data, RidgeSmoothness, time, step, scale);
  settings.angle_offset = ReadParamValue(in_data, AngleOffset, time, step, scale);
  settings.amount = ReadParamValue(in_data, Amount, time, step, scale);
  settings.type = ReadPopupValue(in_data, Type, time, step, scale);
  settings.property = ReadPopupValue(in_data, Property, time, step, scale);
  return settings;
}

void FillKernelParams(const RenderSettings& settings, const PixelScale& scale, PF_InData* in_data,
                      PF_EffectWorld* input, PF_EffectWorld* map, KernelParams& params) {
  std::memset(&params, 0, sizeof params);
  const double angle = (settings.angle_offset + 90.0) * kDegreesToRadians;

  params.source_width = input->width;
  params.source_height = input->height;
  // The sampling block always samples the layer the effect is applied to, also when
  // the map comes from another layer.
  params.sampling.src = input;
  params.scale_x = scale.scale_x;
  params.scale_y = scale.scale_y;
  params.base_angle = angle;
  params.type = settings.type;
  params.ridge = settings.ridge_slider * kRidgeScale;
  params.map = map;
  // Bytes to 4-byte floats: 400 row bytes give a pitch of 100.
  params.map_pitch = map->rowbytes >> 2;
  params.in_data = in_data;
  params.amount_x = scale.scale_x * settings.amount;
  params.amount_y = scale.scale_y * settings.amount;

  // Cancels the 90 degrees added above, so offset 0 gives cosine 1 and sine 0 while base_angle
  // starts at a quarter turn.
  const double turned = angle - kQuarterTurn;
  params.cos_angle = in_data->utils->ansi.cos(turned);
  params.sin_angle = in_data->utils->ansi.sin(turned);

  if (IsDirectionType(settings.type)) {
    params.ridge = settings.ridge_slider * kFullTurn;
    // Steps back half the sweep: one revolution at offset 0 moves the base from pi/2 to -pi/2.
    params.base_angle = params.base_angle - params.ridge * 0.5;
    params.step_count = DirectionStepCount(settings.amount, DirectionPointFactor(scale));
    // The count is never 0; amount 10 at unit scales gives 7 + 2 = 9 points.
    params.step_scale = 65536.0 / params.step_count;
  }
}

}  // namespace wispfield

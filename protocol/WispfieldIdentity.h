// Who the effect is, as global setup declares it, the about text shows it and the
// plug-in property list repeats it. The property list is generated from these same
// constants, so the host's two views of the effect cannot disagree.
#pragma once

#include <cstdint>

namespace wispfield::identity {

inline constexpr char kEffectName[] = "Wispfield";  // display name and match name
inline constexpr char kMatchName[] = "Wispfield";
inline constexpr char kCategory[] = "$$$/AE/Effect/Category/BlurAndSharpen=Blur & Sharpen";
inline constexpr char kEntryPointName[] = "MainEntry";

// Packed version: version 1 (bits 19-21), subversion 6 (15-18), fix 0 (11-14),
// stage 3 = release (9-10), build 0 (0-8). A release bumps subversion or version here,
// and the about text's major and minor below with it.
inline constexpr uint32_t PackVersion(uint32_t version, uint32_t subversion, uint32_t fix, uint32_t stage,
                                      uint32_t build) {
  return (version << 19) | (subversion << 15) | (fix << 11) | (stage << 9) | build;
}
inline constexpr uint32_t kVersionWord = PackVersion(1, 6, 0, 3, 0);
static_assert(kVersionWord == 0xB0600);

inline constexpr int kAboutMajor = 1;
inline constexpr int kAboutMinor = 6;

// PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI
inline constexpr uint32_t kGlobalOutFlags = 0x06000000;
// PF_OutFlag2_SUPPORTS_THREADED_RENDERING
inline constexpr uint32_t kGlobalOutFlags2 = 0x08000000;

// Property-list versions the host reads.
inline constexpr uint16_t kPiplVersionMajor = 2;
inline constexpr uint16_t kPiplVersionMinor = 0;
inline constexpr uint16_t kEffectSpecVersionMajor = 13;
inline constexpr uint16_t kEffectSpecVersionMinor = 0;

}  // namespace wispfield::identity

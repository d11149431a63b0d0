// The about text: five lines the host shows in its about box, followed by whatever the
// host had already put into the message field.
#include <cstring>

#include "protocol/Protocol.h"
#include "protocol/WispfieldIdentity.h"
#include "shell/Shell.h"

namespace wispfield {

namespace {

constexpr char kFamilyText[] = "Orvanta 1.8.4";
constexpr char kPlatformLabel[] = "Wintel x64";
constexpr char kDescription[] =
    "Copyright 2026 Wispfield developers. All rights reserved.\r\r"
    "Vector field blur defined by a selected layer.";

// Room for the longest composition: the fixed fields plus a full 255-character message.
constexpr int kWorkingBufferSize = 1280;
// The host's message field holds 256 bytes, its terminator included.
constexpr int kAboutLengthLimit = 255;

}  // namespace

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
  const PF_ANSICallbacks& ansi = in_data->utils->ansi;

  // The host's message need not be terminated inside its 256 bytes; a terminated copy
  // keeps the composition from reading past the field.
  char previous[sizeof out_data->return_msg + 1];
  std::memcpy(previous, out_data->return_msg, sizeof out_data->return_msg);
  previous[sizeof out_data->return_msg] = '\0';

  char text[kWorkingBufferSize];
  ansi.sprintf(text, "%s\r%s, v%d.%d  (%s)\r%s%s", kFamilyText, identity::kEffectName, identity::kAboutMajor,
               identity::kAboutMinor, kPlatformLabel, kDescription, previous);
  text[kAboutLengthLimit] = '\0';
  ansi.sprintf(out_data->return_msg, "%s", text);
  return PF_Err_NONE;
}

}  // namespace wispfield

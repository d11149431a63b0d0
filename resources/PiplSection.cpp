// The property list in the Linux module: a section of its own, named like the Windows
// resource type, that the reader finds through the section headers. The array has
// internal linkage, so it adds no symbol to the module's dynamic table; `used` keeps the
// compiler from dropping it although nothing refers to it.
#include "resources/PiplBytes.h"

namespace {

[[gnu::used, gnu::section(".pipl")]] const std::array<uint8_t, wispfield::pipl::kPiplSize> kModulePipl =
    wispfield::pipl::kPiplBytes;

}  // namespace

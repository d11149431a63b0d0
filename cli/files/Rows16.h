// Rows of the commonest 16-bit files, straight red, green, blue (and alpha) records in
// the machine's own order and nothing else, to and from the host's pixels a whole row at
// a time. The values are FileToHost16's and HostToFile16's, and a value is lost as Lost16
// tells (cli/HostImage.h): the vector paths are checked against them for every value.
#pragma once

#include <cstdint>

#include "protocol/Protocol.h"

namespace wispfield::cli {

// Which code converts: the portable loops, SSE2 (every x86-64 processor), or AVX2 where
// the processor has it. All give the same bits.
enum class RowPath { kPortable, kSse2, kAvx2 };
bool RowPathAvailable(RowPath path);
RowPath BestRowPath();

// Red, green, blue and alpha (8 bytes a pixel), or red, green and blue (6 bytes).
enum class Records16 { kRgba, kRgb };

struct Rows16Functions {
  // `width` records into host pixels, alpha full scale where the file has none; nonzero
  // when some value of the row does not come back from the host's (Lost16).
  uint32_t (*to_host)(const uint8_t* records, int width, PF_Pixel16* dst);
  // `width` host pixels into records.
  void (*to_file)(const PF_Pixel16* row, int width, uint8_t* dst);
  // The same, except that a pixel the file's record `kept` gives the host bit for bit,
  // alpha included (the effect left it as it was), is written as that record.
  void (*to_file_kept)(const PF_Pixel16* row, const uint8_t* kept, int width, uint8_t* dst);
};
// The functions of `path`, or the portable ones where it is not available (and for RGB
// records on SSE2, which has no byte shuffle).
Rows16Functions Rows16FunctionsFor(Records16 layout, RowPath path);

}  // namespace wispfield::cli

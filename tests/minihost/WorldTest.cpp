#include "minihost/World.h"

#include <gtest/gtest.h>

namespace minihost {
namespace {

TEST(World, RowsArePaddedBeyondThePixels) {
  for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    World world(5, 3, depth);
    EXPECT_GT(static_cast<std::size_t>(world.rowbytes()), 5 * PixelSize(depth)) << DepthName(depth);
    EXPECT_EQ(world.rowbytes() % 16, 0);
  }
}

}  // namespace
}  // namespace minihost

// Writes the property list to a file for the resource compiler. Built for the machine
// doing the build and run during it, so the Windows resource is made from the same
// constexpr bytes as everything else.
//   pipl-gen OUTPUT
#include <cstdio>

#include "resources/PiplBytes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const auto& bytes = wispfield::pipl::kPiplBytes;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "%s: write failed\n", argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}

// wispfield-pipl MODULE: shows the plug-in property list that a built module carries
// (Wispfield.aex, Wispfield.so, or a file holding the list alone) after checking it.
// Exit status: 0 for a sound list, 1 for a missing or damaged one, 2 for a usage error.
#include <cstdio>
#include <string>

#include "piplreader/PiplReader.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: wispfield-pipl MODULE\n");
    return 2;
  }
  std::string error;
  const auto pipl = wispfield::pipl::ReadPiplFromModule(argv[1], &error);
  if (!pipl) {
    std::fprintf(stderr, "wispfield-pipl: %s\n", error.c_str());
    return 1;
  }
  std::fputs(wispfield::pipl::FormatPipl(*pipl).c_str(), stdout);
  return 0;
}

// Where the tool's own lines go: its error messages and the progress bar.
#pragma once

#include <cstdio>

namespace wispfield::cli {

// A stream onto the stderr the process started with, made on first use; main() makes
// it before anything else runs. Reading an image file holds stderr itself back for a
// while (the image libraries print complaints about a damaged file that our own line
// already gives), and a sequence reads its next frame during a render, from another
// thread, so the tool's own lines must not go through stderr or they would be held back
// with the libraries'. Falls back to stderr when the descriptor cannot be duplicated.
std::FILE* MessageStream();

}  // namespace wispfield::cli

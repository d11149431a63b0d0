// The preview and the demo need libraries that a render does not: a web server (which
// brings TLS and compression libraries with it) and a font library. `wispfield` is built
// without them, so that a render maps and binds none of them at start (about 6 ms of a
// start of 12), and hands these two commands to `wispfield-full`, the whole tool with
// every command, installed beside it. Each program links one side of these.
#pragma once

#include <filesystem>
#include <string>

#include "cli/preview/Preview.h"

namespace wispfield::cli {

// `argv` is the command line as the tool was started, which the whole tool is started
// with in its place.
int RunPreviewCommand(const std::filesystem::path& plugin, const PreviewCommand& command, char** argv);
int RunDemoCommand(const std::filesystem::path& plugin, const std::string& folder, bool quiet, char** argv);

}  // namespace wispfield::cli

// `wispfield preview`: a page on the loopback address where the user changes the
// effect's parameters and sees the module's own render of each change, then copies the
// `wispfield render` command line that reproduces it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wispfield::cli {

struct PreviewCommand {
  std::string input;
  std::optional<std::string> map;
  std::optional<int> port;  // absent: any free port
  std::optional<std::string> depth;
  bool open = false;   // ask the desktop to open the page
  bool quiet = false;  // the page's address alone
};

// Serves until SIGINT, SIGTERM or SIGHUP; 0 then, 1 when a file or the module fails at
// start, 2 for a usage error.
int RunPreview(const std::filesystem::path& plugin, const PreviewCommand& command);

}  // namespace wispfield::cli

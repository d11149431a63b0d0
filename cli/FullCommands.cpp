// The whole tool's side of FullTool.h: the commands run here.
#include "cli/Commands.h"
#include "cli/FullTool.h"

namespace wispfield::cli {

int RunPreviewCommand(const std::filesystem::path& plugin, const PreviewCommand& command, char**) {
  return RunPreview(plugin, command);
}

int RunDemoCommand(const std::filesystem::path& plugin, const std::string& folder, bool quiet, char**) {
  return RunDemo(plugin, folder, quiet);
}

}  // namespace wispfield::cli

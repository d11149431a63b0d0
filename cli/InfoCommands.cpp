// The commands that show what a module is: its parameters as registered, its about text
// and its property list.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/Commands.h"
#include "cli/EffectSession.h"
#include "cli/files/FileText.h"
#include "piplreader/PiplReader.h"
#include "protocol/WispfieldParams.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

namespace {

// Turns both flag words into one comma-separated cell for the table of RunParams. Bits with a
// known name come first, and the remaining ones follow as hex numbers, so a set bit is never
// silently dropped.
std::string FlagNames(PF_ParamFlags flags, PF_ParamUIFlags ui_flags) {
  std::string names;
  auto add = [&](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  const std::pair<PF_ParamFlags, const char*> known[] = {
      {PF_ParamFlag_CANNOT_TIME_VARY, "cannot time vary"},
      {PF_ParamFlag_COLLAPSE_TWIRLY, "collapse twirly"},
      {PF_ParamFlag_SUPERVISE, "supervise"},
  };
  // Starts as the full flag word and loses each named bit in the loop, set or not; what is left
  // has no name here.
  PF_ParamFlags rest = flags;
  for (auto [bit, name] : known) {
    if (flags & bit) add(name);
    rest &= ~bit;
  }
  if (rest) {
    // Eight hex digits, the "0x" and the final zero take 11 bytes, so 16 are enough.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(rest));
    add(hex);
  }
  if (ui_flags & PF_PUI_DISABLED) add("disabled");
  if (ui_flags & ~PF_PUI_DISABLED) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "ui 0x%X", static_cast<unsigned>(ui_flags & ~PF_PUI_DISABLED));
    add(hex);
  }
  return names.empty() ? "-" : names;
}

// The popup label of a 1-based value, from the "|"-joined labels.
std::string Label(const std::string& labels, int value) {
  // Steps over one separator per value above 1. With "A|B|C" and value 2, start moves from 0 to 2
  // and the result is "B"; value 4 runs out of separators and gives an empty string.
  size_t start = 0;
  for (int i = 1; i < value; ++i) {
    start = labels.find('|', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  // For the last label find returns npos; the huge count that results is cut by substr to the end
  // of the text.
  return labels.substr(start, labels.find('|', start) - start);
}

// The command-line spelling that sets a parameter. Sliders are looked up in their own table first,
// where a row of kSliderCount or more means the index is no slider; an index that matches nothing
// is shown as INPUT.
const char* OptionOf(PF_ParamIndex index) {
  if (const size_t row = SliderRow(index); row < kSliderCount) return kSliderOptions[row].option;
  switch (index) {
    case Type:
      return "--type";
    case VectorMap:
      return "--map";
    case Property:
      return "--property";
    default:
      return "INPUT";
  }
}

}  // namespace

int RunParams(const fs::path& plugin) {
  std::string error;
  auto session = EffectSession::Open(plugin, &error);
  if (!session) {
    PrintError(error);
    return kExitFailed;
  }
  // One line of the table. The nine cells must agree with the header row, the widths array and the
  // loops over columns below.
  struct Row {
    std::string cells[9];
  };
  // The whole table is gathered before anything is printed, because a column's width depends on
  // every row, the header included.
  std::vector<Row> rows;
  rows.push_back(
      {{"index", "name", "type", "valid range", "slider range", "default", "precision", "flags", "option"}});
  // Full popup label lists, held back until after the table so that they don't stretch its
  // columns.
  std::vector<std::string> choices;
  for (PF_ParamIndex index = 0; index < session->ParamCount(); ++index) {
    const minihost::RegisteredParam& reg = session->Host().Registered(index);
    ParamInfo info = session->Info(index);
    Row row;
    row.cells[0] = std::to_string(index);
    row.cells[1] = index == 0 && info.name.empty() ? "(input layer)" : info.name;
    row.cells[2] = minihost::ParamTypeName(info.type);
    // Placeholders for the columns that a type leaves unfilled; the cases below overwrite only
    // what applies to them.
    row.cells[3] = row.cells[4] = row.cells[5] = row.cells[6] = "-";
    switch (info.type) {
      case PF_Param_FIX_SLIDER:
        row.cells[3] = FormatNumber(info.valid.min, info.precision) + " to " +
                       FormatNumber(info.valid.max, info.precision);
        row.cells[4] = FormatNumber(info.slider.min, info.precision) + " to " +
                       FormatNumber(info.slider.max, info.precision);
        row.cells[5] = FormatNumber(info.dephault, info.precision);
        row.cells[6] = std::to_string(info.precision);
        break;
      case PF_Param_ANGLE:
        row.cells[3] = info.has_range ? FormatNumber(info.valid.min, 4) + " to " +
                                            FormatNumber(info.valid.max, 4) + " deg"
                                      : "any (degrees)";
        row.cells[5] = FormatNumber(info.dephault, 4);
        break;
      case PF_Param_POPUP: {
        // The default is a 1-based choice, which is how Label counts.
        int value = static_cast<int>(info.dephault);
        row.cells[3] = "1 to " + FormatNumber(info.valid.max, 0);
        std::string label = Label(reg.popup_names, value);
        // Without a label the number stands alone, with no empty brackets.
        row.cells[5] = std::to_string(value) + (label.empty() ? "" : " (" + label + ")");
        choices.push_back(info.name + ": " + reg.popup_names);
        break;
      }
      case PF_Param_LAYER:
        // The input layer at index 0 keeps the "-" as its default.
        if (index != 0) {
          const int layer = static_cast<int>(info.dephault);
          row.cells[5] = layer == PF_LayerDefault_NONE     ? "none"
                         : layer == PF_LayerDefault_MYSELF ? "this layer"
                                                           : std::to_string(layer);
        }
        break;
      default:
        break;
    }
    row.cells[7] = FlagNames(info.flags, reg.def.ui_flags);
    row.cells[8] = OptionOf(index);
    rows.push_back(std::move(row));
  }

  size_t widths[9] = {};
  for (const Row& row : rows) {
    for (int c = 0; c < 9; ++c) widths[c] = std::max(widths[c], row.cells[c].size());
  }
  for (const Row& row : rows) {
    std::string line;
    for (int c = 0; c < 9; ++c) {
      line += row.cells[c];
      // Pads to the widest cell plus two spaces: a 5-character cell in a 9-wide column gets 6. The
      // subtraction can't go below zero, since the widths were taken from these same rows.
      if (c < 8) line += std::string(widths[c] - row.cells[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  if (!choices.empty()) std::printf("\n");
  for (const std::string& line : choices) std::printf("%s\n", line.c_str());
  return kExitOk;
}

int RunAbout(const fs::path& plugin) {
  std::string error;
  auto session = EffectSession::Open(plugin, &error);
  if (!session) {
    PrintError(error);
    return kExitFailed;
  }
  auto text = session->AboutText(&error);
  if (!text) {
    PrintError(error);
    return kExitFailed;
  }
  std::printf("%s\n", text->c_str());
  return kExitOk;
}

// Reads the property list straight from the module through the reader, without opening an
// EffectSession as the other two commands do.
int RunPipl(const fs::path& module) {
  std::string error;
  auto list = pipl::ReadPiplFromModule(module, &error);
  if (!list) {
    // The reader's message starts with the file's name, which ours gives already.
    const std::string shown = module.string() + ": ";
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    if (error.rfind(shown, 0) == 0) error.erase(0, shown.size());
    PrintError("cannot read the property list of " + Named(module) + ": " + error);
    return kExitFailed;
  }
  // fputs takes the text literally, so a percent sign in it is harmless, and it adds no line break
  // of its own.
  std::fputs(pipl::FormatPipl(*list).c_str(), stdout);
  return kExitOk;
}

}  // namespace wispfield::cli

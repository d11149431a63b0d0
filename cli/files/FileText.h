// What every file reader and writer of the tool shares: messages in one line, naming
// the file.
#pragma once

#include <filesystem>
#include <string>

namespace wispfield::cli {

// OpenImageIO's messages may run over several lines; ours are one.
inline std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline std::string Named(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace wispfield::cli

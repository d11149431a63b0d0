// A plug-in module file loaded at run time, and the MainEntry it exports.
#pragma once

#include <stdexcept>
#include <string>

#include "protocol/Protocol.h"

namespace minihost {

// Raised when a module cannot be loaded or does not export MainEntry; what() names the
// file and the loader's own reason.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the module on construction (dlopen here, LoadLibrary on Windows) and unloads it on
// destruction. One owner, never copied; it may be moved. Every Host driving its entry
// point must end before the Module does.
class Module {
 public:
  // Throws ModuleError when the file cannot be loaded or has no MainEntry export.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;

  PF_MainEntryFunc entry() const { return entry_; }
  const std::string& path() const { return path_; }

 private:
  void Unload() noexcept;

  std::string path_;
  void* handle_ = nullptr;
  PF_MainEntryFunc entry_ = nullptr;
};

}  // namespace minihost

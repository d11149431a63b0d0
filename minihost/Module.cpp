/*
 * Opens a shared library through the platform's own loader and looks up MainEntry in it, with the
 * same four helpers written once for Windows and once for dlopen systems. The constructor runs
 * Load, then Find, and throws with LastErrorText's reason if either fails, so a constructed Module
 * holds both pointers until it is moved from. Destructor, move assignment and failed lookup all
 * release through Unload.
 */
#include "minihost/Module.h"

#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace minihost {

namespace {

#if defined(_WIN32)
std::string LastErrorText() {
  // Read first, because later Win32 calls may overwrite the thread's last error.
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

void* Load(const std::string& path) {
  // Paths arrive as UTF-8; the wide call handles every name the file system allows.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
  // The length counts the closing null: "a.dll" gives 6. It is 0 for invalid UTF-8, which falls
  // through to the ANSI call.
  if (length > 0) {
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), length);
    return reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
  }
  return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
}

void* Find(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void Close(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
std::string LastErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

void* Load(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* Find(void* handle, const char* name) {
  // Clears any older error, so that a failed dlsym leaves its own message for LastErrorText.
  dlerror();
  return dlsym(handle, name);
}

void Close(void* handle) { dlclose(handle); }
#endif

}  // namespace

Module::Module(const std::string& path) : path_(path) {
  handle_ = Load(path);
  if (!handle_) throw ModuleError("cannot load module '" + path + "': " + LastErrorText());
  void* symbol = Find(handle_, "MainEntry");
  if (!symbol) {
    // Taken before Unload, whose close call could replace the message. Unload is called by hand
    // since a throwing constructor never reaches the destructor.
    std::string reason = LastErrorText();
    Unload();
    throw ModuleError("module '" + path + "' does not export MainEntry: " + reason);
  }
  entry_ = reinterpret_cast<PF_MainEntryFunc>(symbol);
}

Module::~Module() { Unload(); }

// The source is left with null pointers, so its destructor does not close the handle a second
// time.
Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    Unload();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

// Clearing the handle makes a repeated call harmless; entry_ points into the module, so it goes
// too.
void Module::Unload() noexcept {
  if (handle_) Close(handle_);
  handle_ = nullptr;
  entry_ = nullptr;
}

}  // namespace minihost

// Drives a built module through our host and writes everything it produces to one file:
// the about text, what global setup declares, the registered parameters, the UI update
// for each type, and a fixed set of small frames (every type at every depth, with and
// without a map layer, at full and half resolution) rendered from generated pixels.
//
// Built for Windows it loads Wispfield.aex with the system loader (under Wine in CI);
// built natively it loads Wispfield.so. Both builds write the same file for the same
// effect, so comparing the two files bit for bit shows whether the Windows module
// computes what the native one does. Before any command it checks that the module carries
// the property list: on Windows through the system's own resource lookup.
//
//   wispfield-frames [--threads N] MODULE OUTPUT
// Exit status: 0 when the module loaded, carried its list and answered every command
// (render results, errors included, go to the file); 1 otherwise; 2 for a usage error.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "minihost/Host.h"
#include "minihost/Module.h"
#include "minihost/World.h"
#include "piplreader/PiplReader.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldIdentity.h"
#include "protocol/WispfieldParams.h"

namespace {

using minihost::Depth;
using minihost::World;

// ------------------------------------------------------------------ the property list

// The list as the host finds it in the file, by our own reader: sound, and declaring the
// effect that the module's global setup declares. Its bytes go into `list`.
bool CheckListInFile(const std::string& path, std::vector<uint8_t>* list) {
  namespace id = wispfield::identity;
  std::string error;
  const auto pipl = wispfield::pipl::ReadPiplFromModule(path, &error);
  if (!pipl) {
    std::fprintf(stderr, "property list: %s\n", error.c_str());
    return false;
  }
  if (pipl->match_name != id::kMatchName || pipl->name != id::kEffectName ||
      pipl->effect_version != id::kVersionWord || pipl->out_flags != id::kGlobalOutFlags ||
      pipl->out_flags2 != id::kGlobalOutFlags2) {
    std::fprintf(stderr, "property list: %s does not declare the effect global setup declares\n",
                 pipl->origin.c_str());
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> bytes;
  if (file) {
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(file);
  }
  std::string origin;
  auto found = wispfield::pipl::FindPiplInModule(bytes, &origin, &error);
  if (!found) {
    std::fprintf(stderr, "property list: %s\n", error.c_str());
    return false;
  }
  std::printf("property list in the file: %s, %zu bytes, sound\n", origin.c_str(), found->size());
  *list = std::move(*found);
  return true;
}

#if defined(_WIN32)
// The list as the system's loader finds it in the loaded module: type "PIPL", id 16000,
// U.S. English.
bool CheckLoadedResource(const std::string& path, const std::vector<uint8_t>& list) {
  HMODULE module = LoadLibraryA(path.c_str());  // already loaded: the same module, one more reference
  if (!module) {
    std::fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", path.c_str(), GetLastError());
    return false;
  }
  bool ok = false;
  const WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  if (HRSRC found = FindResourceExA(module, "PIPL", MAKEINTRESOURCEA(16000), language)) {
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    ok = data && size == list.size() && std::memcmp(data, list.data(), size) == 0;
    if (ok)
      std::printf("FindResourceEx(\"PIPL\", 16000, 1033): %lu bytes, the list in the file\n", size);
    else
      std::fprintf(stderr, "FindResourceEx(\"PIPL\", 16000, 1033): %lu bytes, not the list in the file\n",
                   size);
  } else {
    std::fprintf(stderr, "FindResourceEx(\"PIPL\", 16000, 1033) failed: %lu\n", GetLastError());
  }
  if (!GetProcAddress(module, "MainEntry")) {
    std::fprintf(stderr, "GetProcAddress(MainEntry) failed\n");
    ok = false;
  }
  FreeLibrary(module);
  return ok;
}
#endif

// ------------------------------------------------------------------ the output file

class Output {
 public:
  explicit Output(std::FILE* file) : file_(file) {}
  void Line(const std::string& s) { std::fprintf(file_, "%s\n", s.c_str()); }
  // After each command: if the next one brings the process down, the file still shows
  // how far both builds agreed.
  void Flush() { std::fflush(file_); }
  void Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(file_, format, args);
    va_end(args);
  }

 private:
  std::FILE* file_;
};

// A fixed-size text field up to its first zero, or all of it when it has none.
template <size_t N>
std::string Escaped(const char (&field)[N]) {
  std::string out;
  const unsigned char* end = reinterpret_cast<const unsigned char*>(field) + N;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(field); p != end && *p; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
      out += char(*p);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", *p);
      out += buf;
    }
  }
  return out;
}

uint64_t Fnv1a(const World& world) {
  uint64_t h = 0xCBF29CE484222325ull;
  const size_t row = size_t(world.width()) * minihost::PixelSize(world.depth());
  for (A_long y = 0; y < world.height(); ++y)
    for (size_t i = 0; i < row; ++i) h = (h ^ world.Row(y)[i]) * 0x100000001B3ull;
  return h;
}

// Every pixel byte, one image row per line, in hex; the rows' padding is left out.
void DumpPixels(Output& out, const World& world) {
  const size_t row = size_t(world.width()) * minihost::PixelSize(world.depth());
  std::string line;
  for (A_long y = 0; y < world.height(); ++y) {
    line.assign("  ");
    for (size_t i = 0; i < row; ++i) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", world.Row(y)[i]);
      line += buf;
    }
    out.Line(line);
  }
}

// ------------------------------------------------------------------ generated pixels

uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// A channel value in 0..32768: smooth ramps that give the map slopes in every direction,
// with some noise, and alpha that is mostly opaque but also clear and partial.
uint32_t Channel(uint32_t seed, A_long x, A_long y, int c) {
  const uint32_t noise = Mix(seed * 0x9E3779B9u ^ uint32_t(y * 4099 + x) * 4u ^ uint32_t(c));
  if (c == 0) {
    const uint32_t pick = noise % 16;
    return pick == 0 ? 0 : pick == 1 ? 16384 + noise % 8192 : 32768;
  }
  const uint32_t ramp = uint32_t((x * (7 + 5 * c) + y * (13 - 3 * c) + int(seed) * 31) % 64) * 512;
  const uint32_t v = ramp + noise % 2048;
  return v > 32768 ? 32768 : v;
}

void Generate(World& world, uint32_t seed) {
  for (A_long y = 0; y < world.height(); ++y) {
    for (A_long x = 0; x < world.width(); ++x) {
      uint32_t v[4];
      for (int c = 0; c < 4; ++c) v[c] = Channel(seed, x, y, c);
      switch (world.depth()) {
        case Depth::k8: {
          auto to8 = [](uint32_t u) { return A_u_char((u * 255 + 16384) / 32768); };
          world.At<PF_Pixel8>(x, y) = PF_Pixel8{to8(v[0]), to8(v[1]), to8(v[2]), to8(v[3])};
          break;
        }
        case Depth::k16:
          world.At<PF_Pixel16>(x, y) =
              PF_Pixel16{A_u_short(v[0]), A_u_short(v[1]), A_u_short(v[2]), A_u_short(v[3])};
          break;
        case Depth::kFloat: {
          // Exact in single precision; now and then above 1, as float layers may be.
          auto tof = [&](uint32_t u, int c) {
            return (Mix(seed ^ uint32_t(x * 131 + y * 7 + c)) % 23 == 0 && c != 0) ? 1.25f
                                                                                   : float(u) / 32768.0f;
          };
          world.At<PF_PixelFloat>(x, y) =
              PF_PixelFloat{tof(v[0], 0), tof(v[1], 1), tof(v[2], 2), tof(v[3], 3)};
          break;
        }
      }
    }
  }
}

// ------------------------------------------------------------------ the frames

constexpr const char* kTypeNames[] = {
    "", "Natural", "Constant Length", "Perpendicular", "Direction Center", "Direction Fading"};
constexpr A_long kFullWidth = 23, kFullHeight = 17;  // odd, so that half resolution rounds

struct Frame {
  int index;
  A_long type;
  Depth depth;
  bool map_layer;
  bool half;
};

std::vector<Frame> Frames() {
  std::vector<Frame> frames;
  for (A_long type = 1; type <= 5; ++type)
    for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat})
      for (bool map_layer : {false, true})
        for (bool half : {false, true})
          frames.push_back(Frame{int(frames.size()), type, depth, map_layer, half});
  return frames;
}

void SetParameters(minihost::Host& host, const Frame& f) {
  // Values exact in 16.16; spread over the frames so that every property, negative and
  // positive amounts, both slider uses and softening on and off all occur.
  static constexpr double kAmounts[] = {6.0, -4.5, 10.25};
  static constexpr double kSliders[] = {1.0, 0.0, 2.5};
  static constexpr double kSoftness[] = {0.0, 3.0, 15.0};
  const int i = f.index;
  host.SetPopup(wispfield::Type, f.type);
  host.SetValue(wispfield::Amount, kAmounts[i % 3]);
  host.SetValue(wispfield::AngleOffset, 30.0 + 17.5 * (i % 4));
  host.SetValue(wispfield::RidgeSmoothness, kSliders[(i / 3) % 3]);
  host.SetPopup(wispfield::Property, 1 + i % 8);
  host.SetValue(wispfield::MapSoftness, kSoftness[(i / 2) % 3]);
}

int Run(const std::string& module_path, const std::string& output_path, int threads) {
  minihost::Module module(module_path);
  std::vector<uint8_t> list;
  bool ok = CheckListInFile(module_path, &list);
#if defined(_WIN32)
  ok = CheckLoadedResource(module_path, list) && ok;
#endif

  std::FILE* file = std::fopen(output_path.c_str(), "wb");
  if (!file) {
    std::perror(output_path.c_str());
    return 1;
  }
  Output out(file);
  minihost::Host host(module.entry());
  host.SetThreads(threads);

  out.Line("module loaded");
  out.Flush();
  PF_Err err = host.About();
  out.Printf("about: err %d text \"%s\"\n", int(err), Escaped(host.OutData()->return_msg).c_str());
  out.Flush();
  host.ResetOutData();
  err = host.GlobalSetup();
  out.Printf("global setup: err %d my_version 0x%08" PRIX32 " out_flags 0x%08" PRIX32
             " out_flags2 0x%08" PRIX32 "\n",
             int(err), uint32_t(host.OutData()->my_version), uint32_t(host.OutData()->out_flags),
             uint32_t(host.OutData()->out_flags2));
  out.Flush();
  err = host.ParamsSetup();
  out.Printf("params setup: err %d, %d parameters\n", int(err), host.ParamCount());
  // Prefixed, so that no line but the pixel rows starts with blanks.
  const std::string table = host.ParamTable();
  for (size_t start = 0; start < table.size();) {
    const size_t end = std::min(table.find('\n', start), table.size());
    out.Line("param " + table.substr(start, end - start));
    start = end + 1;
  }
  const bool have_params = err == PF_Err_NONE && host.ParamCount() == wispfield::ParamCount;
  if (!have_params) ok = false;

  World ui_input(kFullWidth, kFullHeight, Depth::k8);
  host.SetInputLayer(&ui_input);
  for (A_long type = 1; have_params && type <= 5; ++type) {
    host.SetPopup(wispfield::Type, type);
    err = host.UpdateParamsUI(PF_Cmd_UPDATE_PARAMS_UI);
    const auto& slider = host.Registered(wispfield::RidgeSmoothness).def;
    const auto& angle = host.Registered(wispfield::AngleOffset).def;
    out.Printf("ui update type %ld: err %d slider 4 \"%s\" angle ui_flags 0x%08" PRIX32 "\n", long(type),
               int(err), Escaped(slider.name).c_str(), uint32_t(angle.ui_flags));
    out.Flush();
  }

  int rendered = 0;
  for (const Frame& f : have_params ? Frames() : std::vector<Frame>{}) {
    const A_long width = f.half ? (kFullWidth + 1) / 2 : kFullWidth;
    const A_long height = f.half ? (kFullHeight + 1) / 2 : kFullHeight;
    World input(width, height, f.depth);
    Generate(input, uint32_t(f.index) * 2 + 1);
    World map(width, height, f.depth);
    Generate(map, uint32_t(f.index) * 2 + 2);
    World output(width, height, f.depth, minihost::Fill::kGarbage);

    host.SetInputLayer(&input);
    host.SetLayer(wispfield::VectorMap, f.map_layer ? &map : nullptr);
    SetParameters(host, f);
    const PF_RationalScale scale{1, f.half ? 2u : 1u};
    host.SetDownsample(scale, scale);
    err = host.Render(output);
    rendered += err == PF_Err_NONE;
    out.Printf("frame %d type %s, %s, %s, %s resolution, %ldx%ld: err %d fnv1a %016" PRIx64 "\n", f.index,
               kTypeNames[f.type], minihost::DepthName(f.depth), f.map_layer ? "map layer" : "no map layer",
               f.half ? "half" : "full", long(width), long(height), int(err), Fnv1a(output));
    DumpPixels(out, output);
    out.Flush();
  }
  host.SetLayer(wispfield::VectorMap, nullptr);
  host.SetInputLayer(nullptr);

  if (std::fclose(file) != 0) {
    std::perror(output_path.c_str());
    return 1;
  }
  std::printf("%d of %zu frames rendered without error; results in %s\n", rendered, Frames().size(),
              output_path.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() != 2 || threads < 0) {
    std::fprintf(stderr, "usage: wispfield-frames [--threads N] MODULE OUTPUT\n");
    return 2;
  }
  try {
    return Run(args[0], args[1], threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wispfield-frames: %s\n", e.what());
  }
  return 1;
}

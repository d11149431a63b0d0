// `wispfield demo`: the five streak types on images made in memory, written as PNG files
// with a contact sheet, so that a fresh build shows what the effect does without any
// files of one's own.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cli/Commands.h"
#include "cli/Demo.h"
#include "cli/EffectSession.h"
#include "cli/Interrupt.h"
#include "cli/Progress.h"
#include "cli/files/ImageFiles.h"

namespace wispfield::cli {

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Takes any real hue as turns of the colour wheel, so -0.25 becomes 0.75. The wheel has six
// sectors, and `f` is the way through the current one. With hue 0.5 and full saturation and value,
// h is 3.0, sector 3, f 0, p 0 and q 1, which gives (0, 1, 1), cyan.
PF_PixelFloat Hsv(double hue, double saturation, double value) {
  hue = std::fmod(hue, 1.0);
  if (hue < 0) hue += 1.0;
  double h = hue * 6.0;
  // A tiny negative hue plus 1.0 can round to exactly 1.0, making h 6.0; the remainder brings that
  // back to sector 0, red.
  int sector = static_cast<int>(h) % 6;
  double f = h - std::floor(h);
  double p = value * (1 - saturation), q = value * (1 - saturation * f),
         t = value * (1 - saturation * (1 - f));
  double r = 0, g = 0, b = 0;
  switch (sector) {
    case 0:
      r = value, g = t, b = p;
      break;
    case 1:
      r = q, g = value, b = p;
      break;
    case 2:
      r = p, g = value, b = t;
      break;
    case 3:
      r = p, g = q, b = value;
      break;
    case 4:
      r = t, g = p, b = value;
      break;
    default:
      r = value, g = p, b = q;
      break;
  }
  return {1.0f, static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
}

}  // namespace

HostImage DemoSource(int width, int height) {
  HostImage image(width, height, Depth::k8);
  // Cells depend on the height alone, so they stay square at any width: 300 rows give 40-pixel
  // cells, 12 across and 7.5 down.
  const double cell = height / 7.5;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // A hue sweep bent by a wave, over a checkerboard of light and shade: strong edges
      // in every direction, so each streak type shows its own grain.
      double hue = u * 0.9 + 0.12 * std::sin(2 * kPi * v * 1.3);
      bool dark = (static_cast<int>(std::floor(x / cell)) + static_cast<int>(std::floor(y / cell))) % 2 == 0;
      PF_PixelFloat p = Hsv(hue, dark ? 0.85 : 0.55, dark ? 0.62 : 0.98);
      // Small white dots on a lattice, offset by half a cell.
      double dx = std::fmod(x + cell / 2, cell) - cell / 2, dy = std::fmod(y + cell / 2, cell) - cell / 2;
      // `dx` and `dy` are signed distances to the nearest multiple of `cell`: with 40-pixel cells
      // x = 39 gives -1 and x = 40 gives 0. The dots therefore sit on the corners of the squares,
      // with a radius of 4.8 pixels there.
      if (dx * dx + dy * dy < (cell * 0.12) * (cell * 0.12)) p = {1.0f, 1.0f, 1.0f, 1.0f};
      image.SetFloat(x, y, p);
    }
  }
  return image;
}

HostImage DemoMap(int width, int height) {
  HostImage image(width, height, Depth::k8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // Gentle hills: a slow wave and one round bump, so slopes turn through every
      // direction and no step is sharp.
      double m = 0.5 + 0.28 * std::sin(2 * kPi * (u * 1.1 + 0.1)) * std::cos(2 * kPi * v * 0.8);
      // The bump is centred at 68% of the width and 45% of the height. Its two spreads differ
      // because u and v are fractions of different lengths: at 480 by 300 they come to 86.4 and 84
      // pixels, nearly round.
      double bx = (u - 0.68) / 0.18, by = (v - 0.45) / 0.28;
      m += 0.22 * std::exp(-(bx * bx + by * by) / 2);
      // The wave spans 0.22 to 0.78 and the bump adds at most 0.22, so the sum stays within 0.22
      // to 1.0 and the clamp only has rounding to catch.
      float g = static_cast<float>(std::clamp(m, 0.0, 1.0));
      image.SetFloat(x, y, {1.0f, g, g, g});
    }
  }
  return image;
}

const std::vector<DemoRender>& DemoRenders() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<DemoRender> renders = {
      {"natural", "Natural", 1, 40.0, 1.0},
      {"constant-length", "Constant Length", 2, 24.0, 1.0},
      {"perpendicular", "Perpendicular", 3, 24.0, 1.0},
      {"direction-center", "Direction Center", 4, 30.0, 1.0},
      {"direction-fading", "Direction Fading", 5, 30.0, 1.0},
  };
  return renders;
}

namespace {

// A font face for the labels, released with this.
class LabelFont {
 public:
  // Failure is not reported from here: it leaves `face_` null, which Ok() tells the caller. The
  // first path that opens wins.
  LabelFont() {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    for (const char* file :
         {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf",
          "/usr/share/fonts/dejavu/DejaVuSans.ttf"}) {
      if (FT_New_Face(library_, file, 0, &face_) == 0) break;
      face_ = nullptr;
    }
    // A width of 0 means the same as the height, 15 pixels. A face that cannot take this size is
    // dropped, as if no font had been found.
    if (face_ != nullptr && FT_Set_Pixel_Sizes(face_, 0, 15) != 0) {
      FT_Done_Face(face_);
      face_ = nullptr;
    }
  }
  ~LabelFont() {
    // The face goes first, since ending the library also destroys its faces and would leave this
    // handle dangling.
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  LabelFont(const LabelFont&) = delete;
  LabelFont& operator=(const LabelFont&) = delete;

  // Must be true before Draw is called, which uses the face unchecked.
  bool Ok() const { return face_ != nullptr; }

  // Draws `label` centred on `centre_x` with its baseline at `baseline`, blending
  // `colour` by each glyph's coverage.
  void Draw(HostImage& sheet, int centre_x, int baseline, const std::string& label,
            const PF_PixelFloat& colour) {
    // A first pass adds up the advances, in 1/64 pixel and cut to whole pixels, to find the start:
    // a 60-pixel label centred on 100 starts at 70. The second pass moves the pen by the same cut
    // values and also skips characters that fail to load, so both agree.
    int width = 0;
    for (unsigned char c : label) {
      if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) == 0)
        width += static_cast<int>(face_->glyph->advance.x >> 6);
    }
    int pen = centre_x - width / 2;
    for (unsigned char c : label) {
      if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot glyph = face_->glyph;
      const FT_Bitmap& bitmap = glyph->bitmap;
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        for (unsigned col = 0; col < bitmap.width; ++col) {
          const int x = pen + glyph->bitmap_left + static_cast<int>(col);
          // `bitmap_top` counts upwards from the baseline while y grows downwards: a baseline of
          // 17 and a top of 11 put the first row at 6.
          const int y = baseline - glyph->bitmap_top + static_cast<int>(row);
          if (x < 0 || y < 0 || x >= sheet.Width() || y >= sheet.Height()) continue;
          // Rows are `pitch` bytes apart, which can be more than the glyph's width.
          const float cover = bitmap.buffer[row * bitmap.pitch + col] / 255.0f;
          PF_PixelFloat p = sheet.GetFloat(x, y);
          p.red += (colour.red - p.red) * cover;
          p.green += (colour.green - p.green) * cover;
          p.blue += (colour.blue - p.blue) * cover;
          sheet.SetFloat(x, y, p);
        }
      }
      pen += static_cast<int>(glyph->advance.x >> 6);
    }
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace

HostImage ContactSheet(const std::vector<std::pair<std::string, const HostImage*>>& tiles, int reduce,
                       bool* labelled) {
  constexpr int kGap = 8, kLabel = 24;
  int tile_w = 0, tile_h = 0;
  std::vector<HostImage> small;
  for (const auto& [label, image] : tiles) {
    // Working in float keeps the blending exact until the single conversion to 8 bits at the end,
    // and matches the PF_PixelFloat rows written below.
    small.push_back(ConvertDepth(Reduce(*image, reduce, reduce), Depth::k32));
    tile_w = std::max(tile_w, small.back().Width());
    tile_h = std::max(tile_h, small.back().Height());
  }
  const int count = static_cast<int>(tiles.size());
  // Seven tiles of 240 by 150 make a sheet of 8 + 7 * 248 = 1744 by 24 + 150 + 8 = 182 pixels. A
  // smaller tile sits at the top left of its slot, with background around it.
  const int width = kGap + count * (tile_w + kGap);
  const int height = kLabel + tile_h + kGap;
  HostImage sheet(width, height, Depth::k32);
  const PF_PixelFloat background = {1.0f, 0.13f, 0.13f, 0.14f};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) sheet.PixelRow<PF_PixelFloat>(y)[x] = background;
  }

  LabelFont font;
  const PF_PixelFloat white = {1.0f, 0.92f, 0.92f, 0.92f};
  for (int i = 0; i < count; ++i) {
    const int left = kGap + i * (tile_w + kGap);
    const HostImage& tile = small[i];
    for (int y = 0; y < tile.Height(); ++y) {
      for (int x = 0; x < tile.Width(); ++x) {
        PF_PixelFloat p = tile.GetFloat(x, y);
        // Made opaque without compositing, so a transparent pixel shows its stored colour.
        p.alpha = 1.0f;
        sheet.PixelRow<PF_PixelFloat>(kLabel + y)[left + x] = p;
      }
    }
    if (font.Ok()) font.Draw(sheet, left + tile_w / 2, kLabel - 7, tiles[i].first, white);
  }
  if (labelled) *labelled = font.Ok();
  return ConvertDepth(sheet, Depth::k8);
}

// Stops at the first failure with kExitFailed; files finished before that are left in the folder.
int RunDemo(const fs::path& plugin, const fs::path& folder, bool quiet) {
  std::string error;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    PrintError("cannot make the folder " + folder.string() + ": " + (ec ? ec.message() : "not a folder"));
    return kExitFailed;
  }
  // Declared before the interrupt guard, which is given a pointer to this session's host, so the
  // guard is destroyed first.
  auto session = EffectSession::Open(plugin, &error);
  if (!session) {
    PrintError(error);
    return kExitFailed;
  }

  // From before the first file is written: a signal then throws away the file being
  // written instead of leaving it half done.
  InterruptGuard interrupt(&session->Host());
  HostImage source = DemoSource(kDemoWidth, kDemoHeight);
  HostImage map = DemoMap(kDemoWidth, kDemoHeight);
  std::vector<fs::path> written;
  auto write = [&](const HostImage& image, const std::string& name) {
    fs::path path = folder / name;
    if (!WriteImageFile(image, path, &error, [] { return !InterruptGuard::Interrupted(); })) {
      PrintError(error);
      return false;
    }
    written.push_back(path);
    // Printed even when `quiet` is set, and flushed so that a reader of a pipe sees each path as
    // soon as its file is done.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
  };
  if (!write(source, "source.png") || !write(map, "map.png")) return kExitFailed;

  ProgressBar bar(!quiet);
  std::vector<HostImage> results;
  const auto& renders = DemoRenders();
  for (size_t i = 0; i < renders.size(); ++i) {
    const DemoRender& demo = renders[i];
    // Fresh for each render: whatever stays unset gets its registered default in
    // EffectSession::Apply, so nothing carries over from the previous type.
    RenderValues settings;
    settings.type = demo.type;
    settings.sliders[Amount] = ParamTrack::Constant(demo.amount);
    settings.sliders[RidgeSmoothness] = ParamTrack::Constant(demo.ridge);
    bar.StartFrame(static_cast<int64_t>(i) + 1, static_cast<int64_t>(renders.size()));
    HostImage result;
    PF_Err err =
        session->RenderFrame(source, &map, settings, 0, &result, [&](double done) { bar.Update(done); });
    bar.Clear();
    // Tested before `err`, so that a cancelled render is reported as an interruption and not as a
    // failure of the effect.
    if (InterruptGuard::Interrupted()) {
      PrintError(InterruptGuard::Cancellation() + "; the demo is not complete");
      return kExitFailed;
    }
    if (err != PF_Err_NONE) {
      PrintError("rendering \"" + std::string(demo.label) + "\" failed: the effect returned " +
                 DescribeError(err));
      return kExitFailed;
    }
    if (!write(result, std::string(demo.file) + ".png")) return kExitFailed;
    results.push_back(std::move(result));
  }

  std::vector<std::pair<std::string, const HostImage*>> tiles = {{"Source", &source},
                                                                 {"Map (Lightness)", &map}};
  // Takes addresses into `results`, so this must wait until that vector has stopped growing; a
  // later push_back could move the images.
  for (size_t i = 0; i < renders.size(); ++i) tiles.push_back({renders[i].label, &results[i]});
  bool labelled = false;
  HostImage sheet = ContactSheet(tiles, 2, &labelled);
  if (!write(sheet, "contact-sheet.png")) return kExitFailed;
  if (!labelled && !quiet) {
    std::printf("no font found for labels; the contact sheet shows, left to right: source, map");
    for (const auto& demo : renders) std::printf(", %s", demo.label);
    std::printf("\n");
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace wispfield::cli

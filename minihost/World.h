// Owning images of the host's three pixel depths, each exposing a PF_EffectWorld.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "protocol/Protocol.h"

namespace minihost {

enum class Depth { k8, k16, kFloat };

// What a world's pixels hold when it is made.
enum class Fill {
  kZero,     // every byte 0
  kGarbage,  // kGarbageWord repeated, so that reading unwritten pixels shows
};

// What the bytes beyond each row's pixels hold when a world is made or renewed.
enum class Padding {
  kMarked,  // a fixed pattern, so that PaddingIntact() catches any write past a row
  kZero,    // zero as the memory came: no page is touched before its pixels are written
};

// The recognisable pattern of uncleared worlds: as float a quiet NaN, as 16-bit channels
// 0xDEAD and 0x7FC0 (both above 32768), as bytes AD DE C0 7F.
inline constexpr std::uint32_t kGarbageWord = 0x7FC0DEADu;

PF_PixelFormat FormatOf(Depth depth);
// False for any code but the three pixel formats.
bool DepthOf(PF_PixelFormat format, Depth* depth);
std::size_t PixelSize(Depth depth);  // 4, 8, 16
const char* DepthName(Depth depth);  // "8-bit", "16-bit", "float"

template <typename Pixel>
struct PixelDepth;
template <>
struct PixelDepth<PF_Pixel8> {
  static constexpr Depth value = Depth::k8;
};
template <>
struct PixelDepth<PF_Pixel16> {
  static constexpr Depth value = Depth::k16;
};
template <>
struct PixelDepth<PF_PixelFloat> {
  static constexpr Depth value = Depth::kFloat;
};

// The pixel format of a world made by our host (a World, or one from PF_NewWorld),
// recognised through a tag the host keeps in the world's reserved0; copies of the record
// keep it. False for a record our host did not make.
bool FormatOfWorld(const PF_EffectWorld& world, PF_PixelFormat* format);

namespace detail {
// Gives back a world's pixel memory: `mapped` bytes of a mapping, or (0) the allocator's.
struct FreeWorldStorage {
  std::size_t mapped = 0;
  void operator()(std::uint8_t* bytes) const noexcept;
};
}  // namespace detail

// An image the host owns. rowbytes is deliberately padded beyond width x pixel size (two
// extra pixels, rounded up to 16 bytes) so that code using the wrong pitch fails tests;
// the padding holds a fixed pattern (or, for a production host's worlds, stays zero), so
// PaddingIntact() tells whether anything wrote outside the pixels. 16-bit worlds carry
// PF_WorldFlag_DEEP; all are WRITEABLE. A world of zero width or height has null data.
// Not copyable; moving keeps every pointer into the pixels valid.
class World {
 public:
  World() : World(0, 0, Depth::k8) {}
  World(A_long width, A_long height, Depth depth, Fill fill = Fill::kZero,
        Padding padding = Padding::kMarked);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  World(World&& other) noexcept;
  World& operator=(World&& other) noexcept;

  // Whether a world of this size can be made: every row's offset, y x rowbytes, must fit
  // the 32-bit arithmetic of rowbytes, so at most 2 GiB of rows in all. The constructor
  // throws std::bad_alloc for a size that does not fit.
  static bool Fits(A_long width, A_long height, Depth depth);

  PF_EffectWorld* get() { return &world_; }
  const PF_EffectWorld* get() const { return &world_; }
  PF_EffectWorld& operator*() { return world_; }

  Depth depth() const { return depth_; }
  PF_PixelFormat format() const { return FormatOf(depth_); }
  A_long width() const { return world_.width; }
  A_long height() const { return world_.height; }
  A_long rowbytes() const { return world_.rowbytes; }

  // Typed pixel access; the pixel type must match the depth (checked: std::logic_error),
  // and (x, y) must lie inside (checked: std::out_of_range).
  template <typename Pixel>
  Pixel& At(A_long x, A_long y) {
    CheckAccess(PixelDepth<Pixel>::value, x, y);
    return *reinterpret_cast<Pixel*>(Row(y) + static_cast<std::size_t>(x) * sizeof(Pixel));
  }
  template <typename Pixel>
  const Pixel& At(A_long x, A_long y) const {
    return const_cast<World*>(this)->At<Pixel>(x, y);
  }
  template <typename Pixel>
  void FillWith(const Pixel& value) {
    for (A_long y = 0; y < height(); ++y)
      for (A_long x = 0; x < width(); ++x) At<Pixel>(x, y) = value;
  }

  std::uint8_t* Row(A_long y) {
    return static_cast<std::uint8_t*>(world_.data) + static_cast<std::ptrdiff_t>(y) * world_.rowbytes;
  }
  const std::uint8_t* Row(A_long y) const { return const_cast<World*>(this)->Row(y); }

  // Fills every pixel (not the padding) with bytes 0 or the garbage pattern.
  void Refill(Fill fill);
  // Ready for use again, as a host hands out memory it had before: the padding set
  // afresh, the pixels filled, or left as they are without a fill.
  void Renew(std::optional<Fill> fill);
  // True when no byte of any row's padding has changed since the world was made or renewed.
  bool PaddingIntact() const;

  // Gives share `part` of `parts` of a frame-sized world's memory back to the system
  // ahead of the world's end, which then has less left to free: the shares on threads of
  // their own free a large world faster than its end does alone. Its pixels read as 0
  // afterwards. Nothing for a world whose memory came from the allocator.
  void DiscardPages(int part, int parts);
  // Takes share `part` of `parts` of a fresh frame-sized world's memory from the system
  // now, each page written once with the zero it already reads as: the shares on the
  // host's threads fault the pages in at once, where the first writer alone would meet
  // them one by one. Nothing for a world whose memory came from the allocator.
  void FaultInPages(int part, int parts);
  // Takes all of a fresh frame-sized world's memory from the system now, in one call,
  // for a world that one thread is to fill: that spares the thread a fault for every page
  // it first writes. Advice only: without it (before Linux 5.14, or another system) the
  // pages come as they are written. Nothing for a world whose memory came from the
  // allocator.
  void PopulatePages();

 private:
  void CheckAccess(Depth depth, A_long x, A_long y) const;
  // The 4 KiB pages [*first, *last) of share `part` of `parts` of the world's own
  // mapping; false for a world without one or a share that is not there.
  bool PageShare(int part, int parts, std::size_t* first, std::size_t* last) const;
  void MarkPadding();
  void Relink() noexcept;

  Depth depth_;
  std::uint8_t padding_byte_;
  // Zeroed pixel memory from the allocator, or for a frame-sized world on Linux a
  // mapping of its own that may use huge pages.
  using Storage = std::unique_ptr<std::uint8_t, detail::FreeWorldStorage>;
  static Storage AllocateZeroed(std::size_t bytes);
  Storage storage_;
  PF_EffectWorld world_{};
};

}  // namespace minihost

#include "minihost/World.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <stdexcept>
#include <string>
#include <utility>

namespace minihost {

namespace {

// One tag per format; a world's reserved0 points at the tag of its format. Static
// storage, so the tag outlives every copy of every record.
struct FormatTag {
  std::uint32_t magic;
  PF_PixelFormat format;
};
constexpr std::uint32_t kTagMagic = 0x57464854u;
const FormatTag kTags[3] = {{kTagMagic, PF_PixelFormat_ARGB32},
                            {kTagMagic, PF_PixelFormat_ARGB64},
                            {kTagMagic, PF_PixelFormat_ARGB128}};

// Marked padding bytes are this value, distinct from both fills.
constexpr std::uint8_t kPaddingByte = 0x5A;

std::size_t PaddedRowBytes(A_long width, Depth depth) {
  std::size_t size = PixelSize(depth);
  return ((static_cast<std::size_t>(width) + 2) * size + 15) & ~static_cast<std::size_t>(15);
}

void FillPattern(std::uint8_t* bytes, std::size_t count, Fill fill) {
  if (fill == Fill::kZero) {
    std::memset(bytes, 0, count);
    return;
  }
  // Rows start at multiples of 16 and pixels are 4, 8 or 16 bytes: the pattern stays in
  // step with every channel.
  for (std::size_t i = 0; i < count; i += 4) std::memcpy(bytes + i, &kGarbageWord, 4);
}

}  // namespace

#if defined(__linux__)
namespace {

// Whether a mapping advised for huge pages gets them without its first touches waiting
// for the kernel to compact memory: true when the kernel's defrag setting is "defer"
// (huge pages if free now, else later in the background) or "never" (only if free).
// With "always", "madvise" or "defer+madvise" an advised mapping's faults compact memory
// on the spot, and on a machine whose memory is fragmented by other processes that took
// a 3840 x 2160 float render's system time from 0.5 s to anywhere up to 1.2 s (eight
// runs each, 15 threads: system time 0.44-0.50 s without the advice, 0.33-1.20 with it;
// wall medians 0.66 and 0.83 s; user time alike). Read at each large allocation, a few
// a frame, so that a changed setting counts at once.
bool HugePagesWithoutStalls() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/defrag");
  std::string modes;
  std::getline(setting, modes);
  return modes.find("[defer]") != std::string::npos || modes.find("[never]") != std::string::npos;
}

}  // namespace
#endif

// A world's pixels are first written by whichever thread renders them, each first touch
// of a page a fault in the kernel that also zeroes it: 75 000 faults for a 3840 x 2160
// float frame with its output and map at 4 KiB pages, against 150 at 2 MiB. Huge pages
// also spare the samplers' scattered reads most of their address translation misses,
// where the kernel gives them without a stall (above). Only worth a mapping of its own
// from a few pages of that size up.
World::Storage World::AllocateZeroed(std::size_t bytes) {
#if defined(__linux__)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= 2 * kHugePage) {
    const std::size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without transparent huge pages the mapping works as it is.
    if (HugePagesWithoutStalls()) ::madvise(mapping, length, MADV_HUGEPAGE);
    return Storage(static_cast<std::uint8_t*>(mapping), detail::FreeWorldStorage{length});
  }
#endif
  Storage storage(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  if (!storage) throw std::bad_alloc();
  return storage;
}

void detail::FreeWorldStorage::operator()(std::uint8_t* bytes) const noexcept {
#if defined(__linux__)
  if (mapped != 0) {
    ::munmap(bytes, mapped);
    return;
  }
#endif
  std::free(bytes);
}

PF_PixelFormat FormatOf(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return PF_PixelFormat_ARGB32;
    case Depth::k16:
      return PF_PixelFormat_ARGB64;
    case Depth::kFloat:
      return PF_PixelFormat_ARGB128;
  }
  return PF_PixelFormat_INVALID;
}

bool DepthOf(PF_PixelFormat format, Depth* depth) {
  switch (format) {
    case PF_PixelFormat_ARGB32:
      *depth = Depth::k8;
      return true;
    case PF_PixelFormat_ARGB64:
      *depth = Depth::k16;
      return true;
    case PF_PixelFormat_ARGB128:
      *depth = Depth::kFloat;
      return true;
    default:
      return false;
  }
}

std::size_t PixelSize(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return sizeof(PF_Pixel8);
    case Depth::k16:
      return sizeof(PF_Pixel16);
    case Depth::kFloat:
      return sizeof(PF_PixelFloat);
  }
  return 0;
}

const char* DepthName(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return "8-bit";
    case Depth::k16:
      return "16-bit";
    case Depth::kFloat:
      return "float";
  }
  return "?";
}

bool FormatOfWorld(const PF_EffectWorld& world, PF_PixelFormat* format) {
  for (const FormatTag& tag : kTags) {
    if (world.reserved0 == &tag) {
      *format = tag.format;
      return true;
    }
  }
  return false;
}

bool World::Fits(A_long width, A_long height, Depth depth) {
  if (width <= 0 || height <= 0) return width >= 0 && height >= 0;
  // rowbytes is a 32-bit field, and y * rowbytes must stay within it for every row.
  return static_cast<std::uint64_t>(PaddedRowBytes(width, depth)) * static_cast<std::uint64_t>(height) <=
         0x7FFFFFFFu;
}

World::World(A_long width, A_long height, Depth depth, Fill fill, Padding padding)
    : depth_(depth), padding_byte_(padding == Padding::kMarked ? kPaddingByte : 0) {
  if (width < 0 || height < 0) throw std::invalid_argument("world size must not be negative");
  world_.width = width;
  world_.height = height;
  world_.world_flags = PF_WorldFlag_WRITEABLE | (depth == Depth::k16 ? PF_WorldFlag_DEEP : 0);
  world_.reserved0 = const_cast<FormatTag*>(&kTags[static_cast<int>(depth)]);
  world_.extent_hint = PF_Rect{0, 0, width, height};
  world_.pix_aspect_ratio = PF_RationalScale{1, 1};
  if (width > 0 && height > 0) {
    if (!Fits(width, height, depth)) throw std::bad_alloc();
    std::size_t rowbytes = PaddedRowBytes(width, depth);
    std::size_t bytes = rowbytes * static_cast<std::size_t>(height);
    // Zeroed by the allocator: a large block comes straight from the system as zero
    // pages, so a frame-sized world costs nothing until its pixels are first written,
    // and then on whichever thread writes them.
    storage_ = AllocateZeroed(bytes + 16);
    // Rows aligned to 16 bytes, whatever the allocator gives.
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(storage_.get());
    std::uint8_t* data = storage_.get() + ((16 - (base & 15)) & 15);
    world_.data = data;
    world_.rowbytes = static_cast<A_long>(rowbytes);
    // Marking touches every row, which on huge pages means zeroing the whole world here,
    // on one thread, before any pixel is written: zero padding is already in place.
    if (padding_byte_ != 0) MarkPadding();
    if (fill != Fill::kZero) Refill(fill);
  }
  Relink();
}

World::~World() = default;

World::World(World&& other) noexcept
    : depth_(other.depth_),
      padding_byte_(other.padding_byte_),
      storage_(std::move(other.storage_)),
      world_(other.world_) {
  other.world_.data = nullptr;
  other.world_.width = other.world_.height = other.world_.rowbytes = 0;
  other.Relink();
  Relink();
}

World& World::operator=(World&& other) noexcept {
  if (this != &other) {
    depth_ = other.depth_;
    padding_byte_ = other.padding_byte_;
    storage_ = std::move(other.storage_);
    world_ = other.world_;
    other.world_.data = nullptr;
    other.world_.width = other.world_.height = other.world_.rowbytes = 0;
    other.Relink();
    Relink();
  }
  return *this;
}

void World::Relink() noexcept { world_.reserved1 = this; }

void World::MarkPadding() {
  const std::size_t used = static_cast<std::size_t>(width()) * PixelSize(depth_);
  for (A_long y = 0; y < height(); ++y) std::memset(Row(y) + used, padding_byte_, rowbytes() - used);
}

void World::Renew(std::optional<Fill> fill) {
  MarkPadding();
  if (fill) Refill(*fill);
}

void World::Refill(Fill fill) {
  std::size_t bytes = static_cast<std::size_t>(width()) * PixelSize(depth_);
  for (A_long y = 0; y < height(); ++y) FillPattern(Row(y), bytes, fill);
}

constexpr std::size_t kPage = 4096;

bool World::PageShare(int part, int parts, std::size_t* first, std::size_t* last) const {
  const std::size_t mapped = storage_.get_deleter().mapped;
  if (mapped == 0 || parts <= 0 || part < 0 || part >= parts) return false;
  const std::size_t pages = mapped / kPage;
  *first = pages * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
  *last = pages * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
  return *last > *first;
}

void World::DiscardPages(int part, int parts) {
#if defined(__linux__)
  std::size_t first, last;
  if (PageShare(part, parts, &first, &last))
    ::madvise(storage_.get() + first * kPage, (last - first) * kPage, MADV_DONTNEED);
#else
  (void)part;
  (void)parts;
#endif
}

void World::FaultInPages(int part, int parts) {
  std::size_t first, last;
  if (!PageShare(part, parts, &first, &last)) return;
  volatile std::uint8_t* bytes = storage_.get();
  for (std::size_t page = first; page < last; ++page) bytes[page * kPage] = 0;
}

void World::PopulatePages() {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const std::size_t mapped = storage_.get_deleter().mapped;
  if (mapped != 0) ::madvise(storage_.get(), mapped, MADV_POPULATE_WRITE);
#endif
}

bool World::PaddingIntact() const {
  std::size_t used = static_cast<std::size_t>(width()) * PixelSize(depth_);
  for (A_long y = 0; y < height(); ++y) {
    const std::uint8_t* row = Row(y);
    for (std::size_t i = used; i < static_cast<std::size_t>(rowbytes()); ++i)
      if (row[i] != padding_byte_) return false;
  }
  return true;
}

void World::CheckAccess(Depth depth, A_long x, A_long y) const {
  if (depth != depth_)
    throw std::logic_error(std::string("pixel type of another depth than the world's (") + DepthName(depth_) +
                           ")");
  if (x < 0 || y < 0 || x >= width() || y >= height())
    throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside a " +
                            std::to_string(width()) + " x " + std::to_string(height()) + " world");
}

}  // namespace minihost

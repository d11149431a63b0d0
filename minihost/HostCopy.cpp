// Our host's copy callback: same depth only; equal sizes copy exactly, others resample
// the whole source rectangle onto the whole destination one by the host's sampling rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "minihost/Internal.h"
#include "minihost/Sampling.h"

namespace minihost {

namespace {

template <typename Pixel>
Pixel* PixelAt(const PF_EffectWorld& world, A_long x, A_long y) {
  return reinterpret_cast<Pixel*>(static_cast<std::uint8_t*>(world.data) +
                                  static_cast<std::ptrdiff_t>(y) * world.rowbytes) +
         x;
}

// The source position of destination pixel i of n, over a source of m pixels: pixel
// centres aligned, in 16.16, clamped to the source so that no neighbour beyond it is
// weighted. Integer arithmetic only, so both builds resample alike.
void SourcePosition(A_long i, A_long n, A_long m, A_long* index, PF_Fixed* fraction) {
  std::int64_t position =
      ((2 * static_cast<std::int64_t>(i) + 1) * m * 65536) / (2 * static_cast<std::int64_t>(n)) - 32768;
  position = std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(m - 1) * 65536);
  *index = static_cast<A_long>(position >> 16);
  *fraction = static_cast<PF_Fixed>(position & 0xFFFF);
}

// The bytes a rectangle's rows span, first to one past the last.
template <typename Pixel>
std::pair<std::uintptr_t, std::uintptr_t> SpanOf(const PF_EffectWorld& world, const PF_Rect& r) {
  const auto first = reinterpret_cast<std::uintptr_t>(PixelAt<Pixel>(world, r.left, r.top));
  const auto last = reinterpret_cast<std::uintptr_t>(PixelAt<Pixel>(world, r.right, r.bottom - 1));
  return {std::min(first, last), std::max(first, last)};
}

// Rows copied as they are, top to bottom. Where the two rectangles' bytes are apart, in
// bands on the host's threads: a layer drawn into a fresh 3840 x 2160 output is 66 MB
// at 16 bits and took 27 ms on one thread, most of it the first touches of the output's
// pages, while every other thread waited for the effect to go on. Rectangles that share
// bytes are copied in order on one thread, each row reading what earlier rows wrote.
template <typename Pixel>
void CopyRows(Host::Impl* host, const PF_EffectWorld& src, const PF_Rect& s, const PF_EffectWorld& dst,
              const PF_Rect& d) {
  const A_long rows = d.bottom - d.top;
  const std::size_t row_bytes = static_cast<std::size_t>(d.right - d.left) * sizeof(Pixel);
  auto copy = [&](A_long first, A_long last) {
    for (A_long y = first; y < last; ++y)
      std::memmove(PixelAt<Pixel>(dst, d.left, d.top + y), PixelAt<Pixel>(src, s.left, s.top + y), row_bytes);
  };
  constexpr std::size_t kBandBytes = std::size_t{1} << 20;
  const auto [src_first, src_last] = SpanOf<Pixel>(src, s);
  const auto [dst_first, dst_last] = SpanOf<Pixel>(dst, d);
  const bool apart = src_last <= dst_first || dst_last <= src_first;
  if (!apart || row_bytes * static_cast<std::size_t>(rows) < 2 * kBandBytes) return copy(0, rows);
  const PoolLease lease(host, rows);
  if (!lease.pool()) return copy(0, rows);
  const A_long bands = std::min<A_long>(lease.size(), rows);
  lease.pool()->Run([&](int worker) {
    if (worker >= bands) return;
    copy(static_cast<A_long>(static_cast<std::int64_t>(rows) * worker / bands),
         static_cast<A_long>(static_cast<std::int64_t>(rows) * (worker + 1) / bands));
  });
}

template <typename Pixel>
void CopyRect(Host::Impl* host, const PF_EffectWorld& src, const PF_Rect& s, const PF_EffectWorld& dst,
              const PF_Rect& d) {
  const A_long sw = s.right - s.left, sh = s.bottom - s.top;
  const A_long dw = d.right - d.left, dh = d.bottom - d.top;
  if (sw == dw && sh == dh) return CopyRows<Pixel>(host, src, s, dst, d);
  // Bilinear resampling of the whole source rectangle onto the whole destination one,
  // through the host's own sampling rule on a view of the source rectangle.
  PF_EffectWorld view = src;
  view.data = PixelAt<Pixel>(src, s.left, s.top);
  view.width = sw;
  view.height = sh;
  std::vector<Pixel> row(static_cast<std::size_t>(dw));
  for (A_long y = 0; y < dh; ++y) {
    A_long iy;
    PF_Fixed fy;
    SourcePosition(y, dh, sh, &iy, &fy);
    for (A_long x = 0; x < dw; ++x) {
      A_long ix;
      PF_Fixed fx;
      SourcePosition(x, dw, sw, &ix, &fx);
      SampleBilinear(view, static_cast<PF_Fixed>(static_cast<std::uint32_t>(ix) << 16) | fx,
                     static_cast<PF_Fixed>(static_cast<std::uint32_t>(iy) << 16) | fy,
                     &row[static_cast<std::size_t>(x)]);
    }
    // Written after the row is complete, so a source that overlaps the destination is read
    // before it is overwritten within the row.
    std::memcpy(PixelAt<Pixel>(dst, d.left, d.top + y), row.data(), row.size() * sizeof(Pixel));
  }
}

bool ClipRect(const PF_Rect* rect, const PF_EffectWorld& world, PF_Rect* out) {
  PF_Rect r{0, 0, world.width, world.height};
  if (rect) {
    r.left = std::max(r.left, rect->left);
    r.top = std::max(r.top, rect->top);
    r.right = std::min(r.right, rect->right);
    r.bottom = std::min(r.bottom, rect->bottom);
  }
  *out = r;
  return r.right > r.left && r.bottom > r.top;
}

}  // namespace

PF_Err Copy(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
            const PF_Rect* dst_r) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kCopy;
  PF_PixelFormat src_format = 0, dst_format = 0;
  const bool src_known = src && FormatOfWorld(*src, &src_format);
  const bool dst_known = dst && FormatOfWorld(*dst, &dst_format);
  if (src) {
    call.src_width = src->width;
    call.src_height = src->height;
    call.has_src = true;
  }
  if (dst) {
    call.width = dst->width;
    call.height = dst->height;
  }
  call.format = src_format;
  call.has_area = src_r != nullptr || dst_r != nullptr;
  LoggedCall logged(host, std::move(call));
  logged.Count(host->faults.copy, host->copy_calls);
  if (logged.Failed()) return logged.AnswerInjected();
  PF_Err result = PF_Err_NONE;
  PF_Rect s, d;
  Depth depth;
  if (!src || !dst || !src->data || !dst->data || !src_known || !dst_known || src_format != dst_format ||
      !DepthOf(src_format, &depth)) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else if (ClipRect(src_r, *src, &s) && ClipRect(dst_r, *dst, &d)) {
    switch (depth) {
      case Depth::k8:
        CopyRect<PF_Pixel8>(host, *src, s, *dst, d);
        break;
      case Depth::k16:
        CopyRect<PF_Pixel16>(host, *src, s, *dst, d);
        break;
      case Depth::kFloat:
        CopyRect<PF_PixelFloat>(host, *src, s, *dst, d);
        break;
    }
  }
  return logged.Answer(result);
}

}  // namespace minihost

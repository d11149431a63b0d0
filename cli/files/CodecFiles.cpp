#include "cli/files/CodecFiles.h"

#include <Imath/half.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli/files/PixelConversion.h"
#include "cli/files/Rows16.h"
#include "minihost/World.h"

namespace wispfield::cli {

namespace {

class DescriptorBytes final : public InputBytes {
 public:
  explicit DescriptorBytes(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~DescriptorBytes() override { ::close(fd_); }
  DescriptorBytes(const DescriptorBytes&) = delete;
  DescriptorBytes& operator=(const DescriptorBytes&) = delete;

  size_t Read(void* data, size_t size, uint64_t offset) const override {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_ = 0;
};

class MemoryBytes final : public InputBytes {
 public:
  explicit MemoryBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* data, size_t size, uint64_t offset) const override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, bytes_.size() - offset));
    std::memcpy(data, bytes_.data() + offset, n);
    return n;
  }
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The file depth a sample type reads at by default.
Depth NaturalDepth(SampleType type) {
  return type == SampleType::kUInt8 ? Depth::k8 : type == SampleType::kUInt16 ? Depth::k16 : Depth::k32;
}

template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// One sample as a float: integers scaled to 0..1 by multiplying with the reciprocal of
// their full scale, as the general image library does, so that both read a file alike.
float SampleToFloat(const uint8_t* at, SampleType type) {
  switch (type) {
    case SampleType::kUInt8:
      return *at * (1.0f / 255.0f);
    case SampleType::kUInt16:
      return Load<uint16_t>(at) * (1.0f / 65535.0f);
    case SampleType::kUInt32:
      return static_cast<float>(Load<uint32_t>(at));
    case SampleType::kHalf: {
      Imath::half h;
      h.setBits(Load<uint16_t>(at));
      return static_cast<float>(h);
    }
    case SampleType::kFloat:
      return Load<float>(at);
  }
  return 0.0f;
}

// A float to an integer sample: rounded to nearest and clamped, NaN to 0.
template <typename T>
T QuantizeSample(float value, float full) {
  const float scaled = std::round(value * full);
  if (!(scaled > 0.0f)) return 0;
  return scaled >= full ? static_cast<T>(full) : static_cast<T>(scaled);
}

void FloatToSample(float value, SampleType type, uint8_t* at) {
  switch (type) {
    case SampleType::kUInt8:
      *at = QuantizeSample<uint8_t>(value, 255.0f);
      return;
    case SampleType::kUInt16:
      return Put(at, QuantizeSample<uint16_t>(value, 65535.0f));
    case SampleType::kUInt32:
      return Put(at, !(value > 0.0f)          ? 0u
                     : value >= 4294967040.0f ? 4294967040u
                                              : static_cast<uint32_t>(value));
    case SampleType::kHalf:
      return Put(at, Imath::half(value).bits());
    case SampleType::kFloat:
      return Put(at, value);
  }
}

// The channels that feed the host, in its order: alpha, red, green, blue.
struct Pick {
  int index[4] = {-1, -1, -1, -1};
  size_t offset[4] = {};
  SampleType type[4] = {};
  size_t pixel_bytes = 0;

  explicit Pick(const FileHeader& header) {
    const RecordLayout layout(header.channels);
    const int wanted[4] = {header.alpha, header.red, header.green, header.blue};
    for (int k = 0; k < 4; ++k) {
      if (wanted[k] < 0 || wanted[k] >= static_cast<int>(header.channels.size())) continue;
      index[k] = wanted[k];
      offset[k] = layout.offset[static_cast<size_t>(wanted[k])];
      type[k] = header.channels[static_cast<size_t>(wanted[k])].type;
    }
    pixel_bytes = layout.pixel_bytes;
  }
  bool AnyOf(SampleType t) const {
    for (int k = 0; k < 4; ++k) {
      if (index[k] >= 0 && type[k] == t) return true;
    }
    return false;
  }
  bool AllOf(SampleType t) const {
    for (int k = 0; k < 4; ++k) {
      if (index[k] >= 0 && type[k] != t) return false;
    }
    return true;
  }
  // Records of red, green, blue (and alpha) of 16 bits, in this order and nothing else.
  std::optional<Records16> Rgb16() const {
    if (!AllOf(SampleType::kUInt16) || index[1] < 0 || index[2] < 0 || index[3] < 0 || offset[1] != 0 ||
        offset[2] != 2 || offset[3] != 4)
      return std::nullopt;
    if (index[0] >= 0 && offset[0] == 6 && pixel_bytes == 8) return Records16::kRgba;
    if (index[0] < 0 && pixel_bytes == 6) return Records16::kRgb;
    return std::nullopt;
  }
};

// Which of the host's channels a file feeds: all four, colour without alpha (the common
// cases, converted without a test per sample), or any.
enum class Fed { kArgb, kRgb, kAny };
Fed FedOf(const Pick& pick) {
  const bool colour = pick.index[1] >= 0 && pick.index[2] >= 0 && pick.index[3] >= 0;
  return colour && pick.index[0] >= 0 ? Fed::kArgb : colour ? Fed::kRgb : Fed::kAny;
}

// Records into host pixels, integer files at their own depth kept in integers (with
// associated colour divided by alpha, rounded), everything else through floats.
class HostRows {
 public:
  // `tell`: whether Convert is to tell rows whose values come back where it can.
  HostRows(const FileHeader& header, Depth depth, bool tell = false)
      : pick_(header), associated_(header.associated), depth_(depth), tell_(tell) {
    if (depth == Depth::k8 && pick_.AllOf(SampleType::kUInt8)) path_ = Path::kInt8;
    if (depth == Depth::k16 && pick_.AllOf(SampleType::kUInt16)) path_ = Path::kInt16;
    if (path_ == Path::kInt16 && !associated_ && pick_.Rgb16()) {
      path_ = Path::kRgb16;
      rgb16_ = Rows16FunctionsFor(*pick_.Rgb16(), BestRowPath());
    }
    if (path_ == Path::kFloat && !associated_ &&
        (pick_.AllOf(SampleType::kUInt8) || pick_.AllOf(SampleType::kUInt16)))
      MakeTable();
  }

  // Whether the writer gives a row's values back from the host's pixels, where the
  // conversion itself can tell.
  enum class Back { kUnknown, kExact, kInexact };

  Back Convert(const uint8_t* records, int width, HostImage* image, int y,
               std::vector<PF_PixelFloat>* floats) const {
    switch (path_) {
      case Path::kInt8:
        return Integers<uint8_t>(records, width, image->PixelRow<PF_Pixel8>(y));
      case Path::kInt16:
        return Integers<uint16_t>(records, width, image->PixelRow<PF_Pixel16>(y));
      case Path::kRgb16: {
        // The common 16-bit files a row at a time in vectors: a 1920-pixel RGBA row in
        // 0.3 us (AVX2) or 0.7 (SSE2) against the loop below's 4.2, an RGB one in 0.5
        // (AVX2) against 3.2.
        const uint32_t lost = rgb16_.to_host(records, width, image->PixelRow<PF_Pixel16>(y));
        return !tell_ ? Back::kUnknown : lost == 0 ? Back::kExact : Back::kInexact;
      }
      case Path::kTable8:
        return Looked<uint8_t>(records, width, image, y);
      case Path::kTable16:
        return Looked<uint16_t>(records, width, image, y);
      case Path::kFloat:
        if (depth_ == Depth::k32) return Floats(records, width, image->PixelRow<PF_PixelFloat>(y));
        floats->resize(static_cast<size_t>(width));
        Floats(records, width, floats->data());
        image->SetFloatRow(y, floats->data());
        return Back::kUnknown;
    }
    return Back::kUnknown;
  }

 private:
  enum class Path { kInt8, kInt16, kRgb16, kTable8, kTable16, kFloat };

  // Straight integer files at another depth than the render's: what the float path gives
  // every file value (the value as a float, then for the integer depths rounded to the
  // host's scale), worked out once, so that each channel is one lookup with the same
  // result. A missing alpha is the float path's 1 and a missing colour its 0.
  void MakeTable() {
    const bool bytes = pick_.AllOf(SampleType::kUInt8);
    const SampleType type = bytes ? SampleType::kUInt8 : SampleType::kUInt16;
    const uint32_t values = bytes ? 256u : 65536u;
    path_ = bytes ? Path::kTable8 : Path::kTable16;
    for (uint32_t v = 0; v < values; ++v) {
      uint8_t record[2];
      if (bytes) {
        record[0] = static_cast<uint8_t>(v);
      } else {
        const uint16_t word = static_cast<uint16_t>(v);
        std::memcpy(record, &word, sizeof word);
      }
      const float f = SampleToFloat(record, type);
      if (depth_ == Depth::k32) {
        float_table_.push_back(f);
      } else {
        int_table_.push_back(QuantizedChannel(f, depth_));
      }
    }
    full_alpha_ = depth_ == Depth::k32 ? 0 : QuantizedChannel(1.0f, depth_);
  }

  template <typename T>
  Back Looked(const uint8_t* records, int width, HostImage* image, int y) const {
    const Fed fed = FedOf(pick_);
    switch (image->GetDepth()) {
      case Depth::k8:
        return Looked<T>(records, width, image->PixelRow<PF_Pixel8>(y), fed);
      case Depth::k16:
        return Looked<T>(records, width, image->PixelRow<PF_Pixel16>(y), fed);
      case Depth::k32:
        return Looked<T>(records, width, image->PixelRow<PF_PixelFloat>(y), fed);
    }
    return Back::kUnknown;
  }

  template <typename T, typename Pixel>
  Back Looked(const uint8_t* records, int width, Pixel* dst, Fed fed) const {
    if (fed == Fed::kArgb) return Looked<T, Pixel, Fed::kArgb>(records, width, dst);
    if (fed == Fed::kRgb) return Looked<T, Pixel, Fed::kRgb>(records, width, dst);
    return Looked<T, Pixel, Fed::kAny>(records, width, dst);
  }

  template <typename T, typename Pixel, Fed kFed>
  Back Looked(const uint8_t* records, int width, Pixel* dst) const {
    using Channel = decltype(Pixel::alpha);
    constexpr bool kFloatHost = std::is_same_v<Pixel, PF_PixelFloat>;
    const Pick pick = pick_;
    const bool has[4] = {pick.index[0] >= 0, pick.index[1] >= 0, pick.index[2] >= 0, pick.index[3] >= 0};
    const size_t at[4] = {pick.offset[0], pick.offset[1], pick.offset[2], pick.offset[3]};
    const uint16_t* ints = int_table_.data();
    const float* floats = float_table_.data();
    const Channel missing_alpha = kFloatHost ? Channel(1) : static_cast<Channel>(full_alpha_);
    auto channel = [&](const uint8_t* record, int k, Channel missing) -> Channel {
      const bool fed = kFed == Fed::kArgb || (kFed == Fed::kRgb && k > 0) || (kFed == Fed::kAny && has[k]);
      if (!fed) return missing;
      const uint32_t v = Load<T>(record + at[k]);
      if constexpr (kFloatHost) {
        return floats[v];
      } else {
        return static_cast<Channel>(ints[v]);
      }
    };
    for (int x = 0; x < width; ++x, records += pick.pixel_bytes) {
      dst[x] = {channel(records, 0, missing_alpha), channel(records, 1, Channel(0)),
                channel(records, 2, Channel(0)), channel(records, 3, Channel(0))};
    }
    return Back::kUnknown;
  }

  // With `tell_`, straight 16-bit rows also tell whether every value comes back from the
  // host's: only the 32769 values the host's scale reaches do.
  template <typename T>
  Back Integers(const uint8_t* records, int width, typename IntegerFile<T>::Pixel* dst) const {
    const Fed fed = FedOf(pick_);
    if (associated_) return Integers<T, true, Fed::kAny>(records, width, dst);
    if (fed == Fed::kArgb) return Integers<T, false, Fed::kArgb>(records, width, dst);
    if (fed == Fed::kRgb) return Integers<T, false, Fed::kRgb>(records, width, dst);
    return Integers<T, false, Fed::kAny>(records, width, dst);
  }

  template <typename T, bool kAssociated, Fed kFed>
  Back Integers(const uint8_t* records, int width, typename IntegerFile<T>::Pixel* dst) const {
    using File = IntegerFile<T>;
    // The layout in locals, which the stores into the row cannot change.
    const Pick pick = pick_;
    const bool has[4] = {pick.index[0] >= 0, pick.index[1] >= 0, pick.index[2] >= 0, pick.index[3] >= 0};
    const size_t at[4] = {pick.offset[0], pick.offset[1], pick.offset[2], pick.offset[3]};
    auto sample = [&](const uint8_t* record, int k, uint32_t missing) -> uint32_t {
      const bool fed = kFed == Fed::kArgb || (kFed == Fed::kRgb && k > 0) || (kFed == Fed::kAny && has[k]);
      return fed ? Load<T>(record + at[k]) : missing;
    };
    const bool tell = sizeof(T) == 2 && !kAssociated && tell_;
    // Bit 0 set by a value that does not come back from the host's 0..32768.
    uint32_t any_lost = 0;
    for (int x = 0; x < width; ++x, records += pick.pixel_bytes) {
      const uint32_t a = sample(records, 0, File::kFull);
      uint32_t c[3] = {sample(records, 1, 0), sample(records, 2, 0), sample(records, 3, 0)};
      if constexpr (kAssociated) {
        for (uint32_t& v : c) {
          v = a == 0 ? 0
                     : static_cast<uint32_t>(
                           std::min<uint64_t>(File::kFull, (uint64_t{v} * File::kFull + a / 2) / a));
        }
      }
      // A missing alpha is full scale, which comes back, and is not written anyway.
      if (tell) any_lost |= Lost16(a) | Lost16(c[0]) | Lost16(c[1]) | Lost16(c[2]);
      dst[x] = {File::ToHost(a), File::ToHost(c[0]), File::ToHost(c[1]), File::ToHost(c[2])};
    }
    return !tell ? Back::kUnknown : any_lost == 0 ? Back::kExact : Back::kInexact;
  }

  Back Floats(const uint8_t* records, int width, PF_PixelFloat* dst) const {
    // Float files, the common case, without a test of the type per sample, and straight
    // ones without a test per channel.
    if (pick_.AllOf(SampleType::kFloat)) {
      if (!associated_ && FedOf(pick_) == Fed::kArgb) return StraightFloats<Fed::kArgb>(records, width, dst);
      if (!associated_ && FedOf(pick_) == Fed::kRgb) return StraightFloats<Fed::kRgb>(records, width, dst);
      return Floats<true>(records, width, dst);
    }
    return Floats<false>(records, width, dst);
  }

  template <Fed kFed>
  Back StraightFloats(const uint8_t* records, int width, PF_PixelFloat* dst) const {
    const size_t at[4] = {pick_.offset[0], pick_.offset[1], pick_.offset[2], pick_.offset[3]};
    const size_t pixel_bytes = pick_.pixel_bytes;
    for (int x = 0; x < width; ++x, records += pixel_bytes) {
      const float a = kFed == Fed::kArgb ? Load<float>(records + at[0]) : 1.0f;
      dst[x] = {a, Load<float>(records + at[1]), Load<float>(records + at[2]), Load<float>(records + at[3])};
    }
    return Back::kUnknown;
  }

  // Associated colour of half or float files comes back from the host's straight colour
  // exactly where multiplying by alpha again gives the stored value, which is told here.
  template <bool kAllFloat>
  Back Floats(const uint8_t* records, int width, PF_PixelFloat* dst) const {
    // The layout in locals, which the stores into the row cannot change.
    const Pick pick = pick_;
    const bool associated = associated_;
    const bool tell = associated && !pick.AnyOf(SampleType::kUInt8) && !pick.AnyOf(SampleType::kUInt16) &&
                      !pick.AnyOf(SampleType::kUInt32);
    bool exact = true;
    for (int x = 0; x < width; ++x, records += pick.pixel_bytes) {
      float v[4];
      for (int k = 0; k < 4; ++k) {
        if (pick.index[k] < 0) {
          v[k] = k == 0 ? 1.0f : 0.0f;
        } else if constexpr (kAllFloat) {
          v[k] = Load<float>(records + pick.offset[k]);
        } else {
          v[k] = SampleToFloat(records + pick.offset[k], pick.type[k]);
        }
      }
      const float stored[4] = {v[0], v[1], v[2], v[3]};
      // Where alpha is 0 the colour is left as stored, as there is nothing to divide.
      if (associated && v[0] != 0.0f) {
        for (int k = 1; k < 4; ++k) v[k] = v[k] / v[0];
      }
      if (tell) {
        for (int k = 1; k < 4; ++k) {
          const float again = v[k] * v[0];
          exact = exact && std::memcmp(&again, &stored[k], sizeof again) == 0;
        }
      }
      dst[x] = {v[0], v[1], v[2], v[3]};
    }
    return !tell ? Back::kUnknown : exact ? Back::kExact : Back::kInexact;
  }

  Pick pick_;
  bool associated_;
  Depth depth_;
  bool tell_;
  Path path_ = Path::kFloat;
  Rows16Functions rgb16_{};
  std::vector<uint16_t> int_table_;  // the table paths' host values at 8 or 16 bits
  std::vector<float> float_table_;   // and in float
  uint16_t full_alpha_ = 0;
};

// The first channel that feeds the host (a file may have green alone), or -1.
int FirstPicked(const FileHeader& header) {
  for (int index : {header.red, header.green, header.blue, header.alpha}) {
    if (index >= 0 && index < static_cast<int>(header.channels.size())) return index;
  }
  return -1;
}

// Whether every channel feeds the host.
bool ColourOnly(const FileHeader& header) {
  const Pick pick(header);
  for (size_t c = 0; c < header.channels.size(); ++c) {
    bool picked = false;
    for (int k = 0; k < 4; ++k) picked = picked || pick.index[k] == static_cast<int>(c);
    if (!picked) return false;
  }
  return true;
}

// Whether the host's pixels give every value of the file back.
bool HostHoldsAll(const FileHeader& header) {
  if (header.channels.empty() || !ColourOnly(header)) return false;
  const Pick pick(header);
  if (header.associated && pick.index[0] >= 0) return false;
  for (int k = 0; k < 4; ++k) {
    if (pick.index[k] < 0) continue;
    if (pick.type[k] == SampleType::kUInt16 || pick.type[k] == SampleType::kUInt32) return false;
  }
  return true;
}

}  // namespace

namespace {

// Host pixels into records of `header`: colour multiplied by alpha where the file stores
// it so; where the source's record of the same pixel gives the host the very pixel the
// output has, that record is written as it was.
class FileRows {
 public:
  FileRows(const FileHeader& header, const HostImage& image, const SourceFile* source)
      : header_(header),
        pick_(header),
        layout_(header.channels),
        image_(image),
        direct_(DirectOf(header, pick_, image)) {
    if (source && !source->records.empty() && source->header.channels == header.channels &&
        source->depth == image.GetDepth() && source->header.data.width == image.Width() &&
        source->header.data.height == image.Height()) {
      source_ = source;
      back_.emplace(image.Width(), 1, image.GetDepth());
      back_convert_.emplace(source->header, source->depth);
    }
    // Whether the direct conversion writes every byte of a record: nothing else in it.
    size_t written = 0;
    for (size_t c = 0; c < header.channels.size(); ++c) {
      const int index = static_cast<int>(c);
      if (index == pick_.index[0] || index == pick_.index[1] || index == pick_.index[2] ||
          index == pick_.index[3])
        written += SampleBytes(header.channels[c].type);
    }
    direct_writes_all_ = direct_ != Direct::kNone && written == layout_.pixel_bytes;
    if (direct_ == Direct::k16 && !header.associated && pick_.Rgb16()) {
      rgb16_ = Rows16FunctionsFor(*pick_.Rgb16(), BestRowPath());
      // A kept row's pixels are told unchanged from the file's records as they stand.
      kept_rgb16_ = source_ && !source_->header.associated;
    }
  }

  size_t RowBytes() const { return layout_.pixel_bytes * static_cast<size_t>(image_.Width()); }

  void Row(int y, uint8_t* dst) {
    // A kept row starts as the file had it, and only the pixels the effect changed are
    // written over: a pixel is unchanged where the host's is, bit for bit, the one the
    // file's record gave.
    const bool kept_row = source_ && source_->kept_rows[static_cast<size_t>(y)];
    if (rgb16_.to_file && (!kept_row || kept_rgb16_)) {
      // The common 16-bit file in vectors, a kept row in the same pass that tells its
      // unchanged pixels, without the host's pixels of the file worked out first, a copy
      // of it, and a comparison a pixel at a time. With the reading's vectors, 10 ms of
      // the 230 of a 1920 x 1080 render of an RGBA file on one thread, 9 of the 173 of
      // an RGB one.
      const PF_Pixel16* row = image_.PixelRow<PF_Pixel16>(y);
      if (kept_row) {
        rgb16_.to_file_kept(row, source_->records.data() + RowBytes() * static_cast<size_t>(y),
                            image_.Width(), dst);
      } else {
        rgb16_.to_file(row, image_.Width(), dst);
      }
      return;
    }
    const uint8_t* back = nullptr;
    if (kept_row) {
      const uint8_t* kept = source_->records.data() + RowBytes() * static_cast<size_t>(y);
      back_convert_->Convert(kept, image_.Width(), &*back_, 0, &floats_);
      std::memcpy(dst, kept, RowBytes());
      back = back_->Row(0);
    } else if (!direct_writes_all_) {
      std::memset(dst, 0, RowBytes());
    }
    switch (direct_) {
      case Direct::k8:
        return Pixels(image_.PixelRow<PF_Pixel8>(y), back, dst, [](A_u_char v) { return v; });
      case Direct::k16:
        return Pixels(image_.PixelRow<PF_Pixel16>(y), back, dst, [](A_u_short v) { return HostToFile16(v); });
      case Direct::kFloat:
        return Pixels(image_.PixelRow<PF_PixelFloat>(y), back, dst, [](float v) { return v; });
      case Direct::kFloatAssociated:
        return Pixels(
            image_.PixelRow<PF_PixelFloat>(y), back, dst, [](float v) { return v; }, true);
      case Direct::kNone:
        break;
    }
    const size_t pixel = PixelBytes(image_.GetDepth());
    const uint8_t* out = image_.Row(y);
    for (int x = 0; x < image_.Width(); ++x, dst += layout_.pixel_bytes) {
      if (back && std::memcmp(out + pixel * x, back + pixel * x, pixel) == 0) continue;
      Pixel(x, y, dst);
    }
  }

 private:
  // Straight files of the render's own depth (and associated float ones), the common
  // case: the same values as Pixel() without its tests per sample.
  enum class Direct { kNone, k8, k16, kFloat, kFloatAssociated };
  static Direct DirectOf(const FileHeader& header, const Pick& pick, const HostImage& image) {
    if (header.associated && pick.index[0] >= 0) {
      return image.GetDepth() == Depth::k32 && pick.AllOf(SampleType::kFloat) ? Direct::kFloatAssociated
                                                                              : Direct::kNone;
    }
    switch (image.GetDepth()) {
      case Depth::k8:
        return pick.AllOf(SampleType::kUInt8) ? Direct::k8 : Direct::kNone;
      case Depth::k16:
        return pick.AllOf(SampleType::kUInt16) ? Direct::k16 : Direct::kNone;
      case Depth::k32:
        return pick.AllOf(SampleType::kFloat) ? Direct::kFloat : Direct::kNone;
    }
    return Direct::kNone;
  }

  // A row's pixels, all of them, or with `back` only those that differ from it.
  template <typename P, typename Convert>
  void Pixels(const P* row, const uint8_t* back, uint8_t* dst, Convert convert,
              bool premultiply = false) const {
    switch (FedOf(pick_)) {
      case Fed::kArgb:
        return Pixels<Fed::kArgb>(row, back, dst, convert, premultiply);
      case Fed::kRgb:
        return Pixels<Fed::kRgb>(row, back, dst, convert, premultiply);
      case Fed::kAny:
        return Pixels<Fed::kAny>(row, back, dst, convert, premultiply);
    }
  }

  template <Fed kFed, typename P, typename Convert>
  void Pixels(const P* row, const uint8_t* back, uint8_t* dst, Convert convert, bool premultiply) const {
    // The layout in locals, which the stores into the records cannot change.
    const Pick pick = pick_;
    const size_t pixel_bytes = layout_.pixel_bytes;
    const int width = image_.Width();
    for (int x = 0; x < width; ++x, dst += pixel_bytes) {
      const P& p = row[x];
      if (back && std::memcmp(&p, back + sizeof(P) * static_cast<size_t>(x), sizeof(P)) == 0) continue;
      decltype(p.red) c[4] = {p.alpha, p.red, p.green, p.blue};
      if constexpr (std::is_same_v<P, PF_PixelFloat>) {
        if (premultiply) c[1] *= c[0], c[2] *= c[0], c[3] *= c[0];
      }
      // Grey files take red, which the effect renders as it renders green and blue.
      if constexpr (kFed == Fed::kAny) {
        for (int k = 3; k >= 0; --k) {
          if (pick.index[k] >= 0) Put(dst + pick.offset[k], convert(c[k]));
        }
      } else {
        Put(dst + pick.offset[3], convert(c[3]));
        Put(dst + pick.offset[2], convert(c[2]));
        Put(dst + pick.offset[1], convert(c[1]));
        if constexpr (kFed == Fed::kArgb) Put(dst + pick.offset[0], convert(c[0]));
      }
    }
  }

  void Pixel(int x, int y, uint8_t* dst) const {
    float v[4];  // alpha, red, green, blue
    const Depth depth = image_.GetDepth();
    if (depth == Depth::k8) {
      const auto& p = image_.PixelRow<PF_Pixel8>(y)[x];
      v[0] = p.alpha / 255.0f, v[1] = p.red / 255.0f, v[2] = p.green / 255.0f, v[3] = p.blue / 255.0f;
    } else if (depth == Depth::k16) {
      const auto& p = image_.PixelRow<PF_Pixel16>(y)[x];
      v[0] = p.alpha / 32768.0f, v[1] = p.red / 32768.0f, v[2] = p.green / 32768.0f, v[3] = p.blue / 32768.0f;
    } else {
      const auto& p = image_.PixelRow<PF_PixelFloat>(y)[x];
      v[0] = p.alpha, v[1] = p.red, v[2] = p.green, v[3] = p.blue;
    }
    if (header_.associated && pick_.index[0] >= 0) {
      for (int k = 1; k < 4; ++k) v[k] *= v[0];
    }
    // Grey files take red, which the effect renders as it renders green and blue.
    for (int k = 3; k >= 0; --k) {
      if (pick_.index[k] < 0) continue;
      uint8_t* at = dst + pick_.offset[k];
      const SampleType type = pick_.type[k];
      if (depth == Depth::k8 && type == SampleType::kUInt8 && !header_.associated) {
        const auto& p = image_.PixelRow<PF_Pixel8>(y)[x];
        const A_u_char c[4] = {p.alpha, p.red, p.green, p.blue};
        *at = c[k];
      } else if (depth == Depth::k16 && type == SampleType::kUInt16 && !header_.associated) {
        const auto& p = image_.PixelRow<PF_Pixel16>(y)[x];
        const A_u_short c[4] = {p.alpha, p.red, p.green, p.blue};
        Put(at, HostToFile16(c[k]));
      } else {
        FloatToSample(v[k], type, at);
      }
    }
  }

  const FileHeader& header_;
  Pick pick_;
  RecordLayout layout_;
  const HostImage& image_;
  Direct direct_;
  bool direct_writes_all_ = false;
  Rows16Functions rgb16_{};
  bool kept_rgb16_ = false;
  const SourceFile* source_ = nullptr;
  std::optional<HostImage> back_;
  std::optional<HostRows> back_convert_;
  std::vector<PF_PixelFloat> floats_;
};

}  // namespace

std::shared_ptr<const InputBytes> FileInputBytes(int fd) { return std::make_shared<DescriptorBytes>(fd); }

std::shared_ptr<const InputBytes> MemoryInputBytes(std::vector<uint8_t> bytes) {
  return std::make_shared<MemoryBytes>(std::move(bytes));
}

void MemoryOutputBytes::Write(const void* data, size_t size, uint64_t offset) {
  if (offset + size > bytes_.size()) bytes_.resize(offset + size);
  std::memcpy(bytes_.data() + offset, data, size);
}

size_t MemoryOutputBytes::Read(void* data, size_t size, uint64_t offset) {
  if (offset >= bytes_.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, bytes_.size() - offset));
  std::memcpy(data, bytes_.data() + offset, n);
  return n;
}

bool CheckImageSize(int width, int height, Depth depth, std::string* reason) {
  if (width <= 0 || height <= 0) {
    *reason = "no two-dimensional image in the file";
    return false;
  }
  if (width > kMaxImageSide || height > kMaxImageSide || int64_t{width} * height > kMaxPixels) {
    *reason = std::to_string(width) + " x " + std::to_string(height) + " is larger than the limit of " +
              std::to_string(kMaxImageSide) + " pixels a side and " + std::to_string(kMaxPixels) +
              " pixels in all";
    return false;
  }
  // Within the limits, a float image of more than about 134 million pixels still needs
  // more than one host world holds.
  if (!minihost::World::Fits(width, height, HostDepth(depth))) {
    *reason = std::to_string(width) + " x " + std::to_string(height) + " at " +
              std::to_string(static_cast<int>(depth)) +
              " bits a channel is more than the 2 GiB a host world can hold";
    return false;
  }
  return true;
}

std::optional<HostImage> ReadWithCodec(const ImageCodec& codec, std::shared_ptr<const InputBytes> bytes,
                                       std::optional<Depth> depth, int threads, ImageHeader* header,
                                       std::shared_ptr<const SourceFile>* source, std::string* reason) {
  std::unique_ptr<ImageDecoder> decoder = codec.Open(bytes, reason);
  if (!decoder) return std::nullopt;
  const FileHeader& file = decoder->Header();
  const int width = file.data.width;
  const int height = file.data.height;
  if (FirstPicked(file) < 0) {
    std::string names;
    for (const Channel& channel : file.channels) names += (names.empty() ? "" : ", ") + channel.name;
    *reason = "no colour or alpha channel among its channels (" + names + ")";
    return std::nullopt;
  }
  const int first = FirstPicked(file);
  const Depth file_depth = NaturalDepth(file.channels[static_cast<size_t>(first)].type);
  const Depth target = depth.value_or(file_depth);
  if (!CheckImageSize(width, height, target, reason)) return std::nullopt;
  if (header) *header = {width, height, static_cast<int>(file.channels.size()), file_depth, codec.name};

  auto kept = std::make_shared<SourceFile>();
  kept->header = file;
  kept->depth = target;
  const RecordLayout layout(file.channels);
  const size_t row_bytes = layout.pixel_bytes * static_cast<size_t>(width);
  const bool keep = source && !HostHoldsAll(file);
  // Without other channels, the values are kept only if the host's pixels do not give
  // them back (an associated file whose every pixel is opaque does), which each band
  // checks as it reads.
  const bool check = keep && ColourOnly(file);
  if (keep) {
    kept->records = LazyBytes(row_bytes * static_cast<size_t>(height));
    kept->kept_rows.assign(static_cast<size_t>(height), 0);
  }

  HostImage image(width, height, target);
  const HostRows convert(file, target, check);
  const int strip = std::max(1, file.strip) * std::max(1, 64 / std::max(1, file.strip));

  // Formats whose rows can be read in any order are read in bands on a few threads, each
  // with its own decoder: decoding and converting, not the disk, bound the reading, and
  // four bands read a 3840 x 2160 float TIFF in a third of the time of one. Eight read
  // a 3840 x 2160 16-bit one in 38 ms against four's 47, yet a 1920 x 1080 one in 23
  // against 16 (each band opens the file anew): eight from 48 MiB of records. Small
  // images take one band.
  const int most_bands = row_bytes * static_cast<size_t>(height) >= (size_t{48} << 20) ? 8 : 4;
  const int bands =
      file.any_order
          ? std::clamp(
                std::min<int>(most_bands,
                              threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency())),
                1, std::max(1, height / (2 * strip)))
          : 1;
  // Read on one thread, the image's pages are taken at once rather than one fault each.
  if (bands == 1) image.World().PopulatePages();
  std::vector<std::string> messages(static_cast<size_t>(bands));
  std::vector<char> failed(static_cast<size_t>(bands), 0);
  auto band_rows = [&](int k) { return std::min(height, (height / strip * k / bands) * strip); };
  auto read_band_rows = [&](int k) {
    const int y0 = band_rows(k);
    const int y1 = k + 1 == bands ? height : band_rows(k + 1);
    std::unique_ptr<ImageDecoder> own;
    ImageDecoder* reader = decoder.get();
    if (k > 0) {
      own = decoder->Reopen(&messages[k]);
      if (!own) {
        failed[k] = 1;
        return;
      }
      reader = own.get();
    }
    std::vector<uint8_t> buffer(row_bytes * static_cast<size_t>(std::min(strip, y1 - y0)));
    std::vector<PF_PixelFloat> floats;
    std::optional<FileRows> back;
    std::vector<uint8_t> row;
    if (check) {
      back.emplace(file, image, nullptr);
      row.resize(row_bytes);
    }
    for (int s0 = y0; s0 < y1; s0 += strip) {
      const int s1 = std::min(y1, s0 + strip);
      uint8_t* records = buffer.data();
      if (!reader->ReadRows(s0, s1, records, &messages[k])) {
        failed[k] = 1;
        return;
      }
      for (int y = s0; y < s1; ++y) {
        const uint8_t* stored = records + row_bytes * static_cast<size_t>(y - s0);
        const HostRows::Back comes_back = convert.Convert(stored, width, &image, y, &floats);
        if (!keep) continue;
        // Rows the host's pixels give back need no copy: their pages stay untouched.
        if (back && comes_back == HostRows::Back::kExact) continue;
        if (back && comes_back == HostRows::Back::kUnknown) {
          back->Row(y, row.data());
          if (std::memcmp(row.data(), stored, row_bytes) == 0) continue;
        }
        std::memcpy(kept->records.data() + row_bytes * static_cast<size_t>(y), stored, row_bytes);
        kept->kept_rows[static_cast<size_t>(y)] = 1;
      }
    }
  };
  auto read_band = [&](int k) noexcept {
    try {
      read_band_rows(k);
    } catch (const std::bad_alloc&) {
      messages[k] = "out of memory";
      failed[k] = 1;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int k = 1; k < bands; ++k) workers.emplace_back(read_band, k);
    read_band(0);
  }
  for (int k = 0; k < bands; ++k) {
    if (failed[k]) {
      *reason = messages[k].empty() ? "the file ends early or is damaged" : messages[k];
      return std::nullopt;
    }
  }
  if (keep && std::find(kept->kept_rows.begin(), kept->kept_rows.end(), 1) == kept->kept_rows.end()) {
    kept->records = LazyBytes();
    kept->kept_rows.clear();
  }
  if (source) *source = std::move(kept);
  return image;
}

namespace {

SampleType TypeOfBits(int bits) {
  return bits == 8 ? SampleType::kUInt8 : bits == 16 ? SampleType::kUInt16 : SampleType::kFloat;
}

// The type of the host's depth in a format, or the nearest it stores.
SampleType NearestStored(const ImageCodec& codec, SampleType wanted) {
  if (codec.Stores(wanted)) return wanted;
  // Wider first, then narrower: a float render in PNG is 16 bits, 8 bits in OpenEXR half.
  static constexpr SampleType kOrder[] = {SampleType::kUInt8, SampleType::kUInt16, SampleType::kHalf,
                                          SampleType::kFloat};
  const auto* at = std::find(std::begin(kOrder), std::end(kOrder), wanted);
  for (const auto* p = at; p != std::end(kOrder); ++p) {
    if (codec.Stores(*p)) return *p;
  }
  for (const auto* p = at; p != std::begin(kOrder);) {
    if (codec.Stores(*--p)) return *p;
  }
  return SampleType::kFloat;
}

}  // namespace

std::vector<std::string> ChannelsLeftOut(const FileHeader& header, const SourceFile* source) {
  std::vector<std::string> left;
  if (!source) return left;
  const FileHeader& in = source->header;
  for (size_t c = 0; c < in.channels.size(); ++c) {
    const int index = static_cast<int>(c);
    if (index == in.red || index == in.green || index == in.blue || index == in.alpha) continue;
    // A file read through the image helper brings no values of its other channels (in
    // process they are always kept): written as they stand, they would be zeros.
    const bool kept = !source->records.empty() &&
                      std::any_of(header.channels.begin(), header.channels.end(),
                                  [&](const Channel& out) { return out.name == in.channels[c].name; });
    if (!kept) left.push_back(in.channels[c].name);
  }
  return left;
}

std::optional<FileHeader> OutputHeader(const ImageCodec& codec, const HostImage& image,
                                       const SourceFile* source, int bits, std::string* reason) {
  FileHeader header;
  const bool same = source && source->header.format == codec.name &&
                    source->header.data.width == image.Width() &&
                    source->header.data.height == image.Height();
  if (same) {
    header = source->header;
    // A render deeper than the file is written at the render's depth.
    const SampleType deeper =
        NearestStored(codec, image.GetDepth() == Depth::k16 ? SampleType::kUInt16 : SampleType::kFloat);
    for (int index : {header.red, header.green, header.blue, header.alpha}) {
      if (index < 0) continue;
      SampleType& type = header.channels[static_cast<size_t>(index)].type;
      if (static_cast<int>(NaturalDepth(type)) < static_cast<int>(image.GetDepth())) type = deeper;
    }
  } else {
    header.format = codec.name;
    header.data = header.display = Window{0, 0, image.Width(), image.Height()};
    // The file's own type unless the render is deeper than it holds; without a file, the
    // render's depth.
    SampleType type = image.GetDepth() == Depth::k8    ? SampleType::kUInt8
                      : image.GetDepth() == Depth::k16 ? SampleType::kUInt16
                                                       : SampleType::kFloat;
    bool grey = false;
    bool alpha = true;
    if (source) {
      const FileHeader& in = source->header;
      const int first = FirstPicked(in);
      const SampleType in_type = in.channels[static_cast<size_t>(first)].type;
      if (static_cast<int>(NaturalDepth(in_type)) >= static_cast<int>(image.GetDepth())) type = in_type;
      grey = in.red >= 0 && in.red == in.green && in.green == in.blue;
      alpha = in.alpha >= 0;
    }
    // OpenEXR stores 8-bit renders as half, which holds every 8-bit value closely enough
    // to come back, and 16-bit ones as float.
    if (!codec.Stores(SampleType::kUInt8) && type == SampleType::kUInt8) type = SampleType::kHalf;
    if (!codec.Stores(SampleType::kUInt16) && type == SampleType::kUInt16) type = SampleType::kFloat;
    type = NearestStored(codec, type);
    header.associated = alpha && std::string(codec.name) == "openexr";
    if (grey) {
      header.channels.push_back({"Y", type});
      header.red = header.green = header.blue = 0;
    } else {
      header.channels = {{"R", type}, {"G", type}, {"B", type}};
      header.red = 0, header.green = 1, header.blue = 2;
    }
    if (alpha) {
      header.alpha = static_cast<int>(header.channels.size());
      header.channels.push_back({"A", type});
    }
  }
  if (bits != 0) {
    SampleType type = TypeOfBits(bits);
    if (bits == 16 && !codec.Stores(SampleType::kUInt16) && codec.Stores(SampleType::kHalf))
      type = SampleType::kHalf;
    if (!codec.Stores(type)) {
      *reason = std::string(codec.name) + " files cannot hold " + std::to_string(bits) + " bits a channel";
      return std::nullopt;
    }
    for (int index : {header.red, header.green, header.blue, header.alpha}) {
      if (index >= 0) header.channels[static_cast<size_t>(index)].type = type;
    }
  }
  return header;
}

namespace {

// An output's rows converted into the file's records on worker threads, strip after
// strip, ahead of the one thread that hands them to the encoder in order. Converting
// takes several times as long as storing the bytes (a 1920 x 1080 16-bit frame: about
// 45 ms against 5 on one thread), so done in turn it kept the writer idle for most of
// the write. A few strips are held at once, their memory bounded (kHeldBytes, and half
// the records of the whole image), each slot taking a new strip once its last one has
// been encoded.
class StripConverter {
 public:
  // Strips from `first` on (those before it are in the file already).
  StripConverter(const FileHeader& header, const HostImage& image, const SourceFile* source, int strip_rows,
                 int threads, int first = 0)
      : header_(header),
        image_(image),
        source_(source),
        strip_rows_(strip_rows),
        next_(first),
        encoded_(first) {
    const int height = image.Height();
    strips_ = (height + strip_rows - 1) / strip_rows;
    strip_bytes_ = RecordLayout(header.channels).pixel_bytes * static_cast<size_t>(image.Width()) *
                   static_cast<size_t>(std::min(strip_rows, height));
    const size_t budget = std::min(kHeldBytes, strip_bytes_ * static_cast<size_t>(strips_) / 2);
    const int workers = std::min(threads - 1, strips_ - first - 1);
    slots_ = workers > 0
                 ? std::clamp(static_cast<int>(budget / std::max<size_t>(1, strip_bytes_)), 2, workers + 1)
                 : 1;
    buffers_.resize(static_cast<size_t>(slots_));
    converted_.assign(static_cast<size_t>(strips_), 0);
    for (int k = 0; k < std::min(workers, slots_); ++k) workers_.emplace_back([this] { Work(); });
  }
  ~StripConverter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    slot_freed_.notify_all();
  }
  StripConverter(const StripConverter&) = delete;
  StripConverter& operator=(const StripConverter&) = delete;

  int Strips() const { return strips_; }

  // The records of strip s, converted; strips are asked for in order, each once.
  const uint8_t* Records(int s) {
    if (workers_.empty()) {
      Convert(s, &inline_rows_);
      return buffers_[0].get();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    strip_ready_.wait(lock, [&] { return converted_[static_cast<size_t>(s)] || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    return buffers_[static_cast<size_t>(s % slots_)].get();
  }
  // Strip s has been encoded: its slot may take the next.
  void Encoded(int s) {
    if (workers_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      encoded_ = s + 1;
    }
    slot_freed_.notify_all();
  }

 private:
  static constexpr size_t kHeldBytes = size_t{32} << 20;

  void Convert(int s, std::optional<FileRows>* rows) {
    if (!*rows) rows->emplace(header_, image_, source_);
    // Every byte is written (Row), so the memory is not cleared first.
    std::unique_ptr<uint8_t[]>& buffer = buffers_[static_cast<size_t>(s % slots_)];
    if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(strip_bytes_);
    const int y0 = s * strip_rows_;
    const int y1 = std::min(image_.Height(), y0 + strip_rows_);
    for (int y = y0; y < y1; ++y)
      (*rows)->Row(y, buffer.get() + (*rows)->RowBytes() * static_cast<size_t>(y - y0));
  }

  void Work() {
    std::optional<FileRows> rows;  // this thread's own: it holds scratch rows
    for (;;) {
      int s = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        slot_freed_.wait(lock, [&] { return stop_ || next_ >= strips_ || next_ < encoded_ + slots_; });
        if (stop_ || next_ >= strips_) return;
        s = next_++;
      }
      try {
        Convert(s, &rows);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
        strip_ready_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        converted_[static_cast<size_t>(s)] = 1;
      }
      strip_ready_.notify_all();
    }
  }

  const FileHeader& header_;
  const HostImage& image_;
  const SourceFile* source_;
  const int strip_rows_;
  int strips_ = 0;
  size_t strip_bytes_ = 0;
  int slots_ = 1;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::optional<FileRows> inline_rows_;

  std::mutex mutex_;
  std::condition_variable strip_ready_;
  std::condition_variable slot_freed_;
  std::vector<char> converted_;
  int next_;     // the next strip a worker takes
  int encoded_;  // strips handed to the encoder
  bool stop_ = false;
  std::exception_ptr failure_;
  // Last: they end, joined, before what they use.
  std::vector<std::jthread> workers_;
};

}  // namespace

namespace {

// Strips s0 on of `image` through `encoder`, converted ahead on worker threads.
bool EncodeStrips(ImageEncoder* encoder, const HostImage& image, const FileHeader& header,
                  const SourceFile* source, const EncodeOptions& options, int s0, std::string* reason) {
  const int strip = std::max(1, encoder->StripRows());
  const int height = image.Height();
  if (height <= 0) return true;
  StripConverter strips(header, image, source, strip, std::max(1, options.threads), s0);
  for (int s = s0; s < strips.Strips(); ++s) {
    const int y0 = s * strip;
    if (!encoder->WriteRows(y0, std::min(height, y0 + strip), strips.Records(s), reason)) return false;
    strips.Encoded(s);
  }
  return true;
}

}  // namespace

bool EncodeWithCodec(const ImageCodec& codec, const HostImage& image, const FileHeader& header,
                     const SourceFile* source, const EncodeOptions& options, OutputBytes* out,
                     std::string* reason) {
  std::unique_ptr<ImageEncoder> encoder = codec.CreateEncoder(options);
  if (!encoder->Begin(header, out, reason)) return false;
  if (!EncodeStrips(encoder.get(), image, header, source, options, 0, reason)) return false;
  return encoder->Finish(reason);
}

// ---------------------------------------------------------------- early strips

// The encoder's output, with where each strip's bytes went: a strip written early is
// read back from there.
struct EarlyStrips::Span {
  int strip;
  uint64_t offset;
  size_t size;
  bool contiguous;
};

class EarlyStrips::Recorder final : public OutputBytes {
 public:
  explicit Recorder(OutputBytes* out) : out_(out) {}
  void Write(const void* data, size_t size, uint64_t offset) override {
    if (strip_ >= 0) {
      if (!span_.empty() && span_.back().strip == strip_) {
        span_.back().contiguous = false;  // a strip in pieces is not read back: written again
      } else {
        span_.push_back({strip_, offset, size, true});
      }
    }
    out_->Write(data, size, offset);
  }
  size_t Read(void* data, size_t size, uint64_t offset) override { return out_->Read(data, size, offset); }
  uint64_t End() const override { return out_->End(); }

  void Strip(int s) { strip_ = s; }
  const std::vector<Span>& Spans() const { return span_; }

 private:
  OutputBytes* out_;
  int strip_ = -1;
  std::vector<Span> span_;
};

EarlyStrips::EarlyStrips(const ImageCodec& codec, const HostImage& image, const FileHeader& header,
                         const SourceFile* source, const EncodeOptions& options, OutputBytes* out,
                         int read_fd)
    : header_(header),
      source_(source),
      options_(options),
      read_fd_(read_fd),
      recorder_(std::make_unique<Recorder>(out)),
      encoder_(codec.CreateEncoder(options)) {
  if (!encoder_->Begin(header_, recorder_.get(), &failure_)) return;
  strip_rows_ = std::max(1, encoder_->StripRows());
  height_ = image.Height();
  strips_ = (height_ + strip_rows_ - 1) / strip_rows_;
  rows_in_strip_ = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(std::max(1, strips_)));
  begun_ = true;
  writer_ = std::jthread([this, &image] { Write(image); });
}

EarlyStrips::~EarlyStrips() { StopWriter(); }

void EarlyStrips::RowsDone(int first, int last) {
  if (!begun_) return;
  first = std::max(first, 0);
  last = std::min(last, height_);
  bool completed = false;
  for (int y = first; y < last;) {
    const int s = y / strip_rows_;
    const int end = std::min(last, (s + 1) * strip_rows_);
    const int need = std::min(height_, (s + 1) * strip_rows_) - s * strip_rows_;
    // Released with the rows' pixels, for the writer that sees the count.
    const int before = rows_in_strip_[static_cast<size_t>(s)].fetch_add(end - y, std::memory_order_acq_rel);
    if (before < need && before + (end - y) >= need) completed = true;
    y = end;
  }
  if (completed) {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }
}

void EarlyStrips::Write(const HostImage& image) {
  std::optional<FileRows> rows;
  std::unique_ptr<uint8_t[]> buffer;
  for (int s = 0; s < strips_; ++s) {
    const int y0 = s * strip_rows_;
    const int y1 = std::min(height_, y0 + strip_rows_);
    bool stopped = false;
    for (;;) {
      const unsigned seen = wake_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) {
        stopped = true;
        break;
      }
      if (rows_in_strip_[static_cast<size_t>(s)].load(std::memory_order_acquire) >= y1 - y0) break;
      wake_.wait(seen, std::memory_order_acquire);
    }
    if (stopped) break;
    try {
      if (!rows) rows.emplace(header_, image, source_);
      if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(rows->RowBytes() * strip_rows_);
    } catch (const std::bad_alloc&) {
      break;  // the rest is stored after the render, the normal way
    }
    for (int y = y0; y < y1; ++y) rows->Row(y, buffer.get() + rows->RowBytes() * static_cast<size_t>(y - y0));
    recorder_->Strip(s);
    const bool ok = encoder_->WriteRows(y0, y1, buffer.get(), &failure_);
    recorder_->Strip(-1);
    if (!ok) break;
    state_.store((s + 1) * 2, std::memory_order_release);
    state_.notify_all();
  }
  state_.fetch_or(1, std::memory_order_release);
  state_.notify_all();
}

void EarlyStrips::StopWriter() {
  if (!writer_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  writer_.join();
}

int EarlyStrips::WaitWritten(int strips) {
  for (;;) {
    const int now = state_.load(std::memory_order_acquire);
    if (now / 2 >= strips || (now & 1) != 0) return now / 2;
    state_.wait(now, std::memory_order_acquire);
  }
}

EarlyStrips::Outcome EarlyStrips::Finish(const HostImage& image, std::string* reason) {
  StopWriter();
  if (!begun_ || !failure_.empty()) {
    *reason = failure_;
    return Outcome::kFailed;
  }
  const int early = state_.load(std::memory_order_acquire) / 2;
  early_ = early;
  // Every strip written early against the rows as the render left them: an effect may
  // write a row again after the iteration that finished it.
  const std::vector<Span>& spans = recorder_->Spans();
  bool same = static_cast<int>(spans.size()) == early;
  for (int s = 0; same && s < early; ++s) {
    const Span& span = spans[static_cast<size_t>(s)];
    const size_t bytes = RecordLayout(header_.channels).pixel_bytes * static_cast<size_t>(image.Width()) *
                         static_cast<size_t>(std::min(height_, (s + 1) * strip_rows_) - s * strip_rows_);
    same = span.strip == s && span.contiguous && span.size == bytes;
  }
  if (same && early > 0) {
    std::atomic<int> next{0};
    std::atomic<bool> differs{false};
    auto check = [&]() noexcept {
      try {
        CheckStrips(image, spans, early, &next, &differs);
      } catch (const std::bad_alloc&) {
        differs.store(true);
      }
    };
    try {
      const int helpers = std::min(std::max(1, options_.threads), early) - 1;
      std::vector<std::jthread> threads;
      for (int k = 0; k < helpers; ++k) threads.emplace_back(check);
      check();
    } catch (const std::system_error&) {
      differs.store(true);  // no thread to spare: written again, the normal way
    }
    same = !differs.load();
  }
  if (!same) return Outcome::kDiffers;
  if (!EncodeStrips(encoder_.get(), image, header_, source_, options_, early, reason))
    return Outcome::kFailed;
  if (!encoder_->Finish(reason)) return Outcome::kFailed;
  return Outcome::kWritten;
}

void EarlyStrips::CheckStrips(const HostImage& image, const std::vector<Span>& spans, int early,
                              std::atomic<int>* next, std::atomic<bool>* differs) const {
  // A row at a time, both copies in the core's own cache: checked a strip at a time, the
  // strip's two copies went through memory again for the comparison.
  FileRows rows(header_, image, source_);
  const size_t row_bytes = rows.RowBytes();
  std::unique_ptr<uint8_t[]> fresh = std::make_unique_for_overwrite<uint8_t[]>(row_bytes);
  std::unique_ptr<uint8_t[]> stored = std::make_unique_for_overwrite<uint8_t[]>(row_bytes);
  const int checked_rows = std::min(height_, early * strip_rows_);
  constexpr int kRowsTaken = 4;
  for (int y0;
       !differs->load(std::memory_order_relaxed) && (y0 = next->fetch_add(kRowsTaken)) < checked_rows;) {
    for (int y = y0; y < std::min(checked_rows, y0 + kRowsTaken); ++y) {
      const Span& span = spans[static_cast<size_t>(y / strip_rows_)];
      const uint64_t offset = span.offset + row_bytes * static_cast<uint64_t>(y % strip_rows_);
      rows.Row(y, fresh.get());
      size_t done = 0;
      while (done < row_bytes) {
        const ssize_t n =
            ::pread(read_fd_, stored.get() + done, row_bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done != row_bytes || std::memcmp(fresh.get(), stored.get(), row_bytes) != 0) {
        differs->store(true);
        return;
      }
    }
  }
}

}  // namespace wispfield::cli

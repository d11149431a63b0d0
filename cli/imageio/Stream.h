// The stream between the tool and its image helper (wispfield-imageio): a header that
// describes one image, then its rows. The helper decodes a file into such a stream on
// its standard output, or encodes one from its standard input; neither side trusts the
// other's bytes beyond what the parser checks.
//
// On the wire: the line "wispfield-image 1", then records, each "KEY LENGTH\n", LENGTH
// bytes and "\n", the last one "pixels LENGTH\n" followed by the rows, top to bottom,
// `channels` samples a pixel, each in native byte order (the two ends are one machine).
//
// One helper serves every file of a run, one file at a time, over a socket: the tool
// sends a request (below; an encode's carries the output file's descriptor and is
// followed by the stream), the helper answers with a reply record: "image" and then the
// stream of a file decoded, or "done" or "refused" with its reason once a file is
// through. A helper that cannot keep its answers in step (a decoder failing halfway
// through the rows) says why on its standard error and ends instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wispfield::imageio {

// How the samples of the rows are stored.
enum class Sample : uint8_t { kUint8, kUint16, kFloat };

inline constexpr size_t SampleBytes(Sample sample) {
  return sample == Sample::kUint8 ? 1 : sample == Sample::kUint16 ? 2 : 4;
}
const char* SampleName(Sample sample);

// One of the file's named values (resolution, colour space, camera data...), carried
// from a file read to a file written without being understood on the way: the image
// library's type name ("float", "int[2]", "string"), and the value's bytes (strings:
// each followed by a zero byte).
struct Attribute {
  std::string name;
  std::string type;
  std::string value;
};

struct StreamHeader {
  int width = 0;
  int height = 0;
  int channels = 0;
  Sample sample = Sample::kUint8;
  std::vector<std::string> channel_names;  // one per channel
  int alpha_channel = -1;                  // -1: none
  int z_channel = -1;                      // -1: none
  bool associated = false;                 // colour in the rows is multiplied by alpha
  // The value of full scale of 16-bit samples: 65535 as files store them, or 32768 as
  // the tool's host holds them (the helper then scales them as the file needs).
  int full16 = 65535;
  // The data window's origin, and the display window, as the file gives them.
  int x = 0;
  int y = 0;
  int full_x = 0;
  int full_y = 0;
  int full_width = 0;
  int full_height = 0;
  std::string format;  // the image library's name of the file's format ("jpeg", "dpx")
  // The file's own sample type as the image library names it ("uint8", "uint16",
  // "half", "float") and bits per sample where the file says (10 for a 10-bit DPX; 0
  // when it does not): what a file written from this one keeps where it can.
  std::string file_type;
  int bits = 0;
  // How many channels that file had, and whether one was alpha (0: not known): a file
  // written from this one keeps a grey or opaque image in fewer channels as it had.
  int file_channels = 0;
  bool file_alpha = false;
  // Of the rows to encode: every pixel grey, every pixel opaque (false: not known).
  bool all_grey = false;
  bool all_opaque = false;
  std::vector<Attribute> attributes;

  size_t RowBytes() const {
    return static_cast<size_t>(width) * static_cast<size_t>(channels) * SampleBytes(sample);
  }
  size_t PixelBytes() const { return RowBytes() * static_cast<size_t>(height); }
};

// The largest image either end accepts: as the tool's own limits (ImageFiles.h), and
// at most this many channels.
inline constexpr int kMaxStreamSide = 32768;
inline constexpr int64_t kMaxStreamPixels = int64_t{1} << 30;
inline constexpr int kMaxStreamChannels = 64;

// The header as bytes, through the "pixels" record; the rows follow it.
std::string SerializeHeader(const StreamHeader& header);

// Reads up to `size` bytes into `buffer`; returns how many (0 at the end of the stream),
// or -1 on an error.
using ReadBytes = std::function<long(void* buffer, size_t size)>;

// Reads a header through `read`, leaving the stream at the first row. False with the
// reason in `*error` when the stream ends early, breaks the format or describes an
// image beyond the limits.
bool ParseHeader(const ReadBytes& read, StreamHeader* header, std::string* error);

// What the tool asks of the helper for one file: "decode" FILE at `depth` (8, 16, 32;
// 0 the file's own), or "encode" the stream that follows into the descriptor sent with
// the request, as the file FILE becomes. `threads` bounds the library's threads (0: as
// many as help).
//
// On the wire: the line "wispfield-request 1", records as the header's, and "end 0\n\n".
struct Request {
  std::string command;
  std::string file;
  int depth = 0;
  int threads = 0;
};
std::string SerializeRequest(const Request& request);
bool ParseRequest(const ReadBytes& read, Request* request, std::string* error);

// The helper's answer about one file, one record: "image 0", "done 0", or "refused"
// with the reason in one line.
struct Reply {
  enum class Kind : uint8_t { kImage, kDone, kRefused };
  Kind kind = Kind::kDone;
  std::string message;  // of a refusal
};
std::string SerializeReply(const Reply& reply);
bool ParseReply(const ReadBytes& read, Reply* reply, std::string* error);

// Reads exactly `size` bytes; false when the stream ends first or fails.
bool ReadExactly(const ReadBytes& read, void* buffer, size_t size);

}  // namespace wispfield::imageio

/*
 * Turns requests, replies and image headers into bytes and back, for the exchange between the tool
 * and its image helper. The messages share one framing: a line with a key and a byte count, then
 * that many bytes of value and a newline. Requests and headers open with a fixed magic line, while
 * a reply is a single record. The parsers pull their bytes through a caller's read function and
 * consume nothing past the message, so after a header the same reader stands at the first byte of
 * the pixel rows. A parse that returns false leaves the reader somewhere inside the message and
 * its output partly filled.
 */
#include "cli/imageio/Stream.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace wispfield::imageio {

namespace {

constexpr std::string_view kMagic = "wispfield-image 1\n";
// No record of a sane header comes near these; a stream beyond them is refused before
// its bytes are held.
constexpr size_t kMaxRecord = size_t{64} << 20;
// Bounds the sum of the values' lengths. The key lines are not counted in it.
constexpr size_t kMaxHeader = size_t{256} << 20;
// A record with an empty value adds nothing to the byte total, so the number of records needs a
// bound of its own.
constexpr int kMaxRecords = 100000;
constexpr std::string_view kRequestMagic = "wispfield-request 1\n";
// A file's name, or a refusal's reason.
constexpr size_t kMaxText = size_t{64} << 10;

// The count covers the value alone, not its closing newline: key "format" with value "png" becomes
// "format 3\npng\n". Since the reader goes by the count, a value may hold newlines or zero bytes.
// A key may not hold a space or a newline, and its whole line has to fit the 64 characters the
// readers allow.
void Record(std::string* out, std::string_view key, std::string_view value) {
  out->append(key);
  out->push_back(' ');
  out->append(std::to_string(value.size()));
  out->push_back('\n');
  out->append(value);
  out->push_back('\n');
}

// Numbers travel as decimal text, so -1 under "alpha" is written as "alpha 2\n-1\n".
void Record(std::string* out, std::string_view key, long long value) {
  Record(out, key, std::to_string(value));
}

// The whole text must be one number: "", "+5", " 5" and "12x" are refused. For "12x" the 12 is
// already stored in `*value`, so that is only meaningful after a true return.
bool ToInt(std::string_view text, long long* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads one line of at most `limit` bytes, without its "\n".
bool ReadLine(const ReadBytes& read, size_t limit, std::string* line) {
  // Taken a byte at a time because the reader cannot be given bytes back: whatever follows the
  // newline belongs to the value or to the pixel rows.
  line->clear();
  char c = 0;
  // With a limit of 64, the `<=` lets a line of 64 characters still have its newline read; a 65th
  // character ends the loop and the line is refused.
  while (line->size() <= limit) {
    if (!ReadExactly(read, &c, 1)) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

// Each zero byte ends a part, so "R\0G\0" gives two parts and "R\0\0" gives "R" and an empty one.
// A last part without its zero is kept, and empty text gives no parts.
std::vector<std::string> SplitZero(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) parts.emplace_back(text.substr(start));
  return parts;
}

// One record's key and value, the value at most `limit` bytes.
bool ReadRecord(const ReadBytes& read, size_t limit, std::string* key, std::string* value,
                std::string* error) {
  std::string line;
  if (!ReadLine(read, 64, &line)) {
    *error = "ends early or is damaged";
    return false;
  }
  const size_t space = line.find(' ');
  long long length = 0;
  if (space == std::string::npos || !ToInt(std::string_view(line).substr(space + 1), &length) || length < 0) {
    *error = "is damaged";
    return false;
  }
  // Checked before the value is given memory, so a huge claimed length costs nothing. Negative
  // lengths are already refused above, which keeps the cast from turning them into large ones.
  if (static_cast<unsigned long long>(length) > limit) {
    *error = "is too large";
    return false;
  }
  *key = line.substr(0, space);
  value->assign(static_cast<size_t>(length), '\0');
  // The byte after the value has to be the newline Record() wrote. Anything else means that the
  // count and the value disagree, and the next key would be read from the wrong place.
  char end = 0;
  if (!ReadExactly(read, value->data(), value->size()) || !ReadExactly(read, &end, 1) || end != '\n') {
    *error = "ends early or is damaged";
    return false;
  }
  return true;
}

}  // namespace

std::string SerializeRequest(const Request& request) {
  std::string out(kRequestMagic);
  Record(&out, "command", request.command);
  Record(&out, "file", request.file);
  Record(&out, "depth", request.depth);
  Record(&out, "threads", request.threads);
  Record(&out, "end", "");
  return out;
}

bool ParseRequest(const ReadBytes& read, Request* request, std::string* error) {
  std::string magic(kRequestMagic.size(), '\0');
  if (!ReadExactly(read, magic.data(), magic.size()) || magic != kRequestMagic) {
    *error = "the request does not start as one";
    return false;
  }
  *request = Request{};
  std::string key, value, why;
  // SerializeRequest writes five records, the closing "end" among them. The rest of the sixteen
  // leaves room for keys not known here, which are read and passed over.
  for (int records = 0; records < 16; ++records) {
    if (!ReadRecord(read, kMaxText, &key, &value, &why)) {
      *error = "the request " + why;
      return false;
    }
    long long number = 0;
    bool ok = true;
    if (key == "end") {
      // What a request must have is checked only here, since the records may come in any order.
      // One given twice keeps its later value.
      if ((request->command != "decode" && request->command != "encode") || request->file.empty()) {
        *error = "the request names no command or no file";
        return false;
      }
      return true;
    } else if (key == "command") {
      request->command = value;
    } else if (key == "file") {
      // A C string stops at the first zero byte, so a name holding one could stand for a
      // different, shorter path once used as such.
      ok = value.find('\0') == std::string::npos;
      request->file = value;
    } else if (key == "depth") {
      ok = ToInt(value, &number) && (number == 0 || number == 8 || number == 16 || number == 32);
      request->depth = static_cast<int>(number);
    } else if (key == "threads") {
      ok = ToInt(value, &number) && number >= 0 && number <= 4096;
      request->threads = static_cast<int>(number);
    }
    // The fields above are stored before this check, so a refused request may hold the bad value.
    if (!ok) {
      *error = "the request has a bad '" + key + "' record";
      return false;
    }
  }
  *error = "the request has too many records";
  return false;
}

std::string SerializeReply(const Reply& reply) {
  std::string out;
  switch (reply.kind) {
    case Reply::Kind::kImage:
      Record(&out, "image", "");
      break;
    case Reply::Kind::kDone:
      Record(&out, "done", "");
      break;
    case Reply::Kind::kRefused: {
      std::string message =
          reply.message.empty() ? "refused without a reason" : reply.message.substr(0, kMaxText);
      for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      Record(&out, "refused", message);
      break;
    }
  }
  return out;
}

bool ParseReply(const ReadBytes& read, Reply* reply, std::string* error) {
  std::string key, value, why;
  if (!ReadRecord(read, kMaxText, &key, &value, &why)) {
    *error = "the reply " + why;
    return false;
  }
  *reply = Reply{};
  // "image" and "done" must come with an empty value and "refused" with a non-empty one; any other
  // pairing is an error, unlike unknown keys in a request or a header.
  if (key == "image" && value.empty()) {
    reply->kind = Reply::Kind::kImage;
  } else if (key == "done" && value.empty()) {
    reply->kind = Reply::Kind::kDone;
  } else if (key == "refused" && !value.empty() && value.find_first_of("\n\r") == std::string::npos) {
    reply->kind = Reply::Kind::kRefused;
    reply->message = value;
  } else {
    *error = "the reply is not one the helper gives";
    return false;
  }
  return true;
}

const char* SampleName(Sample sample) {
  switch (sample) {
    case Sample::kUint8:
      return "uint8";
    case Sample::kUint16:
      return "uint16";
    case Sample::kFloat:
      return "float";
  }
  // Reached only by a value outside the enumeration; ParseHeader refuses this name.
  return "?";
}

std::string SerializeHeader(const StreamHeader& header) {
  std::string out(kMagic);
  Record(&out, "width", header.width);
  Record(&out, "height", header.height);
  Record(&out, "channels", header.channels);
  Record(&out, "sample", SampleName(header.sample));
  // Each name is followed by a zero byte rather than separated by one, so an empty last name
  // survives: "Y" and "" become "Y\0\0", which SplitZero turns back into two names.
  std::string names;
  for (const std::string& name : header.channel_names) {
    names.append(name);
    names.push_back('\0');
  }
  Record(&out, "names", names);
  Record(&out, "alpha", header.alpha_channel);
  Record(&out, "z", header.z_channel);
  Record(&out, "associated", header.associated ? 1 : 0);
  Record(&out, "full16", header.full16);
  Record(&out, "window", std::to_string(header.x) + " " + std::to_string(header.y));
  Record(&out, "display",
         std::to_string(header.full_x) + " " + std::to_string(header.full_y) + " " +
             std::to_string(header.full_width) + " " + std::to_string(header.full_height));
  Record(&out, "format", header.format);
  Record(&out, "file-type", header.file_type);
  Record(&out, "bits", header.bits);
  Record(&out, "file-channels", header.file_channels);
  Record(&out, "file-alpha", header.file_alpha ? 1 : 0);
  Record(&out, "all-grey", header.all_grey ? 1 : 0);
  Record(&out, "all-opaque", header.all_opaque ? 1 : 0);
  for (const Attribute& a : header.attributes) {
    // The type and the name must be free of zero bytes, because the reader splits at the first
    // two. The value comes last and may contain them.
    std::string value = a.type;
    value.push_back('\0');
    value.append(a.name);
    value.push_back('\0');
    value.append(a.value);
    Record(&out, "attribute", value);
  }
  // The last record's length line is followed directly by the rows.
  out.append("pixels " + std::to_string(header.PixelBytes()) + "\n");
  return out;
}

// Loops because one read may give less than was asked for. An end and a failure both count as
// false, and the bytes taken before it are gone from the reader. A size of 0 succeeds without a
// read, as empty values need.
bool ReadExactly(const ReadBytes& read, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const long n = read(bytes + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ParseHeader(const ReadBytes& read, StreamHeader* header, std::string* error) {
  auto fail = [&](const std::string& reason) {
    *error = reason;
    return false;
  };
  std::string magic(kMagic.size(), '\0');
  if (!ReadExactly(read, magic.data(), magic.size())) return fail("the stream ended before its header");
  if (magic != kMagic) return fail("the stream does not start with an image header");

  *header = StreamHeader{};
  size_t total = 0;
  bool have_size = false;
  std::string line;
  for (int records = 0; records < kMaxRecords; ++records) {
    if (!ReadLine(read, 64, &line)) return fail("the stream's header ends early or is damaged");
    const size_t space = line.find(' ');
    long long length = 0;
    if (space == std::string::npos || !ToInt(std::string_view(line).substr(space + 1), &length) ||
        length < 0) {
      return fail("the stream's header is damaged");
    }
    const std::string key = line.substr(0, space);
    // Handled before the length limits and the reading of a value: this length counts the rows
    // that follow, which are left to the caller. The checks that compare records with each other
    // wait until here because the records may come in any order.
    if (key == "pixels") {
      if (!have_size) return fail("the stream's header gives no size");
      // Names may be left out altogether, but if given there must be one for each channel.
      if (!header->channel_names.empty() &&
          header->channel_names.size() != static_cast<size_t>(header->channels)) {
        return fail("the stream's channel names do not match its channels");
      }
      // The records' own ranges only hold these below the general channel limit; the image's real
      // count may arrive after them. An index of -1 passes.
      if (header->alpha_channel >= header->channels || header->z_channel >= header->channels) {
        return fail("the stream's alpha or depth channel is not one of its channels");
      }
      if (static_cast<unsigned long long>(length) != header->PixelBytes()) {
        return fail("the stream's pixel count does not match its size");
      }
      return true;
    }
    // The single limit is tested first, so an oversized length is never added and the total cannot
    // wrap. Four records of 64 MiB just fill the 256 MiB; one more byte is refused.
    if (static_cast<size_t>(length) > kMaxRecord || (total += static_cast<size_t>(length)) > kMaxHeader) {
      return fail("the stream's header is too large");
    }
    std::string value(static_cast<size_t>(length), '\0');
    char end = 0;
    if (!ReadExactly(read, value.data(), value.size()) || !ReadExactly(read, &end, 1) || end != '\n') {
      return fail("the stream's header ends early or is damaged");
    }
    long long number = 0;
    // The range is checked in 64 bits before the value is narrowed to int, and a refused value
    // leaves the target as it was.
    auto integer = [&](int* target, long long low, long long high) {
      if (!ToInt(value, &number) || number < low || number > high) return false;
      *target = static_cast<int>(number);
      return true;
    };
    bool ok = true;
    if (key == "width") {
      ok = integer(&header->width, 1, kMaxStreamSide);
    } else if (key == "height") {
      ok = integer(&header->height, 1, kMaxStreamSide);
    } else if (key == "channels") {
      ok = integer(&header->channels, 1, kMaxStreamChannels);
    } else if (key == "sample") {
      if (value == "uint8") {
        header->sample = Sample::kUint8;
      } else if (value == "uint16") {
        header->sample = Sample::kUint16;
      } else if (value == "float") {
        header->sample = Sample::kFloat;
      } else {
        ok = false;
      }
    } else if (key == "names") {
      header->channel_names = SplitZero(value);
    } else if (key == "alpha") {
      ok = integer(&header->alpha_channel, -1, kMaxStreamChannels - 1);
    } else if (key == "z") {
      ok = integer(&header->z_channel, -1, kMaxStreamChannels - 1);
    } else if (key == "associated") {
      int flag = 0;
      ok = integer(&flag, 0, 1);
      header->associated = flag == 1;
    } else if (key == "full16") {
      ok = integer(&header->full16, 1, 65535);
    } else if (key == "window" || key == "display") {
      std::vector<long long> numbers;
      size_t start = 0;
      // The `<=` makes a trailing space an error: "10 20 " yields a last, empty piece at the end
      // of the text, which ToInt refuses. An empty value fails the same way.
      while (start <= value.size()) {
        size_t stop = value.find(' ', start);
        if (stop == std::string::npos) stop = value.size();
        if (!ToInt(std::string_view(value).substr(start, stop - start), &number) || number < -(1LL << 30) ||
            number > (1LL << 30)) {
          ok = false;
          break;
        }
        numbers.push_back(number);
        start = stop + 1;
      }
      // A wrong count of numbers falls through to the refusal, so "window" needs exactly two and
      // "display" exactly four.
      if (ok && key == "window" && numbers.size() == 2) {
        header->x = static_cast<int>(numbers[0]);
        header->y = static_cast<int>(numbers[1]);
      } else if (ok && key == "display" && numbers.size() == 4) {
        header->full_x = static_cast<int>(numbers[0]);
        header->full_y = static_cast<int>(numbers[1]);
        header->full_width = static_cast<int>(numbers[2]);
        header->full_height = static_cast<int>(numbers[3]);
      } else {
        ok = false;
      }
    } else if (key == "format") {
      header->format = value;
    } else if (key == "file-type") {
      header->file_type = value;
    } else if (key == "bits") {
      ok = integer(&header->bits, 0, 64);
    } else if (key == "file-channels") {
      ok = integer(&header->file_channels, 0, kMaxStreamChannels);
    } else if (key == "file-alpha" || key == "all-grey" || key == "all-opaque") {
      int flag = 0;
      ok = integer(&flag, 0, 1);
      bool& target = key == "file-alpha" ? header->file_alpha
                     : key == "all-grey" ? header->all_grey
                                         : header->all_opaque;
      target = flag == 1;
    } else if (key == "attribute") {
      const size_t a = value.find('\0');
      // Without a first zero there is no second search: adding 1 to npos would wrap to 0 and
      // search from the start.
      const size_t b = a == std::string::npos ? a : value.find('\0', a + 1);
      if (b == std::string::npos) {
        ok = false;
      } else {
        // The stream has the type before the name, but the initializer puts the name first, so
        // this line depends on the order of Attribute's members.
        header->attributes.push_back(
            {value.substr(a + 1, b - a - 1), value.substr(0, a), value.substr(b + 1)});
      }
    }
    // Records of keys not known here are passed over: a newer helper may say more.
    if (!ok) return fail("the stream's header has a bad '" + key + "' record");
    // Worked out again after each record, since a repeated key replaces the earlier size. The
    // product is taken in 64 bits: 65536 by 65536 is 4294967296, which a 32-bit int cannot hold.
    have_size = header->width > 0 && header->height > 0 && header->channels > 0;
    if (have_size && static_cast<int64_t>(header->width) * header->height > kMaxStreamPixels) {
      return fail("the stream's image is larger than " + std::to_string(kMaxStreamPixels) + " pixels");
    }
  }
  // Only a "pixels" line ends a header, so this is reached when none came within kMaxRecords
  // records.
  return fail("the stream's header has too many records");
}

}  // namespace wispfield::imageio

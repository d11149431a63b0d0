// OpenEXR through its own library: single-part scanline and tiled files, every channel
// in its own type (half, float, uint), the data and display windows and every other
// attribute kept as the file stores them. Colour is red, green and blue ("R", "G", "B")
// or luminance ("Y", or one colour channel alone), with alpha "A"; every other channel
// (depth, masks, a second view, layers) is kept and written back. Files with several
// parts, deep data or MIP and RIP levels are refused: the tool renders one flat image.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOpaqueAttribute.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfStdIO.h>
#include <ImfTileDescriptionAttribute.h>
#include <ImfVersion.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/files/Codecs.h"
#include "cli/files/FileText.h"

namespace wispfield::cli {

namespace {

// The bytes of a file as the library reads them; a read past the end is the file
// ending early.
class BytesIStream final : public Imf::IStream {
 public:
  explicit BytesIStream(std::shared_ptr<const InputBytes> bytes)
      : Imf::IStream("exr"), bytes_(std::move(bytes)) {}
  // Reads exactly `n` bytes or throws, since the library expects its buffer filled. The negative
  // test comes first because the cast would turn -1 into a huge size. The message's words "ends
  // early" are what Message looks for, so the two must change together.
  bool read(char c[], int n) override {
    if (n < 0 || bytes_->Read(c, static_cast<size_t>(n), pos_) != static_cast<size_t>(n)) {
      throw std::runtime_error("the file ends early");
    }
    pos_ += static_cast<uint64_t>(n);
    // The library's contract: true while bytes remain after this read, false once it took the last
    // one.
    return pos_ < bytes_->Size();
  }
  uint64_t tellg() override { return pos_; }
  // Any position is taken here; one past the end only shows at the next read, which throws.
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  std::shared_ptr<const InputBytes> bytes_;
  uint64_t pos_ = 0;
};

// Keeps its own position and passes it with each write, so the library can seek back and fill in
// the line offset table it left room for. `out_` is borrowed and must outlive the stream.
class BytesOStream final : public Imf::OStream {
 public:
  explicit BytesOStream(OutputBytes* out) : Imf::OStream("exr"), out_(out) {}
  void write(const char c[], int n) override {
    out_->Write(c, static_cast<size_t>(n), pos_);
    pos_ += static_cast<uint64_t>(n);
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }

 private:
  OutputBytes* out_;
  uint64_t pos_ = 0;
};

// What the header holds besides the attributes kept: the layout, which the codec writes
// from the FileHeader itself.
bool Structural(const std::string& name) {
  // Compression is not listed, so it travels as an ordinary attribute and an output keeps its
  // source's. Line order and tiles are listed: an output is written as scanlines from the top
  // down, whatever the source's layout was.
  static const std::set<std::string> kNames = {"channels",  "dataWindow", "displayWindow",
                                               "lineOrder", "tiles",      "type",
                                               "name",      "version",    "chunkCount"};
  return kNames.count(name) != 0;
}

SampleType TypeOf(Imf::PixelType type) {
  return type == Imf::HALF    ? SampleType::kHalf
         : type == Imf::FLOAT ? SampleType::kFloat
                              : SampleType::kUInt32;
}

// Integers of 8 and 16 bits would fall through to FLOAT here; Begin refuses them before it asks.
Imf::PixelType PixelTypeOf(SampleType type) {
  return type == SampleType::kHalf ? Imf::HALF : type == SampleType::kUInt32 ? Imf::UINT : Imf::FLOAT;
}

// Searches for the phrase anywhere in the text, because the library may put words of its own
// around the message BytesIStream threw.
std::string Message(const std::exception& e) {
  const std::string text = OneLine(e.what());
  if (text.find("end of file") != std::string::npos || text.find("ends early") != std::string::npos) {
    return "the file ends early";
  }
  return "damaged OpenEXR data (" + text + ")";
}

// Rows y0 to y1 of the data window as the library's frame buffer over `records`, laid
// out as RecordLayout(header.channels).
Imf::FrameBuffer FrameOf(const FileHeader& header, int y0, int y1, const uint8_t* records) {
  const RecordLayout layout(header.channels);
  const size_t row = layout.pixel_bytes * static_cast<size_t>(header.data.width);
  // The library addresses pixels by their data window coordinates, not by their place in
  // `records`. Make shifts the base pointer so that this origin falls on the first record: with
  // the window at (10, 20) and y0 = 16, pixel (10, 36) is the one at the start of `records`.
  const Imath::V2i origin(header.data.x, header.data.y + y0);
  Imf::FrameBuffer frame;
  for (size_t c = 0; c < header.channels.size(); ++c) {
    // Channels are interleaved, so each slice starts at its channel's offset and steps a whole
    // record per pixel. Make takes a const pointer, which lets this one function serve the
    // encoder, whose records are read, and the decoder, whose records the library fills.
    frame.insert(header.channels[c].name,
                 Imf::Slice::Make(PixelTypeOf(header.channels[c].type), records + layout.offset[c], origin,
                                  header.data.width, y1 - y0, layout.pixel_bytes, row));
  }
  return frame;
}

class ExrDecoder final : public ImageDecoder {
 public:
  // To be called once on a new decoder, as it appends to the header's channels and attributes. On
  // false the reason is set and the decoder is not to be used.
  bool Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
    bytes_ = std::move(bytes);
    try {
      uint8_t start[8] = {};
      bytes_->Read(start, sizeof start, 0);
      int version = 0;
      std::memcpy(&version, start + 4, 4);
      // Asked before InputFile opens the file, since that would show the first part alone and the
      // others would be lost unsaid. A file flagged as multi-part that holds just one part goes on
      // as usual.
      if (Imf::isMultiPart(version)) {
        BytesIStream stream(bytes_);
        Imf::MultiPartInputFile parts(stream, 0);
        if (parts.parts() > 1) {
          std::string names;
          // Names at most eight parts, to keep the message short; a part without a name is given
          // by its number.
          for (int p = 0; p < parts.parts() && p < 8; ++p) {
            const Imf::Header& h = parts.header(p);
            names += (p ? ", " : "") + (h.hasName() ? h.name() : std::to_string(p));
          }
          *reason = "holds " + std::to_string(parts.parts()) + " parts (" + names +
                    "); only single-part OpenEXR files are rendered (split it into one file a part)";
          return false;
        }
      }
      stream_ = std::make_unique<BytesIStream>(bytes_);
      // Zero library threads: decoding runs in the thread that calls ReadRows. The file reads
      // through `*stream_` for as long as it lives.
      file_ = std::make_unique<Imf::InputFile>(*stream_, 0);
    } catch (const std::exception& e) {
      *reason = Message(e);
      return false;
    }
    const Imf::Header& h = file_->header();
    // The type attribute is optional in single-part files, and asking for a missing one throws
    // outside the try block above, hence hasType first. The tile description below is guarded in
    // the same way.
    if (h.hasType() && (h.type() == Imf::DEEPSCANLINE || h.type() == Imf::DEEPTILE)) {
      *reason = "deep images are not supported";
      return false;
    }
    if (h.hasTileDescription() && h.tileDescription().mode != Imf::ONE_LEVEL) {
      *reason = "holds MIP or RIP levels; only single-level OpenEXR files are rendered";
      return false;
    }
    const Imath::Box2i dw = h.dataWindow();
    const Imath::Box2i disp = h.displayWindow();
    header_.format = "openexr";
    header_.data = Window{dw.min.x, dw.min.y, dw.max.x - dw.min.x + 1, dw.max.y - dw.min.y + 1};
    if (dw.max.x < dw.min.x || dw.max.y < dw.min.y || int64_t{dw.max.x} - dw.min.x + 1 > INT32_MAX ||
        int64_t{dw.max.y} - dw.min.y + 1 > INT32_MAX) {
      header_.data.width = header_.data.height = 0;
    }
    header_.display =
        Window{disp.min.x, disp.min.y, disp.max.x - disp.min.x + 1, disp.max.y - disp.min.y + 1};
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
      // FrameOf gives every channel one value per pixel, which a subsampled channel does not have.
      if (c.channel().xSampling != 1 || c.channel().ySampling != 1) {
        *reason = std::string("channel ") + c.name() + " is subsampled, which the tool does not read";
        return false;
      }
      // The library lists channels sorted by name, so a file with R, G, B and A gets alpha 0, blue
      // 1, green 2 and red 3. These indices, not the usual colour order, are how the records are
      // laid out.
      const int index = static_cast<int>(header_.channels.size());
      const std::string name = c.name();
      if (name == "R") header_.red = index;
      if (name == "G") header_.green = index;
      if (name == "B") header_.blue = index;
      if (name == "A") header_.alpha = index;
      header_.channels.push_back({name, TypeOf(c.channel().type)});
    }
    // One colour channel alone is grey, as a lone luminance channel is.
    const int colours = (header_.red >= 0) + (header_.green >= 0) + (header_.blue >= 0);
    // The two absent channels are negative, so max picks the one present: with G alone at index 2,
    // all three become 2. With two colours present, the third stays negative.
    if (colours == 1)
      header_.red = header_.green = header_.blue = std::max({header_.red, header_.green, header_.blue});
    // Y counts as the picture only when there is no R, G or B; beside those it stays one of the
    // other channels.
    if (colours == 0) {
      for (size_t i = 0; i < header_.channels.size(); ++i) {
        if (header_.channels[i].name == "Y") header_.red = header_.green = header_.blue = static_cast<int>(i);
      }
    }
    // By OpenEXR's convention colour is stored already multiplied by alpha.
    header_.associated = header_.alpha >= 0;
    for (auto a = h.begin(); a != h.end(); ++a) {
      if (Structural(a.name())) continue;
      // Stores the value as the bytes it has in a file, so even a type the library does not know
      // passes through unchanged. Begin reads them back with the same version constant.
      Imf::StdOSStream os;
      a.attribute().writeValueTo(os, Imf::EXR_VERSION);
      const std::string value = os.str();
      header_.attributes.push_back(
          {a.name(), a.attribute().typeName(), std::vector<uint8_t>(value.begin(), value.end())});
    }
    // Each ReadRows call sets its own frame buffer and names its scanlines, so no strip depends on
    // the one before.
    header_.any_order = true;
    // For a tiled file a strip is one tile high, so a read takes whole rows of tiles; max keeps
    // the strip from being zero rows.
    header_.strip = h.hasTileDescription() ? static_cast<int>(std::max(1u, h.tileDescription().ySize)) : 16;
    return true;
  }

  const FileHeader& Header() const override { return header_; }

  bool ReadRows(int y0, int y1, uint8_t* records, std::string* reason) override {
    try {
      file_->setFrameBuffer(FrameOf(header_, y0, y1, records));
      // The library's range includes its last scanline, while y1 is excluded: a window starting at
      // -5 with rows 0 to 16 reads scanlines -5 to 10.
      file_->readPixels(header_.data.y + y0, header_.data.y + y1 - 1);
    } catch (const std::exception& e) {
      *reason = Message(e);
      return false;
    }
    return true;
  }

  // The new decoder shares the bytes but has its own stream position and frame buffer, the state
  // that two reads at once would disturb. The header is parsed again, so this can fail with a
  // reason and null.
  std::unique_ptr<ImageDecoder> Reopen(std::string* reason) const override {
    auto other = std::make_unique<ExrDecoder>();
    if (!other->Open(bytes_, reason)) return nullptr;
    return other;
  }

 private:
  // Held for Reopen as well as for the stream. `file_` is declared after `stream_`, so it is
  // destroyed first, while the stream it uses still exists.
  std::shared_ptr<const InputBytes> bytes_;
  std::unique_ptr<BytesIStream> stream_;
  std::unique_ptr<Imf::InputFile> file_;
  FileHeader header_;
};

class ExrEncoder final : public ImageEncoder {
 public:
  explicit ExrEncoder(const EncodeOptions& options) : options_(options) {}

  // Keeps a copy of the header, from which WriteRows lays out its records. The windows turn from
  // sizes into inclusive corners: x 0 and width 1920 become 0 to 1919.
  bool Begin(const FileHeader& header, OutputBytes* out, std::string* reason) override {
    header_ = header;
    try {
      const Window& d = header.data;
      const Window& s = header.display;
      Imf::Header h(Imath::Box2i({s.x, s.y}, {s.x + s.width - 1, s.y + s.height - 1}),
                    Imath::Box2i({d.x, d.y}, {d.x + d.width - 1, d.y + d.height - 1}));
      // The general image library's default, kept for files that bring none.
      h.compression() = Imf::ZIP_COMPRESSION;
      // Runs after the default compression is set, so a source's own compression attribute
      // replaces it. newAttribute throws on a type the library does not know; OpaqueAttribute
      // carries such a value as plain bytes.
      for (const Attribute& a : header.attributes) {
        std::unique_ptr<Imf::Attribute> value(Imf::Attribute::knownType(a.type.c_str())
                                                  ? Imf::Attribute::newAttribute(a.type.c_str())
                                                  : new Imf::OpaqueAttribute(a.type.c_str()));
        Imf::StdISStream is;
        is.str(std::string(a.value.begin(), a.value.end()));
        // The size is passed because some types, strings and opaque ones among them, do not store
        // their own length.
        value->readValueFrom(is, static_cast<int>(a.value.size()), Imf::EXR_VERSION);
        h.insert(a.name, *value);
      }
      for (const Channel& c : header.channels) {
        if (c.type == SampleType::kUInt8 || c.type == SampleType::kUInt16) {
          *reason = "OpenEXR holds half, float or uint channels";
          return false;
        }
        h.channels().insert(c.name, Imf::Channel(PixelTypeOf(c.type)));
      }
      stream_ = std::make_unique<BytesOStream>(out);
      // The constructor already writes the header through `stream_`, so attributes and channels
      // must be complete by now.
      file_ = std::make_unique<Imf::OutputFile>(*stream_, h, std::max(0, options_.threads));
    } catch (const std::exception& e) {
      *reason = std::string("cannot start the OpenEXR file (") + e.what() + ")";
      return false;
    }
    return true;
  }

  bool WriteRows(int y0, int y1, const uint8_t* records, std::string* reason) override {
    try {
      file_->setFrameBuffer(FrameOf(header_, y0, y1, records));
      // writePixels takes only a count and goes on from the scanline after the last one written.
      // Strips must therefore come from row 0 downwards without gaps or repeats, or the frame
      // buffer set for y0 would not match the scanlines being stored.
      file_->writePixels(y1 - y0);
    } catch (const std::exception& e) {
      *reason = std::string("cannot write the OpenEXR file (") + e.what() + ")";
      return false;
    }
    return true;
  }

  bool Finish(std::string* reason) override {
    try {
      file_.reset();  // writes the line offsets
    } catch (const std::exception& e) {
      *reason = std::string("cannot finish the OpenEXR file (") + e.what() + ")";
      return false;
    }
    return true;
  }

 private:
  // `file_` stays last here: its destructor still writes through `stream_`, which must outlive it.
  EncodeOptions options_;
  FileHeader header_;
  std::unique_ptr<BytesOStream> stream_;
  std::unique_ptr<Imf::OutputFile> file_;
};

// The size is tested first, so a shorter input is answered without reading past its bytes.
bool Sniff(const uint8_t* bytes, size_t size) {
  return size >= 4 && bytes[0] == 0x76 && bytes[1] == 0x2f && bytes[2] == 0x31 && bytes[3] == 0x01;
}

// An exact comparison: the extension must come with its dot and in lower case.
bool HasExtension(const std::string& extension) { return extension == ".exr"; }

std::unique_ptr<ImageDecoder> Open(std::shared_ptr<const InputBytes> bytes, std::string* reason) {
  auto decoder = std::make_unique<ExrDecoder>();
  if (!decoder->Open(std::move(bytes), reason)) return nullptr;
  return decoder;
}

std::unique_ptr<ImageEncoder> CreateEncoder(const EncodeOptions& options) {
  return std::make_unique<ExrEncoder>(options);
}

// Narrower than what Begin takes: uint is not offered as a type to store colour in, yet a header
// that already has uint channels is still written.
bool Stores(SampleType type) { return type == SampleType::kHalf || type == SampleType::kFloat; }

}  // namespace

const ImageCodec kExrCodec = {"openexr", Sniff, HasExtension, Open, CreateEncoder, Stores};

}  // namespace wispfield::cli

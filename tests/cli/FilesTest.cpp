// The tool's image handling without the effect: depth conversions, reduction, reading
// and writing files, and the temporary output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/HostImage.h"
#include "cli/files/ImageFiles.h"
#include "cli/files/SafeOutput.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

// This program is not beside the tool, where the image helper is looked for.
const bool kHelperNamed = ::setenv("WISPFIELD_IMAGEIO", WISPFIELD_IMAGEIO_PATH, 0) == 0;
using testing::RawImage;
using testing::ReadRaw;
using testing::ScratchFolder;
using testing::WriteRaw;

TEST(SixteenBitTest, HostValuesSurviveTheFileRangeAndFileValuesMoveAtMostOne) {
  EXPECT_EQ(FileToHost16(0), 0);
  EXPECT_EQ(FileToHost16(65535), 32768);
  EXPECT_EQ(HostToFile16(32768), 65535);
  EXPECT_EQ(HostToFile16(40000), 65535);  // above the host's range: full scale
  for (uint32_t host = 0; host <= 32768; ++host) ASSERT_EQ(FileToHost16(HostToFile16(host)), host) << host;
  for (uint32_t file = 0; file <= 65535; ++file) {
    int back = HostToFile16(FileToHost16(file));
    ASSERT_LE(std::abs(back - static_cast<int>(file)), 1) << file;
  }
}

// The host renders from and into these images' own pixels, so an image must be its
// world: the world's record points at the rows the tool reads and writes, moving hands
// over that very memory, and a copy is equal but its own.
TEST(HostImageTest, IsItsOwnHostWorldAndMovesWithoutCopying) {
  HostImage image(3, 2, Depth::k16);
  image.PixelRow<PF_Pixel16>(1)[2] = {32768, 1, 2, 3};
  const PF_EffectWorld& world = *image.World().get();
  EXPECT_EQ(world.data, image.Row(0));
  EXPECT_EQ(static_cast<size_t>(world.rowbytes), image.Stride());
  EXPECT_EQ(image.Row(1), image.Row(0) + image.Stride());
  EXPECT_EQ(image.RowBytes(), 3 * sizeof(PF_Pixel16));
  EXPECT_EQ(image.World().At<PF_Pixel16>(2, 1).red, 1);
  EXPECT_EQ(image.World().depth(), minihost::Depth::k16);

  const uint8_t* pixels = image.Row(0);
  HostImage copy = image;
  EXPECT_EQ(copy, image);
  EXPECT_NE(copy.Row(0), pixels);
  HostImage moved = std::move(image);
  EXPECT_EQ(moved.Row(0), pixels);
  EXPECT_EQ(moved.World().get()->data, pixels);
  EXPECT_TRUE(image.Empty());
  copy.PixelRow<PF_Pixel16>(0)[0].alpha = 7;
  EXPECT_FALSE(copy == moved);
  EXPECT_EQ(moved.PixelRow<PF_Pixel16>(0)[0].alpha, 0);
}

TEST(ReduceTest, AveragesBlocksWeightedByAlpha) {
  HostImage image(3, 2, Depth::k8);
  // Opaque red beside transparent green: the block keeps red, at half alpha.
  image.PixelRow<PF_Pixel8>(0)[0] = {255, 255, 0, 0};
  image.PixelRow<PF_Pixel8>(0)[1] = {0, 0, 255, 0};
  image.PixelRow<PF_Pixel8>(1)[0] = {255, 255, 0, 0};
  image.PixelRow<PF_Pixel8>(1)[1] = {0, 0, 255, 0};
  // The last column is a block of its own, two pixels high.
  image.PixelRow<PF_Pixel8>(0)[2] = {255, 10, 20, 30};
  image.PixelRow<PF_Pixel8>(1)[2] = {255, 30, 40, 50};
  HostImage small = Reduce(image, 2, 2);
  ASSERT_EQ(small.Width(), 2);
  ASSERT_EQ(small.Height(), 1);
  const PF_Pixel8 left = small.PixelRow<PF_Pixel8>(0)[0];
  const PF_Pixel8 right = small.PixelRow<PF_Pixel8>(0)[1];
  EXPECT_EQ(left.alpha, 128);  // 127.5, rounded
  EXPECT_EQ(left.red, 255);
  EXPECT_EQ(left.green, 0);
  EXPECT_EQ(right.alpha, 255);
  EXPECT_EQ(right.red, 20);
  EXPECT_EQ(right.green, 30);
  EXPECT_EQ(right.blue, 40);

  // Wholly transparent blocks keep the plain average of their colour.
  HostImage clear(2, 1, Depth::k32);
  clear.PixelRow<PF_PixelFloat>(0)[0] = {0.0f, 0.25f, 0.5f, 1.0f};
  clear.PixelRow<PF_PixelFloat>(0)[1] = {0.0f, 0.75f, 0.5f, 0.0f};
  const PF_PixelFloat p = Reduce(clear, 2, 1).PixelRow<PF_PixelFloat>(0)[0];
  EXPECT_EQ(p.alpha, 0.0f);
  EXPECT_EQ(p.red, 0.5f);
  EXPECT_EQ(p.blue, 0.5f);
  EXPECT_EQ(Reduce(image, 1, 1), image);
}

TEST(ReadImageTest, ChannelLayoutsDepthsAndAssociation) {
  ScratchFolder folder;
  // Grey becomes RGB, without alpha opaque.
  WriteRaw(folder / "grey.png", RawImage<uint8_t>{2, 1, 1, {7, 200}}, TypeDesc::UINT8);
  ImageHeader header;
  std::string error;
  auto grey = ReadImageFile(folder / "grey.png", std::nullopt, &header, &error);
  ASSERT_TRUE(grey) << error;
  EXPECT_EQ(header.file_depth, Depth::k8);
  EXPECT_EQ(header.format, "png");
  const PF_Pixel8 g = grey->PixelRow<PF_Pixel8>(0)[1];
  EXPECT_EQ(g.alpha, 255);
  EXPECT_EQ(g.red, 200);
  EXPECT_EQ(g.green, 200);
  EXPECT_EQ(g.blue, 200);

  // An 8-bit file asked for at 16 bits: value / 255 x 32768, rounded.
  auto deep = ReadImageFile(folder / "grey.png", Depth::k16, nullptr, &error);
  ASSERT_TRUE(deep) << error;
  EXPECT_EQ(deep->GetDepth(), Depth::k16);
  EXPECT_EQ(deep->PixelRow<PF_Pixel16>(0)[0].red, 900);  // 7 / 255 x 32768 = 899.5...
  EXPECT_EQ(deep->PixelRow<PF_Pixel16>(0)[0].alpha, 32768);

  // A TIFF stored with associated alpha reads as straight colour.
  WriteRaw(folder / "assoc.tif", RawImage<uint8_t>{1, 1, 4, {50, 100, 0, 128}}, TypeDesc::UINT8, true);
  auto tiff = ReadImageFile(folder / "assoc.tif", std::nullopt, nullptr, &error);
  ASSERT_TRUE(tiff) << error;
  const PF_Pixel8 t = tiff->PixelRow<PF_Pixel8>(0)[0];
  EXPECT_EQ(t.alpha, 128);
  EXPECT_EQ(t.red, 100);    // 50 x 255 / 128 = 99.6
  EXPECT_EQ(t.green, 199);  // 100 x 255 / 128 = 199.2
  EXPECT_EQ(t.blue, 0);

  // Half files are float renders.
  WriteRaw(folder / "half.exr", RawImage<float>{1, 1, 3, {0.5f, 2.0f, -1.0f}}, TypeDesc::HALF);
  auto half = ReadImageFile(folder / "half.exr", std::nullopt, &header, &error);
  ASSERT_TRUE(half) << error;
  EXPECT_EQ(header.file_depth, Depth::k32);
  const PF_PixelFloat h = half->PixelRow<PF_PixelFloat>(0)[0];
  EXPECT_EQ(h.alpha, 1.0f);
  EXPECT_EQ(h.red, 0.5f);
  EXPECT_EQ(h.green, 2.0f);
  EXPECT_EQ(h.blue, -1.0f);
}

// Tall enough that TIFF and OpenEXR files are read in bands on several threads, and of
// sizes that are no multiple of the tiles, the file's strips nor the strips and bands the
// reader takes: every layout gives every pixel as written.
TEST(ReadImageTest, TiledStripedAndBandedFilesReadAlike) {
  ScratchFolder folder;
  RawImage<float> image{41, 610, 4, std::vector<float>(41 * 610 * 4)};
  for (size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<float>(i % 97) / 96.0f;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) image.At(x, y, 3) = 1.0f;
  }
  struct Layout {
    const char* name;
    int tile;            // 0: scanlines
    int rows_per_strip;  // TIFF only; 0: the library's choice
    const char* compression;
  };
  const Layout layouts[] = {
      {"tiled.exr", 16, 0, "zip"}, {"lines.exr", 0, 0, "piz"},  {"tiled.tif", 32, 0, "none"},
      {"strips.tif", 0, 7, "zip"}, {"plain.tif", 0, 0, "none"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path path = folder / layout.name;
    auto out = OIIO::ImageOutput::create(path.string());
    OIIO::ImageSpec image_spec(image.width, image.height, 4, TypeDesc::FLOAT);
    image_spec.tile_width = image_spec.tile_height = layout.tile;
    if (layout.rows_per_strip) image_spec.attribute("tiff:RowsPerStrip", layout.rows_per_strip);
    image_spec.attribute("compression", layout.compression);
    image_spec.alpha_channel = 3;
    ASSERT_TRUE(out->open(path.string(), image_spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, image.data.data())) << out->geterror();
    ASSERT_TRUE(out->close());
    out.reset();

    std::string error;
    ImageHeader header;
    auto read = ReadImageFile(path, std::nullopt, &header, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(header.width, 41);
    EXPECT_EQ(header.height, 610);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const PF_PixelFloat p = read->PixelRow<PF_PixelFloat>(y)[x];
        ASSERT_EQ(p.red, image.At(x, y, 0)) << x << ", " << y;
        ASSERT_EQ(p.green, image.At(x, y, 1)) << x << ", " << y;
        ASSERT_EQ(p.blue, image.At(x, y, 2)) << x << ", " << y;
        ASSERT_EQ(p.alpha, 1.0f) << x << ", " << y;
      }
    }
  }
}

TEST(ReadImageTest, RefusesImagesBeyondTheSizeLimitFromTheHeader) {
  ScratchFolder folder;
  WriteRaw(folder / "tall.png",
           RawImage<uint8_t>{1, kMaxImageSide + 1, 1, std::vector<uint8_t>(kMaxImageSide + 1)},
           TypeDesc::UINT8);
  std::string error;
  EXPECT_FALSE(ReadImageFile(folder / "tall.png", std::nullopt, nullptr, &error));
  EXPECT_NE(error.find("1 x 32769 is larger than the limit"), std::string::npos) << error;
  WriteRaw(folder / "edge.png", RawImage<uint8_t>{1, kMaxImageSide, 1, std::vector<uint8_t>(kMaxImageSide)},
           TypeDesc::UINT8);
  EXPECT_TRUE(ReadImageFile(folder / "edge.png", std::nullopt, nullptr, &error)) << error;
}

// Reading a file leaves standard error to everyone else: whatever another thread, a
// sanitizer or the C library reporting a crash writes there during a read arrives in
// full, and the decoders themselves add nothing to it (a refused file's one line is the
// caller's to print).
TEST(ReadImageTest, StandardErrorGetsAllThatOthersWriteDuringReadsAndNothingElse) {
  ScratchFolder folder;
  const RawImage<uint8_t> noise = testing::NoiseRgba8(1024, 768, 5);
  const std::vector<std::string> names = {"in.png", "in.tif", "in.exr", "cut.png", "cut.exr"};
  for (const char* name : {"in.png", "in.tif", "in.exr"}) WriteRaw(folder / name, noise, TypeDesc::UINT8);
  for (const std::string name : {"png", "exr"}) {
    const std::string bytes = testing::ReadText(folder / ("in." + name));
    testing::WriteText(folder / ("cut." + name), bytes.substr(0, bytes.size() / 2));
  }

  // Standard error into a file while the reads run.
  const fs::path captured = folder / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);
  ::close(file);
  std::atomic<bool> done{false};
  int lines = 0;
  std::thread writer([&] {
    while (!done.load()) {
      const std::string line = "line " + std::to_string(lines) + "\n";
      if (::write(STDERR_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      ++lines;
      std::this_thread::yield();
    }
  });
  std::vector<bool> read;
  for (const std::string& name : names) {
    std::string error;
    read.push_back(ReadImageFile(folder / name, std::nullopt, nullptr, &error).has_value());
  }
  done.store(true);
  writer.join();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  EXPECT_EQ(read, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_GT(lines, 0);
  const std::string text = testing::ReadText(captured);
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += "line " + std::to_string(i) + "\n";
  const auto [at, want] = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
  EXPECT_TRUE(at == text.end() && want == expected.end())
      << "after " << std::count(text.begin(), at, '\n') << " of " << lines
      << " lines: " << std::string(at, text.end()).substr(0, 400);
}

TEST(WriteImageTest, FormatsKeepTheDepthAndStraightColour) {
  ScratchFolder folder;
  HostImage image(2, 1, Depth::k16);
  image.PixelRow<PF_Pixel16>(0)[0] = {16384, 32768, 8192, 0};
  image.PixelRow<PF_Pixel16>(0)[1] = {32768, 1, 2, 3};
  std::string error;
  ASSERT_TRUE(WriteImageFile(image, folder / "out.tif", &error)) << error;
  TypeDesc type;
  EXPECT_EQ(testing::FileFormat(folder / "out.tif", &type), "tiff");
  EXPECT_EQ(type, TypeDesc::UINT16);
  RawImage<uint16_t> tif = ReadRaw<uint16_t>(folder / "out.tif");
  EXPECT_EQ(tif.data, (std::vector<uint16_t>{65535, 16384, 0, 32768, 2, 4, 6, 65535}));

  // Without alpha in the format (JPEG), three channels at 8 bits.
  ASSERT_TRUE(WriteImageFile(image, folder / "out.jpg", &error)) << error;
  int channels = 0;
  EXPECT_EQ(testing::FileFormat(folder / "out.jpg", &type, &channels), "jpeg");
  EXPECT_EQ(channels, 3);

  // A float render into PNG keeps 16 bits rather than 8.
  HostImage floats(1, 1, Depth::k32);
  floats.PixelRow<PF_PixelFloat>(0)[0] = {0.5f, 0.25f, 1.5f, -0.5f};
  ASSERT_TRUE(WriteImageFile(floats, folder / "f.png", &error)) << error;
  EXPECT_EQ(testing::FileFormat(folder / "f.png", &type), "png");
  EXPECT_EQ(type, TypeDesc::UINT16);
  EXPECT_EQ(ReadRaw<uint16_t>(folder / "f.png").data, (std::vector<uint16_t>{16384, 65535, 0, 32768}));
}

TEST(WriteImageTest, NothingIsLeftWhenWritingFailsOrIsCalledOff) {
  ScratchFolder folder;
  HostImage image(4, 4, Depth::k8);
  std::string error;
  // Every format the tool writes, called off after the writer has finished: the file it
  // would replace is untouched (no writer opened the destination by its name).
  for (const char* name : {"out.png", "out.tif", "out.exr", "out.dpx", "out.tga", "out.jpg"}) {
    SCOPED_TRACE(name);
    testing::WriteText(folder / name, "previous");
    bool cancelled = false;
    EXPECT_FALSE(WriteImageFile(
        image, folder / name, &error, [] { return false; }, &cancelled));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(testing::ReadText(folder / name), "previous");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{name});
    fs::remove(folder / name);
  }
  testing::WriteText(folder / "out.png", "previous");

  EXPECT_FALSE(WriteImageFile(image, folder / "sub" / "out.png", &error));
  EXPECT_NE(error.find("cannot write '"), std::string::npos) << error;
  EXPECT_FALSE(WriteImageFile(image, folder.Path(), &error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
  EXPECT_FALSE(WriteImageFile(image, "/dev/null", &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.png"});

  ASSERT_TRUE(WriteImageFile(image, folder / "out.png", &error)) << error;
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(ReadRaw<uint8_t>(folder / "out.png").width, 4);
}

TEST(WriteImageTest, ADpxHeaderNamesTheDestinationNotTheTemporaryFile) {
  ScratchFolder folder;
  HostImage image(2, 2, Depth::k8);
  std::string error;
  const fs::path path = folder / "shot.dpx";
  ASSERT_TRUE(WriteImageFile(image, path, &error)) << error;
  ASSERT_LT(path.string().size(), 100u);
  // The generic header's file name: 100 bytes from offset 36, padded with zeros.
  const std::string bytes = testing::ReadText(path);
  ASSERT_GT(bytes.size(), 136u);
  const std::string field = bytes.substr(36, 100);
  EXPECT_EQ(field.substr(0, field.find('\0')), path.string());
}

// The writer's proxy on descriptors that store everything, fail at once, or fail part
// way through one write. The library is always told that all went well; the first
// failure is kept, nothing is written after it, and Finish() gives its reason.
TEST(CheckedFileOutputTest, KeepsTheFirstFailureAndWritesNothingAfterItWhileReportingSuccess) {
  ScratchFolder folder;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string pattern(3 * page, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(1 + i % 251);
  struct Case {
    const char* what;
    std::function<int()> open;
    size_t stored;  // bytes of the pattern that reach the descriptor
    const char* reason;
  };
  constexpr size_t kSealed = ~size_t{0};
  const Case cases[] = {
      {"a regular file",
       [&] { return ::open((folder / "file").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); },
       3 * page, ""},
      // The write that crosses the seal is refused, after a short write of what fits or
      // at once, as the kernel splits it; what it stored is read back from the
      // descriptor (kSealed).
      {"a file that cannot grow beyond a page",
       [&] {
         const int fd = ::memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
         if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(page)) != 0 ||
             ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0)
           return -1;
         return fd;
       },
       kSealed, "Operation not permitted"},
      {"the device that is always full", [] { return ::open("/dev/full", O_RDWR | O_CLOEXEC); }, 0,
       "No space left on device"},
      {"a descriptor open only for reading",
       [&] {
         testing::WriteText(folder / "read-only", "");
         return ::open((folder / "read-only").c_str(), O_RDONLY | O_CLOEXEC);
       },
       0, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int look = ::dup(fd);
    const bool fails = *c.reason != '\0';
    {
      CheckedFileOutput out(fd);
      EXPECT_EQ(out.write(pattern.data(), pattern.size()), pattern.size());
      size_t stored = c.stored;
      if (stored == kSealed) {
        // A leading run of the pattern (which holds no zero byte), then the zeros the
        // file was cut to.
        std::string sealed(page, 'x');
        ASSERT_EQ(::pread(look, sealed.data(), page, 0), static_cast<ssize_t>(page));
        stored = std::min(sealed.find('\0'), page);
        EXPECT_EQ(sealed, pattern.substr(0, stored) + std::string(page - stored, '\0'));
      }
      EXPECT_EQ(out.tell(), static_cast<int64_t>(3 * page));
      // Stored only where nothing failed before.
      EXPECT_EQ(out.pwrite("late", 4, 0), 4u);
      EXPECT_EQ(out.tell(), static_cast<int64_t>(3 * page));
      EXPECT_EQ(out.size(), 3 * page);
      EXPECT_EQ(out.Failure() != 0, fails);

      std::string expected = pattern.substr(0, stored) + std::string(3 * page - stored, '\0');
      if (!fails) expected.replace(0, 4, "late");
      // Reading back gives what was stored, and zeros for the rest, up to the end written.
      std::string back(3 * page + 10, 'x');
      EXPECT_EQ(out.pread(back.data(), back.size(), 0), 3 * page);
      EXPECT_EQ(back.substr(0, 3 * page), expected);
      ASSERT_TRUE(out.seek(page - 2));
      EXPECT_EQ(out.read(back.data(), 4), 4u);
      EXPECT_EQ(back.substr(0, 4), expected.substr(page - 2, 4));
      EXPECT_EQ(out.tell(), static_cast<int64_t>(page + 2));

      std::string reason;
      EXPECT_EQ(out.Finish(&reason), !fails);
      EXPECT_EQ(reason, c.reason);
      // The descriptor itself holds exactly what was stored.
      struct stat st {};
      ASSERT_EQ(::fstat(look, &st), 0);
      std::string held(static_cast<size_t>(st.st_size), '\0');
      ASSERT_EQ(::pread(look, held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
      EXPECT_EQ(held, expected.substr(0, held.size()));
      EXPECT_EQ(held.size(), c.stored == kSealed ? page : fails ? 0 : 3 * page);
    }
    ::close(look);
  }
}

TEST(TempFileTest, IsHiddenBesideTheDestinationAndGoneUnlessCommitted) {
  ScratchFolder folder;
  fs::path temp;
  {
    TempFileBeside file(folder / "a.exr");
    ASSERT_TRUE(file.Ok()) << file.Error();
    temp = file.Path();
    EXPECT_EQ(temp.parent_path(), folder.Path());
    // Short and of one length, so that it fits wherever the destination's name does.
    EXPECT_EQ(temp.filename().string().rfind(".wf-", 0), 0u) << temp;
    EXPECT_EQ(temp.filename().string().size(), 10u) << temp;
    EXPECT_TRUE(fs::exists(temp));
  }
  EXPECT_FALSE(fs::exists(temp));
  {
    TempFileBeside file(folder / "b.exr");
    ASSERT_TRUE(file.Ok());
    std::string error;
    ASSERT_TRUE(file.Commit(&error)) << error;
  }
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"b.exr"});
}

// --no-clobber holds at the rename too: a file that appears at the name after the checks
// and before the commit is left as it is, and the commit fails with the same message.
TEST(TempFileTest, RefusingCommitLeavesAFileMadeMeanwhile) {
  ScratchFolder folder;
  {
    TempFileBeside file(folder / "c.exr", Existing::kRefuse);
    ASSERT_TRUE(file.Ok()) << file.Error();
    testing::WriteText(folder / "c.exr", "made by someone else meanwhile");
    std::string error;
    EXPECT_FALSE(file.Commit(&error));
    EXPECT_EQ(error, "cannot write '" + (folder / "c.exr").string() +
                         "': it exists, and --no-clobber leaves it as it is");
  }
  EXPECT_EQ(testing::ReadText(folder / "c.exr"), "made by someone else meanwhile");
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"c.exr"});
  {
    TempFileBeside file(folder / "d.exr", Existing::kRefuse);
    ASSERT_TRUE(file.Ok()) << file.Error();
    std::string error;
    EXPECT_TRUE(file.Commit(&error)) << error;
  }
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"c.exr", "d.exr"}));
}

}  // namespace
}  // namespace wispfield::cli

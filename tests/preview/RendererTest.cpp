// The preview's render thread on the demo images: its frames are the module's own
// renders, a newer change leaves no older one to finish, and a file that went away is
// reported, not rendered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cli/Demo.h"
#include "cli/files/ImageFiles.h"
#include "cli/preview/Renderer.h"
#include "protocol/WispfieldParams.h"

namespace wispfield::cli::preview {
namespace {

namespace fs = std::filesystem;

TEST(DraftFactorTest, ReducesLargeFramesToASixteenthAndLeavesSmallOnesAlone) {
  // The factor divides each side, so 4 leaves a sixteenth of the pixels, and it goes no higher
  // even at 32768 x 32768. The count of pixels decides, not the longer side: 256 x 256 = 65536
  // stays at 1, 257 x 256 = 65792 gets 2, and so does 1 x 100000.
  const struct {
    int width, height, factor;
  } cases[] = {
      {8, 8, 1},       {256, 256, 1},   {257, 256, 2},  {480, 300, 2}, {1920, 1080, 4},
      {1920, 1200, 4}, {3840, 2160, 4}, {1, 100000, 2}, {300, 300, 2}, {32768, 32768, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DraftFactor(c.width, c.height), c.factor) << c.width << " x " << c.height;
  }
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder. The
    // path must be set before Source() and Map() are called, as both build on it.
    folder_ = fs::temp_directory_path() / ("wispfield-renderer-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::string error;
    ASSERT_TRUE(WriteImageFile(DemoSource(kDemoWidth, kDemoHeight), Source(), &error)) << error;
    ASSERT_TRUE(WriteImageFile(DemoMap(kDemoWidth, kDemoHeight), Map(), &error)) << error;
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path Source() const { return folder_ / "source.png"; }
  fs::path Map() const { return folder_ / "map.png"; }

  // Each call opens a session of its own. A failed open is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and the caller then gets null.
  std::unique_ptr<EffectSession> Session() {
    std::string error;
    auto session = EffectSession::Open(WISPFIELD_MODULE_PATH, &error);
    EXPECT_TRUE(session) << error;
    return session;
  }

  // The state once request `id` has an outcome that is final.
  static RendererState Settled(Renderer& renderer, uint64_t id) {
    // The deadline is checked only between waits, so a request that never settles can hold the
    // test for one wait of five seconds beyond the two minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    uint64_t version = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // Handing back the last version seen lets the next wait look for a newer state instead of
      // returning the same one at once.
      RendererState state = renderer.Wait(version, std::chrono::seconds(5));
      version = state.version;
      for (const RequestStatus& s : state.requests) {
        if (s.id == id && s.outcome != Outcome::kWaiting && s.outcome != Outcome::kRendering) return state;
      }
    }
    ADD_FAILURE() << "request " << id << " never settled";
    return {};
  }

  // The pointer points into `state`, so the caller must keep that state in a variable while using
  // it. Null means the request is not listed.
  static const RequestStatus* Status(const RendererState& state, uint64_t id) {
    for (const RequestStatus& s : state.requests) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  fs::path folder_;
};

TEST_F(RendererTest, TheFullFrameIsTheModulesRenderAndADraftCameFirst) {
  Job job;
  job.settings.type = static_cast<int32_t>(BlurType::DirectionCenter);
  job.settings.sliders[Amount] = ParamTrack::Constant(30.0);
  job.settings.property = 7;
  job.depth = Depth::k16;
  Renderer renderer(Session(), Source(), Map());
  ASSERT_EQ(renderer.Submit(job), 1u);
  RendererState state = Settled(renderer, 1);
  ASSERT_EQ(Status(state, 1)->outcome, Outcome::kDone);
  ASSERT_TRUE(state.frame);
  EXPECT_FALSE(state.frame->draft);
  EXPECT_EQ(state.frame->seq, 2u);  // the draft was the first
  std::shared_ptr<const Frame> full = renderer.LatestFull();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->request, 1u);

  // The expected image is made without the renderer: the same files read at the job's depth, and a
  // second session, as the first was handed over to the renderer. The images must be exactly
  // equal, with no tolerance.
  std::string error;
  auto input = ReadImageFile(Source(), Depth::k16, nullptr, &error);
  auto map = ReadImageFile(Map(), Depth::k16, nullptr, &error);
  ASSERT_TRUE(input && map) << error;
  HostImage expected;
  auto session = Session();
  ASSERT_EQ(session->RenderFrame(*input, &*map, job.settings, 0, &expected), PF_Err_NONE);
  EXPECT_TRUE(*full->image == expected);
  // Four values a pixel, although the image itself is 16 bits deep here.
  EXPECT_EQ(full->rgba.size(), size_t{kDemoWidth} * kDemoHeight * 4);
}

TEST_F(RendererTest, OnlyTheNewestOfQuickChangesIsFinished) {
  Renderer renderer(Session(), Source(), Map());
  for (uint64_t id = 1; id <= 5; ++id) {
    Job job;
    job.depth = Depth::k32;
    job.settings.sliders[Amount] = ParamTrack::Constant(400.0 + static_cast<double>(id));
    // The jobs must be slow enough that none of the first four finishes before the next is
    // submitted, because a kDone among them fails the test.
    job.settings.sliders[MapSoftness] = ParamTrack::Constant(500.0);
    EXPECT_EQ(renderer.Submit(job), id);
  }
  RendererState state = Settled(renderer, 5);
  EXPECT_EQ(Status(state, 5)->outcome, Outcome::kDone);
  for (uint64_t id = 1; id < 5; ++id) {
    const RequestStatus* s = Status(state, id);
    ASSERT_TRUE(s);
    // Either outcome will do, since timing decides how far an older request had come when a newer
    // one replaced it.
    EXPECT_TRUE(s->outcome == Outcome::kCancelled || s->outcome == Outcome::kSkipped)
        << id << ": " << OutcomeName(s->outcome);
  }
  ASSERT_TRUE(renderer.LatestFull());
  EXPECT_EQ(renderer.LatestFull()->request, 5u);
}

TEST_F(RendererTest, AnInputThatWentAwayFailsWithTheReadersMessage) {
  Renderer renderer(Session(), folder_ / "gone.png", std::nullopt);
  // Submitting still succeeds and gives an id; the missing file shows only in that request's
  // outcome.
  EXPECT_EQ(renderer.Submit(Job{}), 1u);
  RendererState state = Settled(renderer, 1);
  const RequestStatus* s = Status(state, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->outcome, Outcome::kFailed);
  EXPECT_NE(s->error.find("gone.png"), std::string::npos) << s->error;
  EXPECT_FALSE(state.frame);
  EXPECT_FALSE(renderer.LatestFull());
}

TEST_F(RendererTest, StoppingDuringARenderCancelsIt) {
  Renderer renderer(Session(), Source(), Map());
  Job job;
  job.depth = Depth::k32;
  job.settings.sliders[Amount] = ParamTrack::Constant(500.0);
  job.settings.sliders[MapSoftness] = ParamTrack::Constant(500.0);
  renderer.Submit(job);
  renderer.Stop();
  // A timeout of zero takes the state as Stop() left it. The request must still be listed then,
  // with any outcome but kDone.
  RendererState state = renderer.Wait(0, std::chrono::seconds(0));
  const RequestStatus* s = Status(state, 1);
  ASSERT_TRUE(s);
  EXPECT_NE(s->outcome, Outcome::kDone);
}

}  // namespace
}  // namespace wispfield::cli::preview

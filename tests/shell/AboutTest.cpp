// The about text: composed once in a working buffer after the host's own message, cut at
// 255 characters, copied into the message field.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "protocol/Protocol.h"
#include "tests/shell/ModuleHost.h"

namespace wispfield::testing {
namespace {

const std::string kComposition =
    "Orvanta 1.8.4\r"
    "Wispfield, v1.6  (Wintel x64)\r"
    "Copyright 2026 Wispfield developers. All rights reserved.\r\r"
    "Vector field blur defined by a selected layer.";

std::string Pattern(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

class AboutTest : public ModuleTest {
 protected:
  void SetReturnMessage(const std::string& text) {
    ASSERT_LT(text.size(), sizeof host_.OutData()->return_msg);
    std::memset(host_.OutData()->return_msg, 0, sizeof host_.OutData()->return_msg);
    std::memcpy(host_.OutData()->return_msg, text.data(), text.size());
  }
};

TEST_F(AboutTest, ComposesAfterTheHostsMessageAndCutsAt255Characters) {
  const std::size_t fits = 255 - kComposition.size();
  // Empty: the text in full. fits: exactly 255 together, the last one kept whole. One
  // more, and 250: cut. 255: the longest message the field can hold.
  const std::size_t message_lengths[] = {0, fits, fits + 1, 250, 255};
  for (const std::size_t length : message_lengths) {
    SCOPED_TRACE(length);
    const std::string message = Pattern(length);
    const std::string composed = kComposition + message;
    SetReturnMessage(message);
    PF_OutData expected;
    std::memcpy(&expected, host_.OutData(), sizeof expected);
    host_.ClearLog();

    ASSERT_EQ(host_.About(), PF_Err_NONE);

    EXPECT_EQ(std::string(host_.OutData()->return_msg), composed.substr(0, 255));
    // Composed whole first (the working buffer holds it all), then copied out cut.
    const auto writes = CallsOf(minihost::CallKind::kSprintf);
    ASSERT_EQ(writes.size(), 2u) << LogText();
    EXPECT_EQ(writes[0].name, composed);
    EXPECT_EQ(writes[1].name, composed.substr(0, 255));
    EXPECT_EQ(host_.Log().size(), 2u) << LogText();
    // Only the message field changes.
    std::memset(host_.OutData()->return_msg, 0, sizeof expected.return_msg);
    std::memset(expected.return_msg, 0, sizeof expected.return_msg);
    EXPECT_EQ(std::memcmp(host_.OutData(), &expected, sizeof expected), 0);
  }
}

// Two pages, the second inaccessible, with the output record ending right at the
// boundary: any read past the record faults.
class GuardedOutData {
 public:
  GuardedOutData() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* base = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(base);
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedOutData() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedOutData(const GuardedOutData&) = delete;
  GuardedOutData& operator=(const GuardedOutData&) = delete;

  PF_OutData* get() {
    return base_ == nullptr ? nullptr : reinterpret_cast<PF_OutData*>(base_ + page_ - sizeof(PF_OutData));
  }

 private:
  std::size_t page_;
  unsigned char* base_ = nullptr;
};

TEST_F(AboutTest, UnterminatedMessageIsNotReadPastTheField) {
  GuardedOutData guarded;
  PF_OutData* out_data = guarded.get();
  ASSERT_NE(out_data, nullptr);
  // No zero byte anywhere from the message to the end of the record.
  std::memset(out_data, 'x', sizeof(PF_OutData));
  EntryShim::OutDataOverride() = out_data;

  ASSERT_EQ(host_.About(), PF_Err_NONE);

  EXPECT_EQ(std::string(out_data->return_msg), (kComposition + std::string(256, 'x')).substr(0, 255));
}

}  // namespace
}  // namespace wispfield::testing

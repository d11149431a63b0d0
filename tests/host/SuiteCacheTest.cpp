// The suite cache: each suite acquired on first use under its own name and version, the
// same table handed out afterwards, and everything acquired given back once at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/SuiteCache.h"
#include "protocol/Protocol.h"
#include "tests/host/ProbeHost.h"

namespace wispfield::testing {
namespace {

using minihost::Call;
using minihost::CallKind;

// Throws away the table: these tests look at what the host was asked.
using Accessor = const void* (*)(SuiteCache&);

// One row of the table-driven test: the accessor to call, and the name and version the host log
// must show for it. The getter is a plain function pointer, so the lambdas in the table can't
// capture anything.
struct SuiteCase {
  const char* name;
  A_long version;
  Accessor get;
};

const SuiteCase kSuites[] = {
    {"PF ANSI Suite", 1, [](SuiteCache& c) -> const void* { return c.AnsiSuite(); }},
    {"PF Param Utils Suite", 2, [](SuiteCache& c) -> const void* { return c.ParamUtilsSuite(); }},
    {"PF World Suite", 2, [](SuiteCache& c) -> const void* { return c.WorldSuite(); }},
    {"PF iterateFloat Suite", 1, [](SuiteCache& c) -> const void* { return c.IterateFloatSuite(); }},
    {"PF SamplingFloat Suite", 1, [](SuiteCache& c) -> const void* { return c.SamplingFloatSuite(); }},
};

// Turns a thrown HostError into its code so that a test can compare it. A normal return gives 0,
// and an exception of another type passes through uncaught.
A_long CaughtCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const HostError& error) {
    return error.code;
  }
  return 0;
}

class SuiteCacheTest : public ProbeTest {};

TEST_F(SuiteCacheTest, AcquiresOnFirstUseOnlyAndReleasesOnceAtTheEnd) {
  // Each suite gets its own run and its own cache, so the call counts below belong to one suite
  // alone.
  for (const SuiteCase& suite : kSuites) {
    SCOPED_TRACE(suite.name);
    const void* first = nullptr;
    const void* second = nullptr;
    std::size_t calls_while_held = 0;
    const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
      SuiteCache cache(in_data->pica_basicP);
      first = suite.get(cache);
      second = suite.get(cache);
      // Read before the lambda ends, because the cache is destroyed at the closing brace and its
      // release would then be in the log too.
      calls_while_held = host_.Log().size();
    });

    // Two null tables would satisfy the equality check that follows, so null is ruled out first.
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Nothing is given back while the cache lives.
    EXPECT_EQ(calls_while_held, 1u);
    ASSERT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kReleaseSuite}))
        << Text(calls);
    // Both records are checked, the acquire and the release: giving a suite back under another
    // version than it was acquired with fails here.
    for (const Call& call : calls) {
      EXPECT_EQ(call.name, suite.name);
      EXPECT_EQ(call.version, suite.version);
    }
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  }
}

// Covers the destructor with all slots empty: it must not release a suite that was never acquired.
TEST_F(SuiteCacheTest, CacheNeverAskedReleasesNothing) {
  const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    SuiteCache cache(in_data->pica_basicP);
  });
  EXPECT_TRUE(calls.empty()) << Text(calls);
}

TEST_F(SuiteCacheTest, NullBasicSuiteRaisesBadCallbackParamBeforeAnythingIsAcquired) {
  A_long code = 0;
  const auto calls = Run([&](PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    // The constructor itself must raise, as no accessor is called. The exception is caught inside
    // the callback and only its code leaves it.
    code = CaughtCode([] { SuiteCache cache(nullptr); });
  });
  EXPECT_EQ(code, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(calls.empty()) << Text(calls);
}

TEST_F(SuiteCacheTest, SuiteTheHostCannotSupplyRaisesBadCallbackParamAndStaysUnacquired) {
  // A refusal, and a success that hands out no table.
  for (const SPErr answer : {minihost::kSuiteNotFound, SPErr{0}}) {
    SCOPED_TRACE(answer);
    host_.Faults().Clear();
    host_.Faults().FailSuite("PF World Suite", answer);
    A_long first = 0, second = 0;
    const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
      SuiteCache cache(in_data->pica_basicP);
      // Each call has its own catch, so the cache survives the first failure and the second call
      // meets the same object.
      first = CaughtCode([&] { cache.WorldSuite(); });
      // The slot stays empty, so the next use asks again.
      second = CaughtCode([&] { cache.WorldSuite(); });
    });
    EXPECT_EQ(first, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(second, PF_Err_BAD_CALLBACK_PARAM);
    // Nothing was acquired, so nothing is released.
    EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kAcquireSuite}))
        << Text(calls);
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  }
}

TEST_F(SuiteCacheTest, SuitesAcquiredBeforeAFailureAreGivenBackWhileTheExceptionTravels) {
  host_.Faults().RemoveSuite("PF ANSI Suite");
  A_long code = 0;
  const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    // The cache lives inside the guarded lambda, so unwinding destroys it before the code is
    // returned.
    code = CaughtCode([&] {
      SuiteCache cache(in_data->pica_basicP);
      cache.ParamUtilsSuite();
      cache.WorldSuite();
      // Comes last on purpose: two suites are already held when this one raises.
      cache.AnsiSuite();
      ADD_FAILURE() << "the missing suite did not raise";
    });
  });
  EXPECT_EQ(code, PF_Err_BAD_CALLBACK_PARAM);
  std::vector<std::pair<std::string, A_long>> released;
  for (const Call& call : calls)
    if (call.kind == CallKind::kReleaseSuite) released.emplace_back(call.name, call.version);
  // Sorting leaves the order of release open, while a suite released twice would still show as a
  // third entry.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released,
            (std::vector<std::pair<std::string, A_long>>{{"PF Param Utils Suite", 2}, {"PF World Suite", 2}}))
      << Text(calls);
  EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
}

}  // namespace
}  // namespace wispfield::testing

// The per-command context and its scoped host resources: what each asks of the host,
// how often, with which arguments, and that nothing stays held on any path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/RenderContext.h"
#include "minihost/World.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldParams.h"
#include "tests/host/ProbeHost.h"

namespace wispfield::testing {
namespace {

using minihost::Call;
using minihost::CallKind;
using minihost::Depth;
using minihost::World;

using Body = std::function<void(RenderContext&)>;

// Compares raw bytes, so in a PF_ParamDef the padding and the whole union count too, not just the
// member in use. A leftover layer pointer anywhere in the record makes it false; a size of zero
// gives true.
bool IsZero(const void* p, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Adds a RenderContext to the probe of ProbeTest. Run clears the log before sending the command,
// so the calls a test gets back belong to its own body, including those made while the context and
// scoped objects are destroyed.
class RenderContextTest : public ProbeTest {
 protected:
  // Runs body with a context built as the render command builds it.
  std::vector<Call> WithContext(Body body, World* output = nullptr) {
    // The context lives inside the probe's lambda, so its destructor has run before Run reads the
    // log, and the suite releases show up in the returned calls. An ASSERT that fails in body only
    // leaves body: the checks after WithContext still run.
    return Run(
        [&](PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* out) {
          RenderContext context(in_data, out_data, params, out);
          body(context);
        },
        output);
  }

  // Call this after Run or WithContext has returned. Inside the body the context may still rightly
  // hold a suite, which the ledger would count as outstanding.
  void ExpectBalanced() { EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report(); }
};

// ---------------------------------------------------------------- the context

TEST_F(RenderContextTest, ContextStartsWithoutInputWorldOrFormatAndAsksNothing) {
  World output(3, 2, Depth::k8);
  const auto calls = WithContext(
      [&](RenderContext& context) {
        EXPECT_EQ(context.output, output.get());
        EXPECT_EQ(context.input_world, nullptr);
        EXPECT_EQ(context.pixel_format, PF_PixelFormat_INVALID);
        // Pins the constant's numeric value. The line above compares against the name alone and
        // would still pass if the definition in the protocol header changed.
        EXPECT_EQ(context.pixel_format, 0x66646162u);
      },
      &output);
  EXPECT_TRUE(calls.empty()) << Text(calls);
}

TEST_F(RenderContextTest, ContextOnANullBasicSuiteRaisesBadCallbackParam) {
  A_long code = 0;
  Run([&](PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef*) {
    // The null goes into a copy, so the record the host passed in keeps its suite pointer. The
    // raise comes from the constructor, the only statement in the try block, and code stays 0 if
    // nothing is thrown.
    PF_InData copy = *in_data;
    copy.pica_basicP = nullptr;
    try {
      RenderContext context(&copy, out_data, params, nullptr);
    } catch (const HostError& error) {
      code = error.code;
    }
  });
  EXPECT_EQ(code, PF_Err_BAD_CALLBACK_PARAM);
}

// ---------------------------------------------------------------- ParamCheckout

TEST_F(RenderContextTest, CheckoutNeverCheckedOutCallsNothing) {
  const auto calls = WithContext([](RenderContext& context) {
    ParamCheckout checkout(context, VectorMap);
    EXPECT_FALSE(checkout.held());
    EXPECT_EQ(checkout.World(), nullptr);
    EXPECT_EQ(checkout.Checkin(), PF_Err_NONE);
  });
  EXPECT_TRUE(calls.empty()) << Text(calls);
}

TEST_F(RenderContextTest, CheckoutUsesTheTimeCapturedWhenBuiltAndChecksInOnce) {
  host_.SetTime(45, 3, 90);
  const auto calls = WithContext([](RenderContext& context) {
    ParamCheckout checkout(context, Amount);
    // A later change of the command's time does not move the checkout.
    context.in_data->current_time = 0;
    // The three replacement values 0, 0 and 1 each differ from 45, 3 and 90, so a checkout that
    // read the time late would show up in the logged arguments.
    context.in_data->time_step = 0;
    context.in_data->time_scale = 1;
    ASSERT_EQ(checkout.Checkout(), PF_Err_NONE);
    EXPECT_TRUE(checkout.held());
    EXPECT_EQ(checkout.Checkin(), PF_Err_NONE);
    EXPECT_FALSE(checkout.held());
    // After a check-in the whole record is zeroed, not just marked as free, so no pointer the host
    // lent can be read from it any more.
    EXPECT_TRUE(IsZero(&checkout.def(), sizeof(PF_ParamDef)));
    // in_data points at the record the command was called with, not at a copy, so the body puts
    // the time back before it returns.
    context.in_data->current_time = 45;
    context.in_data->time_step = 3;
    context.in_data->time_scale = 90;
  });
  ASSERT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckinParam}))
      << Text(calls);
  EXPECT_EQ(calls[0].index, Amount);
  EXPECT_EQ(calls[0].time, 45);
  EXPECT_EQ(calls[0].time_step, 3);
  EXPECT_EQ(calls[0].time_scale, 90u);
  EXPECT_EQ(calls[1].index, Amount);
  ExpectBalanced();
}

TEST_F(RenderContextTest, SecondCheckoutChecksInBetweenAndTheEndChecksInTheLast) {
  // The first check-in in the log is made by the second Checkout, before it asks the host again;
  // the last is made by the destructor. One object thus has at most one checkout open.
  const auto calls = WithContext([](RenderContext& context) {
    ParamCheckout checkout(context, Property);
    ASSERT_EQ(checkout.Checkout(), PF_Err_NONE);
    ASSERT_EQ(checkout.Checkout(), PF_Err_NONE);
    EXPECT_TRUE(checkout.held());
  });
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckinParam,
                                                   CallKind::kCheckoutParam, CallKind::kCheckinParam}))
      << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, RefusedCheckoutHoldsNothingAndIsNotCheckedIn) {
  host_.Faults().FailCheckout(VectorMap, 1, PF_Err_INVALID_INDEX);
  const auto calls = WithContext([](RenderContext& context) {
    ParamCheckout checkout(context, VectorMap);
    EXPECT_EQ(checkout.Checkout(), PF_Err_INVALID_INDEX);
    EXPECT_FALSE(checkout.held());
    EXPECT_EQ(checkout.World(), nullptr);
    EXPECT_TRUE(IsZero(&checkout.def(), sizeof(PF_ParamDef)));
  });
  // The refused attempt is logged as a checkout, and the destructor adds no check-in for it. Only
  // a checkout that returned PF_Err_NONE is paired with a check-in.
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam})) << Text(calls);
  ExpectBalanced();
}

// A host that writes a layer into the record and then refuses the checkout.
thread_local PF_EffectWorld* g_scribbled_world = nullptr;

// Leaves a complete, usable layer in the record and then reports an error. A checkout that judged
// success by a non-null data pointer instead of the returned code would hand this layer out.
PF_Err ScribbleAndRefuseCheckout(PF_ProgPtr, PF_ParamIndex, A_long, A_long, A_u_long, PF_ParamDef* param) {
  param->u.ld = *g_scribbled_world;
  return PF_Err_INTERNAL_STRUCT_DAMAGED;
}

// The same trap for world creation: the caller's world is filled in, yet the code says that
// nothing was created.
PF_Err ScribbleAndRefuseWorld(PF_ProgPtr, A_long, A_long, PF_Boolean, PF_PixelFormat, PF_EffectWorld* world) {
  *world = *g_scribbled_world;
  return PF_Err_OUT_OF_MEMORY;
}

TEST_F(RenderContextTest, WhatARefusingHostWroteIsNeverHandedOut) {
  World scribble(4, 3, Depth::k8);
  // The two replacement functions are plain function pointers and cannot capture, so the world
  // reaches them through this thread-local. It has to be set before the body runs, because both
  // dereference it without a check.
  g_scribbled_world = scribble.get();
  host_.WorldSuite().PF_NewWorld = &ScribbleAndRefuseWorld;
  const auto calls = WithContext([](RenderContext& context) {
    context.in_data->inter.checkout_param = &ScribbleAndRefuseCheckout;
    ParamCheckout checkout(context, VectorMap);
    EXPECT_EQ(checkout.Checkout(), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(checkout.World(), nullptr);
    EXPECT_TRUE(IsZero(&checkout.def(), sizeof(PF_ParamDef)));
    ScratchWorld scratch(context);
    EXPECT_EQ(scratch.Create(4, 3, PF_PixelFormat_ARGB32, true), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(scratch.World(), nullptr);
  });
  // Neither is given back: the host handed out nothing.
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kReleaseSuite}))
      << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, FailedCheckinIsReturnedAndStillLeavesNothingHeld) {
  // The checkout's check-in is the second logged call of the body.
  host_.Faults().FailCall(2, PF_Err_INTERNAL_STRUCT_DAMAGED);
  const auto calls = WithContext([](RenderContext& context) {
    ParamCheckout checkout(context, Amount);
    ASSERT_EQ(checkout.Checkout(), PF_Err_NONE);
    EXPECT_EQ(checkout.Checkin(), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_FALSE(checkout.held());
    EXPECT_TRUE(IsZero(&checkout.def(), sizeof(PF_ParamDef)));
  });
  // A single check-in is expected: once it has failed, the destructor does not try again. The
  // host's ledger counts the parameter as returned even though the call reported an error.
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckinParam}))
      << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, FailedCheckinBeforeASecondCheckoutEndsIt) {
  host_.Faults().FailCall(2, PF_Err_INTERNAL_STRUCT_DAMAGED);
  const auto calls = WithContext([](RenderContext& context) {
    ParamCheckout checkout(context, Amount);
    ASSERT_EQ(checkout.Checkout(), PF_Err_NONE);
    // The failing call is the check-in of the first checkout, made inside this second Checkout.
    // Its error is returned and the host is not asked for a new checkout, so the log ends after
    // two calls and the object holds nothing.
    EXPECT_EQ(checkout.Checkout(), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_FALSE(checkout.held());
  });
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckinParam}))
      << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, LayerWorldIsNullWhenNoLayerIsChosen) {
  World layer(4, 3, Depth::k16);
  // The cast gives both list elements the type World*; a bare nullptr beside &layer would leave
  // the list's type undeducible.
  for (World* chosen : {static_cast<World*>(nullptr), &layer}) {
    SCOPED_TRACE(chosen == nullptr ? "no layer" : "a layer");
    host_.SetLayer(VectorMap, chosen);
    const auto calls = WithContext([&](RenderContext& context) {
      ParamCheckout checkout(context, VectorMap);
      ASSERT_EQ(checkout.Checkout(), PF_Err_NONE);
      // Checkout succeeds in both rounds, since having no layer chosen is no error. Callers
      // therefore have to test World() for null as well as the returned code.
      PF_EffectWorld* world = checkout.World();
      if (chosen == nullptr) {
        EXPECT_EQ(world, nullptr);
      } else {
        ASSERT_NE(world, nullptr);
        // World() points into the checkout's own record rather than at a copy, so the pointer must
        // not be used after Checkin, which zeroes that record.
        EXPECT_EQ(world, &checkout.def().u.ld);
        EXPECT_EQ(world->data, layer.get()->data);
        EXPECT_EQ(world->width, 4);
      }
    });
    ExpectBalanced();
  }
}

// ---------------------------------------------------------------- ScratchWorld

TEST_F(RenderContextTest, ScratchWorldsShareOneWorldSuiteAcquisitionPerCommand) {
  const auto calls = WithContext([](RenderContext& context) {
    ScratchWorld first(context);
    EXPECT_EQ(first.World(), nullptr);
    ASSERT_EQ(first.Create(5, 4, PF_PixelFormat_ARGB128, true), PF_Err_NONE);
    ASSERT_NE(first.World(), nullptr);
    EXPECT_EQ(first.World()->width, 5);
    EXPECT_EQ(first.World()->height, 4);
    ScratchWorld second(context);
    ASSERT_EQ(second.Create(2, 3, PF_PixelFormat_ARGB32, false), PF_Err_NONE);
    EXPECT_EQ(second.Dispose(), PF_Err_NONE);
    EXPECT_EQ(second.World(), nullptr);
    // Disposing twice is harmless: the repeat returns PF_Err_NONE without reaching the host, as
    // the log below has just one disposal for each world.
    EXPECT_EQ(second.Dispose(), PF_Err_NONE);
  });
  // Two worlds, but one acquisition, because both go through the context's suite cache. The
  // release has to come last, as disposing needs the suite; it does because the context is
  // declared first and so outlives the scratch worlds.
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kNewWorld,
                                                   CallKind::kNewWorld, CallKind::kDisposeWorld,
                                                   CallKind::kDisposeWorld, CallKind::kReleaseSuite}))
      << Text(calls);
  EXPECT_EQ(calls[0].name, "PF World Suite");
  EXPECT_EQ(calls[0].version, 2);
  EXPECT_EQ(calls[1].width, 5);
  EXPECT_EQ(calls[1].height, 4);
  EXPECT_EQ(calls[1].format, PF_PixelFormat_ARGB128);
  EXPECT_TRUE(calls[1].clear);
  EXPECT_EQ(calls[2].format, PF_PixelFormat_ARGB32);
  EXPECT_FALSE(calls[2].clear);
  // The explicit disposal is the second one's; the first world goes when its object ends.
  EXPECT_EQ(calls[3].width, 2);
  EXPECT_EQ(calls[4].width, 5);
  ExpectBalanced();
}

TEST_F(RenderContextTest, SecondCreateDisposesTheFirstWorld) {
  const auto calls = WithContext([](RenderContext& context) {
    ScratchWorld scratch(context);
    ASSERT_EQ(scratch.Create(3, 3, PF_PixelFormat_ARGB64, true), PF_Err_NONE);
    ASSERT_EQ(scratch.Create(6, 1, PF_PixelFormat_ARGB64, true), PF_Err_NONE);
  });
  // Collects the width from creations and disposals in log order, which tells the two worlds
  // apart. The result 3, 3, 6, 6 reads: create 3, dispose 3, create 6, dispose 6. Creating the
  // second before disposing the first would give 3, 6, 3, 6.
  std::vector<A_long> widths;
  for (const Call& call : calls)
    if (call.kind == CallKind::kNewWorld || call.kind == CallKind::kDisposeWorld)
      widths.push_back(call.width);
  EXPECT_EQ(KindsOf(calls),
            (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kNewWorld, CallKind::kDisposeWorld,
                                   CallKind::kNewWorld, CallKind::kDisposeWorld, CallKind::kReleaseSuite}))
      << Text(calls);
  EXPECT_EQ(widths, (std::vector<A_long>{3, 3, 6, 6}));
  ExpectBalanced();
}

TEST_F(RenderContextTest, RefusedOrFailedWorldsLeaveNothingHeld) {
  host_.Faults().FailNewWorld(PF_Err_OUT_OF_MEMORY, 1);
  auto calls = WithContext([](RenderContext& context) {
    ScratchWorld scratch(context);
    EXPECT_EQ(scratch.Create(3, 3, PF_PixelFormat_ARGB32, true), PF_Err_OUT_OF_MEMORY);
    EXPECT_FALSE(scratch.held());
    EXPECT_EQ(scratch.World(), nullptr);
  });
  EXPECT_EQ(KindsOf(calls),
            (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kNewWorld, CallKind::kReleaseSuite}))
      << Text(calls);
  ExpectBalanced();

  // The disposal's failure is reported, and the world counts as given back.
  host_.Faults().Clear();
  // The calls of the next body are the suite acquisition, the new world and then the disposal, so
  // the third is the one to fail. The faults are cleared first so that the refusal scripted above
  // cannot interfere.
  host_.Faults().FailCall(3, PF_Err_INTERNAL_STRUCT_DAMAGED);
  calls = WithContext([](RenderContext& context) {
    ScratchWorld scratch(context);
    ASSERT_EQ(scratch.Create(3, 3, PF_PixelFormat_ARGB32, true), PF_Err_NONE);
    EXPECT_EQ(scratch.Dispose(), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_FALSE(scratch.held());
    EXPECT_EQ(scratch.World(), nullptr);
  });
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kNewWorld,
                                                   CallKind::kDisposeWorld, CallKind::kReleaseSuite}))
      << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, ScratchWorldWithoutTheWorldSuiteRaisesBadCallbackParam) {
  host_.Faults().RemoveSuite("PF World Suite");
  A_long code = 0;
  const auto calls = WithContext([&](RenderContext& context) {
    ScratchWorld scratch(context);
    // A missing suite is raised as an exception, while a world the host refuses comes back as a
    // return code. Catching it here, inside the body, lets the test still look at scratch
    // afterwards.
    try {
      scratch.Create(3, 3, PF_PixelFormat_ARGB32, true);
    } catch (const HostError& error) {
      code = error.code;
    }
    EXPECT_FALSE(scratch.held());
  });
  EXPECT_EQ(code, PF_Err_BAD_CALLBACK_PARAM);
  // The failed acquisition is logged, but no release may follow it, since there is no suite to
  // give back.
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite})) << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, ExceptionThroughTheFramesGivesEverythingBack) {
  World layer(4, 3, Depth::k8);
  host_.SetLayer(VectorMap, &layer);
  A_long code = 0;
  const auto calls = Run([&](PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef*) {
    try {
      // Built here instead of through WithContext so that the context lies inside the try block.
      // Unwinding destroys scratch, then map, then the context before the handler runs. The
      // handler must be in the body too, as ProbeEntry reports any exception that gets out as a
      // test failure.
      RenderContext context(in_data, out_data, params, nullptr);
      ParamCheckout map(context, VectorMap);
      ASSERT_EQ(map.Checkout(), PF_Err_NONE);
      ScratchWorld scratch(context);
      ASSERT_EQ(scratch.Create(4, 3, PF_PixelFormat_ARGB128, true), PF_Err_NONE);
      context.suites.IterateFloatSuite();
      RaiseHostError(PF_Interrupt_CANCEL);
    } catch (const HostError& error) {
      code = error.code;
    }
  });
  EXPECT_EQ(code, PF_Interrupt_CANCEL);
  EXPECT_EQ(CountOf(calls, CallKind::kCheckinParam), 1u);
  EXPECT_EQ(CountOf(calls, CallKind::kDisposeWorld), 1u);
  // Two releases: the World Suite that Create acquired and the float iteration suite fetched just
  // before the raise.
  EXPECT_EQ(CountOf(calls, CallKind::kReleaseSuite), 2u);
  ExpectBalanced();
}

// ---------------------------------------------------------------- parameter values

TEST_F(RenderContextTest, ReadParamValueIsTheFixedValueOver65536AtTheGivenTime) {
  struct Case {
    PF_ParamIndex index;
    // Kept unsigned so that patterns with the top bit set can be written directly; the cast to
    // PF_Fixed makes them negative. 0xFFFF8000 becomes -32768, and over 65536 that is -0.5.
    // 0x005A4000 is 90 * 65536 + 16384, so 90.25.
    A_u_long bits;
    double expected;
  };
  const Case cases[] = {
      {Amount, 0x00010000, 1.0},           {Amount, 0xFFFF8000, -0.5},
      {Amount, 0x00000001, 1.0 / 65536.0}, {MapSoftness, 0x7FFFFFFF, 32767.9999847412109375},
      {AngleOffset, 0x80000000, -32768.0}, {AngleOffset, 0x005A4000, 90.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    host_.SetFixed(c.index, static_cast<PF_Fixed>(c.bits));
    double value = -1.0;
    const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
      value = ReadParamValue(in_data, c.index, 12, 2, 24);
    });
    // Exact comparison is sound here: dividing a 32-bit integer by a power of two loses nothing in
    // a double.
    EXPECT_EQ(value, c.expected);
    ASSERT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckinParam}))
        << Text(calls);
    EXPECT_EQ(calls[0].index, c.index);
    EXPECT_EQ(calls[0].time, 12);
    EXPECT_EQ(calls[0].time_step, 2);
    EXPECT_EQ(calls[0].time_scale, 24u);
    ExpectBalanced();
  }
}

TEST_F(RenderContextTest, ReadPopupValueIsThePopupsValue) {
  host_.SetPopup(Property, 7);
  A_long value = 0;
  const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    value = ReadPopupValue(in_data, Property, 0, 1, 30);
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckinParam}))
      << Text(calls);
  ExpectBalanced();
}

TEST_F(RenderContextTest, RefusedValueCheckoutReadsZeroAndIsNotCheckedIn) {
  // The stored values, 5.0 and 3, are not zero, and the results start at -1, so the zeros below
  // can only come from the refused reads. No error is passed on: a caller cannot tell a refused
  // read from a real zero.
  host_.SetFixed(Amount, 0x00050000);
  host_.SetPopup(Type, 3);
  host_.Faults().FailCheckout(Amount, 0, PF_Err_INVALID_INDEX);
  host_.Faults().FailCheckout(Type, 0, PF_Err_INVALID_INDEX);
  double amount = -1.0;
  A_long type = -1;
  const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    amount = ReadParamValue(in_data, Amount, 0, 1, 30);
    type = ReadPopupValue(in_data, Type, 0, 1, 30);
  });
  EXPECT_EQ(amount, 0.0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kCheckoutParam, CallKind::kCheckoutParam}))
      << Text(calls);
  ExpectBalanced();
}

// ---------------------------------------------------------------- pixel format

TEST_F(RenderContextTest, FormatIsAskedOnceThroughAnAcquisitionGivenBackAtOnce) {
  for (const Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    SCOPED_TRACE(minihost::DepthName(depth));
    World output(2, 2, depth);
    PF_PixelFormat first = 0, second = 0;
    std::size_t held_after_query = 99;
    const auto calls = WithContext(
        [&](RenderContext& context) {
          first = QueryPixelFormat(context);
          // Counts the suites still held while the context is alive. Zero shows that the query did
          // not leave the World Suite in the context's cache, which would keep it until the
          // command ends.
          held_after_query = host_.Ledger().suites.size();
          second = QueryPixelFormat(context);
          EXPECT_EQ(context.pixel_format, first);
        },
        &output);
    EXPECT_EQ(first, output.format());
    EXPECT_EQ(second, output.format());
    EXPECT_EQ(held_after_query, 0u);
    // Two queries, one kGetPixelFormat: the second is answered from context.pixel_format.
    ASSERT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kGetPixelFormat,
                                                     CallKind::kReleaseSuite}))
        << Text(calls);
    EXPECT_EQ(calls[0].name, "PF World Suite");
    EXPECT_EQ(calls[0].version, 2);
    EXPECT_EQ(calls[2].name, "PF World Suite");
    EXPECT_EQ(calls[2].version, 2);
  }
}

TEST_F(RenderContextTest, WithoutTheWorldSuiteTheFormatFollowsTheDeepFlag) {
  struct Case {
    PF_WorldFlags flags;
    PF_PixelFormat expected;
  };
  const Case cases[] = {
      {0, PF_PixelFormat_ARGB32},
      {PF_WorldFlag_DEEP, PF_PixelFormat_ARGB64},
      {PF_WorldFlag_WRITEABLE, PF_PixelFormat_ARGB32},
      {PF_WorldFlag_DEEP | PF_WorldFlag_WRITEABLE, PF_PixelFormat_ARGB64},
  };
  // The second answer, 0, is the success code. Even then the suite must count as absent: the same
  // fallback is expected, and no release.
  for (const SPErr answer : {minihost::kSuiteNotFound, SPErr{0}}) {
    host_.Faults().Clear();
    host_.Faults().FailSuite("PF World Suite", answer);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "answer " << answer << ", flags " << c.flags);
      // A float world too: without the suite its format cannot be learned.
      World output(2, 2, Depth::kFloat);
      // Replaces the flags the world was built with, so the deep bit alone decides: DEEP with
      // WRITEABLE gives ARGB64, WRITEABLE alone ARGB32. The fallback does not yield ARGB128 in any
      // case.
      output.get()->world_flags = c.flags;
      PF_PixelFormat first = 0, second = 0;
      const auto calls = WithContext(
          [&](RenderContext& context) {
            first = QueryPixelFormat(context);
            second = QueryPixelFormat(context);
          },
          &output);
      EXPECT_EQ(first, c.expected);
      EXPECT_EQ(second, c.expected);
      // One acquisition attempt for two queries: the fallback's result is kept in the context too,
      // so a missing suite is not looked up again.
      EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite})) << Text(calls);
      ExpectBalanced();
    }
  }
}

TEST_F(RenderContextTest, ContextWithoutOutputHasNoFormatAndAsksNothing) {
  PF_PixelFormat format = 0;
  const auto calls = WithContext([&](RenderContext& context) { format = QueryPixelFormat(context); });
  EXPECT_EQ(format, PF_PixelFormat_INVALID);
  EXPECT_TRUE(calls.empty()) << Text(calls);
}

TEST_F(RenderContextTest, DispatchOfAnUnknownFormatReturnsBadCallbackParamAndCallsNoDriver) {
  for (const PF_PixelFormat format : {PF_PixelFormat(PF_PixelFormat_INVALID), PF_PixelFormat(0x34366261)}) {
    SCOPED_TRACE(format);
    // Makes the host report this format whatever the world's real depth is. In the first round the
    // answer equals the context's own value for a format not yet known, and still only one query
    // may be logged.
    host_.Faults().ReportPixelFormat(format);
    World output(2, 2, Depth::k8);
    PF_Err err = PF_Err_NONE;
    const auto calls = WithContext([&](RenderContext& context) { err = DispatchRender(context); }, &output);
    EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
    // A driver would begin by reading parameters; nothing but the query reached the host.
    EXPECT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kGetPixelFormat,
                                                     CallKind::kReleaseSuite}))
        << Text(calls);
  }
}

// ---------------------------------------------------------------- float iteration

struct IterateArgs {
  PF_InData* in_data;
  A_long base, final;
  PF_EffectWorld* src;
  const PF_Rect* area;
  void* refcon;
  PF_IteratePixelFloatFunc fn;
  PF_EffectWorld* dst;
};
thread_local IterateArgs g_iterate_args;

// Stores what it was given and never calls fn. The cancel code it returns lets the test see that
// IterateFloat hands the host's result back unchanged rather than raising it.
PF_Err RecordingIterate(PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src,
                        const PF_Rect* area, void* refcon, PF_IteratePixelFloatFunc fn, PF_EffectWorld* dst) {
  g_iterate_args = {in_data, base, final, src, area, refcon, fn, dst};
  return PF_Interrupt_CANCEL;
}

PF_Err NoPixel(void*, A_long, A_long, PF_PixelFloat*, PF_PixelFloat*) { return PF_Err_NONE; }

TEST_F(RenderContextTest, IterateFloatHandsTheHostItsEightArgumentsInItsOwnCache) {
  host_.IterateFloatSuite().iterate = &RecordingIterate;
  World src(3, 3, Depth::kFloat), dst(3, 3, Depth::kFloat);
  const PF_Rect area{1, 0, 3, 2};
  int refcon = 0;
  PF_Err err = PF_Err_NONE;
  PF_InData* given = nullptr;
  std::size_t held_during_run = 99;
  const auto calls = Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    given = in_data;
    // base and final differ, as do the two worlds, so swapped arguments would be noticed. The
    // pointers are compared by address, which shows that area and refcon are passed through and
    // not copied.
    err = IterateFloat(in_data, 7, 19, src.get(), &area, &refcon, &NoPixel, dst.get());
    held_during_run = host_.Ledger().suites.size();
  });
  EXPECT_EQ(err, PF_Interrupt_CANCEL);
  EXPECT_EQ(g_iterate_args.in_data, given);
  EXPECT_EQ(g_iterate_args.base, 7);
  EXPECT_EQ(g_iterate_args.final, 19);
  EXPECT_EQ(g_iterate_args.src, src.get());
  EXPECT_EQ(g_iterate_args.area, &area);
  EXPECT_EQ(g_iterate_args.refcon, &refcon);
  EXPECT_EQ(g_iterate_args.fn, &NoPixel);
  EXPECT_EQ(g_iterate_args.dst, dst.get());
  // Its cache has already given the suite back when the call returns.
  EXPECT_EQ(held_during_run, 0u);
  ASSERT_EQ(KindsOf(calls), (std::vector<CallKind>{CallKind::kAcquireSuite, CallKind::kReleaseSuite}))
      << Text(calls);
  EXPECT_EQ(calls[0].name, "PF iterateFloat Suite");
  EXPECT_EQ(calls[0].version, 1);
}

TEST_F(RenderContextTest, IterateFloatWithoutItsSuiteRaisesBadCallbackParam) {
  host_.Faults().RemoveSuite("PF iterateFloat Suite");
  World dst(3, 3, Depth::kFloat);
  A_long code = 0;
  Run([&](PF_InData* in_data, PF_OutData*, PF_ParamDef**, PF_LayerDef*) {
    try {
      IterateFloat(in_data, 0, 3, nullptr, nullptr, nullptr, &NoPixel, dst.get());
    } catch (const HostError& error) {
      code = error.code;
    }
  });
  EXPECT_EQ(code, PF_Err_BAD_CALLBACK_PARAM);
  ExpectBalanced();
}

}  // namespace
}  // namespace wispfield::testing

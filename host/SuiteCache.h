// Suites obtained from the host's basic suite for the length of one command.
#pragma once

#include "host/HostError.h"
#include "protocol/Protocol.h"

namespace wispfield {

// Acquires each suite on first use, hands out the same table afterwards, and gives back
// everything it acquired when it ends. One owner, never copied.
class SuiteCache {
 public:
  // A null basic suite raises PF_Err_BAD_CALLBACK_PARAM before anything is acquired.
  explicit SuiteCache(const SPBasicSuite* basic);
  ~SuiteCache();
  SuiteCache(const SuiteCache&) = delete;
  SuiteCache& operator=(const SuiteCache&) = delete;

  // Never null: a suite the host cannot supply raises PF_Err_BAD_CALLBACK_PARAM.
  const PF_ANSICallbacksSuite1* AnsiSuite();
  const PF_ParamUtilsSuite2* ParamUtilsSuite();
  const PF_WorldSuite2* WorldSuite();
  const PF_iterateFloatSuite1* IterateFloatSuite();
  const PF_SamplingFloatSuite1* SamplingFloatSuite();

 private:
  struct Slot {
    const char* name;
    A_long version;
    const void* table;
  };
  enum SlotIndex { kAnsi, kParamUtils, kWorld, kIterateFloat, kSamplingFloat, kSlotCount };

  const void* Acquire(SlotIndex index);

  const SPBasicSuite* basic_;
  Slot slots_[kSlotCount];
};

}  // namespace wispfield

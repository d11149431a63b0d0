/*
 * Typed getters share one lookup that fills a slot per suite, so an unavailable suite raises the
 * same host error from each getter, and the destructor walks the same slots.
 */
#include "host/SuiteCache.h"

namespace wispfield {

// Entries must follow the order of SlotIndex, which Acquire uses as the array index: kWorld is 2,
// so the World suite stands third.
SuiteCache::SuiteCache(const SPBasicSuite* basic)
    : basic_(basic),
      slots_{{kPFANSISuite, kPFANSISuiteVersion1, nullptr},
             {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2, nullptr},
             {kPFWorldSuite, kPFWorldSuiteVersion2, nullptr},
             {kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, nullptr},
             {kPFSamplingFloatSuite, kPFSamplingFloatSuiteVersion1, nullptr}} {
  if (basic_ == nullptr) RaiseHostError(PF_Err_BAD_CALLBACK_PARAM);
}

SuiteCache::~SuiteCache() {
  for (const Slot& slot : slots_) {
    // A null table marks a suite never obtained, so there is nothing to give back.
    if (slot.table != nullptr) basic_->ReleaseSuite(slot.name, slot.version);
  }
}

const void* SuiteCache::Acquire(SlotIndex index) {
  Slot& slot = slots_[index];
  if (slot.table != nullptr) return slot.table;
  const void* table = nullptr;
  const SPErr err = basic_->AcquireSuite(slot.name, slot.version, &table);
  // A host that answers 0 but hands out no table is as unusable as one that refuses.
  if (err != 0 || table == nullptr) RaiseHostError(PF_Err_BAD_CALLBACK_PARAM);
  // Stored only after the check, so a failed attempt leaves the slot empty and a later call asks
  // the host again.
  slot.table = table;
  return table;
}

// The cast is unchecked: slot name, version and returned struct must change together.
const PF_ANSICallbacksSuite1* SuiteCache::AnsiSuite() {
  return static_cast<const PF_ANSICallbacksSuite1*>(Acquire(kAnsi));
}
const PF_ParamUtilsSuite2* SuiteCache::ParamUtilsSuite() {
  return static_cast<const PF_ParamUtilsSuite2*>(Acquire(kParamUtils));
}
const PF_WorldSuite2* SuiteCache::WorldSuite() { return static_cast<const PF_WorldSuite2*>(Acquire(kWorld)); }
const PF_iterateFloatSuite1* SuiteCache::IterateFloatSuite() {
  return static_cast<const PF_iterateFloatSuite1*>(Acquire(kIterateFloat));
}
const PF_SamplingFloatSuite1* SuiteCache::SamplingFloatSuite() {
  return static_cast<const PF_SamplingFloatSuite1*>(Acquire(kSamplingFloat));
}

}  // namespace wispfield

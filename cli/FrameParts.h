// Shares of a sequence for an array job: which frames the K-th of N tasks renders, read
// from "K/N" or from Slurm's array variables, and frame numbers written back compactly
// for reports.
//
// Like the option parsing, this takes untrusted text, never throws and has no
// dependencies, so that it is tested without a scheduler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispfield::cli {

// The K-th of N shares, K from 1.
struct Part {
  int64_t k = 1;
  int64_t n = 1;
};
inline constexpr int64_t kMaxParts = 100'000;

// "K/N", whole numbers with 1 <= K <= N <= kMaxParts.
std::optional<Part> ParsePart(std::string_view text, std::string* error);

// The part of the current task of a Slurm job array: K from SLURM_ARRAY_TASK_ID counted
// from SLURM_ARRAY_TASK_MIN (in steps of SLURM_ARRAY_TASK_STEP when set), N from
// SLURM_ARRAY_TASK_COUNT. `getenv` looks a variable up (null when unset).
std::optional<Part> PartFromSlurm(const std::function<const char*(const char*)>& getenv, std::string* error);

// "slurm" or "K/N".
std::optional<Part> ResolvePart(std::string_view text, const std::function<const char*(const char*)>& getenv,
                                std::string* error);

// The positions [begin, end) of the part's share of `count` items in order: N
// contiguous shares whose sizes differ by at most one, the larger ones first. A share is
// empty when there are fewer items than parts.
struct Share {
  size_t begin = 0;
  size_t end = 0;
  size_t Size() const { return end - begin; }
};
Share ShareOf(size_t count, Part part);

// Frame numbers as runs, in the order given: {1,2,3,7,9,10} -> "1-3,7,9-10".
std::string CompactFrames(const std::vector<int64_t>& frames);

}  // namespace wispfield::cli

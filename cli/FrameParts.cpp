/*
 * Turns a K/N request, typed or taken from Slurm's environment, into a Part, and a Part into the
 * slice of positions it covers. ResolvePart picks between the two readers; both return a Part with
 * 1 <= K <= N <= kMaxParts, or nothing plus a message in the optional error string. ShareOf relies
 * on that range and does not check it again. CompactFrames stands apart and just formats frame
 * numbers.
 */
#include "cli/FrameParts.h"

#include <algorithm>

#include "cli/Keyframes.h"

namespace wispfield::cli {

namespace {

std::string Shown(std::string_view text) {
  constexpr size_t kShown = 40;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "'" + shown + "'";
}

}  // namespace

std::optional<Part> ParsePart(std::string_view text, std::string* error) {
  size_t slash = text.find('/');
  std::optional<int64_t> k, n;
  if (slash != std::string_view::npos) {
    k = ParseInteger(text.substr(0, slash));
    n = ParseInteger(text.substr(slash + 1));
  }
  // A missing slash leaves k and n empty, so it is refused here together with bad numbers and
  // parts out of range.
  if (!k || !n || *n < 1 || *n > kMaxParts || *k < 1 || *k > *n) {
    if (error) {
      *error = "expected K/N (or slurm) with whole numbers, 1 <= K <= N <= " + std::to_string(kMaxParts) +
               ", got " + Shown(text);
    }
    return std::nullopt;
  }
  return Part{*k, *n};
}

std::optional<Part> PartFromSlurm(const std::function<const char*(const char*)>& getenv, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<Part> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  auto read = [&](const char* name, bool required, std::optional<int64_t>* value) -> bool {
    const char* text = getenv(name);
    if (!text) return !required;
    *value = ParseInteger(text);
    return value->has_value();
  };
  std::optional<int64_t> id, min, count, step;
  for (const auto& [name, slot] :
       {std::pair{"SLURM_ARRAY_TASK_ID", &id}, std::pair{"SLURM_ARRAY_TASK_MIN", &min},
        std::pair{"SLURM_ARRAY_TASK_COUNT", &count}}) {
    if (!getenv(name)) {
      return fail(std::string(name) +
                  " is not set: --part slurm works inside a Slurm job array (sbatch --array)");
    }
    if (!read(name, true, slot))
      return fail(std::string(name) + " is not a whole number: " + Shown(getenv(name)));
  }
  if (!read("SLURM_ARRAY_TASK_STEP", false, &step) || (step && *step < 1)) {
    // An unset step has already passed as optional, so the variable is set here and Shown gets
    // real text.
    return fail("SLURM_ARRAY_TASK_STEP is not a positive whole number: " +
                Shown(getenv("SLURM_ARRAY_TASK_STEP")));
  }
  const int64_t stride = step.value_or(1);
  const int64_t offset = *id - *min;
  // With min 1, step 3 and count 4 the ids are 1, 4, 7, 10: task 7 has offset 6, and 6 / 3 + 1
  // makes it part 3. Task 8 falls between the steps and 13 past the last, so both are refused.
  if (offset < 0 || offset % stride != 0 || *count < 1 || *count > kMaxParts || offset / stride >= *count) {
    return fail("the Slurm array task " + std::to_string(*id) + " is not one of " + std::to_string(*count) +
                " tasks from " + std::to_string(*min) + " in steps of " + std::to_string(stride));
  }
  return Part{offset / stride + 1, *count};
}

std::optional<Part> ResolvePart(std::string_view text, const std::function<const char*(const char*)>& getenv,
                                std::string* error) {
  if (text == "slurm") return PartFromSlurm(getenv, error);
  return ParsePart(text, error);
}

Share ShareOf(size_t count, Part part) {
  const size_t n = static_cast<size_t>(part.n);
  const size_t k = static_cast<size_t>(part.k) - 1;
  const size_t base = count / n;
  const size_t larger = count % n;  // the first `larger` shares hold one more
  // Each earlier share with an extra item moves the start by one: 10 items in 4 parts have base 2
  // and larger 2, giving [0,3), [3,6), [6,8), [8,10).
  const size_t begin = k * base + std::min(k, larger);
  return Share{begin, begin + base + (k < larger ? 1 : 0)};
}

std::string CompactFrames(const std::vector<int64_t>& frames) {
  std::string text;
  for (size_t i = 0; i < frames.size();) {
    // A repeated frame ends the run, so {3,3} is written "3,3".
    size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(frames[i]);
    if (j > i) text += '-' + std::to_string(frames[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace wispfield::cli

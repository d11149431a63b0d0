// Our host's fault scripting: what a test schedules (FaultPlan), kept in the host's
// ScheduledFaults and taken by the callbacks as the calls come.
#include <stdexcept>
#include <string>

#include "minihost/Host.h"
#include "minihost/Internal.h"

namespace minihost {

// Turns a test's requests into entries of the host's faults, written under the host's mutex
// because callbacks read them as they run. Faults on an nth call are armed against the running
// count of their kind, so nth counts from the moment of scheduling. The entries live in the host,
// so what one plan object schedules another can clear.
FaultPlan Host::Faults() { return FaultPlan(*impl_); }

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults = ScheduledFaults{};
}

void FaultPlan::FailCall(std::uint64_t seq, PF_Err code) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults.by_seq[seq] = code;
}

void FaultPlan::RefuseAddParam(int nth, PF_Err code) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  // With three calls made so far, nth 2 fails the fifth; nth 0 fails every one.
  host_->faults.add_param.Arm(host_->add_param_calls, nth, code);
}

void FaultPlan::FailSuite(const std::string& name, SPErr code) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults.suites[name] = code;
}

void FaultPlan::ReportPixelFormat(PF_PixelFormat format) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults.reported_format = format;
}

void FaultPlan::AnswerProgress(PF_Err code, int nth) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults.progress.Arm(host_->progress_calls, nth, code);
  // Cancelling every progress call also raises the host-wide flag at once, before any progress
  // call comes.
  if (nth <= 0 && code == PF_Interrupt_CANCEL) host_->cancelled.store(true);
}

void FaultPlan::FailCheckout(PF_ParamIndex index, int nth, PF_Err code) {
  // Checked against the array's capacity, not count, so a checkout can be scripted before its
  // parameter is added.
  if (index < 0 || index >= kMaxParams) throw std::out_of_range("no parameter " + std::to_string(index));
  std::lock_guard<std::mutex> lock(host_->mutex);
  const auto i = static_cast<std::size_t>(index);
  host_->faults.checkout[i].Arm(host_->checkout_calls[i], nth, code);
}

void FaultPlan::FailCopy(PF_Err code, int nth) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults.copy.Arm(host_->copy_calls, nth, code);
}

void FaultPlan::FailNewWorld(PF_Err code, int nth) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  host_->faults.new_world.Arm(host_->new_world_calls, nth, code);
}

void FaultPlan::ThrowBadAllocOnNewWorld(int nth) {
  std::lock_guard<std::mutex> lock(host_->mutex);
  // Armed on the same count as FailNewWorld.
  host_->faults.bad_alloc.Arm(host_->new_world_calls, nth, PF_Err_OUT_OF_MEMORY);
}

}  // namespace minihost

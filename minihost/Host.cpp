#include "minihost/Host.h"

#include <stdexcept>

namespace minihost {

// Placeholder: the real host follows.
struct Host::Impl {
  PF_MainEntryFunc entry;
  PF_InData in_data{};
  PF_OutData out_data{};
  PF_ParamDef records[kMaxParams]{};
  PF_ParamDef* params[kMaxParams]{};
  PF_UtilCallbacks utils{};
  PF_SamplingFloatSuite1 sampling{};
  PF_iterateFloatSuite1 iterate{};
  PF_WorldSuite2 world{};
  PF_ParamUtilsSuite2 param_utils{};
  PF_ANSICallbacksSuite1 ansi{};
  SPBasicSuite basic{};
  RegisteredParam input;
};

PF_Fixed ToFixed(double value) { return static_cast<PF_Fixed>(value * 65536.0); }

Host::Host(PF_MainEntryFunc entry) : impl_(new Impl) { impl_->entry = entry; }
Host::~Host() = default;
PF_Err Host::About() { return Send(PF_Cmd_ABOUT); }
PF_Err Host::GlobalSetup() { return Send(PF_Cmd_GLOBAL_SETUP); }
PF_Err Host::ParamsSetup() { return Send(PF_Cmd_PARAMS_SETUP); }
PF_Err Host::Render(World& output) { return Send(PF_Cmd_RENDER, output.get()); }
PF_Err Host::UpdateParamsUI(PF_Cmd cmd) { return Send(cmd); }
PF_Err Host::Send(PF_Cmd cmd, PF_EffectWorld* output, void* extra) {
  return impl_->entry(cmd, &impl_->in_data, &impl_->out_data, impl_->params, output, extra);
}
PF_InData* Host::InData() { return &impl_->in_data; }
PF_OutData* Host::OutData() { return &impl_->out_data; }
void Host::ResetOutData() { impl_->out_data = {}; }
PF_ParamDef** Host::Params() { return impl_->params; }
void Host::RefreshParams() {}
PF_UtilCallbacks& Host::Utils() { return impl_->utils; }
PF_SamplingFloatSuite1& Host::SamplingFloatSuite() { return impl_->sampling; }
PF_iterateFloatSuite1& Host::IterateFloatSuite() { return impl_->iterate; }
PF_WorldSuite2& Host::WorldSuite() { return impl_->world; }
PF_ParamUtilsSuite2& Host::ParamUtilsSuite() { return impl_->param_utils; }
PF_ANSICallbacksSuite1& Host::AnsiSuite() { return impl_->ansi; }
const SPBasicSuite* Host::BasicSuite() const { return &impl_->basic; }
int Host::ParamCount() const { return 1; }
const RegisteredParam& Host::Registered(PF_ParamIndex) const { return impl_->input; }
std::string Host::ParamTable() const { return {}; }
void Host::SetFixed(PF_ParamIndex, PF_Fixed) {}
void Host::SetValue(PF_ParamIndex, double) {}
void Host::SetKeyframes(PF_ParamIndex, std::vector<Keyframe>) {}
void Host::SetFunction(PF_ParamIndex, std::function<double(A_long, A_u_long)>) {}
void Host::SetPopup(PF_ParamIndex, A_long) {}
void Host::SetLayer(PF_ParamIndex, World*) {}
void Host::SetLayerWorld(PF_ParamIndex, const PF_EffectWorld*) {}
PF_Fixed Host::FixedAt(PF_ParamIndex, A_long, A_u_long) const { return 0; }
void Host::SetTime(A_long, A_long, A_u_long) {}
void Host::SetDownsample(PF_RationalScale, PF_RationalScale) {}
void Host::SetPixelAspect(PF_RationalScale) {}
void Host::SetVersion(A_short, A_short) {}
void Host::SetThreads(int) {}
int Host::Threads() const { return 1; }
void Host::SetProgressHandler(std::function<void(A_long, A_long)>) {}
void Host::Cancel() {}
void Host::ClearCancel() {}
bool Host::Cancelled() const { return false; }
std::vector<Call> Host::Log() const { return {}; }
std::vector<CallKind> Host::LogKinds() const { return {}; }
void Host::ClearLog() {}
LedgerState Host::Ledger() const { return {}; }
void Host::ResetLedger() {}
std::uint64_t Host::SampleCount() const { return 0; }
void Host::ResetSampleCount() {}
void Host::ClearFaults() {}
void Host::FailCall(std::uint64_t, PF_Err) {}
void Host::RefuseAddParam(int, PF_Err) {}
void Host::FailSuite(const std::string&, SPErr) {}
void Host::ReportPixelFormat(PF_PixelFormat) {}
void Host::AnswerProgress(PF_Err, int) {}
void Host::FailCheckout(PF_ParamIndex, int, PF_Err) {}
void Host::FailCopy(PF_Err, int) {}
void Host::FailNewWorld(PF_Err, int) {}
void Host::ThrowBadAllocOnNewWorld(int) {}

}  // namespace minihost

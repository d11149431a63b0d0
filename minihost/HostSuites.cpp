// Our host's suites: the basic suite that hands out the others, and the World suite's
// worlds, held in the ledger from PF_NewWorld to PF_DisposeWorld.
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "minihost/Internal.h"

namespace minihost {

// ------------------------------------------------------------------ basic suite

SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
  // The signature carries no effect reference, so the host is found through the thread.
  Host::Impl* host = detail::CurrentHost();
  // Cleared ahead of every way out, so a caller that ignores the error is left with null, not an
  // old pointer.
  if (suite) *suite = nullptr;
  if (!host) return kSuiteNotFound;
  Call call;
  call.kind = CallKind::kAcquireSuite;
  call.name = name ? name : "";
  call.version = version;
  // Passed as a copy, because call.name is still read below.
  LoggedCall logged(host, call);
  // Failed() cannot tell an injected 0 from no fault at all, so this flag remembers that the suite
  // was scripted.
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto fault = host->faults.suites.find(call.name);
    if (fault != host->faults.suites.end() && !logged.Failed()) {
      logged.Inject(fault->second);
      scripted = true;
    }
  }
  // A suite scripted to answer 0 still hands out no table.
  if (logged.Failed() || scripted) return logged.AnswerInjected();
  const void* table = nullptr;
  const std::string& n = call.name;
  // Name and version must both match; a known suite in another version is answered as not found.
  // The tables are members of the host, so the pointers last as long as it does.
  if (n == kPFANSISuite && version == kPFANSISuiteVersion1) {
    table = &host->utils.ansi;
  } else if (n == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion2) {
    table = &host->param_utils;
  } else if (n == kPFWorldSuite && version == kPFWorldSuiteVersion2) {
    table = &host->world_suite;
  } else if (n == kPFIterateFloatSuite && version == kPFIterateFloatSuiteVersion1) {
    table = &host->iterate_float;
  } else if (n == kPFSamplingFloatSuite && version == kPFSamplingFloatSuiteVersion1) {
    table = &host->sampling_float;
  }
  if (!suite || !table) return logged.Answer(suite ? kSuiteNotFound : PF_Err_BAD_CALLBACK_PARAM);
  *suite = table;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // Counted by name and version, a new pair starting from 0; reached only when a table was
    // handed out.
    ++host->suites_held[{n, version}];
  }
  return logged.Answer(PF_Err_NONE);
}

SPErr ReleaseSuite(const char* name, A_long version) {
  Host::Impl* host = detail::CurrentHost();
  if (!host) return kSuiteNotFound;
  Call call;
  call.kind = CallKind::kReleaseSuite;
  call.name = name ? name : "";
  call.version = version;
  SPErr result = PF_Err_NONE;
  {
    // The ledger is settled before the call is logged, so a scripted failure changes the answer
    // but the hold is still given up.
    std::lock_guard<std::mutex> lock(host->mutex);
    auto held = host->suites_held.find({call.name, version});
    if (held == host->suites_held.end()) {
      host->Problem("ReleaseSuite of \"" + call.name + "\" " + std::to_string(version) +
                    ", which is not held");
      result = kSuiteNotFound;
    } else if (--held->second == 0) {
      // Entries at 0 are removed, so whatever remains is still held: two acquires and one release
      // leave a count of 1.
      host->suites_held.erase(held);
    }
  }
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(result);
}

// ------------------------------------------------------------------ worlds

PF_Err NewWorld(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear_pix,
                PF_PixelFormat pixel_format, PF_EffectWorld* world) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kNewWorld;
  call.width = width;
  call.height = height;
  call.format = pixel_format;
  call.clear = clear_pix != 0;
  LoggedCall logged(host, std::move(call));
  bool throw_bad_alloc = false;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // Counted here rather than with LoggedCall::Count, because two faults are tested against the
    // same number.
    const std::uint64_t number = ++host->new_world_calls;
    if (host->faults.new_world.Fires(number)) logged.Inject(host->faults.new_world.code);
    // Fires comes first, so a throw due on this number is used up even when another failure takes
    // the call.
    throw_bad_alloc = host->faults.bad_alloc.Fires(number) && !logged.Failed();
  }
  if (throw_bad_alloc) {
    // The log entry must be finished before the throw, as nothing after it runs.
    logged.Answer(PF_Err_OUT_OF_MEMORY, true);
    throw std::bad_alloc();
  }
  if (logged.Failed()) return logged.AnswerInjected();
  Depth depth;
  PF_Err result = PF_Err_NONE;
  // A width or height of 0 passes. DepthOf also sets depth, which the code below relies on.
  if (!world || width < 0 || height < 0 || !DepthOf(pixel_format, &depth)) {
    result = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    try {
      const bool production = host->production_worlds.load();
      std::unique_ptr<World> made;
      if (production) {
        std::lock_guard<std::mutex> lock(host->mutex);
        World* spare = host->spare_world.get();
        // The spare is taken only if size and depth match exactly; otherwise it stays for a later
        // call.
        if (spare && spare->width() == width && spare->height() == height && spare->depth() == depth)
          made = std::move(host->spare_world);
      }
      if (made) {
        made->Renew(clear_pix ? std::optional<Fill>(Fill::kZero) : std::nullopt);
      } else {
        // Garbage is used only when the effect did not ask for cleared pixels and production
        // worlds are off, so an effect that reads pixels it never wrote does not find convenient
        // zeroes.
        made = std::make_unique<World>(width, height, depth,
                                       clear_pix || production ? Fill::kZero : Fill::kGarbage,
                                       production ? Padding::kZero : Padding::kMarked);
        // Only a world large enough to have memory of its own (World::AllocateZeroed).
        constexpr std::size_t kOwnMapping = std::size_t{4} << 20;
        // The limit is 4194304 bytes: 512 rows of 8192 bytes reach it, 511 do not. The cast comes
        // before the multiplication so that the product cannot overflow an int.
        if (production && static_cast<std::size_t>(made->rowbytes()) * made->height() >= kOwnMapping) {
          const PoolLease lease(host, made->height());
          if (lease.pool()) {
            // Each worker gets its number and the worker total to find its share. Run returns when
            // all are done, so none still touches the world when it is handed over.
            lease.pool()->Run([&](int worker) { made->FaultInPages(worker, lease.size()); });
          } else {
            made->PopulatePages();
          }
        }
      }
      *world = *made->get();
      std::lock_guard<std::mutex> lock(host->mutex);
      // std::move is only a cast, so made.get() still yields the address for the key; ownership
      // passes in the assignment itself.
      host->worlds_held[made.get()] = std::move(made);
    } catch (const std::bad_alloc&) {
      // Real memory failures become an error code; the scripted bad_alloc is thrown outside this
      // try and reaches the caller.
      result = PF_Err_OUT_OF_MEMORY;
    }
  }
  return logged.Answer(result);
}

PF_Err DisposeWorld(PF_ProgPtr effect_ref, PF_EffectWorld* world) {
  Host::Impl* host = ImplOf(effect_ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  Call call;
  call.kind = CallKind::kDisposeWorld;
  PF_Err result = PF_Err_NONE;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    // Looked up by reserved1, not by the address of the structure, so the effect may pass a copy
    // of the one it was given.
    auto held = world ? host->worlds_held.find(world->reserved1) : host->worlds_held.end();
    if (held == host->worlds_held.end()) {
      host->Problem("PF_DisposeWorld of a world the host did not make (or disposed already)");
      result = PF_Err_BAD_CALLBACK_PARAM;
    } else {
      // Read while the ledger still owns the world, which the next steps move away or destroy.
      call.width = held->second->width();
      call.height = held->second->height();
      call.format = held->second->format();
      // One spare is kept, so this frees the one before it.
      if (host->production_worlds.load()) host->spare_world = std::move(held->second);
      host->worlds_held.erase(held);
    }
  }
  LoggedCall logged(host, std::move(call));
  if (logged.Failed()) return logged.AnswerInjected();
  return logged.Answer(result);
}

PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* pixel_format) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  const bool known = world && FormatOfWorld(*world, &format);
  Host::Impl* host = detail::CurrentHost();
  PF_Err result = known ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
  // With no host there is nothing to log or script, but the format can still be read from the
  // world itself.
  if (!host) {
    if (pixel_format) *pixel_format = format;
    return pixel_format ? result : PF_Err_BAD_CALLBACK_PARAM;
  }
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->faults.reported_format) {
      format = *host->faults.reported_format;
      // A scripted format turns even an unrecognised world into a success, and the log shows the
      // scripted one.
      result = PF_Err_NONE;
    }
  }
  Call call;
  call.kind = CallKind::kGetPixelFormat;
  call.format = format;
  if (world) {
    call.width = world->width;
    call.height = world->height;
  }
  LoggedCall logged(host, std::move(call));
  // A scripted failure leaves the caller's variable untouched, while an unknown world sets it to
  // PF_PixelFormat_INVALID along with the error.
  if (logged.Failed()) return logged.AnswerInjected();
  if (!pixel_format) return logged.Answer(PF_Err_BAD_CALLBACK_PARAM);
  *pixel_format = format;
  return logged.Answer(result);
}

}  // namespace minihost

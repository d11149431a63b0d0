// How the effect raises a host error code from deep inside a command: as a HostError,
// caught by type in MainEntry and returned as the command's result. Nothing else that
// is thrown is taken for a code: an integer thrown by mistake ends as
// PF_Err_BAD_CALLBACK_PARAM, like any other stray exception.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

struct HostError {
  PF_Err code;
};

[[noreturn]] inline void RaiseHostError(PF_Err code) { throw HostError{code}; }

}  // namespace wispfield

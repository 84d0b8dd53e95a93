// Host tests: the session context the table functions of tee_obj.h work on.
#pragma once

#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_session.h"

namespace tee_kernel::fake_session {
// The one session context of the host tests.
TeeSessionCtx& ctx();
// A fresh, empty session context.
void reset();
}  // namespace tee_kernel::fake_session

// Host tests: the session context the table functions of tee_obj.h and the storage calls'
// session hooks work on. The table functions serialise on one lock, so host threads may
// call them at once.
#pragma once

#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_session.h"

namespace tee_kernel::fake_session {
// The one session context of the host tests.
TeeSessionCtx& ctx();
// A fresh, empty session context (the TA's UUID back to 00000001-0002-0003-0404-040404040404).
void reset();
// The UUID text of the calling TA (any text; storage calls parse it).
void set_uuid_text(const char* text);
}  // namespace tee_kernel::fake_session

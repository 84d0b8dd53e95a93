// libFuzzer target: arbitrary bytes as a reply (and as a request); whatever decodes must
// encode back to the bytes it was read from (values may be written shorter than a
// non-shortest input wrote them, so the check re-decodes instead of comparing bytes).
#include <cstdint>
#include <cstdlib>

#include "tee_kernel/protocal.h"

using namespace tee_kernel::protocal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > REPLY_MAX) size = REPLY_MAX;
  auto r = decode_response(lib::Bytes(data, size));
  if (r.is_ok()) {
    auto again = encode(*r);
    if (again.is_err()) abort();
    if (again->size() > size) abort();  // never more than the bytes it came from
    auto back = decode_response(again->as_slice());
    if (back.is_err() || back->kind != r->kind || back->result != r->result ||
        back->session_id != r->session_id)
      abort();
  }
  auto q = decode_request(lib::Bytes(data, size));
  if (q.is_ok()) {
    auto again = encode(*q);
    if (again.is_err() || again->size() > size) abort();
  }
  return 0;
}

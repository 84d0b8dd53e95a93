// The image's profile sections, bracketed by symbols of entry/kernel.ld that exist in every
// image (an image built without coverage has empty sections, hence an empty profile).
#include "coverage/profile.h"

extern "C" {
extern uint8_t __start___llvm_prf_data[], __stop___llvm_prf_data[];
extern uint8_t __start___llvm_prf_cnts[], __stop___llvm_prf_cnts[];
extern const uint8_t __start___llvm_prf_names[], __stop___llvm_prf_names[];
}

namespace coverage {

namespace {
lib::Bytes between(const uint8_t* start, const uint8_t* stop) {
  return lib::Bytes(start, size_t(stop - start));
}
}  // namespace

kerrno::KResult<lib::Vec<uint8_t>> capture() {
  return capture_sections(ProfileSections{
      between(__start___llvm_prf_data, __stop___llvm_prf_data),
      between(__start___llvm_prf_cnts, __stop___llvm_prf_cnts),
      between(__start___llvm_prf_names, __stop___llvm_prf_names),
  });
}

}  // namespace coverage

// Operation states: the algorithm-identifier scheme, the key-type check, and allocation and
// release of states with their key objects.
#pragma once

#include <cstdint>

#include "lib/option.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel {

// The operation class (bits 28 to 31) and a cipher's chaining mode (bits 8 to 11).
constexpr uint32_t algo_class(uint32_t algo) { return algo >> 28; }
constexpr uint32_t algo_chain(uint32_t algo) { return (algo >> 8) & 0xF; }

// The modes (bit m for mode m) in which some call serves `algo`; 0 for an identifier no
// call serves (key derivation, DSA, SHA-3, CBC-MAC, CMAC, SM4-XTS, HMACs without a key
// type, unknown values).
uint32_t tee_cryp_served_modes(uint32_t algo);

// True when an object of `obj_type` cannot key `algo` in `mode`.
bool tee_svc_cryp_check_key_type(uint32_t obj_type, uint32_t algo, uint32_t mode);

// Allocates a state bound to the objects of handles key1 and key2 (0: none; a handle of no
// object is BAD_PARAMETERS). An algorithm no call serves in `mode` is NOT_SUPPORTED before
// any key is looked at. Each bound object is marked busy and referenced by the state.
TeeResult<uint32_t> tee_cryp_state_alloc(uint32_t algo, uint32_t mode, uint64_t key1,
                                         uint64_t key2);
// Removes the state and clears its key objects' busy marks.
TeeResult<void> tee_cryp_state_free(uint32_t id);

}  // namespace tee_kernel

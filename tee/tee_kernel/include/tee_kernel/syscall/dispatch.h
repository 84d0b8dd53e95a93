// The TEE system-call dispatcher: numbers 500 to 554 index a constant table of 55 rows;
// each row either calls a handler of the handler set H with its arguments taken from the
// saved registers, or answers itself. A row whose handler H does not declare answers
// TEE_ERROR_NOT_SUPPORTED, so a call is bound by declaring its handler in H (the kernel's
// set is TeeHandlers, handlers.h; host tests use recording sets).
//
// Argument registers: a0 rdi, a1 rsi, a2 rdx, a3 r10, a4 r8, a5 r9, a6 r12, a7 r13. Each
// word is static_cast to the handler's parameter type, so a u32 parameter takes the low
// 32 bits and an i32 one reads them as a signed number. The dispatcher keeps no state,
// reads no user memory, logs nothing and changes no register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kcpu/userspace.h"
#include "linux_sysno/sysno.h"
#include "tee_raw_sys/tee_error.h"

namespace tee_kernel::syscall {

using kcpu::x86_64::userspace::UserContext;
using linux_sysno::Sysno;
using tee_raw_sys::TeeError;
using tee_raw_sys::TeeResult;

inline constexpr uint32_t TEE_SYSCALL_BASE = 500;
inline constexpr uint32_t TEE_TABLE_LEN = 55;

namespace detail {
template <class R, class... P, class... A>
TeeResult<void> invoke(R (*fn)(P...), A... args) {
  static_assert(sizeof...(P) == sizeof...(A), "row and handler disagree on the arguments");
  return fn(static_cast<P>(args)...);
}
inline TeeResult<void> not_supported() { return lib::Err(TeeError::NotSupported); }
}  // namespace detail

// How a row answers: a handler of H, or the dispatcher's own answer.
enum class TeeRowKind : uint8_t { Handler, Own };

template <class H, uint32_t I>
struct TeeRow;

#define TEE_SYSCALL_ROW(n, handler, ...)                                                       \
  template <class H>                                                                         \
  struct TeeRow<H, n - TEE_SYSCALL_BASE> {                                                   \
    static constexpr TeeRowKind kind = TeeRowKind::Handler;                                  \
    static constexpr const char* name = #handler;                                            \
    static constexpr bool bound = requires { H::handler; };                                  \
    static TeeResult<void> run([[maybe_unused]] UserContext& frame) {                        \
      if constexpr (bound) {                                                                 \
        [[maybe_unused]] const uint64_t a0 = frame.tf.rdi, a1 = frame.tf.rsi,                \
                                        a2 = frame.tf.rdx, a3 = frame.tf.r10, a4 = frame.tf.r8, \
                                        a5 = frame.tf.r9, a6 = frame.tf.r12, a7 = frame.tf.r13; \
        return detail::invoke(H::handler, __VA_ARGS__);                                      \
      } else {                                                                               \
        return detail::not_supported();                                                      \
      }                                                                                      \
    }                                                                                        \
  };
#define TEE_SYSCALL_OWN(n, answer)                                               \
  template <class H>                                                           \
  struct TeeRow<H, n - TEE_SYSCALL_BASE> {                                     \
    static constexpr TeeRowKind kind = TeeRowKind::Own;                        \
    static constexpr const char* name = "";                                    \
    static constexpr bool bound = true;                                        \
    static TeeResult<void> run(UserContext&) { return answer; }                \
  };

// clang-format off
TEE_SYSCALL_OWN(500, lib::Ok())  // tee_scn_return
TEE_SYSCALL_ROW(501, sys_tee_scn_log, a0, a1)
TEE_SYSCALL_ROW(502, sys_tee_scn_panic, a0)
// The property type is never reported: the seventh parameter is always "no pointer".
TEE_SYSCALL_ROW(503, sys_tee_scn_get_property, a0, a1, a2, a3, a4, a5, uint64_t{0})
TEE_SYSCALL_ROW(504, sys_tee_scn_get_property_name_to_index, a0, a1, a2, a3)
// The new session's handle goes to a3, where the TA library passes its handle pointer.
TEE_SYSCALL_ROW(505, sys_tee_scn_open_ta_session, a0, a3)
TEE_SYSCALL_ROW(506, sys_tee_scn_close_ta_session, a0)
TEE_SYSCALL_ROW(507, sys_tee_scn_invoke_ta_command, a0, a2, a3)
TEE_SYSCALL_OWN(508, lib::Err(TeeError::NotSupported))  // tee_scn_check_access_rights
TEE_SYSCALL_ROW(509, sys_tee_scn_get_cancellation_flag, a0)
TEE_SYSCALL_ROW(510, sys_tee_scn_unmask_cancellation, a0)
TEE_SYSCALL_ROW(511, sys_tee_scn_mask_cancellation, a0)
TEE_SYSCALL_ROW(512, sys_tee_scn_wait, a0)
TEE_SYSCALL_ROW(513, sys_tee_scn_get_time, a0, a1)
// The time record comes from rsi; rdi is not read.
TEE_SYSCALL_ROW(514, sys_tee_scn_set_ta_time, a1)
TEE_SYSCALL_ROW(515, syscall_cryp_state_alloc, a0, a1, a2, a3, a4)
// Copying an operation state is not supported (no success without a copy).
TEE_SYSCALL_OWN(516, lib::Err(TeeError::NotSupported))  // tee_scn_cryp_state_copy
TEE_SYSCALL_ROW(517, syscall_cryp_state_free, a0)
TEE_SYSCALL_ROW(518, syscall_hash_init, a0)
TEE_SYSCALL_ROW(519, syscall_hash_update, a0, a1, a2)
TEE_SYSCALL_ROW(520, syscall_hash_final, a0, a1, a2, a3, a4)
TEE_SYSCALL_ROW(521, syscall_cipher_init, a0, a1, a2)
TEE_SYSCALL_ROW(522, syscall_cipher_update, a0, a1, a2, a3, a4)
TEE_SYSCALL_ROW(523, syscall_cipher_final, a0, a1, a2, a3, a4)
TEE_SYSCALL_ROW(524, syscall_cryp_obj_get_info, a0, a1)
TEE_SYSCALL_ROW(525, syscall_cryp_obj_restrict_usage, a0, a1)
TEE_SYSCALL_ROW(526, syscall_cryp_obj_get_attr, a0, a1, a2, a3)
TEE_SYSCALL_ROW(527, syscall_cryp_obj_alloc, a0, a1, a2)
TEE_SYSCALL_ROW(528, syscall_cryp_obj_close, a0)
TEE_SYSCALL_ROW(529, syscall_cryp_obj_reset, a0)
TEE_SYSCALL_ROW(530, syscall_cryp_obj_populate, a0, a1, a2)
TEE_SYSCALL_ROW(531, syscall_cryp_obj_copy, a0, a1)
TEE_SYSCALL_OWN(532, lib::Err(TeeError::NotSupported))  // tee_scn_cryp_derive_key
TEE_SYSCALL_ROW(533, syscall_cryp_random_number_generate, a0, a1)
TEE_SYSCALL_ROW(534, syscall_authenc_init, a0, a1, a2, a3, a4, a5)
TEE_SYSCALL_ROW(535, syscall_authenc_update_aad, a0, a1, a2)
// The same handler as 522.
TEE_SYSCALL_ROW(536, syscall_cipher_update, a0, a1, a2, a3, a4)
TEE_SYSCALL_ROW(537, syscall_authenc_enc_final, a0, a1, a2, a3, a4, a5, a6)
TEE_SYSCALL_ROW(538, syscall_authenc_dec_final, a0, a1, a2, a3, a4, a5, a6)
TEE_SYSCALL_ROW(539, syscall_asymm_operate, a0, a1, a2, a3, a4, a5, a6)
TEE_SYSCALL_ROW(540, syscall_asymm_verify, a0, a1, a2, a3, a4, a5, a6)
TEE_SYSCALL_ROW(541, syscall_storage_obj_open, a0, a1, a2, a3, a4)
TEE_SYSCALL_ROW(542, syscall_storage_obj_create, a0, a1, a2, a3, a4, a5, a6, a7)
TEE_SYSCALL_ROW(543, syscall_storage_obj_del, a0)
TEE_SYSCALL_ROW(544, syscall_storage_obj_rename, a0, a1, a2)
TEE_SYSCALL_ROW(545, syscall_storage_alloc_enum, a0)
TEE_SYSCALL_ROW(546, syscall_storage_free_enum, a0)
TEE_SYSCALL_ROW(547, syscall_storage_reset_enum, a0)
TEE_SYSCALL_ROW(548, syscall_storage_start_enum, a0, a1)
TEE_SYSCALL_ROW(549, syscall_storage_next_enum, a0, a1, a2, a3)
TEE_SYSCALL_ROW(550, syscall_storage_obj_read, a0, a1, a2, a3)
TEE_SYSCALL_ROW(551, syscall_storage_obj_write, a0, a1, a2)
TEE_SYSCALL_ROW(552, syscall_storage_obj_trunc, a0, a1)
TEE_SYSCALL_ROW(553, syscall_storage_obj_seek, a0, a1, a2)
TEE_SYSCALL_ROW(554, syscall_obj_generate_key, a0, a1, a2, a3)
// clang-format on

#undef TEE_SYSCALL_ROW
#undef TEE_SYSCALL_OWN

using TeeThunk = TeeResult<void> (*)(UserContext&);

template <class H>
struct TeeTable {
  TeeThunk rows[TEE_TABLE_LEN];
  const char* names[TEE_TABLE_LEN];
  bool bound[TEE_TABLE_LEN];
  TeeRowKind kinds[TEE_TABLE_LEN];
};

template <class H, size_t... I>
constexpr TeeTable<H> make_tee_table(std::index_sequence<I...>) {
  return TeeTable<H>{{&TeeRow<H, I>::run...},
                     {TeeRow<H, I>::name...},
                     {TeeRow<H, I>::bound...},
                     {TeeRow<H, I>::kind...}};
}

template <class H>
inline constexpr TeeTable<H> TEE_TABLE = make_tee_table<H>(std::make_index_sequence<TEE_TABLE_LEN>());

// The call `member` with the thread's saved registers: success or the handler's status.
// index = number - 500 in unsigned 32-bit arithmetic, so a number below 500 wraps to a
// large index; indices above 54 (555 to 571 and any such number) answer NOT_SUPPORTED.
template <class H>
TeeResult<void> handle_tee_syscall(Sysno member, UserContext& frame) {
  const uint32_t index = member.value() - TEE_SYSCALL_BASE;
  if (index >= TEE_TABLE_LEN) return lib::Err(TeeError::NotSupported);
  return TEE_TABLE<H>.rows[index](frame);
}

// The same for a raw number (tests and the number's own decoding).
template <class H>
TeeResult<void> handle_tee_number(uint32_t number, UserContext& frame) {
  const uint32_t index = number - TEE_SYSCALL_BASE;
  if (index >= TEE_TABLE_LEN) return lib::Err(TeeError::NotSupported);
  return TEE_TABLE<H>.rows[index](frame);
}

}  // namespace tee_kernel::syscall

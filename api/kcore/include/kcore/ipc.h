// System V objects' shared pieces: the one id counter of message queues and shared-memory
// segments, the Linux permission record both carry, and the flag values of the calls.
#pragma once

#include <atomic>
#include <cstdint>

namespace kcore::ipc {

// Linux's ipc64_perm (x86-64, 48 bytes).
struct IpcPerm {
  int32_t key = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t cuid = 0;
  uint32_t cgid = 0;
  uint32_t mode = 0;
  uint16_t seq = 0;
  uint16_t pad = 0;
  uint32_t unused_ = 0;
  int64_t unused0 = 0;
  int64_t unused1 = 0;
};
static_assert(sizeof(IpcPerm) == 48);

inline constexpr int32_t kIpcPrivate = 0;
inline constexpr uint32_t kIpcCreat = 0x200;
inline constexpr uint32_t kIpcExcl = 0x400;
inline constexpr uint32_t kIpcNowait = 0x800;
inline constexpr int32_t kIpcRmid = 0;
inline constexpr int32_t kIpcSet = 1;
inline constexpr int32_t kIpcStat = 2;
inline constexpr int32_t kIpcInfo = 3;
// The permission bits of a flag word.
inline constexpr uint32_t kIpcModeMask = 0777;

// The counter both kinds take their ids from: 0 first, never reused (it wraps only after
// 2^32 creations).
inline constinit std::atomic<uint32_t> IPC_ID{0};
inline int32_t next_ipc_id() {
  return static_cast<int32_t>(IPC_ID.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace kcore::ipc

// The kernel's handler set for the system-call table (dispatch.h) and its entry point. A row
// is bound by declaring its handler here with the parameter types of the Linux call (32-bit
// for descriptors, flags, modes, ids and signals; word-sized for addresses, sizes and
// offsets) and defining it in the handler's family (src/syscall/<family>.cc); rows whose
// handler is not declared answer ENOSYS.
#pragma once

#include <cstdint>

#include "kapi/syscall/dispatch.h"
#include "lib/result.h"

namespace kapi::syscall {

// Gathers the kernel's system-call handlers as static functions on a type that holds no data, so
// an instance carries no state and the type serves as a set of names for the table to bind. User
// pointers arrive as plain uint64_t addresses, which must be range-checked and copied through
// rather than dereferenced. Handlers that need the caller's saved registers take a UserContext
// reference; most others see just their decoded arguments. Results travel back as an Outcome,
// apart from a few helpers such as do_exit and yield_now. The argument rules that need no kernel
// state live in fdcalc and fsrec.
struct KernelHandlers {
  // files: opening, descriptor-table calls, reading and writing, copies, lengths, pipes,
  // ioctl (src/syscall/fd_ops.cc, src/syscall/io.cc)
  static Outcome sys_openat(int32_t dirfd, uint64_t path, uint32_t flags, uint32_t mode);
  static Outcome sys_close(int32_t fd);
  // Both bounds are inclusive and unsigned: first 3 with last 0xffffffff covers every descriptor
  // from 3 up, while first 5 with last 4 is refused by fdcalc::check_close_range. That check
  // belongs before the table is touched, because fdcalc::close_range returns void and cannot
  // report a bad range.
  static Outcome sys_close_range(uint32_t first, uint32_t last, uint32_t flags);
  static Outcome sys_dup(int32_t fd);
  // Equal descriptors are where this call parts from dup3: Linux returns newfd unchanged if it is
  // open, whereas fdcalc::dup3 answers InvalidInput. The equal case therefore has to be settled
  // before that helper is used.
  static Outcome sys_dup2(int32_t oldfd, int32_t newfd);
  // fdcalc::dup3 receives close-on-exec as a bool and never sees the raw flags, so unknown bits
  // have to be refused here first.
  static Outcome sys_dup3(int32_t oldfd, int32_t newfd, uint32_t flags);
  // The meaning of arg depends on cmd: a minimum descriptor for DUPFD, flag bits for SETFL, a user
  // address for the lock commands. It stays 64 bits wide so that an address is not cut. SETFL may
  // alter just the bits of SETFL_MASK (0xc00), so the access mode given at open survives.
  static Outcome sys_fcntl(int32_t fd, int32_t cmd, uint64_t arg);
  static Outcome sys_flock(int32_t fd, int32_t operation);
  static Outcome sys_ioctl(int32_t fd, uint32_t cmd, uint64_t arg);
  // The address receives two 32-bit descriptors, the read end first and the write end second, 8
  // bytes in all.
  static Outcome sys_pipe2(uint64_t fds, uint32_t flags);
  // The range rule in fdcalc::user_range accepts a zero length whatever the address, and cuts a
  // large one to MAX_RW_COUNT, so a short count is a normal result and not an error.
  static Outcome sys_read(int32_t fd, uint64_t buf, uint64_t len);
  static Outcome sys_write(int32_t fd, uint64_t buf, uint64_t len);
  // file status, path and directory calls; poll, select and epoll
  static Outcome sys_fstatat(int32_t dirfd, uint64_t path, uint64_t buf, int32_t flags);
  // The two sync bits exclude each other: 0x2000 or 0x4000 alone passes fsrec::statx_flags_valid,
  // but 0x6000 fails although both bits are in STATX_FLAGS.
  static Outcome sys_statx(int32_t dirfd, uint64_t path, int32_t flags, uint32_t mask,
                           uint64_t buf);
  // Bit 0x200 means AT_EACCESS here but AT_REMOVEDIR in unlinkat, so each call must test flags
  // against its own mask, never a shared one.
  static Outcome sys_faccessat2(int32_t dirfd, uint64_t path, int32_t mode, int32_t flags);
  static Outcome sys_statfs(uint64_t path, uint64_t buf);
  static Outcome sys_fstatfs(int32_t fd, uint64_t buf);
  // The Linux call returns the byte length including the NUL, not the pointer that the C library
  // function gives: "/tmp" yields 5.
  static Outcome sys_getcwd(uint64_t buf, uint64_t size);
  static Outcome sys_chdir(uint64_t path);
  static Outcome sys_fchdir(int32_t fd);
  static Outcome sys_chroot(uint64_t path);
  // Records are padded to 8 bytes: a 4-letter name takes 19 + 4 + 1 = 24 bytes, a 5-letter one 25
  // rounded up to 32. fsrec::put_dirent64 gives 0 for a record that does not fit, so no record is
  // split, and that entry has to remain for the next call.
  static Outcome sys_getdents64(int32_t fd, uint64_t buf, uint64_t count);
  static Outcome sys_mkdirat(int32_t dirfd, uint64_t path, uint32_t mode);
  static Outcome sys_unlinkat(int32_t dirfd, uint64_t path, int32_t flags);
  static Outcome sys_renameat2(int32_t olddirfd, uint64_t oldpath, int32_t newdirfd,
                               uint64_t newpath, uint32_t flags);
  // A final symlink in oldpath is linked itself unless AT_SYMLINK_FOLLOW is set, the reverse of
  // fchownat, where following is the default and a flag turns it off.
  static Outcome sys_linkat(int32_t olddirfd, uint64_t oldpath, int32_t newdirfd, uint64_t newpath,
                            int32_t flags);
  static Outcome sys_symlinkat(uint64_t target, int32_t newdirfd, uint64_t linkpath);
  // The target is written without a terminating NUL and cut silently to size, so the returned
  // length is the caller's only guide to where it ends.
  static Outcome sys_readlinkat(int32_t dirfd, uint64_t path, uint64_t buf, uint64_t size);
  static Outcome sys_fchmodat(int32_t dirfd, uint64_t path, uint32_t mode, int32_t flags);
  static Outcome sys_fchownat(int32_t dirfd, uint64_t path, uint32_t user, uint32_t group,
                              int32_t flags);
  static Outcome sys_utimensat(int32_t dirfd, uint64_t path, uint64_t times, int32_t flags);
  static Outcome sys_utime(uint64_t path, uint64_t times);
  static Outcome sys_utimes(uint64_t path, uint64_t times);
  static Outcome sys_futimesat(int32_t dirfd, uint64_t path, uint64_t times);
  static Outcome sys_sync();
  static Outcome sys_syncfs(int32_t fd);
  // extended attributes (src/syscall/xattr.cc)
  static Outcome sys_setxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size,
                              uint32_t flags);
  // The l variants act on a symlink itself, where the plain ones follow it.
  static Outcome sys_lsetxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size,
                               uint32_t flags);
  static Outcome sys_fsetxattr(int32_t fd, uint64_t name, uint64_t value, uint64_t size,
                               uint32_t flags);
  // A size of 0 asks for the value's length without writing anything, so a caller can size its
  // buffer first.
  static Outcome sys_getxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size);
  static Outcome sys_lgetxattr(uint64_t path, uint64_t name, uint64_t value, uint64_t size);
  static Outcome sys_fgetxattr(int32_t fd, uint64_t name, uint64_t value, uint64_t size);
  static Outcome sys_listxattr(uint64_t path, uint64_t list, uint64_t size);
  static Outcome sys_llistxattr(uint64_t path, uint64_t list, uint64_t size);
  static Outcome sys_flistxattr(int32_t fd, uint64_t list, uint64_t size);
  static Outcome sys_removexattr(uint64_t path, uint64_t name);
  static Outcome sys_lremovexattr(uint64_t path, uint64_t name);
  static Outcome sys_fremovexattr(int32_t fd, uint64_t name);
  // With fsrec::poll_revents, ready 0x1 and a request of 0x40 give (0x1 | 0x40) & 0x40 = 0x40, so
  // asking for RDNORM alone still works. ERR and HUP pass through the same mask and appear only if
  // the requested argument holds their bits.
  static Outcome sys_poll(uint64_t fds, uint64_t nfds, int32_t timeout);
  static Outcome sys_ppoll(uint64_t fds, uint64_t nfds, uint64_t tmo_p, uint64_t sigmask,
                           uint64_t sigsetsize);
  // The three sets are both input and output. Their size follows nfds in whole 64-bit words: 64
  // descriptors use 8 bytes, 65 use 16. fsrec::FdSet has room for 1024 bits, so nfds must be
  // bounded before its user bytes are copied in or out.
  static Outcome sys_select(int32_t nfds, uint64_t readfds, uint64_t writefds, uint64_t exceptfds,
                            uint64_t timeout);
  // A system call has six argument registers, so sig points to a pair, the signal mask's address
  // and its size, instead of being the mask's address.
  static Outcome sys_pselect6(int32_t nfds, uint64_t readfds, uint64_t writefds, uint64_t exceptfds,
                              uint64_t timeout, uint64_t sig);
  static Outcome sys_epoll_create1(int32_t flags);
  static Outcome sys_epoll_ctl(int32_t epfd, int32_t op, int32_t fd, uint64_t event);
  // Events are packed 12-byte records. EPOLL_MAX_EVENTS is 178956970, and that many take
  // 2147483640 bytes, just within a signed 32-bit size.
  static Outcome sys_epoll_pwait(int32_t epfd, uint64_t events, int32_t maxevents, int32_t timeout,
                                 uint64_t sigmask, uint64_t sigsetsize);
  // Here timeout is the address of a timespec, not a count of milliseconds as in epoll_pwait; a
  // null address waits without limit.
  static Outcome sys_epoll_pwait2(int32_t epfd, uint64_t events, int32_t maxevents,
                                  uint64_t timeout, uint64_t sigmask, uint64_t sigsetsize);
  static Outcome sys_readv(int32_t fd, uint64_t iov, int32_t iovcnt);
  static Outcome sys_writev(int32_t fd, uint64_t iov, int32_t iovcnt);
  // Leaves the file position alone. fdcalc::check_offset refuses offset -1, and also the largest
  // int64_t with a len of 1, since the end would overflow.
  static Outcome sys_pread64(int32_t fd, uint64_t buf, uint64_t len, int64_t offset);
  static Outcome sys_pwrite64(int32_t fd, uint64_t buf, uint64_t len, int64_t offset);
  static Outcome sys_preadv(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset);
  static Outcome sys_pwritev(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset);
  // On Linux an offset of -1 means "use and advance the file position" here, so it must be told
  // apart before fdcalc::check_offset, which refuses negative values.
  static Outcome sys_preadv2(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset,
                             uint32_t flags);
  static Outcome sys_pwritev2(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset,
                              uint32_t flags);
  static Outcome sys_lseek(int32_t fd, int64_t offset, uint32_t whence);
  // The destination comes first, the opposite of splice and copy_file_range. offset is the address
  // of a 64-bit offset, or 0 to use the file position. With a buffer of SEND_CHUNK bytes and no
  // room limit, fdcalc::do_send moves 40000 bytes as 16384, 16384 and 7232.
  static Outcome sys_sendfile(int32_t out_fd, int32_t in_fd, uint64_t offset, uint64_t count);
  static Outcome sys_splice(int32_t in_fd, uint64_t in_off, int32_t out_fd, uint64_t out_off,
                            uint64_t len, uint32_t flags);
  // Copying within one file needs the overlap test: with len 100, starts 0 and 100 merely touch
  // and share nothing, while starts 0 and 99 share byte 99.
  static Outcome sys_copy_file_range(int32_t in_fd, uint64_t in_off, int32_t out_fd,
                                     uint64_t out_off, uint64_t len, uint32_t flags);
  static Outcome sys_truncate(uint64_t path, int64_t length);
  static Outcome sys_ftruncate(int32_t fd, int64_t length);
  static Outcome sys_fsync(int32_t fd);
  static Outcome sys_fdatasync(int32_t fd);
  // For a 1000-byte file, offset 4096 and length 100 give a new length of 4196 by
  // fdcalc::fallocate_length; with FALLOC_KEEP_SIZE it stays 1000. An end below the current length
  // never shrinks the file.
  static Outcome sys_fallocate(int32_t fd, uint32_t mode, int64_t offset, int64_t length);
  static Outcome sys_fadvise64(int32_t fd, int64_t offset, int64_t length, uint32_t advice);
  static Outcome sys_dummy_fd(Sysno member);
  // task
  static Outcome sys_getpid();
  static void do_exit(int32_t status, bool group);
  static void yield_now();
  static uint64_t current_tid();
  // signal
  static Outcome sys_kill(int32_t pid, int32_t sig);
  // Naming the thread group as well as the thread keeps a signal from reaching a stranger whose
  // thread has reused the tid.
  static Outcome sys_tgkill(int32_t tgid, int32_t tid, int32_t sig);
  static Outcome sys_rt_sigaction(int32_t sig, uint64_t act, uint64_t oact, uint64_t size);
  static Outcome sys_rt_sigprocmask(int32_t how, uint64_t set, uint64_t oset, uint64_t size);
  // Takes the frame because the saved registers of the interrupted code replace the current ones;
  // the result register is among them, so it must not be overwritten afterwards.
  static Outcome sys_rt_sigreturn(UserContext& frame);
  static Outcome sys_sigaltstack(UserContext& frame, uint64_t ss, uint64_t old_ss);
  static Outcome sys_rt_sigpending(uint64_t set, uint64_t size);
  static Outcome sys_rt_sigtimedwait(UserContext& frame, uint64_t set, uint64_t info,
                                     uint64_t timeout, uint64_t size);
  static Outcome sys_rt_sigqueueinfo(int32_t tgid, int32_t sig, uint64_t info);
  static Outcome sys_rt_tgsigqueueinfo(int32_t tgid, int32_t tid, int32_t sig, uint64_t info);
  static Outcome sys_rt_sigsuspend(UserContext& frame, uint64_t mask, uint64_t size);
  static Outcome sys_tkill(int32_t tid, int32_t sig);
  static Outcome sys_pause(UserContext& frame);
  // The restart code an interrupted call leaves for signal delivery.
  static int64_t interrupted_result(uint64_t number);
  // sync
  static Outcome sys_futex(uint64_t uaddr, int32_t op, uint32_t val, uint64_t timeout,
                           uint64_t uaddr2, uint32_t val3);
  static Outcome sys_set_robust_list(uint64_t head, uint64_t len);
  static Outcome sys_get_robust_list(int32_t tid, uint64_t head_ptr, uint64_t len_ptr);
  // memory
  static Outcome sys_mmap(uint64_t addr, uint64_t length, uint32_t prot, uint32_t flags, int32_t fd,
                          uint64_t offset);
  static Outcome sys_munmap(uint64_t addr, uint64_t length);
  static Outcome sys_mprotect(uint64_t addr, uint64_t length, uint32_t prot);
  // The Linux call returns the resulting break, not 0 or an error: a refused request gives back
  // the unchanged break, and address 0 serves as a query.
  static Outcome sys_brk(uint64_t addr);
  static Outcome sys_mremap(uint64_t addr, uint64_t old_size, uint64_t new_size, uint64_t flags,
                            uint64_t new_addr);
  static Outcome sys_msync(uint64_t addr, uint64_t length, int32_t flags);
  static Outcome sys_mincore(uint64_t addr, uint64_t length, uint64_t vec);
  static Outcome sys_madvise(uint64_t addr, uint64_t length, int32_t advice);
  static Outcome sys_mlock(uint64_t addr, uint64_t length);
  static Outcome sys_mlock2(uint64_t addr, uint64_t length, uint32_t flags);
  static Outcome sys_munlock(uint64_t addr, uint64_t length);
  static Outcome sys_mlockall(uint32_t flags);
  static Outcome sys_munlockall();
  static Outcome sys_membarrier(uint32_t cmd, uint32_t flags);
  // time: clocks, CPU times, interval timers, sleeping, scheduling questions; system
  // information and resources
  static Outcome sys_time(uint64_t tloc);
  static Outcome sys_clock_gettime(int32_t clockid, uint64_t tp);
  static Outcome sys_clock_settime(int32_t clockid, uint64_t tp);
  static Outcome sys_clock_getres(int32_t clockid, uint64_t res);
  static Outcome sys_gettimeofday(uint64_t tv, uint64_t tz);
  static Outcome sys_times(uint64_t buf);
  static Outcome sys_getitimer(int32_t which, uint64_t value);
  static Outcome sys_setitimer(int32_t which, uint64_t new_value, uint64_t old_value);
  static Outcome sys_alarm(uint32_t secs);
  static Outcome sys_nanosleep(uint64_t req, uint64_t rem);
  static Outcome sys_clock_nanosleep(int32_t clockid, int32_t flags, uint64_t req, uint64_t rem);
  // Where an interrupted relative sleep goes on after a signal without a handler.
  static Outcome sys_restart_syscall();
  // The Linux call returns 20 - nice so that a good result is never negative: nice -5 gives 25,
  // nice 19 gives 1.
  static Outcome sys_getpriority(int32_t which, int32_t who);
  static Outcome sys_setpriority(int32_t which, int32_t who, int32_t nice);
  // Success returns the number of mask bytes written, not 0 as the C library wrapper does.
  static Outcome sys_sched_getaffinity(int32_t pid, uint64_t cpusetsize, uint64_t mask);
  static Outcome sys_sched_getscheduler(int32_t pid);
  static Outcome sys_sched_getparam(int32_t pid, uint64_t param);
  static Outcome sys_sched_setscheduler(int32_t pid, int32_t policy, uint64_t param);
  static Outcome sys_sched_setaffinity(int32_t pid, uint64_t cpusetsize, uint64_t mask);
  static Outcome sys_uname(uint64_t buf);
  static Outcome sys_sysinfo(uint64_t info);
  static Outcome sys_syslog(int32_t type, uint64_t buf, int32_t len);
  static Outcome sys_getgroups(int32_t size, uint64_t list);
  static Outcome sys_setuid(uint32_t uid);
  static Outcome sys_setgid(uint32_t gid);
  // setreuid, setregid, setresuid, setresgid: an id of -1 keeps the old one.
  static Outcome sys_setresid(uint32_t rid, uint32_t eid, uint32_t sid);
  static Outcome sys_setgroups(int32_t size, uint64_t list);
  static Outcome sys_seccomp(uint32_t op, uint32_t flags, uint64_t args);
  static Outcome sys_getrandom(uint64_t buf, uint64_t len, uint32_t flags);
  static Outcome sys_getrusage(int32_t who, uint64_t usage);
  // Either address may be 0: without new_limit the call only reads, without old_limit it only
  // sets. A pid of 0 means the caller.
  static Outcome sys_prlimit64(int32_t pid, uint32_t resource, uint64_t new_limit,
                               uint64_t old_limit);
  static Outcome sys_mount(uint64_t source, uint64_t target, uint64_t fs_type, uint64_t flags,
                           uint64_t data);
  static Outcome sys_umount2(uint64_t target, int32_t flags);
  // process
  static Outcome sys_clone(UserContext& frame, uint32_t flags, uint64_t stack, uint64_t ptid,
                           uint64_t ctid, uint64_t tls);
  static Outcome sys_execve(UserContext& frame, uint64_t path, uint64_t argv, uint64_t envp);
  // pid selects the children: above 0 that one, 0 the caller's process group, -1 any child, and
  // below -1 the group numbered -pid.
  static Outcome sys_waitpid(int32_t pid, uint64_t status, uint32_t options, uint64_t rusage);
  static Outcome sys_getppid();
  static Outcome sys_getpgid(int32_t pid);
  static Outcome sys_setpgid(int32_t pid, int32_t pgid);
  static Outcome sys_getsid(int32_t pid);
  static Outcome sys_setsid();
  static Outcome sys_set_tid_address(uint64_t clear_child_tid);
  static Outcome sys_arch_prctl(UserContext& frame, int32_t code, uint64_t addr);
  static Outcome sys_umask(uint32_t mask);
  static Outcome sys_prctl(uint32_t option, uint64_t arg2, uint64_t arg3, uint64_t arg4,
                           uint64_t arg5);
  static Outcome sys_capget(uint64_t header, uint64_t data);
  static Outcome validate_cap_header(uint64_t header);
  static Outcome sys_get_mempolicy(uint64_t policy, uint64_t nodemask, uint64_t maxnode,
                                   uint64_t addr, uint64_t flags);
  // descriptor objects: eventfd, signalfd, memory files, pidfds
  static Outcome sys_eventfd2(uint32_t initval, uint32_t flags);
  // An fd of -1 makes a new descriptor; any other value must name an existing signalfd, whose mask
  // is replaced.
  static Outcome sys_signalfd4(int32_t fd, uint64_t mask, uint64_t size, uint32_t flags);
  // Close-on-exec is bit 0x1 here, not the 0x80000 that eventfd2 and signalfd4 use, so the flags
  // cannot be handed on as open flags unchanged.
  static Outcome sys_memfd_create(uint64_t name, uint32_t flags);
  static Outcome sys_pidfd_open(int32_t pid, uint32_t flags);
  // By may_take_descriptors, a caller with uid and euid 1000 is refused a target whose real uid is
  // 1000 but whose effective uid is 0: all three target ids must match.
  static Outcome sys_pidfd_getfd(int32_t pidfd, int32_t targetfd, uint32_t flags);
  static Outcome sys_pidfd_send_signal(int32_t pidfd, int32_t sig, uint64_t info, uint32_t flags);
  // sockets
  static Outcome sys_socket(int32_t domain, int32_t type, int32_t protocol);
  static Outcome sys_socketpair(int32_t domain, int32_t type, int32_t protocol, uint64_t sv);
  static Outcome sys_bind(int32_t fd, uint64_t addr, uint32_t addrlen);
  static Outcome sys_connect(int32_t fd, uint64_t addr, uint32_t addrlen);
  static Outcome sys_listen(int32_t fd, int32_t backlog);
  // addrlen is an address here, read for the buffer's size and written with the real length,
  // whereas bind and connect take the length by value.
  static Outcome sys_accept4(int32_t fd, uint64_t addr, uint64_t addrlen, int32_t flags);
  static Outcome sys_shutdown(int32_t fd, int32_t how);
  static Outcome sys_getsockname(int32_t fd, uint64_t addr, uint64_t addrlen);
  static Outcome sys_getpeername(int32_t fd, uint64_t addr, uint64_t addrlen);
  static Outcome sys_getsockopt(int32_t fd, int32_t level, int32_t optname, uint64_t optval,
                                uint64_t optlen);
  static Outcome sys_setsockopt(int32_t fd, int32_t level, int32_t optname, uint64_t optval,
                                uint32_t optlen);
  static Outcome sys_sendto(int32_t fd, uint64_t buf, uint64_t len, uint32_t flags,
                            uint64_t dest_addr, uint32_t addrlen);
  static Outcome sys_recvfrom(int32_t fd, uint64_t buf, uint64_t len, uint32_t flags,
                              uint64_t src_addr, uint64_t addrlen);
  static Outcome sys_sendmsg(int32_t fd, uint64_t msg, uint32_t flags);
  static Outcome sys_recvmsg(int32_t fd, uint64_t msg, uint32_t flags);
  // ipc: System V message queues and shared memory
  static Outcome sys_msgget(int32_t key, int32_t msgflg);
  static Outcome sys_msgsnd(int32_t msqid, uint64_t msgp, uint64_t msgsz, int32_t msgflg);
  // msgtyp chooses the message: 0 takes the first, a positive value the first of that type, and a
  // negative one the lowest type not above its absolute value, so -5 accepts types 1 to 5.
  static Outcome sys_msgrcv(int32_t msqid, uint64_t msgp, uint64_t msgsz, int64_t msgtyp,
                            int32_t msgflg);
  static Outcome sys_msgctl(int32_t msqid, int32_t cmd, uint64_t buf);
  static Outcome sys_shmget(int32_t key, uint64_t size, int32_t shmflg);
  // Success returns the attach address, so the result must keep its full 64-bit width.
  static Outcome sys_shmat(int32_t shmid, uint64_t addr, int32_t shmflg);
  static Outcome sys_shmdt(uint64_t shmaddr);
  static Outcome sys_shmctl(int32_t shmid, int32_t cmd, uint64_t buf);
  // TEE numbers 500-571: the TEE dispatcher (tee_kernel/syscall/dispatch.h).
  static lib::Result<void, uint32_t> handle_tee_syscall(Sysno member, UserContext& frame);
};

}  // namespace kapi::syscall

// The session calls over real Unix-domain sockets against the test server of tests/ta: the
// server prints every frame it receives, and both its lines and the calls' outcomes must
// equal the files the tee suite compares with in the guest (tests/ta/ta_server.expected,
// sessions-expected.txt).
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "gtest/gtest.h"
#include "ksignal/undef_libc_signals.h"
#include "tee_kernel/tee_ta_manager.h"

namespace tee_kernel {
namespace {

// Paths the kernel names are taken below a private directory.
class UnixTransport final : public TaTransport {
 public:
  explicit UnixTransport(std::string root) : root_(std::move(root)) {}
  TeeResult<lib::Box<TaConnection>> connect(lib::StrView path) override {
    // The view carries its own length and need not end in a zero byte, so the string is built from
    // data and size. With root /tmp/taAbCdEf, the kernel's /tmp/X.sock becomes
    // /tmp/taAbCdEf/tmp/X.sock.
    const std::string full = root_ + std::string(path.data(), path.size());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero needs a byte of sun_path. Without
    // this check snprintf would cut the path and connect would try another name.
    if (full.size() >= sizeof(a.sun_path)) return lib::Err(TeeError::Generic);
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", full.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return lib::Err(TeeError::Generic);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return lib::Err(TeeError::Generic);
    }
    return lib::Box<TaConnection>(lib::Box<Conn>::make(fd));
  }

 private:
  class Conn final : public TaConnection {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    // Frees the descriptor when the owner drops the box without calling close. Running after an
    // explicit close does no harm, since close leaves fd_ at -1.
    ~Conn() override { close(); }
    TeeResult<size_t> send(lib::Bytes b) override {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // end the test process. The count may be smaller than b.size(), and the caller has to send
      // the rest.
      const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0) return lib::Err(TeeError::Generic);
      return size_t(n);
    }
    TeeResult<size_t> recv(lib::MutBytes b) override {
      const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 0) return lib::Err(TeeError::Generic);
      // Zero means the peer has closed, and it is passed on as a success of zero bytes.
      return size_t(n);
    }
    void close() override {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_;
  };
  std::string root_;
};

// A file that cannot be opened reads as an empty string, which the wait for the server relies on
// while the output file does not exist yet.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(TaServer, SessionsOverUnixSockets) {
  char dir[] = "/tmp/taXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0700), 0);
  // The nil UUID names the socket because the destination mapped below is all zeros; the panic
  // call goes to the same path.
  const std::string sock = root + "/tmp/00000000-0000-0000-0000-000000000000.sock";
  const std::string out = root + "/server.out";

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit so that it never runs the parent's test code or exit
    // handlers. Codes 3 and 4 tell a failed redirect from a failed exec.
    if (!freopen(out.c_str(), "w", stdout)) _exit(3);
    execl(TA_SERVER, TA_SERVER, sock.c_str(), TA_DIR "/ta_server.script", nullptr);
    _exit(4);
  }
  // Polls for at most 500 times 10 ms, about 5 seconds. Connecting before the server listens would
  // fail the first call.
  for (int i = 0; i < 500 && slurp(out).find("ready") == std::string::npos; ++i) usleep(10000);

  fakevm::reset();
  constexpr uint64_t DEST = 0x10000, H = 0x10100;
  fakevm::map(DEST, std::vector<uint8_t>(64, 0));
  auto handle = [&] {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(fakevm::at(H + i)) << (8 * i);
    return v;
  };
  auto set_handle = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) fakevm::at(H + i) = uint8_t(v >> (8 * i));
  };
  UnixTransport t(root);
  TaCtxLock ctx;
  std::string lines;
  int failures = 0;
  // Records the outcome instead of asserting, so the whole sequence runs and its text can be
  // compared with the expected file.
  auto check = [&](const char* name, uint64_t got, uint64_t want) {
    lines += std::string(name) + (got == want ? " ok " : " FAIL ") + std::to_string(got) + "\n";
    if (got != want) ++failures;
  };
  auto code = [](TeeResult<void> r) { return r.is_ok() ? 0u : to_u32(r.unwrap_err()); };

  // 77 is no handle this test hands out, so reading 0 after the first open shows that the slot was
  // really written.
  set_handle(77);
  check("panic_to_server", code(ta_panic(ctx, t, 0x1234)), 0);
  check("open_first", code(open_ta_session(ctx, t, DEST, H)), 0);
  check("open_first_handle", handle(), 0);
  check("open_second", code(open_ta_session(ctx, t, DEST, H)), 0);
  check("open_second_handle", handle(), 1);
  set_handle(77);
  check("open_refused", code(open_ta_session(ctx, t, DEST, H)), 0xFFFF000C);
  check("open_wrong_reply", code(open_ta_session(ctx, t, DEST, H)), 0xFFFF0000);
  check("open_failures_no_handle", handle(), 77);
  check("invoke_result", code(invoke_ta_command(ctx, t, 0, 7)), 0xFFFF0010);
  check("invoke_ok", code(invoke_ta_command(ctx, t, 1, 8)), 0);
  check("invoke_unknown", code(invoke_ta_command(ctx, t, 5, 8)), 0xFFFF0008);
  check("close_first", code(close_ta_session(ctx, t, 0)), 0);
  check("close_first_again", code(close_ta_session(ctx, t, 0)), 0xFFFF0008);
  lines += "done failures " + std::to_string(failures) + "\n";

  int status = 0;
  if (failures != 0) kill(pid, 9);  // SIGKILL: it may still wait for a connection
  // Waiting comes before reading the output file, so that everything the server printed has been
  // written out.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lines, slurp(TA_DIR "/sessions-expected.txt"));
  EXPECT_EQ(slurp(out), slurp(TA_DIR "/ta_server.expected"));
  // The server is gone: nothing listens.
  check("panic_no_server", code(ta_panic(ctx, t, 1)), 0xFFFF0000);
  // The last check ran after lines was compared, so its result counts only through failures.
  EXPECT_EQ(failures, 0);
  unlink(out.c_str());
  rmdir((root + "/tmp").c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tee_kernel

/*
 * Checks how socket addresses are converted between user memory and typed values, using the host's
 * own sockaddr structures as the reference layout. Tests place raw bytes at one fake user address,
 * parse them with read_from_user, and in several cases write the value back with write_to_user.
 * Before a write back, the memory is cleared or filled with a pattern, so leftover input cannot
 * pass for output. The fixture remaps that memory before each test, and put and get rely on it.
 * Failures are compared as errno numbers.
 */
#include "kapi/socket_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"

using namespace kapi::socket;
using kerrno::KErrorKind;

namespace {

constexpr uintptr_t A = 0x8000;

class SockAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevm::reset();
    fakevm::map(A, std::vector<uint8_t>(0x1000, 0));
  }
  // Writes bytes at A directly, so n must stay within the 0x1000 bytes that SetUp maps.
  void put(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) fakevm::at(A + i) = static_cast<const uint8_t*>(p)[i];
  }
  std::vector<uint8_t> get(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = fakevm::at(A + i);
    return v;
  }
};

int32_t errno_of(const kerrno::KError& e) { return e.to_errno().value(); }

TEST_F(SockAddrTest, InetBothWaysMatchesTheHostLayout) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  inet_pton(AF_INET, "10.0.2.15", &in.sin_addr);
  put(&in, sizeof(in));
  auto a = read_from_user<IpSocketAddr>(A, sizeof(in));
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(a->port, 8080);
  EXPECT_EQ(a->addr[0], 10);
  EXPECT_EQ(a->addr[3], 15);
  std::memset(&in, 0, sizeof(in));
  put(&in, sizeof(in));
  // len goes in as the room offered and comes back as the full size of the address.
  uint32_t len = 16;
  ASSERT_TRUE(write_to_user(*a, A, len).is_ok());
  EXPECT_EQ(len, 16u);
  sockaddr_in back;
  std::memcpy(&back, get(16).data(), 16);
  EXPECT_EQ(back.sin_family, AF_INET);
  EXPECT_EQ(ntohs(back.sin_port), 8080);
  char text[32];
  EXPECT_STREQ(inet_ntop(AF_INET, &back.sin_addr, text, sizeof(text)), "10.0.2.15");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  // The flow label is in network order in the structure but in host order once parsed, hence htonl
  // here and a plain 0x12345 below.
  in6.sin6_flowinfo = htonl(0x12345);
  in6.sin6_scope_id = 7;
  inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  put(&in6, sizeof(in6));
  auto b = read_from_user<SocketAddrEx>(A, sizeof(in6));
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(b->kind, SocketAddrEx::Kind::Ip);
  EXPECT_EQ(b->ip.flowinfo, 0x12345u);
  EXPECT_EQ(b->ip.scope_id, 7u);
  std::memset(&in6, 0, sizeof(in6));
  put(&in6, sizeof(in6));
  len = 28;
  ASSERT_TRUE(write_to_user(*b, A, len).is_ok());
  sockaddr_in6 back6;
  std::memcpy(&back6, get(28).data(), 28);
  EXPECT_EQ(ntohl(back6.sin6_flowinfo), 0x12345u);
  EXPECT_EQ(back6.sin6_scope_id, 7u);
  EXPECT_EQ(back6.sin6_addr.s6_addr[0], 0xfe);
}

TEST_F(SockAddrTest, RefusedLengthsAndFamilies) {
  // 22 is EINVAL and 97 is EAFNOSUPPORT. The lengths miss what each family takes: 17 against 16
  // for AF_INET, 32 against 28 for AF_INET6, 1 is too short to hold the family itself, and 129 is
  // one more than sockaddr_storage.
  struct Case {
    uint16_t family;
    uint32_t addrlen;
    int32_t err;  // errno
  } cases[] = {{AF_INET, 17, 22},  {AF_INET6, 32, 22}, {3, 16, 97},       {AF_INET, 1, 22},
               {AF_INET, 129, 22}, {AF_VSOCK, 12, 22}, {AF_UNIX, 200, 22}};
  for (const Case& c : cases) {
    put(&c.family, 2);
    auto r = read_from_user<SocketAddrEx>(A, c.addrlen);
    ASSERT_TRUE(r.is_err()) << c.family << " " << c.addrlen;
    EXPECT_EQ(errno_of(r.error()), c.err) << c.family << " " << c.addrlen;
  }
  // An AF_UNIX address is a wrong family, not a wrong length, when an IP address is asked for.
  uint16_t unix_family = AF_UNIX;
  put(&unix_family, 2);
  EXPECT_EQ(errno_of(read_from_user<IpSocketAddr>(A, 16).error()), 97);
}

TEST_F(SockAddrTest, UnixAddresses) {
  // The first two bytes are AF_UNIX in little-endian order. Length 2 leaves no path, so the
  // address is unbound; length 6 leaves a zero byte and then a name of 6 - 2 - 1 = 3 bytes, in
  // which the inner zero is data and not an end.
  const uint8_t abstract_name[] = {1, 0, 0, 'a', 0, 'b'};
  put(abstract_name, sizeof(abstract_name));
  auto unbound = read_from_user<UnixAddr>(A, 2);
  EXPECT_EQ(unbound->kind, UnixAddr::Kind::Unbound);
  auto ab = read_from_user<UnixAddr>(A, 6);
  ASSERT_EQ(ab->kind, UnixAddr::Kind::Abstract);
  ASSERT_EQ(ab->abstract_name->len(), 3u);
  EXPECT_EQ((*ab->abstract_name)[1], 0);

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, "/tmp/s");
  put(&un, sizeof(un));
  auto p = read_from_user<UnixAddr>(A, sizeof(un));
  ASSERT_EQ(p->kind, UnixAddr::Kind::Path);
  EXPECT_EQ(p->path->as_str(), lib::StrView("/tmp/s"));
  std::memset(&un, 0x55, sizeof(un));
  put(&un, sizeof(un));
  // The reported length is 2 for the family, 6 for the path and 1 for its ending zero, so 9,
  // although only 4 bytes had room.
  uint32_t len = 4;
  ASSERT_TRUE(write_to_user(*p, A, len).is_ok());
  EXPECT_EQ(len, 9u);
  auto bytes = get(6);
  EXPECT_EQ(bytes[2], '/');
  EXPECT_EQ(bytes[3], 't');
  EXPECT_EQ(bytes[4], 0x55);  // only the room offered was written
}

TEST_F(SockAddrTest, VsockIsSixteenBytesWithZeroReserved) {
  // The 0xaa filling proves that the writer clears the reserved fields itself.
  std::vector<uint8_t> junk(16, 0xaa);
  put(junk.data(), 16);
  uint32_t len = 64;
  ASSERT_TRUE(write_to_user(VsockAddr{3, 1234}, A, len).is_ok());
  EXPECT_EQ(len, 16u);
  sockaddr_vm vm;
  std::memcpy(&vm, get(16).data(), 16);
  EXPECT_EQ(vm.svm_family, AF_VSOCK);
  EXPECT_EQ(vm.svm_reserved1, 0);
  EXPECT_EQ(vm.svm_port, 1234u);
  EXPECT_EQ(vm.svm_cid, 3u);
  EXPECT_EQ(vm.svm_zero[0], 0);
  auto back = read_from_user<SocketAddrEx>(A, 16);
  EXPECT_EQ(back->kind, SocketAddrEx::Kind::Vsock);
  EXPECT_EQ(back->vsock, (VsockAddr{3, 1234}));
}

}  // namespace

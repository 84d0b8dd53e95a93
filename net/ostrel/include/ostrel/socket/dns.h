// The stack's stub resolver: a table of outstanding name queries, each sent as a UDP
// datagram to the configured server, retransmitted with back-off and given up after 10 s,
// and matched with the responses the interface hands in from the server's port 53.
// Transaction ids and local ports come from an unpredictable source the creator supplies
// (RFC 5452), so an off-path host cannot forge answers by guessing them.
#pragma once

#include "lib/small_vec.h"
#include "lib/str.h"
#include "lib/vec.h"
#include "ostrel/socket/datagram.h"
#include "ostrel/wire/dns.h"

namespace ostrel::dns {

inline constexpr uint16_t DNS_PORT = 53;
inline constexpr uint16_t MDNS_DNS_PORT = 5353;
inline constexpr size_t MAX_NAME_LEN = 255;
inline constexpr size_t MAX_ADDRESS_COUNT = 1;
inline constexpr size_t MAX_SERVER_COUNT = 1;
inline constexpr Duration RETRANSMIT_DELAY = Duration::from_secs(1);
inline constexpr Duration MAX_RETRANSMIT_DELAY = Duration::from_secs(10);
inline constexpr Duration RETRANSMIT_TIMEOUT = Duration::from_secs(10);
// Local ports of queries: the dynamic range.
inline constexpr uint16_t QUERY_PORT_FIRST = 49152;
inline constexpr size_t QUERY_BUFFER_LEN = 512;

// A name in wire form: length-prefixed labels and the terminating zero.
using Name = lib::ArrayVec<uint8_t, MAX_NAME_LEN>;
using Addresses = lib::ArrayVec<wire::ip::Address, MAX_ADDRESS_COUNT>;

// Unpredictable bits for query identifiers and ports (the kernel's generator; a seeded one
// in tests). It must outlive the sockets it is given to.
class RandomSource {
 public:
  virtual uint32_t next_u32() = 0;

 protected:
  ~RandomSource() = default;
};

enum class MulticastDns : uint8_t { Disabled = 0, Enabled = 1 };

struct PendingQuery {
  Name name;
  wire::dns::Type type_;
  uint16_t port = 0;
  uint16_t txid = 0;
  lib::Option<Instant> timeout_at;
  Instant retransmit_at;
  Duration delay = RETRANSMIT_DELAY;
  size_t server_idx = 0;
  MulticastDns mdns = MulticastDns::Disabled;
};

struct CompletedQuery {
  Addresses addresses;
};

struct State {
  enum class Kind : uint8_t { Pending, Completed, Failure };
  Kind kind = Kind::Failure;
  PendingQuery pending;
  CompletedQuery completed;
};

struct DnsQuery {
  State state;
  WakerRegistration waker;
  // Replaces the state and wakes the query's waker.
  void set_state(State s) {
    state = std::move(s);
    waker.wake();
  }
};

struct QueryHandle {
  size_t index = 0;
  bool operator==(const QueryHandle&) const = default;
};

enum class StartQueryError : uint8_t { NoFreeSlot = 0, InvalidName = 1, NameTooLong = 2 };
enum class GetQueryResultError : uint8_t { Pending = 0, Failed = 1 };
lib::fmt::Result fmt_debug(const StartQueryError& e, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const GetQueryResultError& e, lib::fmt::Formatter& f);

// Rebuilds the name at `name` (inside `message`, pointers followed backwards only) into
// `dest` in wire form; fails on a malformed name or one longer than 255 bytes.
wire::Result<void> copy_name(Name& dest, lib::Bytes message, lib::Bytes name);
// Whether two names have the same labels, compared byte for byte (case matters); each is
// walked inside its own message. Fails on a malformed name.
wire::Result<bool> eq_names(lib::Bytes msg_a, lib::Bytes a, lib::Bytes msg_b, lib::Bytes b);

class Socket {
 public:
  // `queries` is the fixed table of query slots; at most one server.
  Socket(lib::Slice<const wire::ip::Address> servers, lib::Vec<lib::Option<DnsQuery>> queries,
         RandomSource& random);

  // More than one server is a caller fault.
  void update_servers(lib::Slice<const wire::ip::Address> servers);
  lib::Slice<const wire::ip::Address> servers() const { return servers_.as_slice(); }
  lib::Option<uint8_t> hop_limit() const { return hop_limit_; }
  // A hop limit of 0 is refused.
  lib::Result<void, udp::HopLimitZero> set_hop_limit(lib::Option<uint8_t> h);

  // Starts resolving `name` ("example.com", a trailing dot allowed).
  lib::Result<QueryHandle, StartQueryError> start_query(lib::StrView name, wire::dns::Type type);
  // Starts resolving a name already in wire form (labels and the terminating zero).
  lib::Result<QueryHandle, StartQueryError> start_query_raw(lib::Bytes name, wire::dns::Type type);
  lib::Option<size_t> find_free_query() const;
  // The addresses once the query completed (the slot is then freed); Pending while it
  // runs, Failed (slot freed) when it failed. A handle of an empty slot is a caller fault.
  lib::Result<Addresses, GetQueryResultError> get_query_result(QueryHandle h);
  void cancel_query(QueryHandle h);
  void register_query_waker(QueryHandle h, const ktask::Waker& w);
  // The query's state, for inspection.
  const State& query_state(QueryHandle h) const;

  bool accepts(const InterfaceInner& cx, const wire::ip::Repr& ip,
               const wire::udp::Repr& udp) const;
  void process(const InterfaceInner& cx, const wire::ip::Repr& ip, const wire::udp::Repr& udp,
               lib::Bytes payload);
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);
  PollAt poll_at() const;

 private:
  DnsQuery& slot(QueryHandle h);
  const DnsQuery& slot(QueryHandle h) const;
  bool id_in_use(uint16_t port, uint16_t txid) const;

  lib::ArrayVec<wire::ip::Address, MAX_SERVER_COUNT> servers_;
  lib::Vec<lib::Option<DnsQuery>> queries_;
  lib::Option<uint8_t> hop_limit_;
  RandomSource* random_;
};

}  // namespace ostrel::dns

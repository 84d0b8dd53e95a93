// The DNS socket: query table, transmission with back-off, response matching.
#include "ostrel/socket/dns.h"

#include "klogger/klogger.h"

namespace ostrel::dns {

using wire::ip::Address;
namespace wdns = wire::dns;

namespace {

constexpr const char* T = "ostrel::dns";

// A name kept by the socket, walked as its own message.
wire::Result<bool> eq_name_to(lib::Bytes msg, lib::Bytes name, const Name& ours) {
  // A stored name has no compression pointers, so it can serve as its own message; the received
  // name needs all of `msg`, since its pointers refer to offsets there.
  return eq_names(msg, name, ours.as_slice(), ours.as_slice());
}

// "example.com" (a trailing dot allowed) in wire form.
lib::Result<void, StartQueryError> name_from_text(lib::StrView text, Name* out) {
  // Each label is written as a length byte and its characters, with a zero at the end:
  // "example.com" becomes 7, "example", 3, "com", 0, which is 13 bytes. On an error `out` may hold
  // a partial name.
  out->clear();
  size_t i = 0;
  const size_t n = text.size();
  if (n == 0) return lib::Err(StartQueryError::InvalidName);
  while (i < n) {
    size_t j = i;
    while (j < n && text.data()[j] != '.') ++j;
    size_t len = j - i;
    // An empty label catches ".com", "a..b" and a lone ".". DNS allows at most 63 bytes in a
    // label.
    if (len == 0 || len > 63) return lib::Err(StartQueryError::InvalidName);
    if (out->try_push(uint8_t(len)).is_err()) return lib::Err(StartQueryError::NameTooLong);
    for (size_t k = i; k < j; ++k)
      if (out->try_push(uint8_t(text.data()[k])).is_err())
        return lib::Err(StartQueryError::NameTooLong);
    i = j + 1;  // past the dot; a trailing dot ends the loop
  }
  if (out->try_push(0).is_err()) return lib::Err(StartQueryError::NameTooLong);
  return lib::Ok();
}

// Prints a wire-form name as dotted text for the log. It only refers to the name, which must
// outlive it.
struct NameText {
  const Name& name;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    wdns::NameIter it(name.as_slice(), name.as_slice());
    lib::Bytes label;
    bool first = true;
    for (;;) {
      auto r = it.next(&label);
      // A decoding error ends the text just as the end of the name does, so a log line shows the
      // labels read so far.
      if (r.is_err() || !r.unwrap()) return lib::Ok();
      if (!first) TRY(f.write_str("."));
      first = false;
      // Printable ASCII goes out as it is, everything else as a backslash and three decimal
      // digits: a space becomes \032. Control bytes from the network therefore can't disturb the
      // log.
      for (uint8_t c : label) {
        if (c > 0x20 && c < 0x7F)
          TRY(f.write_fmt("{}", char(c)));
        else
          TRY(f.write_fmt("\\{:03}", c));
      }
    }
  }
};

}  // namespace

lib::fmt::Result fmt_debug(const StartQueryError& e, lib::fmt::Formatter& f) {
  // Indexed by the enum's numeric value, so the order must follow the declaration and a new error
  // needs a new entry.
  static constexpr const char* names[] = {"NoFreeSlot", "InvalidName", "NameTooLong"};
  return f.write_str(names[uint8_t(e)]);
}

lib::fmt::Result fmt_debug(const GetQueryResultError& e, lib::fmt::Formatter& f) {
  return f.write_str(e == GetQueryResultError::Pending ? "Pending" : "Failed");
}

// Writes the name out label by label, which resolves compression pointers: the copy no longer
// depends on `message`. On failure, from a malformed name or lack of room, `dest` is left partly
// filled.
wire::Result<void> copy_name(Name& dest, lib::Bytes message, lib::Bytes name) {
  dest.clear();
  wdns::NameIter it(message, name);
  lib::Bytes label;
  while (TRY(it.next(&label))) {
    if (dest.try_push(uint8_t(label.size())).is_err()) return lib::Err(wire::Error{});
    if (dest.try_extend_from_slice(label).is_err()) return lib::Err(wire::Error{});
  }
  if (dest.try_push(0).is_err()) return lib::Err(wire::Error{});
  return lib::Ok();
}

// Walks both names in step, so a compressed and a plain spelling of the same name are equal. For
// "a.b" and "a.b.c" the first two labels agree, then only one side has more and the result is
// false.
wire::Result<bool> eq_names(lib::Bytes msg_a, lib::Bytes a, lib::Bytes msg_b, lib::Bytes b) {
  wdns::NameIter ia(msg_a, a), ib(msg_b, b);
  lib::Bytes la, lb;
  for (;;) {
    bool more_a = TRY(ia.next(&la));
    bool more_b = TRY(ib.next(&lb));
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (!(la == lb)) return false;
  }
}

// The number of slots in `queries` limits how many queries can exist at once, as the table is
// never enlarged here. `random` is kept by pointer and must outlive the socket.
Socket::Socket(lib::Slice<const Address> servers, lib::Vec<lib::Option<DnsQuery>> queries,
               RandomSource& random)
    : queries_(std::move(queries)), random_(&random) {
  update_servers(servers);
}

// Too many servers is a programming error and panics. Pending queries keep their `server_idx`,
// which from now on counts in the new list.
void Socket::update_servers(lib::Slice<const Address> servers) {
  if (servers.size() > MAX_SERVER_COUNT) LIB_PANIC("too many DNS servers");
  servers_.clear();
  servers_.extend_from_slice(servers);
}

lib::Result<void, udp::HopLimitZero> Socket::set_hop_limit(lib::Option<uint8_t> h) {
  if (h && *h == 0) return lib::Err(udp::HopLimitZero{});
  hop_limit_ = h;
  return lib::Ok();
}

lib::Option<size_t> Socket::find_free_query() const {
  for (size_t i = 0; i < queries_.size(); ++i)
    if (queries_[i].is_none()) return i;
  return lib::None;
}

// Only the pair has to be unique among pending queries: two of them may share a port or an id,
// since `process` matches on both.
bool Socket::id_in_use(uint16_t port, uint16_t txid) const {
  for (const auto& q : queries_)
    if (q && q->state.kind == State::Kind::Pending && q->state.pending.port == port &&
        q->state.pending.txid == txid)
      return true;
  return false;
}

lib::Result<QueryHandle, StartQueryError> Socket::start_query(lib::StrView name, wdns::Type type) {
  Name raw;
  TRY(name_from_text(name, &raw));
  return start_query_raw(raw.as_slice(), type);
}

lib::Result<QueryHandle, StartQueryError> Socket::start_query_raw(lib::Bytes name,
                                                                  wdns::Type type) {
  // The name must be plain wire form: labels of 1 to 63 bytes, then the zero.
  size_t i = 0;
  for (;;) {
    // Running off the end means the closing zero is missing. This check also keeps `name.size() -
    // i - 1` below from wrapping around.
    if (i >= name.size()) return lib::Err(StartQueryError::InvalidName);
    uint8_t len = name[i];
    if (len == 0) break;
    // Values above 63 include the compression pointers, which start at 0xC0, so a stored name is
    // always plain.
    if (len > 63 || name.size() - i - 1 < len) return lib::Err(StartQueryError::InvalidName);
    i += 1 + size_t(len);
  }
  // `i` is now at the zero byte. At position 0 the name would be the bare root, which is refused,
  // and bytes after the zero are refused too.
  if (i == 0 || i + 1 != name.size()) return lib::Err(StartQueryError::InvalidName);
  if (name.size() > MAX_NAME_LEN) return lib::Err(StartQueryError::NameTooLong);
  auto idx = find_free_query();
  if (!idx) return lib::Err(StartQueryError::NoFreeSlot);

  // An unpredictable port and id, not both equal to another pending query's.
  uint16_t port, txid;
  do {
    // One random number supplies both values: the low 14 bits pick one of 16384 ports and the high
    // 16 bits are the id. For 0x12340005 the port is `QUERY_PORT_FIRST` + 5 and the id 0x1234.
    uint32_t r = random_->next_u32();
    port = uint16_t(QUERY_PORT_FIRST + (r & 0x3FFF));
    txid = uint16_t(r >> 16);
  } while (id_in_use(port, txid));

  State s;
  s.kind = State::Kind::Pending;
  s.pending.name.extend_from_slice(name);
  s.pending.type_ = type;
  s.pending.port = port;
  s.pending.txid = txid;
  // Time zero makes the query due at once, so the next `dispatch` sends it.
  s.pending.retransmit_at = Instant::from_micros(0);
  s.pending.delay = RETRANSMIT_DELAY;
  queries_[*idx] = DnsQuery{std::move(s), {}};
  return QueryHandle{*idx};
}

// Checked access to a slot. A handle is just an index, so using one after its query has ended
// panics or, once the slot is taken again, reaches another query.
DnsQuery& Socket::slot(QueryHandle h) {
  if (h.index >= queries_.size() || queries_[h.index].is_none())
    LIB_PANIC("handle does not refer to a valid query");
  return *queries_[h.index];
}

const DnsQuery& Socket::slot(QueryHandle h) const {
  if (h.index >= queries_.size() || queries_[h.index].is_none())
    LIB_PANIC("handle does not refer to a valid query");
  return *queries_[h.index];
}

const State& Socket::query_state(QueryHandle h) const { return slot(h).state; }

// A finished query is handed out once: completed or failed, its slot is freed and the handle must
// not be used again. While the query is pending the slot stays and the caller may ask later.
lib::Result<Addresses, GetQueryResultError> Socket::get_query_result(QueryHandle h) {
  DnsQuery& q = slot(h);
  switch (q.state.kind) {
    case State::Kind::Pending:
      return lib::Err(GetQueryResultError::Pending);
    case State::Kind::Completed: {
      // Copied out first, because clearing the slot destroys the state it lives in.
      Addresses a = q.state.completed.addresses;
      queries_[h.index] = lib::None;
      return a;
    }
    case State::Kind::Failure:
      break;
  }
  queries_[h.index] = lib::None;
  return lib::Err(GetQueryResultError::Failed);
}

// The lookup is there for its check alone: an invalid handle panics instead of being ignored.
void Socket::cancel_query(QueryHandle h) {
  (void)slot(h);
  queries_[h.index] = lib::None;
}

void Socket::register_query_waker(QueryHandle h, const ktask::Waker& w) {
  slot(h).waker.register_(w);
}

bool Socket::accepts(const InterfaceInner&, const wire::ip::Repr& ip,
                     const wire::udp::Repr& udp) const {
  // From the DNS port, only the configured servers are heard; other senders are turned away before
  // any parsing.
  if (udp.src_port == DNS_PORT) {
    for (const Address& s : servers_)
      if (s == ip.src_addr()) return true;
    return false;
  }
  // Multicast DNS answers come from anywhere: only a query in multicast mode takes them.
  if (udp.src_port == MDNS_DNS_PORT) {
    for (const auto& q : queries_)
      if (q && q->state.kind == State::Kind::Pending &&
          q->state.pending.mdns == MulticastDns::Enabled)
        return true;
  }
  return false;
}

// Reads a response and settles the query it belongs to. Malformed data or a question that differs
// from the query's leads to a return with the query still pending, so retransmission goes on and a
// proper answer can still arrive.
void Socket::process(const InterfaceInner&, const wire::ip::Repr& ip, const wire::udp::Repr& udp,
                     lib::Bytes payload) {
  KLOG_TRACE(T, "receiving {} octets from {}:{}", payload.size(), ip.src_addr(), udp.src_port);
  auto checked = wdns::Packet<const uint8_t>::new_checked(payload);
  if (checked.is_err()) {
    KLOG_TRACE(T, "dns packet malformed");
    return;
  }
  const auto p = checked.unwrap();
  if (p.opcode() != wdns::Opcode(wdns::Opcode::Query)) {
    KLOG_TRACE(T, "unwanted opcode {}", p.opcode());
    return;
  }
  if (!(p.flags() & wdns::flags::RESPONSE)) {
    KLOG_TRACE(T, "packet doesn't have response bit set");
    return;
  }
  // Exactly one question is required, since the code below parses one and takes what follows as
  // the answer records.
  if (p.question_count() != 1) {
    KLOG_TRACE(T, "bad question count {}", p.question_count());
    return;
  }

  for (auto& slot : queries_) {
    if (!slot || slot->state.kind != State::Kind::Pending) continue;
    const PendingQuery& pq = slot->state.pending;
    // Port and id together pick the query, and `start_query_raw` keeps that pair unique among the
    // pending ones.
    if (pq.port != udp.dst_port || pq.txid != p.transaction_id()) continue;

    if (p.rcode() == wdns::Rcode(wdns::Rcode::NXDomain)) {
      KLOG_TRACE(T, "rcode NXDomain");
      slot->set_state(State{});
      continue;
    }

    lib::Bytes rest;
    // `rest` is left at the first answer record, and each record parsed below moves it on by one.
    auto q = wdns::Question::parse(p.payload(), &rest);
    if (q.is_err()) {
      KLOG_TRACE(T, "question malformed");
      return;
    }
    if (q.unwrap().type_ != pq.type_) {
      KLOG_TRACE(T, "question type mismatch");
      return;
    }
    auto same = eq_name_to(payload, q.unwrap().name, pq.name);
    if (same.is_err()) {
      KLOG_TRACE(T, "dns question name malformed");
      return;
    }
    if (!same.unwrap()) {
      KLOG_TRACE(T, "question name mismatch");
      return;
    }

    // The name answers must carry: the query's, or the canonical name a CNAME gave. A
    // copy, so a datagram dropped halfway leaves the query as it was.
    Name name = pq.name;
    Addresses addresses;
    for (uint16_t i = 0; i < p.answer_record_count(); ++i) {
      auto rec = wdns::Record::parse(rest, &rest);
      if (rec.is_err()) {
        KLOG_TRACE(T, "dns answer record malformed");
        return;
      }
      const wdns::Record& r = rec.unwrap();
      auto match = eq_name_to(payload, r.name, name);
      if (match.is_err()) {
        KLOG_TRACE(T, "dns answer record name malformed");
        return;
      }
      if (!match.unwrap()) {
        KLOG_TRACE(T, "answer name mismatch: {:?}", r);
        // A record for another name is skipped, not treated as an error; the others may still
        // answer the query.
        continue;
      }
      switch (r.data.kind) {
        // Either address family is collected, whichever type was asked for.
        case wdns::RecordData::Kind::A:
        case wdns::RecordData::Kind::Aaaa: {
          Address a =
              r.data.kind == wdns::RecordData::Kind::A ? Address(r.data.a) : Address(r.data.aaaa);
          KLOG_TRACE(T, "{}: {}", r.data.kind == wdns::RecordData::Kind::A ? "A" : "AAAA", a);
          // Extra addresses are only logged, so a long answer still completes with those that fit.
          if (addresses.try_push(a).is_err())
            KLOG_TRACE(T, "too many addresses in response, ignoring {}", a);
          break;
        }
        case wdns::RecordData::Kind::Cname: {
          Name target;
          if (copy_name(target, payload, r.data.data).is_err()) {
            KLOG_TRACE(T, "dns answer cname malformed");
            return;
          }
          name = target;
          KLOG_TRACE(T, "CNAME: {}", NameText{name});
          break;
        }
        case wdns::RecordData::Kind::Other:
          KLOG_TRACE(T, "unknown: {:?} {:?}", r.data.type_, r.data.data);
          break;
      }
    }
    State s;
    // A valid answer without a usable address ends the query as failed, with no attempt at another
    // server.
    if (addresses.is_empty()) {
      s.kind = State::Kind::Failure;
    } else {
      s.kind = State::Kind::Completed;
      s.completed.addresses = addresses;
    }
    slot->set_state(std::move(s));
    return;
  }
  KLOG_TRACE(T, "no query matched");
}

// Sends at most one query per call: the loop ends after the first emission, and the caller has to
// call again for others that are due.
lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner& cx, Emitter& emit) {
  const Instant now = cx.now;
  for (auto& slot : queries_) {
    if (!slot || slot->state.kind != State::Kind::Pending) continue;
    PendingQuery& pq = slot->state.pending;
    // The time allowed for a server starts at the first dispatch, not when the query is created,
    // so waiting for the first poll doesn't use it up.
    if (!pq.timeout_at) pq.timeout_at = now + RETRANSMIT_TIMEOUT;
    if (*pq.timeout_at < now) {
      // This server had its time: the next one, from the start.
      pq.timeout_at = now + RETRANSMIT_TIMEOUT;
      pq.retransmit_at = Instant::from_micros(0);
      pq.delay = RETRANSMIT_DELAY;
      pq.server_idx += 1;
    }
    // Also covers an empty server list: index 0 is then already out of range and the query ends
    // without a packet being sent.
    if (pq.server_idx >= servers_.len()) {
      KLOG_TRACE(T, "already tried all servers.");
      slot->set_state(State{});
      continue;
    }
    const Address server = servers_[pq.server_idx];
    if (server.is_unspecified()) {
      KLOG_TRACE(T, "invalid unspecified DNS server addr.");
      slot->set_state(State{});
      continue;
    }
    // Comes after the timeout check, so a query waiting for its next transmission can still move
    // on to another server.
    if (pq.retransmit_at > now) continue;

    wdns::Repr repr{pq.txid, wdns::Opcode(wdns::Opcode::Query), wdns::flags::RECURSION_DESIRED,
                    wdns::Question{pq.name.as_slice(), pq.type_}};
    uint8_t buf[QUERY_BUFFER_LEN];
    const size_t len = repr.buffer_len();
    lib::MutBytes msg(buf, len);
    repr.emit(wdns::Packet<uint8_t>(msg));

    auto src = cx.get_source_address(server);
    if (!src) {
      KLOG_TRACE(T, "no source address for destination {}", server);
      slot->set_state(State{});
      continue;
    }
    auto ip = wire::ip::Repr::new_(*src, server, wire::ip::Protocol::Udp,
                                   wire::udp::HEADER_LEN + len, hop_limit_.unwrap_or(64));
    KLOG_TRACE(T, "sending {} octets to {} from port {}", len, server, pq.port);
    // If emission fails, `TRY` returns before the retransmission time is moved, so the query is
    // still due at the next call.
    TRY(emit.emit(ip, IpPayload::of_udp(wire::udp::Repr{pq.port, DNS_PORT}, lib::Bytes(buf, len))));
    // The current delay is used first and then doubled up to the maximum. With a first delay d,
    // packets leave at 0, d, 3d and 7d after the first one, as long as the cap isn't reached.
    pq.retransmit_at = now + pq.delay;
    pq.delay =
        pq.delay + pq.delay < MAX_RETRANSMIT_DELAY ? pq.delay + pq.delay : MAX_RETRANSMIT_DELAY;
    return lib::Ok();
  }
  return lib::Ok();
}

// Gives the earliest retransmission time of the pending queries. A new query has time zero and so
// asks to be polled at once; with none pending, only incoming traffic matters.
PollAt Socket::poll_at() const {
  lib::Option<Instant> best;
  for (const auto& q : queries_)
    if (q && q->state.kind == State::Kind::Pending &&
        (!best || q->state.pending.retransmit_at < *best))
      best = q->state.pending.retransmit_at;
  if (!best) return PollAt::ingress();
  return PollAt::time(*best);
}

}  // namespace ostrel::dns

#include "kapi/syscall/passed_fds.h"

#include <atomic>
#include <utility>

#include "kapi/file/socket.h"
#include "kapi/syscall/socket_args.h"
#include "ksync/mutex.h"
#include "lib/vec.h"

namespace kapi::syscall::passed {

namespace {

using file::FileLikeRef;
using file::Socket;

enum Mark : uint8_t { LIVE = 0, CANDIDATE = 1, REACHABLE = 2 };

// Every Unix socket with references in flight, held once more by this list; the sockets'
// in-flight records are used only under this lock.
[[clang::no_destroy]] constinit ksync::Mutex<lib::Vec<FileLikeRef>> IN_FLIGHT;
// Its length, read without the lock.
constinit std::atomic<size_t> LISTED{0};

Socket* unix_socket(const FileLikeRef& f) {
  if (f->kind() != file::FileKind::Socket) return nullptr;
  auto* s = static_cast<Socket*>(f.get());
  return s->inner().kind() == knet::SocketKind::Unix ? s : nullptr;
}

// Calls g(socket) for each Unix socket the message `a` carries.
template <class G>
void for_each_socket(knet::Ancillary& a, G&& g) {
  if (a.type_token() != sock::CMsg::TYPE_TOKEN) return;
  for (const FileLikeRef& f : static_cast<sock::CMsg&>(a).rights()) {
    if (Socket* s = unix_socket(f)) g(*s);
  }
}

}  // namespace

void note_in_flight(const FileLikeRef& f) {
  Socket* s = unix_socket(f);
  if (s == nullptr) return;
  auto g = IN_FLIGHT.lock();
  if (s->in_flight().count == 0) {
    if (g->try_push(f).is_err()) return;  // not counted, so never collected
    LISTED.store(g->len(), std::memory_order_relaxed);
  }
  ++s->in_flight().count;
}

void note_landed(const FileLikeRef& f) {
  Socket* s = unix_socket(f);
  if (s == nullptr) return;
  FileLikeRef listed;  // released after the lock: it may be the last reference
  {
    auto g = IN_FLIGHT.lock();
    if (s->in_flight().count == 0 || --s->in_flight().count != 0) return;
    for (size_t i = 0; i < g->len(); ++i) {
      if ((*g)[i].get() == f.get()) {
        listed = std::move((*g)[i]);
        (*g)[i] = std::move((*g)[g->len() - 1]);
        (void)g->pop();
        LISTED.store(g->len(), std::memory_order_relaxed);
        break;
      }
    }
  }
}

void collect() {
  if (LISTED.load(std::memory_order_relaxed) == 0) return;
  lib::Vec<FileLikeRef> garbage;
  {
    auto g = IN_FLIGHT.lock();
    lib::Vec<FileLikeRef>& all = *g;
    // Candidates: sockets whose every reference (but this list's) is in flight.
    bool any = false;
    for (const FileLikeRef& f : all) {
      Socket::InFlight& r = static_cast<Socket&>(*f).in_flight();
      r.refs = r.count;
      r.mark = f.strong_count() == r.count + 1 ? CANDIDATE : LIVE;
      any = any || r.mark == CANDIDATE;
    }
    if (!any) return;
    // References queued on candidates do not count from outside.
    for (const FileLikeRef& f : all) {
      auto& s = static_cast<Socket&>(*f);
      if (s.in_flight().mark != CANDIDATE) continue;
      auto each = [](knet::Ancillary& a) {
        for_each_socket(a, [](Socket& t) {
          if (t.in_flight().mark == CANDIDATE && t.in_flight().refs > 0) --t.in_flight().refs;
        });
      };
      s.inner().ops().for_each_queued_ancillary(each);
    }
    // A candidate with a reference elsewhere (in a live socket's queue, in a message being
    // sent or received) is reachable, and so is whatever is queued on it, and so on.
    lib::Vec<Socket*> work;
    for (const FileLikeRef& f : all) {
      auto& s = static_cast<Socket&>(*f);
      if (s.in_flight().mark != CANDIDATE || s.in_flight().refs == 0) continue;
      s.in_flight().mark = REACHABLE;
      if (work.try_push(&s).is_err()) return;  // no memory: nothing is collected
    }
    while (!work.is_empty()) {
      Socket* s = *work.pop();
      bool short_of_memory = false;
      auto each = [&](knet::Ancillary& a) {
        for_each_socket(a, [&](Socket& t) {
          if (t.in_flight().mark != CANDIDATE) return;
          t.in_flight().mark = REACHABLE;
          if (work.try_push(&t).is_err()) short_of_memory = true;
        });
      };
      s->inner().ops().for_each_queued_ancillary(each);
      if (short_of_memory) return;
    }
    for (const FileLikeRef& f : all) {
      if (static_cast<Socket&>(*f).in_flight().mark != CANDIDATE) continue;
      if (garbage.try_push(f).is_err()) return;
    }
  }
  // The rest only keep one another, and nothing can reach them any more: the objects queued
  // on them go (outside the lock, which their release takes), which ends the rings.
  for (const FileLikeRef& f : garbage) {
    knet::AncillaryList dropped = static_cast<Socket&>(*f).inner().ops().take_queued_ancillary();
  }
}

size_t sockets_in_flight() { return IN_FLIGHT.lock()->len(); }

}  // namespace kapi::syscall::passed

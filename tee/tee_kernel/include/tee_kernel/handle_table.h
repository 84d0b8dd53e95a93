// A table of shared records keyed by their slot index. Freed keys are chained and reused
// most recent first, so a table that never frees gives keys 0, 1, 2 and so on. The TEE
// gives handles out of these tables on a trusted application's request: inserting is
// fallible (OutOfMemory) and a table holds at most MAX_ENTRIES records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/option.h"
#include "lib/vec.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

template <class R>  // R: a shared reference (lib::Arc<...>)
class HandleTable {
 public:
  static constexpr size_t MAX_ENTRIES = 1024;

  HandleTable() = default;
  HandleTable(HandleTable&&) = default;
  HandleTable& operator=(HandleTable&&) = default;

  // The key the next insert takes.
  size_t next_key() const { return next_; }
  size_t len() const { return occupied_; }

  TeeResult<size_t> insert(R record) {
    if (occupied_ >= MAX_ENTRIES) return lib::Err(TeeError::OutOfMemory);
    const size_t key = next_;
    if (key == entries_.size()) {
      if (entries_.try_push(Entry{lib::Some(std::move(record)), 0}).is_err())
        return lib::Err(TeeError::OutOfMemory);
      next_ = key + 1;
    } else {
      Entry& e = entries_[key];
      next_ = e.next_vacant;
      e.record = lib::Some(std::move(record));
    }
    occupied_++;
    return key;
  }

  // A new reference to the record at key; none for a key beyond the end or a vacant one.
  lib::Option<R> get(uint64_t key) const {
    if (key >= entries_.size() || entries_[key].record.is_none()) return lib::None;
    return lib::Some(R(*entries_[key].record));
  }

  lib::Option<R> remove(uint64_t key) {
    if (key >= entries_.size() || entries_[key].record.is_none()) return lib::None;
    Entry& e = entries_[key];
    lib::Option<R> out = std::move(e.record);
    e.record = lib::None;
    e.next_vacant = next_;
    next_ = key;
    occupied_--;
    return out;
  }

 private:
  struct Entry {
    lib::Option<R> record;
    size_t next_vacant;
  };
  lib::Vec<Entry> entries_;
  size_t occupied_ = 0;
  size_t next_ = 0;
};

}  // namespace tee_kernel

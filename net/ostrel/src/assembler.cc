/*
 * Tracks which parts of a byte stream have arrived out of order, as a fixed array of runs, each
 * stored as a hole followed by data. Positions are relative: a hole counts from the end of the run
 * before it, so a change to one run must correct the next hole. Used runs sit at the front, and
 * the first one without data ends the list.
 */
#include "ostrel/storage.h"

namespace ostrel::storage {

lib::Result<void, TooManyHolesError> Assembler::add(size_t offset, size_t size) {
  if (size == 0) return lib::Ok();
  size_t i = 0, r = offset;
  for (;; ++i) {
    // The offset lies beyond the last run and no slot is free; nothing has been changed yet.
    if (i == CONTIG_COUNT) return lib::Err(TooManyHolesError{});
    Contig& c = contigs_[i];
    if (!c.has_data()) {
      c = Contig{r, size};
      return lib::Ok();
    }
    if (r <= c.total_size()) break;
    r -= c.total_size();
  }
  Contig& c = contigs_[i];
  // Strictly inside, because a range that touches the data is merged instead. Adding offset 2,
  // size 3 to a hole of 10 with 5 data gives (2, 3) then (5, 5).
  if (r < c.hole_size && r + size < c.hole_size) {
    // Wholly inside the hole: a new run before this one.
    if (contigs_[CONTIG_COUNT - 1].has_data()) return lib::Err(TooManyHolesError{});
    for (size_t j = CONTIG_COUNT - 1; j > i; --j) contigs_[j] = contigs_[j - 1];
    contigs_[i] = Contig{r, size};
    contigs_[i + 1].hole_size -= r + size;
    return lib::Ok();
  }
  if (r < c.hole_size) {
    c.data_size += c.hole_size - r;
    c.hole_size = r;
    // The run now begins at the new range, so from here on `r` counts from the start of its data.
    r = 0;
  } else {
    r -= c.hole_size;
  }
  // Swallow the following runs the new one reaches.
  size_t j = i + 1;
  while (j < CONTIG_COUNT && contigs_[j].has_data() &&
         r + size >= c.data_size + contigs_[j].hole_size) {
    c.data_size += contigs_[j].total_size();
    ++j;
  }
  if (j > i + 1) {
    size_t k = i + 1;
    for (; j < CONTIG_COUNT; ++j, ++k) contigs_[k] = contigs_[j];
    for (; k < CONTIG_COUNT; ++k) contigs_[k] = Contig{};
  }
  if (r + size > c.data_size) {
    size_t excess = r + size - c.data_size;
    c.data_size += excess;
    // The growth comes out of the next hole. The loop above stopped because the range ends short
    // of that run's data, so this cannot underflow.
    if (i + 1 < CONTIG_COUNT && contigs_[i + 1].has_data()) contigs_[i + 1].hole_size -= excess;
  }
  return lib::Ok();
}

// Gives 0 while a hole is still in front. After a removal the remaining offsets count from the end
// of the removed run.
size_t Assembler::remove_front() {
  Contig front = contigs_[0];
  if (front.hole_size != 0 || !front.has_data()) return 0;
  for (size_t i = 0; i + 1 < CONTIG_COUNT; ++i) contigs_[i] = contigs_[i + 1];
  contigs_[CONTIG_COUNT - 1] = Contig{};
  return front.data_size;
}

lib::Result<size_t, TooManyHolesError> Assembler::add_then_remove_front(size_t offset,
                                                                        size_t size) {
  // Data that fits short of the first run would be added and removed at once, so the hole just
  // shrinks. This needs no free slot and works with a full array.
  if (offset == 0 && size < contigs_[0].hole_size) {
    contigs_[0].hole_size -= size;
    return size;
  }
  TRY(add(offset, size));
  return remove_front();
}

void Assembler::clear() {
  for (auto& c : contigs_) c = Contig{};
}

// Turns the relative runs into absolute ranges with exclusive ends: (2, 3) then (5, 5) from offset
// 100 gives 102 to 105 and 110 to 115.
size_t Assembler::ranges(size_t offset, Range (&out)[CONTIG_COUNT]) const {
  size_t n = 0, pos = offset;
  for (const auto& c : contigs_) {
    if (!c.has_data()) break;
    size_t start = pos + c.hole_size;
    out[n++] = Range{start, start + c.data_size};
    pos = start + c.data_size;
  }
  return n;
}

lib::fmt::Result Assembler::fmt_display(lib::fmt::Formatter& f) const {
  TRY(f.write_str("[ "));
  for (const auto& c : contigs_) {
    if (!c.has_data()) break;
    if (c.hole_size) TRY(f.write_fmt("({}) ", c.hole_size));
    TRY(f.write_fmt("{} ", c.data_size));
  }
  return f.write_str("]");
}

}  // namespace ostrel::storage

namespace ostrel::storage {
// The byte ring is compiled here once, so both builds check it whatever uses it.
template class RingBuffer<uint8_t>;
}  // namespace ostrel::storage

// Seekable streams. A stream that has a position supplies `seek` and derives from
// Seek<Self> for the operations built on it:
//
//   class File : public kio::Read, public kio::Seek<File> {
//     KResult<uint64_t> seek(kio::SeekFrom pos);
//   };
//   TRY(file.rewind());
//
// Seek is never used as an object, only on concrete types, so it is a mixin over the
// concrete type: its defaults call the type's own versions, and a type replaces a default
// by declaring a member of the same name.
#pragma once

#include <concepts>
#include <cstdint>

#include "kio/io.h"

namespace kio {

// The origin of a seek.
class SeekFrom {
 public:
  enum class Tag : uint8_t { Start = 0, End = 1, Current = 2 };

  // `offset` bytes from the start.
  static constexpr SeekFrom Start(uint64_t offset) { return SeekFrom(Tag::Start, offset); }
  // `offset` bytes from the end (signed).
  static constexpr SeekFrom End(int64_t offset) {
    return SeekFrom(Tag::End, static_cast<uint64_t>(offset));
  }
  // `offset` bytes from the current position (signed).
  static constexpr SeekFrom Current(int64_t offset) {
    return SeekFrom(Tag::Current, static_cast<uint64_t>(offset));
  }

  constexpr Tag tag() const { return tag_; }
  // The offset of Start.
  constexpr uint64_t start_offset() const { return value_; }
  // The signed offset of End and Current.
  constexpr int64_t offset() const { return static_cast<int64_t>(value_); }

  friend constexpr bool operator==(const SeekFrom&, const SeekFrom&) = default;

  // "Start(5)", "End(-3)", "Current(2)".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    switch (tag_) {
      case Tag::Start:
        return f.debug_tuple("Start").field(value_).finish();
      case Tag::End:
        return f.debug_tuple("End").field(offset()).finish();
      case Tag::Current:
      default:
        return f.debug_tuple("Current").field(offset()).finish();
    }
  }

 private:
  constexpr SeekFrom(Tag tag, uint64_t value) : tag_(tag), value_(value) {}
  Tag tag_;
  uint64_t value_;
};

// Any type with the seek operations (everything deriving from Seek<T> with a `seek`).
template <class T>
concept SeekStream = requires(T& t, SeekFrom pos, int64_t offset) {
  { t.seek(pos) } -> std::same_as<KResult<uint64_t>>;
  { t.rewind() } -> std::same_as<KResult<void>>;
  { t.stream_len() } -> std::same_as<KResult<uint64_t>>;
  { t.stream_position() } -> std::same_as<KResult<uint64_t>>;
  { t.seek_relative(offset) } -> std::same_as<KResult<void>>;
};

template <class Self>
class Seek {
 public:
  // seek to Start(0); the new position is dropped.
  KResult<void> rewind() {
    TRY(self().seek(SeekFrom::Start(0)));
    return lib::Ok();
  }
  // seek to Current(offset); the new position is dropped.
  KResult<void> seek_relative(int64_t offset) {
    TRY(self().seek(SeekFrom::Current(offset)));
    return lib::Ok();
  }
  // For streams that do not know their position: asked through seek.
  KResult<uint64_t> stream_position() { return self().seek(SeekFrom::Current(0)); }
  // For streams that do not know their length: seek to the end and back.
  KResult<uint64_t> stream_len() {
    uint64_t old = TRY(self().seek(SeekFrom::Current(0)));
    uint64_t len = TRY(self().seek(SeekFrom::End(0)));
    if (old != len) TRY(self().seek(SeekFrom::Start(old)));
    return len;
  }

 protected:
  Seek() = default;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace kio

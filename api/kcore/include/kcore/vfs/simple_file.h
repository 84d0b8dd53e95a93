// Kit files: their content is produced by a function at every access and handed whole to a
// function when written. Partial writes are merged with the current content first, so the
// content functions always see a complete new content.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "kcore/vfs/simple_fs.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kcore::vfs {

// A merged write may make a content of at most this many bytes (a write or truncation past
// it fails with InvalidInput, so a far offset cannot make the kernel allocate its size).
inline constexpr uint64_t kMaxMergedContent = 4096;

// A file's content: borrowed (a fixed text) or owned (bytes or a text, kept as they are).
class FileContent {
 public:
  static FileContent borrowed(lib::Slice<const uint8_t> bytes) { return FileContent(bytes); }
  static FileContent borrowed(lib::StrView text) {
    return FileContent(
        lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  static FileContent owned(lib::Vec<uint8_t> bytes) { return FileContent(std::move(bytes)); }
  static FileContent owned(lib::String text);

  FileContent(FileContent&&) noexcept = default;
  FileContent& operator=(FileContent&&) noexcept = default;

  lib::Slice<const uint8_t> bytes() const {
    if (owned_is_) return owned_.as_slice();
    if (text_is_) return text_.as_bytes();
    return view_;
  }
  size_t size() const { return bytes().size(); }

 private:
  explicit FileContent(lib::Slice<const uint8_t> v) : view_(v) {}
  explicit FileContent(lib::Vec<uint8_t> v) : owned_(std::move(v)), owned_is_(true) {}
  explicit FileContent(lib::String t) : text_(std::move(t)), text_is_(true) {}
  lib::Slice<const uint8_t> view_;
  lib::Vec<uint8_t> owned_;
  lib::String text_;
  bool owned_is_ = false;
  bool text_is_ = false;
};

class SimpleFileOps {
 public:
  virtual ~SimpleFileOps() = default;
  // The whole current content.
  virtual KResult<FileContent> read_all() = 0;
  // Replaces the whole content. Read-only files keep this default.
  virtual KResult<void> write_all(lib::Slice<const uint8_t> data) {
    (void)data;
    return lib::Err(KErrorKind::BadFileDescriptor);
  }
  // A link whose resolution jumps to a place (fs_ng_vfs::JumpLink); none for the others.
  virtual fs_ng_vfs::JumpLink* jump_link() { return nullptr; }
};

namespace detail {
template <class T>
FileContent to_content(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, FileContent>) {
    return std::move(v);
  } else if constexpr (std::is_same_v<U, lib::String>) {
    return FileContent::owned(std::move(v));
  } else if constexpr (std::is_same_v<U, lib::Vec<uint8_t>>) {
    return FileContent::owned(std::move(v));
  } else if constexpr (std::is_convertible_v<U, lib::StrView>) {
    return FileContent::borrowed(lib::StrView(v));
  } else {
    return FileContent::borrowed(lib::Slice<const uint8_t>(v));
  }
}
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<lib::Result<T, E>> : std::true_type {};
}  // namespace detail

// A read-only content from a function object taking no arguments and returning text or
// bytes (borrowed or owned), or a KResult of one of them.
template <class F>
class ReadOnlyFile final : public SimpleFileOps {
 public:
  explicit ReadOnlyFile(F f) : f_(std::move(f)) {}
  KResult<FileContent> read_all() override {
    auto r = f_();
    using R = decltype(r);
    if constexpr (detail::IsResult<R>::value) {
      if (r.is_err()) return lib::Err(r.unwrap_err());
      return detail::to_content(std::move(r).unwrap());
    } else {
      return detail::to_content(std::move(r));
    }
  }

 private:
  F f_;
};

template <class F>
LIB_INFALLIBLE lib::Arc<SimpleFileOps> read_only(F f) {
  return lib::Arc<SimpleFileOps>(lib::Arc<ReadOnlyFile<F>>::make(std::move(f)));
}
template <class F>
KResult<lib::Arc<SimpleFileOps>> try_read_only(F f) {
  return lib::Arc<SimpleFileOps>(TRY(lib::Arc<ReadOnlyFile<F>>::try_make(std::move(f))));
}

// What an RwFile function is asked to do.
struct SimpleFileOperation {
  enum class Kind { Read, Write };
  Kind kind = Kind::Read;
  lib::Slice<const uint8_t> data;  // Write only

  static SimpleFileOperation read() { return {}; }
  static SimpleFileOperation write(lib::Slice<const uint8_t> d) { return {Kind::Write, d}; }
};

// A content made of one function: (SimpleFileOperation) -> KResult<Option<Vec<uint8_t>>>.
// Read must answer with a vector; a vector answered to Write is dropped.
template <class F>
class RwFile final : public SimpleFileOps {
 public:
  explicit RwFile(F f) : f_(std::move(f)) {}
  KResult<FileContent> read_all() override {
    lib::Option<lib::Vec<uint8_t>> v = TRY(f_(SimpleFileOperation::read()));
    if (v.is_none()) LIB_PANIC("RwFile answered Read without content");
    return FileContent::owned(std::move(*v));
  }
  KResult<void> write_all(lib::Slice<const uint8_t> data) override {
    (void)TRY(f_(SimpleFileOperation::write(data)));
    return lib::Ok();
  }

 private:
  F f_;
};

template <class F>
LIB_INFALLIBLE lib::Arc<SimpleFileOps> rw_file(F f) {
  return lib::Arc<SimpleFileOps>(lib::Arc<RwFile<F>>::make(std::move(f)));
}
template <class F>
KResult<lib::Arc<SimpleFileOps>> try_rw_file(F f) {
  return lib::Arc<SimpleFileOps>(TRY(lib::Arc<RwFile<F>>::try_make(std::move(f))));
}

class SimpleFile final : public fs_ng_vfs::FileNodeOps {
 public:
  // Permission 0o666, a fresh inode number.
  LIB_INFALLIBLE static lib::Arc<SimpleFile> new_(lib::Arc<SimpleFs> fs, NodeType node_type,
                                                  lib::Arc<SimpleFileOps> ops);
  // As new_; NoMemory (nothing taken) when the node or its number cannot be had.
  static KResult<lib::Arc<SimpleFile>> try_new(lib::Arc<SimpleFs> fs, NodeType node_type,
                                               lib::Arc<SimpleFileOps> ops);
  SimpleFile(lib::Arc<SimpleFs> fs, NodeType node_type, lib::Arc<SimpleFileOps> ops)
      : node_(std::move(fs), node_type, NodePermission{}), ops_(std::move(ops)) {}
  SimpleFile(lib::Arc<SimpleFs> fs, NodeType node_type, lib::Arc<SimpleFileOps> ops, uint64_t ino)
      : node_(std::move(fs), node_type, NodePermission{}, ino), ops_(std::move(ops)) {}

  uint64_t inode() override { return node_.ino(); }
  KResult<Metadata> metadata() override { return node_.metadata(); }
  KResult<void> update_metadata(MetadataUpdate u) override { return node_.update_metadata(u); }
  FilesystemOps& filesystem() override { return node_.filesystem(); }
  KResult<uint64_t> len() override;
  KResult<void> sync(bool) override { return lib::Ok(); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<fs_ng_vfs::NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<SimpleFile>(), lib::Arc<fs_ng_vfs::Any>(self));
  }
  NodeFlags flags() override { return NodeFlags::BYPASS_CACHE; }

  kpoll::IoEvents poll() override { return kpoll::IoEvents::IN | kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}

  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<std::pair<size_t, uint64_t>> append(lib::Slice<const uint8_t> buf) override;
  KResult<void> set_len(uint64_t len) override;
  KResult<void> set_symlink(lib::StrView target) override;
  fs_ng_vfs::JumpLink* jump_link() override { return ops_->jump_link(); }

  SimpleFileOps& ops() const { return *ops_; }

 private:
  SimpleFsNode node_;
  lib::Arc<SimpleFileOps> ops_;
};

}  // namespace kcore::vfs

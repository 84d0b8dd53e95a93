/*
 * Answers two property calls for user-space callers: one turns a property name into an index, the
 * other fetches a property's value, name and type by set and index. The index counts within a set,
 * so it means nothing without one. Only index 0 of the current client's set can be fetched; other
 * valid requests end in ItemNotFound. Caller memory is reached through the user_access helpers
 * alone.
 */
#include "tee_kernel/tee_property.h"

#include "lib/str.h"
#include "tee_kernel/user_access.h"

namespace tee_kernel {

namespace ua = user_access;

// The full 64 bits are compared, so a sign-extended 0xFFFFFFFFFFFFFFFF is not the implementation
// set but none.
lib::Option<PropertySet> property_set_from_raw(uint64_t raw) {
  switch (raw) {
    case 0xFFFFFFFE:
      return PropertySet::CurrentClient;
    case 0xFFFFFFFD:
      return PropertySet::CurrentTa;
    case 0xFFFFFFFF:
      return PropertySet::TeeImplementation;
    default:
      return lib::Option<PropertySet>();
  }
}

TeeResult<uint32_t> get_prop_index(lib::Bytes name) {
  struct Entry {
    lib::StrView name;
    uint32_t index;
  };
  // Numbering restarts with each set, which is why two names share index 0.
  static constexpr Entry TABLE[] = {
      {"gpd.client.identity", 0}, {"gpd.client.endian", 1}, {"gpd.ta.appID", 0}};
  const lib::StrView n(reinterpret_cast<const char*>(name.data()), name.size());
  for (const Entry& e : TABLE)
    if (e.name == n) return e.index;
  return lib::Err(TeeError::ItemNotFound);
}

lib::Bytes ClientIdentity::name() {
  static constexpr char NAME[] = "gpd.client.identity";  // with its NUL: 20 bytes
  // get_property reports LEN for the name as well as the value, so the text with its NUL must be
  // exactly that long.
  static_assert(sizeof(NAME) == LEN);
  return lib::Bytes(reinterpret_cast<const uint8_t*>(NAME), sizeof(NAME));
}

TeeResult<void> property_name_to_index(uint64_t, uint64_t name, uint64_t name_len, uint64_t index) {
  // Also keeps `buf.size() - 1` below from wrapping. A length of 1 leaves an empty name, which the
  // table does not hold.
  if (name_len == 0) return lib::Err(TeeError::BadParameters);
  const ua::KernelBuf buf = TRY(ua::bb_memdup_user(name, name_len));
  // The last byte is the caller's terminator; it is dropped unseen.
  const lib::Bytes text = buf.as_slice().slice_to(buf.size() - 1);
  if (lib::StrView::from_utf8(text).is_none()) return lib::Err(TeeError::BadParameters);
  const uint32_t i = TRY(get_prop_index(text));
  return ua::copy_to_user_struct(index, i);
}

namespace {

// Reads the caller's length at `len_addr`; below `need`: writes `need` there, ShortBuffer.
TeeResult<void> check_room(uint64_t len_addr, uint32_t need) {
  uint32_t have = 0;
  TRY(ua::copy_from_user_struct(have, len_addr));
  if (have >= need) return lib::Ok();
  TRY(ua::copy_to_user_struct(len_addr, need));
  return lib::Err(TeeError::ShortBuffer);
}

}  // namespace

TeeResult<void> get_property(uint64_t prop_set, uint64_t index, uint64_t name, uint64_t name_len,
                             uint64_t buf, uint64_t blen, uint64_t prop_type, ClientIdFn clnt_id) {
  const auto set = property_set_from_raw(prop_set);
  if (set.is_none()) return lib::Err(TeeError::BadParameters);
  if (*set != PropertySet::CurrentClient || index != 0) return lib::Err(TeeError::ItemNotFound);
  // Every destination must take a write before the first is written.
  const bool want_value = buf != 0 && blen != 0, want_name = name != 0 && name_len != 0;
  uint32_t have_value = 0, have_name = 0;
  if (want_value) TRY(ua::copy_from_user_struct(have_value, blen));
  if (want_name) TRY(ua::copy_from_user_struct(have_name, name_len));
  if (prop_type != 0) TRY(ua::check_user_range(prop_type, sizeof(uint32_t), true));
  if (want_value) {
    TRY(ua::check_user_range(blen, sizeof(uint32_t), true));
    // A buffer that is too small is not checked, because check_room will write only the needed
    // size: with a length of 8 the caller finds 20 there and gets ShortBuffer.
    if (have_value >= ClientIdentity::LEN)
      TRY(ua::check_user_range(buf, sizeof(tee_raw_sys::TEE_Identity), true));
  }
  if (want_name) {
    TRY(ua::check_user_range(name_len, sizeof(uint32_t), true));
    if (have_name >= ClientIdentity::LEN)
      TRY(ua::check_user_range(name, ClientIdentity::name().size(), true));
  }
  // Written ahead of the room checks, so a caller who gets ShortBuffer still learns the type.
  if (prop_type != 0) TRY(ua::copy_to_user_struct(prop_type, uint32_t(PropType::Identity)));
  if (want_value) {
    TRY(check_room(blen, ClientIdentity::LEN));
    // Asked for only once the value is wanted and has room.
    const tee_raw_sys::TEE_Identity id = TRY(clnt_id());
    TRY(ua::copy_to_user_struct(buf, id));
    TRY(ua::copy_to_user_struct(blen, ClientIdentity::LEN));
  }
  if (want_name) {
    // A short name buffer is reported after the value has been delivered, so ShortBuffer does not
    // mean that nothing was written.
    TRY(check_room(name_len, ClientIdentity::LEN));
    TRY(ua::copy_to_user(name, ClientIdentity::name()));
    TRY(ua::copy_to_user_struct(name_len, ClientIdentity::LEN));
  }
  return lib::Ok();
}

}  // namespace tee_kernel

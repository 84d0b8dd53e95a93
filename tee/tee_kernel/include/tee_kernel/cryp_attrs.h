// Object types and their attributes: the type table (which types exist, their key sizes and
// the attribute rows of a key), typing a fresh object, the attribute records a trusted
// application passes, the attribute-set check and populate; one attribute of key material
// through CryptoAttrRef (to and from user memory, the stored-object blob, another object);
// and the stored-object attribute blob of a whole object.
//
// The blob is the fields of the type's rows in table order, big-endian: a big number as a
// u32 length and its magnitude, the curve as a u32, a secret as a u32 length and its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

using tee_raw_sys::TEE_Attribute;

inline constexpr uint32_t TEE_ATTR_SECRET_VALUE = 0xC0000000;
inline constexpr uint32_t TEE_ATTR_RSA_MODULUS = 0xD0000130;
inline constexpr uint32_t TEE_ATTR_RSA_PUBLIC_EXPONENT = 0xD0000230;
inline constexpr uint32_t TEE_ATTR_RSA_PRIVATE_EXPONENT = 0xC0000330;
inline constexpr uint32_t TEE_ATTR_RSA_PRIME1 = 0xC0000430;
inline constexpr uint32_t TEE_ATTR_RSA_PRIME2 = 0xC0000530;
inline constexpr uint32_t TEE_ATTR_RSA_EXPONENT1 = 0xC0000630;
inline constexpr uint32_t TEE_ATTR_RSA_EXPONENT2 = 0xC0000730;
inline constexpr uint32_t TEE_ATTR_RSA_COEFFICIENT = 0xC0000830;
inline constexpr uint32_t TEE_ATTR_ECC_PRIVATE_VALUE = 0xC0000341;
inline constexpr uint32_t TEE_ATTR_ECC_PUBLIC_VALUE_X = 0xD0000141;
inline constexpr uint32_t TEE_ATTR_ECC_PUBLIC_VALUE_Y = 0xD0000241;
inline constexpr uint32_t TEE_ATTR_ECC_CURVE = 0xF0000441;
inline constexpr uint32_t TEE_ATTR_FLAG_PUBLIC = 0x10000000;

inline constexpr uint16_t ATTR_FLAG_POPULATE_REQUIRED = 0x02;
inline constexpr uint16_t ATTR_FLAG_POPULATE_GROUP = 0x04;
inline constexpr uint16_t ATTR_FLAG_SIZE_SOURCE = 0x08;
inline constexpr uint16_t ATTR_FLAG_GENERATE_OPTIONAL = 0x10;
inline constexpr uint16_t ATTR_FLAG_GENERATE_REQUIRED = 0x20;
inline constexpr uint16_t ATTR_FLAG_BITS_BOUNDED = 0x40;

// Most attribute records one call may pass, and the longest big-number buffer (bytes).
inline constexpr size_t MAX_ATTRS_PER_CALL = 64;
inline constexpr size_t MAX_BIGNUM_BYTES = 1024;

struct tee_cryp_obj_type_attrs {
  uint32_t attr_id;
  uint16_t flags;
  uint16_t ops_index;
};

struct tee_cryp_obj_type_props {
  uint32_t obj_type;
  uint16_t min_size;
  uint16_t max_size;
  uint16_t alloc_size;
  uint8_t quanta;
  uint8_t num_type_attrs;
  const tee_cryp_obj_type_attrs* type_attrs;
};

inline constexpr size_t TEE_CRYP_OBJ_PROPS_LEN = 14;
extern const tee_cryp_obj_type_props TEE_CRYP_OBJ_PROPS[TEE_CRYP_OBJ_PROPS_LEN];

enum class attr_usage : uint8_t { ATTR_USAGE_POPULATE = 0, ATTR_USAGE_GENERATE_KEY = 1 };

// The row of `obj_type`; null for TEE_TYPE_DATA and unknown types.
const tee_cryp_obj_type_props* tee_svc_find_type_props(uint32_t obj_type);
// True when `size` bits is refused for the type (DES 56, DES3 112/168 count their parity).
bool check_key_size(const tee_cryp_obj_type_props& props, size_t size);
// Types a fresh object: its key material, maximum size and default usage.
TeeResult<void> tee_obj_set_type(tee_obj& o, uint32_t obj_type, size_t max_key_size);
// True when the attribute set is refused for the usage.
bool tee_svc_cryp_check_attr(attr_usage usage, const tee_cryp_obj_type_props& props,
                             lib::Slice<const TEE_Attribute> attrs);
// Converts `count` user records at `uaddr` into `out` (count records); buffers stay in user
// memory.
TeeResult<void> copy_in_attrs(uint64_t uaddr, size_t count, lib::Slice<TEE_Attribute> out);
// Fills the object's key material from checked attributes.
TeeResult<void> tee_svc_cryp_obj_populate_type(tee_obj& o, const tee_cryp_obj_type_props& props,
                                               lib::Slice<const TEE_Attribute> attrs);
void tee_init_ref_attribute(TEE_Attribute& attr, uint32_t id, void* buffer, size_t size);

// One attribute of an object's key material.
class CryptoAttrRef {
 public:
  enum class Kind : uint8_t { BigNum, U32, SecretValue };
  static CryptoAttrRef of(BigNum& b) { return CryptoAttrRef(Kind::BigNum, &b); }
  static CryptoAttrRef of(uint32_t& v) { return CryptoAttrRef(Kind::U32, &v); }
  static CryptoAttrRef of(TeeCrypObjSecretWrapper& s) {
    return CryptoAttrRef(Kind::SecretValue, &s);
  }

  Kind kind() const { return kind_; }
  BigNum& bignum() const { return *static_cast<BigNum*>(p_); }
  uint32_t& u32() const { return *static_cast<uint32_t*>(p_); }
  TeeCrypObjSecretWrapper& secret() const { return *static_cast<TeeCrypObjSecretWrapper*>(p_); }

  // From `len` bytes of user memory (a big number or a secret).
  TeeResult<void> update_from_user(uint64_t uaddr, size_t len) const;
  // From a kernel attribute record: a value attribute's a, or the buffer it points to.
  TeeResult<void> update_from_attr(const TEE_Attribute& a) const;
  // To a user buffer of `buf_len` bytes with the u64 size word at `size_uaddr`.
  TeeResult<void> to_user(uint64_t buf, size_t buf_len, uint64_t size_uaddr) const;
  // The field into the blob at `off` (written where it fits; `off` advances regardless).
  TeeResult<void> to_binary(lib::Slice<uint8_t> out, size_t& off) const;
  TeeResult<void> update_from_binary(lib::Slice<const uint8_t> in, size_t& off) const;
  // A copy of another object's field of the same kind.
  TeeResult<void> update_from(const CryptoAttrRef& src) const;

 private:
  CryptoAttrRef(Kind k, void* p) : kind_(k), p_(p) {}
  Kind kind_;
  void* p_;
};

// The field `attr_id` names in the key material; ItemNotFound when it has none.
TeeResult<CryptoAttrRef> get_attr_by_id(TeeCryptObj& k, uint32_t attr_id);

// Secret values.
TeeResult<void> set_secret_data(TeeCrypObjSecretWrapper& s, lib::Slice<const uint8_t> data);
// Zeroes every attribute of the key material (numbers to 0, curve 0, the secret wiped).
void clear_key_material(TeeCryptObj& k);

// The blob of a whole object: `len` gets its length; a non-empty `out` shorter than that
// gives ShortBuffer. Reading back wants exactly the blob (extra bytes: CorruptObject).
TeeResult<void> tee_obj_attr_to_binary(tee_obj& o, lib::Slice<uint8_t> out, size_t& len);
TeeResult<void> tee_obj_attr_from_binary(tee_obj& o, lib::Slice<const uint8_t> in);
// Key material of `src` into `dst`: the same type, or a key pair into its public type.
TeeResult<void> tee_obj_attr_copy_from(tee_obj& dst, tee_obj& src);

}  // namespace tee_kernel

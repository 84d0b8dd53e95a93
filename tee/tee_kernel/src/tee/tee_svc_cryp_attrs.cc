// The object-type table, typing, attribute records, populate, attribute operations and the
// stored-object attribute blob.
#include <limits>

#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/user_access.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_kernel {

namespace {

// The position of a row in these arrays has meaning: it is the attribute's bit in have_attrs and
// its place in the stored blob. Reordering or inserting rows would make existing blobs and masks
// read wrongly.
constexpr tee_cryp_obj_type_attrs TEE_CRYP_OBJ_SECRET_VALUE_ATTRS[] = {
    {TEE_ATTR_SECRET_VALUE, ATTR_FLAG_POPULATE_REQUIRED | ATTR_FLAG_SIZE_SOURCE, 1}};
constexpr tee_cryp_obj_type_attrs RSA_KEYPAIR_ATTRS[] = {
    {TEE_ATTR_RSA_MODULUS, 0x0A, 1},          {TEE_ATTR_RSA_PUBLIC_EXPONENT, 0x12, 1},
    {TEE_ATTR_RSA_PRIVATE_EXPONENT, 0x02, 1}, {TEE_ATTR_RSA_PRIME1, 0x04, 1},
    {TEE_ATTR_RSA_PRIME2, 0x04, 1},           {TEE_ATTR_RSA_EXPONENT1, 0x04, 1},
    {TEE_ATTR_RSA_EXPONENT2, 0x04, 1},        {TEE_ATTR_RSA_COEFFICIENT, 0x04, 1}};
constexpr tee_cryp_obj_type_attrs RSA_PUBLIC_ATTRS[] = {{TEE_ATTR_RSA_MODULUS, 0x0A, 1},
                                                        {TEE_ATTR_RSA_PUBLIC_EXPONENT, 0x02, 1}};
constexpr tee_cryp_obj_type_attrs ECDSA_KEYPAIR_ATTRS[] = {{TEE_ATTR_ECC_PRIVATE_VALUE, 0x02, 1},
                                                           {TEE_ATTR_ECC_PUBLIC_VALUE_X, 0x02, 1},
                                                           {TEE_ATTR_ECC_PUBLIC_VALUE_Y, 0x02, 1},
                                                           {TEE_ATTR_ECC_CURVE, 0x2A, 2}};
constexpr tee_cryp_obj_type_attrs ECDSA_PUBLIC_ATTRS[] = {{TEE_ATTR_ECC_PUBLIC_VALUE_X, 0x02, 1},
                                                          {TEE_ATTR_ECC_PUBLIC_VALUE_Y, 0x02, 1},
                                                          {TEE_ATTR_ECC_CURVE, 0x0A, 2}};
constexpr tee_cryp_obj_type_attrs SM2_KEYPAIR_ATTRS[] = {{TEE_ATTR_ECC_PRIVATE_VALUE, 0x02, 1},
                                                         {TEE_ATTR_ECC_PUBLIC_VALUE_X, 0x02, 1},
                                                         {TEE_ATTR_ECC_PUBLIC_VALUE_Y, 0x02, 1}};
constexpr tee_cryp_obj_type_attrs SM2_PUBLIC_ATTRS[] = {{TEE_ATTR_ECC_PUBLIC_VALUE_X, 0x02, 1},
                                                        {TEE_ATTR_ECC_PUBLIC_VALUE_Y, 0x02, 1}};

// Takes the attribute count from the array type, so num_type_attrs cannot drift from the array.
// The masks built from it use 32-bit shifts, so an array must stay below 32 rows.
template <size_t N>
constexpr tee_cryp_obj_type_props row(uint32_t type, uint16_t min, uint16_t max, uint16_t alloc,
                                      uint8_t quanta, const tee_cryp_obj_type_attrs (&attrs)[N]) {
  return {type, min, max, alloc, quanta, uint8_t(N), attrs};
}

// Stored words are big-endian whatever the CPU's byte order: bytes 00 00 01 00 read as 256.
// put_be32 is the exact inverse.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The row index of `id` among the type's rows, or -1.
int row_index(const tee_cryp_obj_type_props& props, uint32_t id) {
  for (int i = 0; i < props.num_type_attrs; i++)
    if (props.type_attrs[i].attr_id == id) return i;
  return -1;
}

// DES keys carry one parity bit in each byte, so a size may be given without them: 56, 112 or 168
// bits stand for 64, 128 or 192 stored bits.
bool is_des_parity_size(uint32_t type, size_t size) {
  return (type == tee_type::DES && size == 56) ||
         (type == tee_type::DES3 && (size == 112 || size == 168));
}

// Gives the key size in bits for a curve identifier. Several identifiers share 256, so the size
// cannot be turned back into a curve.
TeeResult<uint32_t> curve_size(uint32_t curve) {
  switch (curve) {
    case 1:
      return 192u;
    case 2:
      return 224u;
    case 3:
    case 0x300:
    case 0x400:
      return 256u;
    case 4:
      return 384u;
    case 5:
      return 521u;
    default:
      return lib::Err(TeeError::NotSupported);
  }
}

// Places a u32 header and then `n` body bytes (from `body`) at `off`, each where it fits.
template <class WriteBody>
TeeResult<void> place(lib::Slice<uint8_t> out, size_t& off, size_t n, WriteBody&& body) {
  constexpr size_t MAX = std::numeric_limits<size_t>::max();
  // The range is tested by subtraction before each addition, since a wrapped offset would look
  // small enough to fit and the write would land in the wrong place.
  if (off > MAX - 4) return lib::Err(TeeError::Overflow);
  if (off + 4 <= out.size()) put_be32(out.data() + off, uint32_t(n));
  // The offset advances whether or not the bytes were written, which lets an empty slice measure
  // the blob. With n = 3, off goes from 0 to 7; a 6-byte slice gets the header but no body, and
  // the caller sees 7 > 6.
  off += 4;
  if (off > MAX - n) return lib::Err(TeeError::Overflow);
  if (off + n <= out.size() && n > 0) TRY(body(out.data() + off));
  off += n;
  return lib::Ok();
}

}  // namespace

// The sizes after the type are minimum and maximum in bits, then the secret's allocation in bytes,
// then the step in bits. AES therefore takes 128, 192 or 256 bits and has room for 32 bytes. Types
// whose fields are numbers rather than one secret have an allocation of 0.
const tee_cryp_obj_type_props TEE_CRYP_OBJ_PROPS[TEE_CRYP_OBJ_PROPS_LEN] = {
    row(tee_type::AES, 128, 256, 32, 64, TEE_CRYP_OBJ_SECRET_VALUE_ATTRS),
    row(tee_type::DES, 64, 64, 8, 64, TEE_CRYP_OBJ_SECRET_VALUE_ATTRS),
    row(tee_type::DES3, 128, 192, 24, 64, TEE_CRYP_OBJ_SECRET_VALUE_ATTRS),
    row(tee_type::SM4, 128, 128, 16, 128, TEE_CRYP_OBJ_SECRET_VALUE_ATTRS),
    row(tee_type::HMAC_MD5, 64, 512, 64, 8, TEE_CRYP_OBJ_SECRET_VALUE_ATTRS),
    row(tee_type::HMAC_SM3, 80, 1024, 64, 8, TEE_CRYP_OBJ_SECRET_VALUE_ATTRS),
    row(tee_type::RSA_KEYPAIR, 256, 4096, 0, 1, RSA_KEYPAIR_ATTRS),
    row(tee_type::RSA_PUBLIC_KEY, 256, 4096, 0, 1, RSA_PUBLIC_ATTRS),
    row(tee_type::ECDSA_KEYPAIR, 192, 521, 0, 1, ECDSA_KEYPAIR_ATTRS),
    row(tee_type::ECDSA_PUBLIC_KEY, 192, 521, 0, 1, ECDSA_PUBLIC_ATTRS),
    row(tee_type::SM2_DSA_KEYPAIR, 256, 256, 0, 1, SM2_KEYPAIR_ATTRS),
    row(tee_type::SM2_DSA_PUBLIC_KEY, 256, 256, 0, 1, SM2_PUBLIC_ATTRS),
    row(tee_type::SM2_PKE_KEYPAIR, 256, 256, 0, 1, SM2_KEYPAIR_ATTRS),
    row(tee_type::SM2_PKE_PUBLIC_KEY, 256, 256, 0, 1, SM2_PUBLIC_ATTRS),
};

// The result points into the static table and stays valid for the whole run. DATA has no row, so
// callers must deal with that type before treating nullptr as an error.
const tee_cryp_obj_type_props* tee_svc_find_type_props(uint32_t obj_type) {
  for (const auto& p : TEE_CRYP_OBJ_PROPS)
    if (p.obj_type == obj_type) return &p;
  return nullptr;
}

// Returns true when the size is unacceptable, so callers fail on true. Sizes are in bits.
bool check_key_size(const tee_cryp_obj_type_props& props, size_t size) {
  // Adds the parity bits back before the table limits are applied: 168 + 168 / 7 = 192, which is a
  // multiple of 64 and within the DES3 range.
  if (is_des_parity_size(props.obj_type, size)) size += size / 7;
  return size % props.quanta != 0 || size < props.min_size || size > props.max_size;
}

// Gives an untyped object its type and its key storage. The attr container serves as an optional
// slot: empty means untyped, and element 0 is the one the other functions use. An object that
// already has a type is refused rather than retyped.
TeeResult<void> tee_obj_set_type(tee_obj& o, uint32_t obj_type, size_t max_key_size) {
  if (!o.attr.is_empty()) return lib::Err(TeeError::BadState);
  if (obj_type == tee_type::DATA) {
    if (max_key_size != 0) return lib::Err(TeeError::NotSupported);
    if (o.attr.try_push(TeeCryptObj()).is_err()) return lib::Err(TeeError::OutOfMemory);
  } else {
    const tee_cryp_obj_type_props* props = tee_svc_find_type_props(obj_type);
    if (props == nullptr || check_key_size(*props, max_key_size))
      return lib::Err(TeeError::NotSupported);
    // Storage is created from the checked maximum size, and info is filled in only once the
    // storage is in place.
    TeeCryptObj k = TRY(TeeCryptObj::create(obj_type, max_key_size));
    if (o.attr.try_push(std::move(k)).is_err()) return lib::Err(TeeError::OutOfMemory);
  }
  o.info.objectType = obj_type;
  o.info.maxObjectSize = uint32_t(max_key_size);
  if (o.is_persistent()) {
    if (o.pobj.is_none()) return lib::Err(TeeError::BadState);
    // The usage of a persistent object lives in its tee_pobj, behind a lock, so the write lock
    // must be held here. A transient object keeps the usage in its own info.
    ksync::RwLockWrite<tee_pobj> w(**o.pobj);
    w->obj_info_usage = TEE_USAGE_DEFAULT;
  } else {
    o.info.objectUsage = TEE_USAGE_DEFAULT;
  }
  return lib::Ok();
}

// Returns true when the attribute list is unacceptable. It turns the rows into bit masks for the
// chosen usage and compares them with the attributes supplied; values and buffers are not looked
// at.
bool tee_svc_cryp_check_attr(attr_usage usage, const tee_cryp_obj_type_props& props,
                             lib::Slice<const TEE_Attribute> attrs) {
  const bool populate = usage == attr_usage::ATTR_USAGE_POPULATE;
  const uint16_t req_flag = populate ? ATTR_FLAG_POPULATE_REQUIRED : ATTR_FLAG_GENERATE_REQUIRED;
  const uint16_t opt_flag = populate ? ATTR_FLAG_POPULATE_GROUP : ATTR_FLAG_GENERATE_OPTIONAL;
  uint32_t required = 0, optional = 0, have = 0;
  for (int i = 0; i < props.num_type_attrs; i++) {
    const uint16_t f = props.type_attrs[i].flags;
    // A row with both flags counts as required only, so the two masks never overlap.
    if (f & req_flag)
      required |= 1u << i;
    else if (f & opt_flag)
      optional |= 1u << i;
  }
  if (!attrs.empty() && props.num_type_attrs == 0) return true;
  for (const TEE_Attribute& a : attrs) {
    const int i = row_index(props, a.attributeID);
    if (i < 0) return true;
    const uint32_t bit = 1u << i;
    // Refuses an attribute given twice, and one that the type knows but this usage does not allow.
    if ((have & bit) || !((required | optional) & bit)) return true;
    have |= bit;
  }
  if ((have & required) != required) return true;
  // When populating, the optional rows are all or nothing. If they were rows 3 and 4, optional
  // would be 0x18, and giving only row 3 yields 0x08 and is refused. Generation accepts any
  // subset.
  if (populate && (have & optional) != 0 && (have & optional) != optional) return true;
  return false;
}

// Copies the attribute records, not the data they refer to. A buffer attribute still holds a user
// address afterwards, so it must go through user_access and never be dereferenced directly.
// Entries of out beyond count are left alone.
TeeResult<void> copy_in_attrs(uint64_t uaddr, size_t count, lib::Slice<TEE_Attribute> out) {
  if (count > MAX_ATTRS_PER_CALL || count > out.size()) return lib::Err(TeeError::BadParameters);
  for (size_t i = 0; i < count; i++) {
    // Each record is copied once into a local, so the kind test and the fields come from the same
    // snapshot even if user memory changes meanwhile.
    tee_raw_sys::utee_attribute u{};
    TRY(user_access::copy_from_user_struct(u, uaddr + i * sizeof(u)));
    TEE_Attribute& a = out[i];
    a.attributeID = u.attribute_id;
    if (u.is_value()) {
      a.content.value.a = uint32_t(u.a);
      a.content.value.b = uint32_t(u.b);
    } else {
      a.content.memref.buffer = reinterpret_cast<void*>(u.a);
      a.content.memref.size = size_t(u.b);
    }
  }
  return lib::Ok();
}

void tee_init_ref_attribute(TEE_Attribute& attr, uint32_t id, void* buffer, size_t size) {
  // The value flag in the id tells readers which member of the content union to use, so a buffer
  // stored under such an id would be read as two integers.
  if (id & tee_raw_sys::TEE_ATTR_FLAG_VALUE) LIB_PANIC("a value attribute as a buffer attribute");
  attr.attributeID = id;
  attr.content.memref.buffer = buffer;
  attr.content.memref.size = size;
}

// Writes the supplied attributes into the object's key fields and derives its size from the row
// marked as size source. An empty list succeeds and changes nothing. The rows are not checked for
// completeness here; tee_svc_cryp_check_attr does that.
TeeResult<void> tee_svc_cryp_obj_populate_type(tee_obj& o, const tee_cryp_obj_type_props& props,
                                               lib::Slice<const TEE_Attribute> attrs) {
  if (o.attr.is_empty()) return lib::Err(TeeError::BadState);
  if (attrs.empty()) return lib::Ok();
  uint32_t obj_size = 0, new_bits = 0;
  const uint32_t have = o.have_attrs;
  for (const TEE_Attribute& a : attrs) {
    const int idx = row_index(props, a.attributeID);
    KLOG_DEBUG("tee_kernel::tee::tee_svc_cryp", "populate attribute {:#x} row {}", a.attributeID,
               idx);
    if (idx < 0) return lib::Err(TeeError::ItemNotFound);
    const tee_cryp_obj_type_attrs& r = props.type_attrs[idx];
    CryptoAttrRef f = TRY(get_attr_by_id(o.attr[0], a.attributeID));
    TRY(f.update_from_attr(a));
    if (r.flags & ATTR_FLAG_SIZE_SOURCE) {
      // Only one attribute per call may set the size, so a second non-zero source is refused
      // instead of overriding the first.
      if (obj_size != 0) return lib::Err(TeeError::BadState);
      if (a.is_value()) {
        obj_size = TRY(curve_size(a.content.value.a));
      } else {
        const size_t len = a.content.memref.size;
        // The size follows the convention chosen when the object was typed. With a DES3 maximum of
        // 168, a 24-byte key counts as 24 * 7 = 168 bits; counting 24 * 8 = 192 would exceed the
        // maximum. A 16-byte AES key counts as 128.
        obj_size =
            uint32_t(is_des_parity_size(props.obj_type, o.info.maxObjectSize) ? len * 7 : len * 8);
      }
      if (obj_size > o.info.maxObjectSize) return lib::Err(TeeError::BadState);
      if (check_key_size(props, obj_size)) return lib::Err(TeeError::NotSupported);
    }
    if (r.flags & ATTR_FLAG_BITS_BOUNDED) {
      if (f.kind() != CryptoAttrRef::Kind::BigNum) return lib::Err(TeeError::BadState);
      // This bound uses the number's significant bits, so leading zero bytes in the supplied
      // buffer do not count against it.
      if (crypto_bignum_num_bits(f.bignum()) > o.info.maxObjectSize)
        return lib::Err(TeeError::BadState);
    }
    new_bits |= 1u << idx;
    // The bit is recorded only after the field was written and its checks passed. Bits from before
    // the call are kept, and attributes already accepted stay recorded if a later one fails.
    o.have_attrs = have | new_bits;
    o.info.objectSize = obj_size;
  }
  return lib::Ok();
}

// Returns a reference to the field inside k, so writes through it change the key and it must not
// outlive k. Lookup goes by id, not row number, which lets a key pair and its public key answer
// for the same ids.
TeeResult<CryptoAttrRef> get_attr_by_id(TeeCryptObj& k, uint32_t id) {
  switch (k.kind()) {
    case TeeCryptObj::Kind::RsaKeypair: {
      RsaKeypair& r = k.rsa_keypair();
      switch (id) {
        case TEE_ATTR_RSA_MODULUS:
          return CryptoAttrRef::of(r.n);
        case TEE_ATTR_RSA_PUBLIC_EXPONENT:
          return CryptoAttrRef::of(r.e);
        case TEE_ATTR_RSA_PRIVATE_EXPONENT:
          return CryptoAttrRef::of(r.d);
        case TEE_ATTR_RSA_PRIME1:
          return CryptoAttrRef::of(r.p);
        case TEE_ATTR_RSA_PRIME2:
          return CryptoAttrRef::of(r.q);
        case TEE_ATTR_RSA_EXPONENT1:
          return CryptoAttrRef::of(r.dp);
        case TEE_ATTR_RSA_EXPONENT2:
          return CryptoAttrRef::of(r.dq);
        case TEE_ATTR_RSA_COEFFICIENT:
          return CryptoAttrRef::of(r.qp);
      }
      break;
    }
    case TeeCryptObj::Kind::RsaPublicKey: {
      RsaPublicKey& r = k.rsa_public_key();
      if (id == TEE_ATTR_RSA_MODULUS) return CryptoAttrRef::of(r.n);
      if (id == TEE_ATTR_RSA_PUBLIC_EXPONENT) return CryptoAttrRef::of(r.e);
      break;
    }
    case TeeCryptObj::Kind::EccKeypair: {
      EccKeypair& e = k.ecc_keypair();
      if (id == TEE_ATTR_ECC_PRIVATE_VALUE) return CryptoAttrRef::of(e.d);
      if (id == TEE_ATTR_ECC_PUBLIC_VALUE_X) return CryptoAttrRef::of(e.x);
      if (id == TEE_ATTR_ECC_PUBLIC_VALUE_Y) return CryptoAttrRef::of(e.y);
      if (id == TEE_ATTR_ECC_CURVE) return CryptoAttrRef::of(e.curve);
      break;
    }
    case TeeCryptObj::Kind::EccPublicKey: {
      EccPublicKey& e = k.ecc_public_key();
      if (id == TEE_ATTR_ECC_PUBLIC_VALUE_X) return CryptoAttrRef::of(e.x);
      if (id == TEE_ATTR_ECC_PUBLIC_VALUE_Y) return CryptoAttrRef::of(e.y);
      if (id == TEE_ATTR_ECC_CURVE) return CryptoAttrRef::of(e.curve);
      break;
    }
    // A secret object has a single field, so the id is not compared; callers take it from the
    // type's rows.
    case TeeCryptObj::Kind::ObjSecret:
      return CryptoAttrRef::of(k.obj_secret());
    case TeeCryptObj::Kind::None:
      break;
  }
  return lib::Err(TeeError::ItemNotFound);
}

// Replaces the secret with data already in kernel memory. The allocation is fixed, so a longer
// input is refused before anything is written, and key_size then marks how much of the area is the
// key.
TeeResult<void> set_secret_data(TeeCrypObjSecretWrapper& s, lib::Slice<const uint8_t> data) {
  if (data.size() > s.head().alloc_size) return lib::Err(TeeError::BadParameters);
  lib::Slice<uint8_t> area = s.key_area();
  for (size_t i = 0; i < data.size(); i++) area[i] = data[i];
  s.head().key_size = uint32_t(data.size());
  return lib::Ok();
}

// Empties the key fields but keeps the storage and its kind, so the object can be populated again.
// It sees only the key, so have_attrs and the sizes in info are the caller's to reset.
void clear_key_material(TeeCryptObj& k) {
  switch (k.kind()) {
    case TeeCryptObj::Kind::RsaKeypair: {
      RsaKeypair& r = k.rsa_keypair();
      for (BigNum* b : {&r.n, &r.e, &r.d, &r.p, &r.q, &r.dp, &r.dq, &r.qp}) crypto_bignum_clear(*b);
      break;
    }
    case TeeCryptObj::Kind::RsaPublicKey:
      crypto_bignum_clear(k.rsa_public_key().n);
      crypto_bignum_clear(k.rsa_public_key().e);
      break;
    case TeeCryptObj::Kind::EccKeypair:
      crypto_bignum_clear(k.ecc_keypair().d);
      crypto_bignum_clear(k.ecc_keypair().x);
      crypto_bignum_clear(k.ecc_keypair().y);
      k.ecc_keypair().curve = 0;
      break;
    case TeeCryptObj::Kind::EccPublicKey:
      crypto_bignum_clear(k.ecc_public_key().x);
      crypto_bignum_clear(k.ecc_public_key().y);
      k.ecc_public_key().curve = 0;
      break;
    case TeeCryptObj::Kind::ObjSecret: {
      TeeCrypObjSecretWrapper& s = k.obj_secret();
      s.head().key_size = 0;
      // Wipes the whole allocation rather than the first key_size bytes, so remnants of an
      // earlier, longer key go too.
      secure_wipe(s.key_area().data(), s.key_area().size());
      break;
    }
    case TeeCryptObj::Kind::None:
      break;
  }
}

TeeResult<void> CryptoAttrRef::update_from_user(uint64_t uaddr, size_t len) const {
  switch (kind_) {
    case Kind::BigNum: {
      if (len > MAX_BIGNUM_BYTES) return lib::Err(TeeError::BadParameters);
      // The number is parsed from a kernel copy, and the limit above bounds that allocation
      // because len comes from the caller.
      SecretBuf tmp = TRY(SecretBuf::try_zeroed(len));
      if (len > 0 || uaddr != 0) TRY(user_access::copy_from_user(tmp.as_mut_slice(), uaddr, len));
      return crypto_bignum_bin2bn(tmp.as_slice(), bignum());
    }
    case Kind::U32: {
      // A value travels as two 32-bit words, hence 8 bytes, but only the first one is read and
      // stored.
      if (len != 8) return lib::Err(TeeError::Generic);
      uint32_t v = 0;
      TRY(user_access::copy_from_user_struct(v, uaddr));
      u32() = v;
      return lib::Ok();
    }
    case Kind::SecretValue: {
      TeeCrypObjSecretWrapper& s = secret();
      if (len > s.head().alloc_size) return lib::Err(TeeError::ShortBuffer);
      TRY(user_access::copy_from_user(s.key_area(), uaddr, len));
      // The length is updated only after the copy succeeds.
      s.head().key_size = uint32_t(len);
      return lib::Ok();
    }
  }
  return lib::Err(TeeError::Generic);
}

TeeResult<void> CryptoAttrRef::update_from_attr(const TEE_Attribute& a) const {
  if (kind_ == Kind::U32) {
    // The value is already in the kernel record.
    if (!a.is_value()) return lib::Err(TeeError::Generic);
    u32() = a.content.value.a;
    return lib::Ok();
  }
  // Numbers and secrets must arrive as buffers. The address is still a user address, so
  // update_from_user does the copying.
  if (a.is_value()) return lib::Err(TeeError::BadParameters);
  return update_from_user(reinterpret_cast<uint64_t>(a.content.memref.buffer),
                          a.content.memref.size);
}

// Copies the field to user memory. The capacity is read from size_uaddr first and kept in a local,
// because the number and secret cases then overwrite that word with the size needed.
TeeResult<void> CryptoAttrRef::to_user(uint64_t buf, size_t buf_len, uint64_t size_uaddr) const {
  uint64_t size = 0;
  TRY(user_access::copy_from_user_u64(size, size_uaddr));
  switch (kind_) {
    case Kind::BigNum: {
      const size_t n = crypto_bignum_num_bytes(bignum());
      // The needed size is written before the capacity check, so a caller told ShortBuffer can
      // retry with enough room. For a 256-byte number and a capacity of 100, the word becomes 256
      // and the call fails.
      TRY(user_access::copy_to_user_u64(size_uaddr, n));
      if (n == 0) return lib::Ok();
      if (buf_len == 0 || size < n) return lib::Err(TeeError::ShortBuffer);
      SecretBuf tmp = TRY(SecretBuf::try_zeroed(n));
      if (crypto_bignum_bn2bin(bignum(), tmp.as_mut_slice()).is_err())
        return lib::Err(TeeError::Generic);
      return user_access::copy_to_user(buf, tmp.as_slice());
    }
    case Kind::U32: {
      if (buf_len < 8 || size < 8) return lib::Err(TeeError::ShortBuffer);
      // The second word is zero, filling the 8-byte pair that update_from_user expects for a
      // value.
      const uint32_t v[2] = {u32(), 0};
      return user_access::copy_to_user(buf, {reinterpret_cast<const uint8_t*>(v), 8});
    }
    case Kind::SecretValue: {
      const TeeCrypObjSecretWrapper& s = secret();
      const uint32_t k = s.head().key_size;
      TRY(user_access::copy_to_user_u64(size_uaddr, k));
      if (size < k || buf_len == 0 || buf_len < k) return lib::Err(TeeError::ShortBuffer);
      return user_access::copy_to_user(buf, s.key());
    }
  }
  return lib::Err(TeeError::Generic);
}

// Appends the field at off and advances it. A 32-bit value is four bytes with no length, so curve
// 3 becomes 00 00 00 03; numbers and secrets get a length header through place.
TeeResult<void> CryptoAttrRef::to_binary(lib::Slice<uint8_t> out, size_t& off) const {
  switch (kind_) {
    case Kind::U32: {
      if (off > std::numeric_limits<size_t>::max() - 4) return lib::Err(TeeError::Overflow);
      if (off + 4 <= out.size()) put_be32(out.data() + off, u32());
      off += 4;
      return lib::Ok();
    }
    case Kind::BigNum: {
      const size_t n = crypto_bignum_num_bytes(bignum());
      return place(out, off, n, [&](uint8_t* p) -> TeeResult<void> {
        if (crypto_bignum_bn2bin(bignum(), {p, n}).is_err()) return lib::Err(TeeError::Generic);
        return lib::Ok();
      });
    }
    case Kind::SecretValue: {
      lib::Slice<const uint8_t> key = secret().key();
      return place(out, off, key.size(), [&](uint8_t* p) -> TeeResult<void> {
        for (size_t i = 0; i < key.size(); i++) p[i] = key[i];
        return lib::Ok();
      });
    }
  }
  return lib::Err(TeeError::Generic);
}

TeeResult<void> CryptoAttrRef::update_from_binary(lib::Slice<const uint8_t> in, size_t& off) const {
  // True when fewer than n bytes remain. Comparing with the remainder avoids overflow from a
  // length read out of the blob: with 10 bytes and off at 8, need(4) tests 4 > 2.
  auto need = [&](size_t n) { return off > in.size() || n > in.size() - off; };
  if (need(4)) return lib::Err(TeeError::BadParameters);
  // The first word is the value itself for a 32-bit field and the body length for the other kinds.
  const uint32_t word = be32(in.data() + off);
  off += 4;
  switch (kind_) {
    case Kind::U32:
      u32() = word;
      return lib::Ok();
    case Kind::BigNum:
      if (need(word)) return lib::Err(TeeError::BadParameters);
      TRY(crypto_bignum_bin2bn({in.data() + off, word}, bignum()));
      off += word;
      return lib::Ok();
    case Kind::SecretValue:
      if (need(word) || word > secret().head().alloc_size) return lib::Err(TeeError::BadParameters);
      TRY(set_secret_data(secret(), {in.data() + off, word}));
      off += word;
      return lib::Ok();
  }
  return lib::Err(TeeError::Generic);
}

// Copies between two fields of the same kind, in kernel memory. A secret is checked against the
// destination's allocation, since the two objects may have been created with different maximum
// sizes.
TeeResult<void> CryptoAttrRef::update_from(const CryptoAttrRef& src) const {
  if (src.kind_ != kind_) return lib::Err(TeeError::BadParameters);
  switch (kind_) {
    case Kind::BigNum:
      return crypto_bignum_copy(bignum(), src.bignum());
    case Kind::U32:
      u32() = src.u32();
      return lib::Ok();
    case Kind::SecretValue:
      if (src.secret().head().key_size > secret().head().alloc_size)
        return lib::Err(TeeError::BadState);
      return set_secret_data(secret(), src.secret().key());
  }
  return lib::Err(TeeError::Generic);
}

// Writes all fields in row order. An empty out only measures: a 16-byte AES key gives len = 4 + 16
// = 20. On ShortBuffer len still holds the full size, but out may be partly written and must not
// be used.
TeeResult<void> tee_obj_attr_to_binary(tee_obj& o, lib::Slice<uint8_t> out, size_t& len) {
  if (o.info.objectType == tee_type::DATA) {
    len = 0;
    return lib::Ok();
  }
  const tee_cryp_obj_type_props* props = tee_svc_find_type_props(o.info.objectType);
  if (o.attr.is_empty() || props == nullptr) return lib::Err(TeeError::BadState);
  size_t off = 0;
  for (int i = 0; i < props->num_type_attrs; i++) {
    CryptoAttrRef f = TRY(get_attr_by_id(o.attr[0], props->type_attrs[i].attr_id));
    TRY(f.to_binary(out, off));
  }
  len = off;
  if (!out.empty() && off > out.size()) return lib::Err(TeeError::ShortBuffer);
  return lib::Ok();
}

// Reads the fields back in the order tee_obj_attr_to_binary wrote them, so the object must already
// have its type. It does not set have_attrs, and fields read before an error keep their new
// contents.
TeeResult<void> tee_obj_attr_from_binary(tee_obj& o, lib::Slice<const uint8_t> in) {
  if (o.info.objectType == tee_type::DATA) return lib::Ok();
  const tee_cryp_obj_type_props* props = tee_svc_find_type_props(o.info.objectType);
  if (o.attr.is_empty() || props == nullptr) return lib::Err(TeeError::BadState);
  size_t off = 0;
  for (int i = 0; i < props->num_type_attrs; i++) {
    CryptoAttrRef f = TRY(get_attr_by_id(o.attr[0], props->type_attrs[i].attr_id));
    TRY(f.update_from_binary(in, off));
  }
  // The blob must be used up exactly: 21 bytes where the fields take 20 is reported as corrupt.
  if (off != in.size()) return lib::Err(TeeError::CorruptObject);
  return lib::Ok();
}

// Copies the key between objects of the same type, or from a key pair to its matching public key;
// the reverse is refused. The objects' sizes are not touched, and a DATA destination succeeds
// without looking at src.
TeeResult<void> tee_obj_attr_copy_from(tee_obj& dst, tee_obj& src) {
  if (dst.info.objectType == tee_type::DATA) return lib::Ok();
  const tee_cryp_obj_type_props* props = tee_svc_find_type_props(dst.info.objectType);
  if (dst.attr.is_empty() || props == nullptr) return lib::Err(TeeError::BadState);
  if (src.attr.is_empty()) return lib::Err(TeeError::BadState);
  const uint32_t dt = dst.info.objectType, st = src.info.objectType;
  uint32_t have;
  if (dt == st) {
    have = src.have_attrs;
  } else if ((dt == tee_type::RSA_PUBLIC_KEY && st == tee_type::RSA_KEYPAIR) ||
             (dt == tee_type::ECDSA_PUBLIC_KEY && st == tee_type::ECDSA_KEYPAIR) ||
             (dt == tee_type::SM2_DSA_PUBLIC_KEY && st == tee_type::SM2_DSA_KEYPAIR) ||
             (dt == tee_type::SM2_PKE_PUBLIC_KEY && st == tee_type::SM2_PKE_KEYPAIR)) {
    // Bit numbers differ between the two types, so the source mask cannot be reused: the ECDSA
    // private value is bit 0 in a pair, while bit 0 of the public key is X. All destination rows
    // are marked instead, (1 << 3) - 1 = 7 for ECDSA.
    have = (1u << props->num_type_attrs) - 1;
  } else {
    return lib::Err(TeeError::BadParameters);
  }
  // The destination's rows drive the loop, so private fields of a key pair are not copied into a
  // public key.
  for (int i = 0; i < props->num_type_attrs; i++) {
    const uint32_t id = props->type_attrs[i].attr_id;
    CryptoAttrRef d = TRY(get_attr_by_id(dst.attr[0], id));
    CryptoAttrRef s = TRY(get_attr_by_id(src.attr[0], id));
    TRY(d.update_from(s));
  }
  // Set last, so a copy that fails midway does not mark the fields as present.
  dst.have_attrs = have;
  return lib::Ok();
}

}  // namespace tee_kernel

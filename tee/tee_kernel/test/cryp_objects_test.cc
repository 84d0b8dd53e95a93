// Object types, attributes, the stored-object blob and the transient-object calls.
#include "cryp_fixture.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel::test {
namespace {

using Objects = CrypFixture;

// Pins the row order of the type table and the sizes each type accepts.
TEST(TypeTable, RowOrderAndKeySizes) {
  const uint32_t order[] = {0xA0000010, 0xA0000011, 0xA0000013, 0xA0000014, 0xA0000001,
                            0xA0000007, 0xA1000030, 0xA0000030, 0xA1000041, 0xA0000041,
                            0xA1000045, 0xA0000045, 0xA1000047, 0xA0000047};
  // The table's own length bounds the loop, so a row added there needs its entry in order as well.
  for (size_t i = 0; i < TEE_CRYP_OBJ_PROPS_LEN; i++)
    EXPECT_EQ(TEE_CRYP_OBJ_PROPS[i].obj_type, order[i]) << i;
  // The data object type has no row. tee_obj_set_type still accepts it, as the next test shows, so
  // callers must handle a null result.
  EXPECT_EQ(tee_svc_find_type_props(0xA00000BF), nullptr);
  EXPECT_EQ(tee_svc_find_type_props(0xA0000002), nullptr);
  const auto* aes = tee_svc_find_type_props(0xA0000010);
  EXPECT_EQ(aes->min_size, 128);
  EXPECT_EQ(aes->max_size, 256);
  // check_key_size returns true for a refusal. Types 0xA0000011 and 0xA0000013 take a size with or
  // without parity bits (56 or 64, 112 or 128, 168 or 192) and nothing between. For 0xA0000007
  // both range and step count: 84 lies within 80 to 1024 but is not a multiple of 8.
  struct {
    uint32_t type;
    size_t bits;
    bool refused;
  } cases[] = {{0xA0000011, 56, false},  {0xA0000011, 64, false},  {0xA0000011, 63, true},
               {0xA0000011, 128, true},  {0xA0000013, 112, false}, {0xA0000013, 128, false},
               {0xA0000013, 168, false}, {0xA0000013, 192, false}, {0xA0000013, 120, true},
               {0xA0000014, 128, false}, {0xA0000014, 192, true},  {0xA0000007, 72, true},
               {0xA0000007, 80, false},  {0xA0000007, 88, false},  {0xA0000007, 1024, false},
               {0xA0000007, 1032, true}, {0xA0000007, 84, true},   {0xA0000010, 192, false},
               {0xA0000010, 100, true},  {0xA1000030, 257, false}, {0xA1000041, 521, false}};
  for (const auto& c : cases)
    EXPECT_EQ(check_key_size(*tee_svc_find_type_props(c.type), c.bits), c.refused)
        << std::hex << c.type << " " << std::dec << c.bits;
}

TEST(TypeTable, SetTypeAndCheckAttr) {
  tee_obj o;
  ASSERT_TRUE(tee_obj_set_type(o, 0xA1000030, 2048).is_ok());
  EXPECT_EQ(o.attr.size(), 1u);
  EXPECT_EQ(o.attr[0].kind(), TeeCryptObj::Kind::RsaKeypair);
  EXPECT_EQ(o.info.maxObjectSize, 2048u);
  EXPECT_EQ(o.info.objectUsage, 0xFFFFFFFFu);
  EXPECT_EQ(o.info.objectSize, 0u);
  // An object takes its type once; a second call is refused whatever type it names.
  EXPECT_EQ(st(tee_obj_set_type(o, 0xA00000BF, 0)), BAD_STATE);
  tee_obj d;
  // A data object has no key, so its maximum size must be 0. The refusal leaves d untyped, which
  // is why the next call on it succeeds.
  EXPECT_EQ(st(tee_obj_set_type(d, 0xA00000BF, 1)), NOT_SUPPORTED);
  EXPECT_EQ(st(tee_obj_set_type(d, 0xA00000BF, 0)), 0u);
  // A persistent object's usage lives in its shared record, which it must have.
  tee_obj p;
  p.info.handleFlags = TEE_HANDLE_FLAG_PERSISTENT;
  EXPECT_EQ(st(tee_obj_set_type(p, 0xA0000010, 128)), BAD_STATE);
  tee_obj q;
  q.info.handleFlags = TEE_HANDLE_FLAG_PERSISTENT;
  q.pobj = TeePobjRef::make();
  ASSERT_TRUE(tee_obj_set_type(q, 0xA0000010, 128).is_ok());
  EXPECT_EQ((*q.pobj)->read()->obj_info_usage, 0xFFFFFFFFu);

  const auto& rsa = *tee_svc_find_type_props(0xA1000030);
  // The contents stay empty because these verdicts depend on the ids alone.
  auto attrs = [](std::vector<uint32_t> ids) {
    std::vector<TEE_Attribute> v;
    for (uint32_t id : ids) v.push_back(TEE_Attribute{id, {}});
    return v;
  };
  auto refused = [&](attr_usage u, std::vector<uint32_t> ids) {
    // v must be a local that outlives the call, since the check receives only a pointer and a
    // length into it.
    auto v = attrs(ids);
    return tee_svc_cryp_check_attr(u, rsa, {v.data(), v.size()});
  };
  const auto POP = attr_usage::ATTR_USAGE_POPULATE, GEN = attr_usage::ATTR_USAGE_GENERATE_KEY;
  // Populating a key pair needs modulus, public exponent and private exponent. The five CRT values
  // are optional as a group: all of them or none, so the case with only 0xC0000430 is refused.
  EXPECT_FALSE(refused(POP, {0xD0000130, 0xD0000230, 0xC0000330}));
  EXPECT_FALSE(refused(POP, {0xD0000130, 0xD0000230, 0xC0000330, 0xC0000430, 0xC0000530, 0xC0000630,
                             0xC0000730, 0xC0000830}));
  EXPECT_TRUE(refused(POP, {0xD0000130, 0xD0000230, 0xC0000330, 0xC0000430}));
  EXPECT_TRUE(refused(POP, {0xD0000130, 0xD0000230}));
  // A repeated id is refused even though the required set is complete, and so is an id belonging
  // to another type, as in the next case.
  EXPECT_TRUE(refused(POP, {0xD0000130, 0xD0000230, 0xC0000330, 0xC0000330}));
  EXPECT_TRUE(refused(POP, {0xD0000130, 0xD0000230, 0xC0000330, 0xD0000141}));
  // Key generation may be given the public exponent but doesn't need it. The modulus is a result
  // of generation, so passing it in is refused.
  EXPECT_FALSE(refused(GEN, {}));
  EXPECT_FALSE(refused(GEN, {0xD0000230}));
  EXPECT_TRUE(refused(GEN, {0xD0000130}));
}

TEST_F(Objects, CopyInAttrs) {
  // The fields are a, b and id in that order. The first record is a value attribute whose numbers
  // are wider than 32 bits, the second a buffer attribute.
  tee_raw_sys::utee_attribute recs[2] = {{0xAA11223344, 0xBB55667788, 0x20000000 | 0x41, 0},
                                         {0x123456, 77, 0, 0}};
  Bytes raw(sizeof(recs));
  memcpy(raw.data(), recs, sizeof(recs));
  const uintptr_t a = put(raw);
  TEE_Attribute out[2] = {};
  ASSERT_TRUE(copy_in_attrs(a, 2, {out, 2}).is_ok());
  // A value keeps only its low 32 bits: 0xAA11223344 becomes 0x11223344.
  EXPECT_EQ(out[0].content.value.a, 0x11223344u);
  EXPECT_EQ(out[0].content.value.b, 0x55667788u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out[1].content.memref.buffer), 0x123456u);
  EXPECT_EQ(out[1].content.memref.size, 77u);
  EXPECT_EQ(st(copy_in_attrs(0x10, 1, {out, 2})), BAD_PARAMETERS);
  // The output has room for 65 entries and the memory behind a is mapped far enough, so it is the
  // count itself that is refused.
  std::vector<TEE_Attribute> many(65);
  EXPECT_EQ(st(copy_in_attrs(a, 65, {many.data(), many.size()})), BAD_PARAMETERS);
}

TEST_F(Objects, AllocInfoAndStatuses) {
  const uint32_t aes = alloc_obj(0xA0000010, 256);
  EXPECT_NE(aes, 0u);
  auto i = info(aes);
  EXPECT_EQ(i.obj_type, 0xA0000010u);
  EXPECT_EQ(i.obj_size, 0u);
  EXPECT_EQ(i.max_obj_size, 256u);
  EXPECT_EQ(i.obj_usage, 0xFFFFFFFFu);
  EXPECT_EQ(i.handle_flags, 0u);
  const uintptr_t h = word(0);
  EXPECT_EQ(st(H::syscall_cryp_obj_alloc(0xA0000010, 100, h)), NOT_SUPPORTED);
  // The refused size must not leave a half-made object in the session: only the AES object is
  // there.
  EXPECT_EQ(fake_session::ctx().objects.len(), 1u);
  EXPECT_NE(alloc_obj(0xA00000BF, 0), 0u);
  EXPECT_EQ(st(H::syscall_cryp_obj_alloc(0xA0000010, 128, 0x10)), BAD_PARAMETERS);

  const uintptr_t sz = word(64), buf = alloc(64);
  // The object has no key yet, so reading one is refused although the buffer and size word are
  // good.
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(aes, 0xC0000000, buf, sz)), BAD_PARAMETERS);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_info(999, buf)), NOT_FOUND);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_info(0, buf)), NOT_FOUND);

  // Populate once; a second populate is refused until a reset.
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(populate(aes, {{0xC0000000, key}}), 0u);
  EXPECT_EQ(info(aes).obj_size, 128u);
  EXPECT_EQ(info(aes).handle_flags, TEE_HANDLE_FLAG_INITIALIZED);
  EXPECT_EQ(populate(aes, {{0xC0000000, key}}), BAD_PARAMETERS);
  ASSERT_EQ(st(H::syscall_cryp_obj_get_attr(aes, 0xC0000000, buf, sz)), 0u);
  // The size word held the room, 64, and now holds the length written, 16.
  EXPECT_EQ(u64(sz), 16u);
  EXPECT_EQ(get(buf, 16), key);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(aes, 0xD0000130, buf, sz)), NOT_FOUND);
  // Without the extractable bit the secret stays inside.
  EXPECT_EQ(st(H::syscall_cryp_obj_restrict_usage(aes, 0xFFFFFFFE)), 0u);
  EXPECT_EQ(info(aes).obj_usage, 0xFFFFFFFEu);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(aes, 0xC0000000, buf, sz)), BAD_PARAMETERS);
  // Reset wipes the key and takes the object back to allocated.
  EXPECT_EQ(st(H::syscall_cryp_obj_reset(aes)), 0u);
  i = info(aes);
  EXPECT_EQ(i.obj_size, 0u);
  EXPECT_EQ(i.obj_usage, 0xFFFFFFFFu);
  EXPECT_EQ(i.handle_flags, 0u);
  {
    // Looks at the kernel's own object, since no call can show wiped memory. The block ends the
    // lock before the populate below uses the same object.
    TeeObjRef o = *tee_obj_get(aes);
    auto g = o->lock();
    auto& s = g->attr[0].obj_secret();
    EXPECT_EQ(s.head().key_size, 0u);
    // Checks the whole key area and not just key_size bytes, because key_size is already 0 and
    // would hide a leftover key.
    for (uint8_t b : s.key_area()) EXPECT_EQ(b, 0);
  }
  EXPECT_EQ(populate(aes, {{0xC0000000, key}}), 0u);
  // Close twice.
  EXPECT_EQ(st(H::syscall_cryp_obj_close(aes)), 0u);
  EXPECT_EQ(st(H::syscall_cryp_obj_close(aes)), NOT_FOUND);
}

TEST_F(Objects, PopulateSizes) {
  const Bytes k16(16, 0x11), k40(40, 0x22), k8(8, 0x33);
  uint32_t o = alloc_obj(0xA0000010, 256);
  // 40 bytes are 320 bits, over the maximum of 256. They do fit the 256-byte capacity, so the
  // refusal comes from the size check and not from a full buffer. The object stays unpopulated and
  // accepts the next key.
  EXPECT_EQ(populate(o, {{0xC0000000, k40}}), BAD_STATE);
  EXPECT_EQ(info(o).handle_flags, 0u);
  EXPECT_EQ(populate(o, {{0xC0000000, k16}}), 0u);
  EXPECT_EQ(info(o).obj_size, 128u);
  o = alloc_obj(0xA0000011, 56);
  // The key is 8 bytes with its parity bits in both cases. The reported size follows the object's
  // maximum: 56 here, 64 for the next object.
  EXPECT_EQ(populate(o, {{0xC0000000, k8}}), 0u);
  EXPECT_EQ(info(o).obj_size, 56u);
  o = alloc_obj(0xA0000011, 64);
  EXPECT_EQ(populate(o, {{0xC0000000, k8}}), 0u);
  EXPECT_EQ(info(o).obj_size, 64u);
  // A secret beyond the capacity (one byte per bit of the maximum size).
  o = alloc_obj(0xA0000007, 80);
  EXPECT_EQ(populate(o, {{0xC0000000, Bytes(81, 1)}}), SHORT_BUFFER);

  const Bytes x(32, 0x5A), y(32, 0xA5);
  o = alloc_obj(0xA0000041, 521);
  // The size comes from the curve and not from the maximum of 521: curve 3 makes it 256.
  EXPECT_EQ(populate(o, {{0xD0000141, x}, {0xD0000241, y}, {0xF0000441, {}, 3}}), 0u);
  EXPECT_EQ(info(o).obj_size, 256u);
  o = alloc_obj(0xA0000041, 521);
  // An unknown curve is NOT_SUPPORTED. A known one that is too large for the object, like curve 4
  // with a 256-bit maximum below, is BAD_STATE.
  EXPECT_EQ(populate(o, {{0xD0000141, x}, {0xD0000241, y}, {0xF0000441, {}, 6}}), NOT_SUPPORTED);
  o = alloc_obj(0xA0000041, 256);
  EXPECT_EQ(populate(o, {{0xD0000141, x}, {0xD0000241, y}, {0xF0000441, {}, 4}}), BAD_STATE);
  // Populate of a data object is not implemented; a refused set is ITEM_NOT_FOUND.
  EXPECT_EQ(populate(alloc_obj(0xA00000BF, 0), {}), NOT_IMPLEMENTED);
  EXPECT_EQ(populate(alloc_obj(0xA0000010, 128), {}), NOT_FOUND);
  // Big numbers longer than 1024 bytes are refused.
  o = alloc_obj(0xA0000030, 4096);
  // 1025 bytes would also exceed the 4096-bit maximum, but that check answers BAD_STATE.
  // BAD_PARAMETERS shows that the length limit is applied first.
  EXPECT_EQ(populate(o, {{0xD0000130, Bytes(1025, 1)}, {0xD0000230, {1, 0, 1}}}), BAD_PARAMETERS);
}

TEST_F(Objects, RsaAttributesAndCopy) {
  const Bytes n = hex("c5062b58d8539c765e1e5dbaf14cf75dd56c2e13105fecfd1a930bbb5948ff32");
  const Bytes e = hex("010001"),
              d = hex("4f91f6be1e0e9b8ea4a3e35a47cdff43c5fd8f1a0bd1b1d0e4b8e2a59f4d3261");
  const uint32_t kp = alloc_obj(0xA1000030, 256);
  // Three of the eight attributes are enough. The modulus has its top bit set, so its 32 bytes
  // count as a full 256 bits.
  EXPECT_EQ(populate(kp, {{0xD0000130, n}, {0xD0000230, e}, {0xC0000330, d}}), 0u);
  EXPECT_EQ(info(kp).obj_size, 256u);
  const uintptr_t sz = word(0), buf = alloc(64);
  // Absent CRT values are not attributes of the object.
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(kp, 0xC0000430, buf, sz)), NOT_FOUND);
  EXPECT_EQ(st(H::syscall_cryp_obj_restrict_usage(kp, 0xFFFFFFFE)), 0u);
  // The public modulus is readable without the extractable bit; the size word says how much.
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(kp, 0xD0000130, buf, sz)), SHORT_BUFFER);
  // The refused call stored the needed length in the size word, so repeating it with the same word
  // succeeds.
  EXPECT_EQ(u64(sz), 32u);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(kp, 0xD0000130, buf, sz)), 0u);
  EXPECT_EQ(get(buf, 32), n);
  // The size word holds 32, enough for the private exponent, so the missing extractable bit is the
  // reason for the refusal.
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(kp, 0xC0000330, buf, sz)), BAD_PARAMETERS);

  // Key pair into public key: n and e, the pair's size and usage.
  const uint32_t pub = alloc_obj(0xA0000030, 2048);
  EXPECT_EQ(st(H::syscall_cryp_obj_copy(pub, pub)), BAD_PARAMETERS);
  // The source was only allocated and has nothing to copy.
  EXPECT_EQ(st(H::syscall_cryp_obj_copy(pub, alloc_obj(0xA0000030, 256))), BAD_PARAMETERS);
  EXPECT_EQ(st(H::syscall_cryp_obj_copy(pub, kp)), 0u);
  auto i = info(pub);
  EXPECT_EQ(i.obj_size, 256u);
  EXPECT_EQ(i.obj_usage, 0xFFFFFFFEu);
  EXPECT_EQ(i.handle_flags, TEE_HANDLE_FLAG_INITIALIZED);
  set_u64(sz, 64);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(pub, 0xD0000230, buf, sz)), 0u);
  EXPECT_EQ(get(buf, 3), e);
  // The target is populated now, and copy, like populate, needs an empty one.
  EXPECT_EQ(st(H::syscall_cryp_obj_copy(pub, kp)), BAD_PARAMETERS);
  const uint32_t kp2 = alloc_obj(0xA1000030, 256);
  // A public key can't fill a key pair, as it lacks the private exponent.
  EXPECT_EQ(st(H::syscall_cryp_obj_copy(kp2, pub)), BAD_PARAMETERS);
  // A 128-byte HMAC key does not fit an object of 80 bits (80 bytes of room).
  const uint32_t big = secret_key(0xA0000007, Bytes(128, 7));
  EXPECT_EQ(st(H::syscall_cryp_obj_copy(alloc_obj(0xA0000007, 80), big)), BAD_STATE);

  // The curve: the value and four zero bytes; a size word below 8 stays as it was.
  const uint32_t ec = alloc_obj(0xA0000041, 256);
  EXPECT_EQ(
      populate(ec, {{0xD0000141, Bytes(32, 1)}, {0xD0000241, Bytes(32, 2)}, {0xF0000441, {}, 3}}),
      0u);
  set_u64(sz, 4);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(ec, 0xF0000441, buf, sz)), SHORT_BUFFER);
  EXPECT_EQ(u64(sz), 4u);
  set_u64(sz, 8);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(ec, 0xF0000441, buf, sz)), 0u);
  // User memory gets the curve least significant byte first, whereas the stored blob writes it
  // most significant byte first.
  EXPECT_EQ(get(buf, 8), hex("0300000000000000"));
}

// A secret is stored as a 4-byte big-endian length followed by the key bytes.
TEST(Blob, GoldensAndReadBack) {
  tee_obj aes;
  ASSERT_TRUE(tee_obj_set_type(aes, 0xA0000010, 256).is_ok());
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  ASSERT_TRUE(set_secret_data(aes.attr[0].obj_secret(), {key.data(), key.size()}).is_ok());
  size_t len = 0;
  // An empty destination makes this a sizing call: it succeeds and sets len to 4 + 16 = 20.
  ASSERT_TRUE(tee_obj_attr_to_binary(aes, {}, len).is_ok());
  EXPECT_EQ(len, 20u);
  Bytes blob(20), small(4);
  ASSERT_TRUE(tee_obj_attr_to_binary(aes, {blob.data(), blob.size()}, len).is_ok());
  EXPECT_EQ(to_hex(blob), "00000010" + to_hex(key));
  // With too little room, the fields that fit are still written and len still reports the full 20,
  // so the caller learns what to allocate. Here the length field fits and the key does not.
  EXPECT_EQ(st(tee_obj_attr_to_binary(aes, {small.data(), small.size()}, len)), SHORT_BUFFER);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(to_hex(small), "00000010");

  tee_obj back;
  ASSERT_TRUE(tee_obj_set_type(back, 0xA0000010, 256).is_ok());
  ASSERT_TRUE(tee_obj_attr_from_binary(back, {blob.data(), blob.size()}).is_ok());
  EXPECT_EQ(Bytes(back.attr[0].obj_secret().key().begin(), back.attr[0].obj_secret().key().end()),
            key);
  Bytes extra = blob;
  extra.push_back(0);
  // The blob must be used up exactly; a single trailing byte is an error with its own status.
  EXPECT_EQ(st(tee_obj_attr_from_binary(back, {extra.data(), extra.size()})), 0xF0100001u);
  // K beyond the bytes left or beyond the capacity: refused, key_size kept.
  tee_obj cap;
  ASSERT_TRUE(tee_obj_set_type(cap, 0xA0000010, 128).is_ok());
  // Length 0x81 is 129 and all 129 bytes are present, so only the capacity of 128 bytes can refuse
  // it. The cut blob below is the opposite case: it claims 16 bytes and has 2.
  Bytes too_big = hex("00000081");
  too_big.resize(4 + 129, 1);
  EXPECT_EQ(st(tee_obj_attr_from_binary(cap, {too_big.data(), too_big.size()})), BAD_PARAMETERS);
  const Bytes cut = hex("00000010aabb");
  EXPECT_EQ(st(tee_obj_attr_from_binary(cap, {cut.data(), cut.size()})), BAD_PARAMETERS);
  EXPECT_EQ(cap.attr[0].obj_secret().head().key_size, 0u);

  // P-256 public key: x, y, curve = 76 bytes ending in the curve.
  tee_obj ec;
  ASSERT_TRUE(tee_obj_set_type(ec, 0xA0000041, 256).is_ok());
  const Bytes x(32, 0x81), y(32, 0x82);
  ASSERT_TRUE(crypto_bignum_bin2bn({x.data(), 32}, ec.attr[0].ecc_public_key().x).is_ok());
  ASSERT_TRUE(crypto_bignum_bin2bn({y.data(), 32}, ec.attr[0].ecc_public_key().y).is_ok());
  ec.attr[0].ecc_public_key().curve = 3;
  // Each coordinate takes 4 + 32 bytes and the curve 4 bytes with no length before it: 36 + 36 + 4
  // = 76.
  Bytes eb(76);
  ASSERT_TRUE(tee_obj_attr_to_binary(ec, {eb.data(), eb.size()}, len).is_ok());
  EXPECT_EQ(len, 76u);
  EXPECT_EQ(to_hex(Bytes(eb.end() - 4, eb.end())), "00000003");
  tee_obj ec2;
  ASSERT_TRUE(tee_obj_set_type(ec2, 0xA0000041, 256).is_ok());
  ASSERT_TRUE(tee_obj_attr_from_binary(ec2, {eb.data(), eb.size()}).is_ok());
  EXPECT_TRUE(ec2.attr[0].ecc_public_key().x == ec.attr[0].ecc_public_key().x);
  EXPECT_EQ(ec2.attr[0].ecc_public_key().curve, 3u);
  // A data object has an empty blob; an RSA key pair writes absent CRT values as L = 0.
  tee_obj data;
  ASSERT_TRUE(tee_obj_set_type(data, 0xA00000BF, 0).is_ok());
  ASSERT_TRUE(tee_obj_attr_to_binary(data, {}, len).is_ok());
  EXPECT_EQ(len, 0u);
  tee_obj rsa;
  ASSERT_TRUE(tee_obj_set_type(rsa, 0xA1000030, 256).is_ok());
  ASSERT_TRUE(tee_obj_attr_to_binary(rsa, {}, len).is_ok());
  // Eight empty numbers, each just a 4-byte zero length: 8 * 4 = 32.
  EXPECT_EQ(len, 32u);
}

TEST(Blob, FieldOffsets) {
  uint32_t v = 0x11223344;
  const CryptoAttrRef r = CryptoAttrRef::of(v);
  uint8_t four[4] = {}, two[2] = {9, 9};
  // Adding the field's 4 bytes to this offset would wrap to 0, so the overflow has to be caught
  // before anything is written.
  size_t off = std::numeric_limits<size_t>::max() - 3;
  EXPECT_EQ(st(r.to_binary({four, 4}, off)), 0xFFFF300Fu);
  off = 0;
  ASSERT_TRUE(r.to_binary({four, 4}, off).is_ok());
  EXPECT_EQ(off, 4u);
  EXPECT_EQ(to_hex(Bytes(four, four + 4)), "11223344");
  off = 0;
  // A field that doesn't fit is skipped without an error and the offset still advances. That lets
  // one pass add up the full size, and tee_obj_attr_to_binary can report SHORT_BUFFER at the end.
  ASSERT_TRUE(r.to_binary({two, 2}, off).is_ok());
  EXPECT_EQ(off, 4u);
  EXPECT_EQ(two[0], 9);
  // The field would end at 6 in a 4-byte buffer; the offset counts against the room too, not just
  // the field's length.
  off = 2;
  ASSERT_TRUE(r.to_binary({four, 4}, off).is_ok());
  EXPECT_EQ(off, 6u);
  const uint8_t in[4] = {0x99, 0xAA, 0xBB, 0xCC};
  off = 0;
  ASSERT_TRUE(r.update_from_binary({in, 4}, off).is_ok());
  // The reference points at v itself, so reading a field changes the variable.
  EXPECT_EQ(v, 0x99AABBCCu);
  off = 0;
  EXPECT_EQ(st(r.update_from_binary({in, 3}, off)), BAD_PARAMETERS);
  // Zero as a big number: four zero bytes, read back as zero.
  BigNum z, back;
  const CryptoAttrRef zr = CryptoAttrRef::of(z), br = CryptoAttrRef::of(back);
  off = 0;
  ASSERT_TRUE(zr.to_binary({four, 4}, off).is_ok());
  EXPECT_EQ(to_hex(Bytes(four, four + 4)), "00000000");
  off = 0;
  ASSERT_TRUE(br.update_from_binary({four, 4}, off).is_ok());
  // Zero has no significant bytes, so its blob is only the length field.
  EXPECT_EQ(crypto_bignum_num_bytes(back), 0u);
}

TEST_F(Objects, BigNumberToUser) {
  BigNum b;
  const uint8_t v[2] = {0x56, 0x78};
  ASSERT_TRUE(crypto_bignum_bin2bn({v, 2}, b).is_ok());
  const CryptoAttrRef r = CryptoAttrRef::of(b);
  // The 0xEE filler shows any byte written by a refused call or past the number's end.
  const uintptr_t sz = word(1), buf = put({0xEE, 0xEE, 0xEE});
  EXPECT_EQ(st(r.to_user(buf, 1, sz)), SHORT_BUFFER);
  EXPECT_EQ(u64(sz), 2u);
  EXPECT_EQ(get(buf, 3), Bytes({0xEE, 0xEE, 0xEE}));
  ASSERT_TRUE(r.to_user(buf, 2, sz).is_ok());
  EXPECT_EQ(get(buf, 3), Bytes({0x56, 0x78, 0xEE}));
}

// Every allocation of a populate failing in turn: a status, never a stop.
TEST_F(Objects, AllocationFailuresAreStatuses) {
  // The failure point moves one allocation further each round, so early rounds fail in the alloc
  // call and later ones may get as far as populate.
  for (long n = 0; n < 40; n++) {
    const uintptr_t h = word(0);
    lib::testing::alloc_fail_after = n;
    auto r = H::syscall_cryp_obj_alloc(0xA1000030, 2048, h);
    uint32_t code = st(r);
    if (r.is_ok()) {
      // Only the modulus is supplied. Without the public and private exponents the attribute check
      // refuses the set, which is why NOT_FOUND is accepted below along with OUT_OF_MEMORY.
      tee_raw_sys::utee_attribute u{put(Bytes(256, 0xC3)), 256, 0xD0000130, 0};
      Bytes raw(sizeof(u));
      memcpy(raw.data(), &u, sizeof(u));
      const uintptr_t a = put(raw);
      code = st(H::syscall_cryp_obj_populate(uint32_t(u64(h)), a, 1));
    }
    // Switches the forced failure off before the result is checked and the next round sets up its
    // handle word.
    lib::testing::alloc_fail_after = -1;
    EXPECT_TRUE(code == 0 || code == OUT_OF_MEMORY || code == NOT_FOUND) << n << " " << code;
  }
}

}  // namespace
}  // namespace tee_kernel::test

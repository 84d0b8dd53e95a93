// The UUID text form, and the TEE dispatcher on a fake frame with a recording handler set:
// each row's registers, the dispatcher's own answers and the unbound rows.
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tee_kernel/syscall/dispatch.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/uuid.h"

namespace tee_kernel {
namespace {

using tee_raw_sys::TEE_UUID;

// Copies by length, since a view need not end in a zero byte.
std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }

TEST(Uuid, TextFormBothWays) {
  EXPECT_EQ(str(nil_uuid_text().as_str()), "00000000-0000-0000-0000-000000000000");
  // The first three fields are numbers and print with their high digits first, while the eight
  // trailing bytes print in array order, two before the last hyphen and six after it.
  TEE_UUID u{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(str(Uuid{u}.to_text().as_str()), "12345678-9abc-def0-0123-456789abcdef");
  auto back = Uuid::parse_str("12345678-9abc-def0-0123-456789abcdef");
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(*back, u);
  // Parsing takes capital hex digits too, though to_text writes small ones.
  auto upper = Uuid::parse_str("12345678-9ABC-DEF0-0123-456789ABCDEF");
  ASSERT_TRUE(upper.is_ok());
  EXPECT_EQ(*upper, u);
}

// Each text breaks one rule where it can: 35 and 37 characters instead of 36, an x in place of a
// hyphen, the non-hex digit g, and a text of the right length whose last hyphen sits one place too
// far right. The last one shows that hyphen positions are checked, not just the total length.
TEST(Uuid, RefusesWhatIsNotAUuid) {
  for (const char* t :
       {"abcde-fghij", "", "12345678-9abc-def0-0123-456789abcde",
        "12345678-9abc-def0-0123-456789abcdefa", "12345678x9abc-def0-0123-456789abcdef",
        "1234567g-9abc-def0-0123-456789abcdef", "12345678-9abc-def0-01234-56789abcdef"}) {
    auto r = Uuid::parse_str(t);
    ASSERT_TRUE(r.is_err()) << t;
    EXPECT_EQ(r.unwrap_err(), TeeError::BadFormat) << t;
  }
}

}  // namespace
}  // namespace tee_kernel

namespace tee_kernel::syscall {
namespace {

// The handlers are static functions without an object, so they report through these globals. REC
// holds the text of the latest handler call; call() empties it before each dispatch.
std::string REC;
// Counts handler runs over all tests. Nothing resets it automatically, so a test that reads it
// must set it to 0 first.
int CALLS = 0;
// What every recording handler returns. A test that changes it has to put Ok back, or later
// dispatches in this process would see the error.
TeeResult<void> ANSWER = lib::Ok();

// Writes small hex digits without padding, so 0xA0 gives 0xa0.
std::string hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << "0x" << v;
  return s.str();
}
// The form of the text shows the parameter's type as well as its value. From the register value
// 0x1000000A1 an int32_t gives s161, from 0x1000000A0 a uint32_t gives u32:0xa0, and a 64-bit
// parameter gives 0x1000000a0 with its high half intact. An expected string thus checks the
// register and the width together.
template <class T>
std::string arg(T v) {
  if constexpr (std::is_signed_v<T>)
    return "s" + std::to_string(int64_t(v));
  else if constexpr (sizeof(T) == 4)
    return "u32:" + hex(v);
  else
    return hex(v);
}
// Builds a text such as close(0x1000000a0). The fold over the comma operator runs left to right,
// so the arguments appear in parameter order and first suppresses the separator before the first
// one.
template <class... A>
TeeResult<void> record(const char* name, A... args) {
  std::string s = std::string(name) + "(";
  bool first = true;
  ((s += (first ? "" : ", ") + arg(args), first = false), ...);
  // Overwrites the earlier text, so two handler runs in one dispatch would show only in CALLS.
  REC = s + ")";
  ++CALLS;
  return ANSWER;
}

using u64 = uint64_t;
// Every handler of the table, with the parameter types the calls use.
struct Recording {
  // These signatures are part of the test. A parameter declared with another width or sign changes
  // the recorded text, and a changed parameter count no longer fits the table's call.
  static TeeResult<void> sys_tee_scn_log(u64 a, u64 b) { return record("log", a, b); }
  // The 32-bit parameter drops the high half of a0, so 0x1000000A0 arrives as 0xa0.
  static TeeResult<void> sys_tee_scn_panic(uint32_t a) { return record("panic", a); }
  // Only the first six parameters come from registers here; row 503 expects the seventh to be 0.
  static TeeResult<void> sys_tee_scn_get_property(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g) {
    return record("get_property", a, b, c, d, e, f, g);
  }
  static TeeResult<void> sys_tee_scn_get_property_name_to_index(u64 a, u64 b, u64 c, u64 d) {
    return record("name_to_index", a, b, c, d);
  }
  // The two parameters come from a0 and a3, not from neighbouring registers, as row 505 expects.
  static TeeResult<void> sys_tee_scn_open_ta_session(u64 a, u64 d) { return record("open", a, d); }
  static TeeResult<void> sys_tee_scn_close_ta_session(u64 a) { return record("close", a); }
  // Takes a0, a2 and a3; a1 is skipped, see row 507.
  static TeeResult<void> sys_tee_scn_invoke_ta_command(u64 a, u64 b, u64 c) {
    return record("invoke", a, b, c);
  }
  static TeeResult<void> sys_tee_scn_get_cancellation_flag(u64 a) { return record("flag", a); }
  static TeeResult<void> sys_tee_scn_unmask_cancellation(u64 a) { return record("unmask", a); }
  static TeeResult<void> sys_tee_scn_mask_cancellation(u64 a) { return record("mask", a); }
  static TeeResult<void> sys_tee_scn_wait(uint32_t a) { return record("wait", a); }
  static TeeResult<void> sys_tee_scn_get_time(u64 a, u64 b) { return record("get_time", a, b); }
  // Its single argument comes from a1, not a0, as row 514 expects.
  static TeeResult<void> sys_tee_scn_set_ta_time(u64 a) { return record("set_ta_time", a); }
  static TeeResult<void> syscall_cryp_state_alloc(u64 a, u64 b, u64 c, u64 d, u64 e) {
    return record("state_alloc", a, b, c, d, e);
  }
  static TeeResult<void> syscall_cryp_state_free(u64 a) { return record("state_free", a); }
  static TeeResult<void> syscall_hash_init(u64 a) { return record("hash_init", a); }
  static TeeResult<void> syscall_hash_update(u64 a, u64 b, u64 c) {
    return record("hash_update", a, b, c);
  }
  static TeeResult<void> syscall_hash_final(u64 a, u64 b, u64 c, u64 d, u64 e) {
    return record("hash_final", a, b, c, d, e);
  }
  static TeeResult<void> syscall_cipher_init(u64 a, u64 b, u64 c) {
    return record("cipher_init", a, b, c);
  }
  // Serves two rows, 522 and 536, so both expect the same recorded name.
  static TeeResult<void> syscall_cipher_update(u64 a, u64 b, u64 c, u64 d, u64 e) {
    return record("cipher_update", a, b, c, d, e);
  }
  static TeeResult<void> syscall_cipher_final(u64 a, u64 b, u64 c, u64 d, u64 e) {
    return record("cipher_final", a, b, c, d, e);
  }
  static TeeResult<void> syscall_cryp_obj_get_info(u64 a, u64 b) {
    return record("get_info", a, b);
  }
  static TeeResult<void> syscall_cryp_obj_restrict_usage(u64 a, u64 b) {
    return record("restrict", a, b);
  }
  static TeeResult<void> syscall_cryp_obj_get_attr(u64 a, u64 b, u64 c, u64 d) {
    return record("get_attr", a, b, c, d);
  }
  static TeeResult<void> syscall_cryp_obj_alloc(u64 a, u64 b, u64 c) {
    return record("obj_alloc", a, b, c);
  }
  static TeeResult<void> syscall_cryp_obj_close(u64 a) { return record("obj_close", a); }
  static TeeResult<void> syscall_cryp_obj_reset(u64 a) { return record("obj_reset", a); }
  static TeeResult<void> syscall_cryp_obj_populate(u64 a, u64 b, u64 c) {
    return record("populate", a, b, c);
  }
  static TeeResult<void> syscall_cryp_obj_copy(u64 a, u64 b) { return record("obj_copy", a, b); }
  static TeeResult<void> syscall_cryp_random_number_generate(u64 a, u64 b) {
    return record("random", a, b);
  }
  static TeeResult<void> syscall_authenc_init(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
    return record("authenc_init", a, b, c, d, e, f);
  }
  static TeeResult<void> syscall_authenc_update_aad(u64 a, u64 b, u64 c) {
    return record("aad", a, b, c);
  }
  static TeeResult<void> syscall_authenc_enc_final(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f,
                                                   u64 g) {
    return record("enc_final", a, b, c, d, e, f, g);
  }
  static TeeResult<void> syscall_authenc_dec_final(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f,
                                                   u64 g) {
    return record("dec_final", a, b, c, d, e, f, g);
  }
  static TeeResult<void> syscall_asymm_operate(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g) {
    return record("asymm_operate", a, b, c, d, e, f, g);
  }
  static TeeResult<void> syscall_asymm_verify(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g) {
    return record("asymm_verify", a, b, c, d, e, f, g);
  }
  static TeeResult<void> syscall_storage_obj_open(u64 a, u64 b, u64 c, u64 d, u64 e) {
    return record("obj_open", a, b, c, d, e);
  }
  // The only handler with eight parameters, and so the only one that reaches a7 in r13.
  static TeeResult<void> syscall_storage_obj_create(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g,
                                                    u64 h) {
    return record("obj_create", a, b, c, d, e, f, g, h);
  }
  static TeeResult<void> syscall_storage_obj_del(u64 a) { return record("obj_del", a); }
  static TeeResult<void> syscall_storage_obj_rename(u64 a, u64 b, u64 c) {
    return record("rename", a, b, c);
  }
  static TeeResult<void> syscall_storage_alloc_enum(u64 a) { return record("alloc_enum", a); }
  static TeeResult<void> syscall_storage_free_enum(u64 a) { return record("free_enum", a); }
  static TeeResult<void> syscall_storage_reset_enum(u64 a) { return record("reset_enum", a); }
  static TeeResult<void> syscall_storage_start_enum(u64 a, u64 b) {
    return record("start_enum", a, b);
  }
  static TeeResult<void> syscall_storage_next_enum(u64 a, u64 b, u64 c, u64 d) {
    return record("next_enum", a, b, c, d);
  }
  static TeeResult<void> syscall_storage_obj_read(u64 a, u64 b, u64 c, u64 d) {
    return record("read", a, b, c, d);
  }
  static TeeResult<void> syscall_storage_obj_write(u64 a, u64 b, u64 c) {
    return record("write", a, b, c);
  }
  static TeeResult<void> syscall_storage_obj_trunc(u64 a, u64 b) { return record("trunc", a, b); }
  // The offset is the one signed parameter in the set, which is why its text starts with s.
  static TeeResult<void> syscall_storage_obj_seek(u64 a, int32_t b, u64 c) {
    return record("seek", a, b, c);
  }
  static TeeResult<void> syscall_obj_generate_key(u64 a, u64 b, u64 c, u64 d) {
    return record("generate_key", a, b, c, d);
  }
};

// Registers a0..a7 hold 0xA0..0xA7 in their low byte and a high half that 32-bit
// parameters must drop.
UserContext frame() {
  // Registers not set below stay zero. Each argument register gets a different value, so a row
  // that reads the wrong one yields a different text.
  UserContext f{};
  f.tf.rdi = 0x1'000000A0;
  f.tf.rsi = 0x1'000000A1;
  f.tf.rdx = 0x1'000000A2;
  // The fourth argument is in r10 rather than rcx, because the syscall instruction overwrites rcx
  // with the return address. The seventh and eighth follow in r12 and r13.
  f.tf.r10 = 0x1'000000A3;
  f.tf.r8 = 0x1'000000A4;
  f.tf.r9 = 0x1'000000A5;
  f.tf.r12 = 0x1'000000A6;
  f.tf.r13 = 0x1'000000A7;
  // rax and rbx carry no argument; their values differ from all the argument values, so a row that
  // picked them up by mistake would be noticed.
  f.tf.rax = 0x5555;
  f.tf.rbx = 0xBB;
  return f;
}

// Dispatches one number on a fresh frame and sums up the outcome in a string: err: and the code
// for a failure, ok for a success in which no handler ran, and otherwise the recorded call. A
// failure hides the record, so whether a handler ran before an error can be seen only from CALLS.
std::string call(uint32_t number) {
  REC.clear();
  UserContext f = frame();
  // Kept to show that the dispatcher only reads the frame. The outcome is its return value, and
  // rax too must still hold 0x5555 afterwards.
  const UserContext before = f;
  auto r = handle_tee_number<Recording>(number, f);
  EXPECT_EQ(memcmp(&f, &before, sizeof(f)), 0) << number << " changed a register";
  if (r.is_err()) return "err:" + hex(to_u32(r.unwrap_err()));
  return REC.empty() ? "ok" : REC;
}

TEST(TeeDispatch, EveryRowTakesItsRegisters) {
  const std::string A0 = "0x1000000a0", A1 = "0x1000000a1", A2 = "0x1000000a2", A3 = "0x1000000a3",
                    A4 = "0x1000000a4", A5 = "0x1000000a5", A6 = "0x1000000a6", A7 = "0x1000000a7";
  // The first six arguments in order, shared by the rows that take six or more.
  const std::string a6 = A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ", " + A5;
  struct Case {
    uint32_t n;
    std::string want;
  };
  // Row 500 expects a plain ok and rows 508, 516 and 532 an error, all without a handler; the
  // other rows expect a recorded call. A row of six or more arguments is a6 followed by the extra
  // registers.
  const Case cases[] = {
      {500, "ok"},
      {501, "log(" + A0 + ", " + A1 + ")"},
      {502, "panic(u32:0xa0)"},
      {503, "get_property(" + a6 + ", 0x0)"},
      {504, "name_to_index(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ")"},
      {505, "open(" + A0 + ", " + A3 + ")"},
      {506, "close(" + A0 + ")"},
      {507, "invoke(" + A0 + ", " + A2 + ", " + A3 + ")"},
      {508, "err:0xffff000a"},
      {509, "flag(" + A0 + ")"},
      {510, "unmask(" + A0 + ")"},
      {511, "mask(" + A0 + ")"},
      {512, "wait(u32:0xa0)"},
      {513, "get_time(" + A0 + ", " + A1 + ")"},
      {514, "set_ta_time(" + A1 + ")"},
      {515, "state_alloc(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ")"},
      {516, "err:0xffff000a"},
      {517, "state_free(" + A0 + ")"},
      {518, "hash_init(" + A0 + ")"},
      {519, "hash_update(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {520, "hash_final(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ")"},
      {521, "cipher_init(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {522, "cipher_update(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ")"},
      {523, "cipher_final(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ")"},
      {524, "get_info(" + A0 + ", " + A1 + ")"},
      {525, "restrict(" + A0 + ", " + A1 + ")"},
      {526, "get_attr(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ")"},
      {527, "obj_alloc(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {528, "obj_close(" + A0 + ")"},
      {529, "obj_reset(" + A0 + ")"},
      {530, "populate(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {531, "obj_copy(" + A0 + ", " + A1 + ")"},
      {532, "err:0xffff000a"},
      {533, "random(" + A0 + ", " + A1 + ")"},
      {534, "authenc_init(" + a6 + ")"},
      {535, "aad(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {536, "cipher_update(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ")"},
      {537, "enc_final(" + a6 + ", " + A6 + ")"},
      {538, "dec_final(" + a6 + ", " + A6 + ")"},
      {539, "asymm_operate(" + a6 + ", " + A6 + ")"},
      {540, "asymm_verify(" + a6 + ", " + A6 + ")"},
      {541, "obj_open(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ", " + A4 + ")"},
      {542, "obj_create(" + a6 + ", " + A6 + ", " + A7 + ")"},
      {543, "obj_del(" + A0 + ")"},
      {544, "rename(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {545, "alloc_enum(" + A0 + ")"},
      {546, "free_enum(" + A0 + ")"},
      {547, "reset_enum(" + A0 + ")"},
      {548, "start_enum(" + A0 + ", " + A1 + ")"},
      {549, "next_enum(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ")"},
      {550, "read(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ")"},
      {551, "write(" + A0 + ", " + A1 + ", " + A2 + ")"},
      {552, "trunc(" + A0 + ", " + A1 + ")"},
      {553, "seek(" + A0 + ", s161, " + A2 + ")"},
      {554, "generate_key(" + A0 + ", " + A1 + ", " + A2 + ", " + A3 + ")"},
  };
  // Ties the list to the table: 500 to 554 are 55 rows, and adding a table row without a case here
  // stops the build.
  static_assert(sizeof(cases) / sizeof(cases[0]) == TEE_TABLE_LEN);
  for (const Case& c : cases) EXPECT_EQ(call(c.n), c.want) << c.n;
}

TEST(TeeDispatch, SeekOffsetIsSigned32) {
  UserContext f = frame();
  f.tf.rsi = 0xFFFFFFFF'FFFFFFF0;  // -16 in the low half
  ASSERT_TRUE(handle_tee_number<Recording>(553, f).is_ok());
  // The low half 0xFFFFFFF0 must be read as signed. Taken as unsigned and widened, it would be
  // recorded as 4294967280 and not -16.
  EXPECT_EQ(REC, "seek(0x1000000a0, s-16, 0x1000000a2)");
}

TEST(TeeDispatch, NumbersWithoutAHandlerAnswerNotSupported) {
  // 499 wraps to a large index; 555 to 571 are beyond the table.
  for (uint32_t n : {499u, 0u, 555u, 560u, 571u, 572u}) {
    CALLS = 0;
    EXPECT_EQ(call(n), "err:0xffff000a") << n;
    // The error string alone would not prove this, since call() returns the error even if a
    // handler had run first.
    EXPECT_EQ(CALLS, 0) << n;
  }
}

TEST(TeeDispatch, HandlerOutcomePassesUnchanged) {
  // Row 513 has a handler, so the error seen below is the handler's own code, 0xffff0006, and not
  // the dispatcher's 0xffff000a.
  ANSWER = lib::Err(TeeError::BadParameters);
  EXPECT_EQ(call(513), "err:0xffff0006");
  ANSWER = lib::Ok();
  // The second way in: the number is checked once when the Sysno is made, and the dispatcher then
  // takes the Sysno in place of a raw number.
  auto s = Sysno::new_(513);
  ASSERT_TRUE(s.is_some());
  UserContext f = frame();
  EXPECT_TRUE(handle_tee_syscall<Recording>(*s, f).is_ok());
}

// The kernel's own set: rows whose handler is not declared yet answer NOT_SUPPORTED. The
// list shrinks as the families bind their calls.
TEST(TeeDispatch, KernelSetBoundRows) {
  // Table index i stands for call number 500 + i, so index 15 is call 515.
  std::set<uint32_t> unbound;
  for (uint32_t i = 0; i < TEE_TABLE_LEN; i++)
    if (!TEE_TABLE<TeeHandlers>.bound[i]) unbound.insert(500 + i);
  // Own rows are answered by the dispatcher itself. They are the same four for which the recording
  // set expects no handler call: 500 succeeds, and 508, 516 and 532 answer not supported.
  std::set<uint32_t> own;
  for (uint32_t i = 0; i < TEE_TABLE_LEN; i++)
    if (TEE_TABLE<TeeHandlers>.kinds[i] == TeeRowKind::Own) own.insert(500 + i);
  EXPECT_EQ(own, (std::set<uint32_t>{500, 508, 516, 532}));
  // Bound: the object, operation-state, digest, MAC, cipher, authenticated-encryption,
  // random-number, asymmetric, persistent-object and key-generation calls.
  auto cryp = [](uint32_t n) {
    // The gaps at 516 and 532 are the dispatcher's own rows, which the loop below leaves out
    // through own.
    return n == 515 || (n >= 517 && n <= 531) || (n >= 533 && n <= 554);
  };
  std::set<uint32_t> want;
  for (uint32_t n = 515; n <= 554; n++)
    if (!own.count(n) && !cryp(n)) want.insert(n);
  // The ranges above and the own rows together cover 515 to 554, so want comes out empty and each
  // row of the kernel's set has to be marked bound. That includes 500 to 514, which the loop for
  // want does not visit, and the own rows as well. Taking a handler out of the kernel's set makes
  // its number appear in unbound and fails here.
  EXPECT_EQ(unbound, want);
  for (uint32_t n : unbound) {
    UserContext f = frame();
    auto r = handle_tee_number<TeeHandlers>(n, f);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.unwrap_err(), TeeError::NotSupported) << n;
  }
  // Every row of the recording set is bound.
  for (uint32_t i = 0; i < TEE_TABLE_LEN; i++) EXPECT_TRUE(TEE_TABLE<Recording>.bound[i]) << i;
}

}  // namespace
}  // namespace tee_kernel::syscall

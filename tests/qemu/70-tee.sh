# The TEE core in the self-test image: with a sealing key handed over through fw_cfg every
# TEE self-test passes, the firmware stand-in says once that a test key is in use, and the
# test TA prints the lines of tests/ta/expected.txt; without a key the two key tests fail
# by name and the report still ends. The production image holds nothing of the stand-in.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
# The "=> OK" / "=> FAILED" line that follows a test's name in the report.
result_of() { awk -v t="    $1" '$0 == t {f = 1; next} f && /^      => / {print; exit}'; }
key=${TALVEX_SEALING_KEY:-}
if [ -z "$key" ]; then key=$dir/key; head -c 32 /dev/urandom >"$key"; fi

tools/qemu-run --quiet --timeout 300 --log "$dir/key.log" --sealing-key "$key" \
  "$BUILD/talvex-selftest.elf" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --expect "tee-ta: end" \
  --reject "panicked at" -- -append tests=tee_kernel,sm_crypto
text=$(sed 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] //' "$dir/key.log")
n=$(grep -c "CSV firmware stand-in: a test sealing key from fw_cfg is in use" <<<"$text" || true)
[ "$n" -eq 1 ] || { echo "70-tee: the stand-in's warning appeared $n times" >&2; exit 1; }
for t in test_hygon_csv_get_sealing_key test_huk_subkey_derive test_tee_ta_ctx \
         test_with_tee_ta_ctx test_tee_session_ctx_handles test_copy_to_user \
         test_copy_from_user_u64 test_tee_test_ta bench_tee_test_ta test_tee_obj_add_get \
         test_copy_in_attrs test_syscall_cryp_obj_alloc test_syscall_cryp_obj_get_attr \
         test_cryp_state_alloc_rejects_busy_key test_cryp_hash_sm3 test_cryp_sm4_gcm_encrypt \
         test_syscall_cryp_generate_key_rsa test_syscall_cryp_generate_key_ecc_keypair \
         test_syscall_storage_obj_open test_syscall_storage_obj_create_type_data \
         test_syscall_storage_obj_seek_rejects_invalid_whence test_tee_pobj_get \
         test_tee_pobj_two_creators; do
  [ "$(result_of "$t" <<<"$text")" = "      => OK" ] || {
    echo "70-tee: $t did not pass" >&2; exit 1; }
done
sed -n '/^tee-ta: begin$/,/^tee-ta: end$/p' <<<"$text" | sed '1d;$d' >"$dir/ta.txt"
grep '^bench' <<<"$text" || true
grep -v '^bench' "$dir/ta.txt" | diff -u tests/ta/expected.txt - || {
  echo "70-tee: the test TA's lines differ from tests/ta/expected.txt" >&2; exit 1; }
# The TA's log calls: "hello" logged as it is, an escape sequence escaped, text that is
# not UTF-8 announced but not logged.
for line in 'TEE log syscall invoked with len: 5' 'TEE Log: hello' \
            'TEE log syscall invoked with len: 2' 'TEE Log: \x1b[2J'; do
  grep -qxF "$line" <<<"$text" || { echo "70-tee: no log line '$line'" >&2; exit 1; }
done
if grep -q $'^TEE Log: .*\x1b' <<<"$text"; then
  echo "70-tee: a TA's log text reached the console unescaped" >&2; exit 1
fi

tools/qemu-run --quiet --timeout 300 --log "$dir/nokey.log" --no-sealing-key \
  "$BUILD/talvex-selftest.elf" \
  --expect "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --expect "Unit tests completed, shutting down..." \
  --reject "panicked at" -- -append "loglevel=info tests=tee_kernel,sm_crypto"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] //' "$dir/nokey.log")
for t in test_hygon_csv_get_sealing_key test_huk_subkey_derive; do
  [ "$(result_of "$t" <<<"$text")" = "      => FAILED" ] || {
    echo "70-tee: $t did not fail without a key" >&2; exit 1; }
done
failed=$(grep -c -x "      => FAILED" <<<"$text" || true)
[ "$failed" -eq 2 ] || { echo "70-tee: $failed failures without a key, 2 expected" >&2; exit 1; }

# The stand-in lives only in the test images: its firmware object and its strong override
# of the weak default that every image has.
standin='TEST_FIRMWARE|TestFirmware| T tee_csv_firmware_override$'
if llvm-nm-14 -C "$BUILD/talvex.elf" | grep -Eq "$standin"; then
  echo "70-tee: talvex.elf holds symbols of the firmware stand-in" >&2; exit 1
fi
[ "$(llvm-nm-14 -C "$BUILD/talvex-tee-test.elf" | grep -Ec "$standin")" -ge 2 ] || {
  echo "70-tee: talvex-tee-test.elf lacks the firmware stand-in" >&2; exit 1; }

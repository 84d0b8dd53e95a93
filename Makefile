# talvex: `make` builds both kernel images and the host tests, `make run` boots the
# production image in QEMU, `make test` runs every test. See README.md.
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_GEN := -G Ninja

.PHONY: all bootstrap host host-quick kernel uefi rootfs coverage-image coverage run run-uefi test \
  clean format

all: host kernel uefi rootfs

bootstrap:
	@tools/bootstrap

$(BUILD)/host/build.ninja: | bootstrap
	cmake -S . -B $(BUILD)/host $(CMAKE_GEN) -DTALVEX_TARGET=host \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null

$(BUILD)/kernel/build.ninja: | bootstrap
	cmake -S . -B $(BUILD)/kernel $(CMAKE_GEN) -DTALVEX_TARGET=kernel \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/kernel-toolchain.cmake >/dev/null

$(BUILD)/uefi/build.ninja: | bootstrap
	cmake -S . -B $(BUILD)/uefi $(CMAKE_GEN) -DTALVEX_TARGET=uefi \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/uefi-toolchain.cmake >/dev/null

host: bootstrap $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host -j $(JOBS)

# Host tests without sanitizers in their own tree, built and run: the quick loop while
# editing. `make test` stays the reference.
$(BUILD)/host-quick/build.ninja: | bootstrap
	cmake -S . -B $(BUILD)/host-quick $(CMAKE_GEN) -DTALVEX_TARGET=host -DTALVEX_HOST_SANITIZE=OFF \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null

host-quick: bootstrap $(BUILD)/host-quick/build.ninja
	cmake --build $(BUILD)/host-quick -j $(JOBS)
	ctest --test-dir $(BUILD)/host-quick -j $(JOBS) --output-on-failure --timeout 600

kernel: bootstrap $(BUILD)/kernel/build.ninja
	@rm -f $(BUILD)/*.elf
	cmake --build $(BUILD)/kernel -j $(JOBS)
	@for f in $(BUILD)/kernel/images/*.elf; do cp -f $$f $(BUILD)/; done

uefi: bootstrap $(BUILD)/uefi/build.ninja
	cmake --build $(BUILD)/uefi -j $(JOBS)
	@cp -f $(BUILD)/uefi/bootloader.efi $(BUILD)/

# The coverage build (build/coverage): the self-test image alone, instrumented, at log level
# info. `make coverage` boots it once and reports the line coverage of the kernel's sources
# (tools/coverage: build/coverage/report.txt and html/).
$(BUILD)/coverage/build.ninja: | bootstrap
	cmake -S . -B $(BUILD)/coverage $(CMAKE_GEN) -DTALVEX_TARGET=kernel -DTALVEX_COVERAGE=ON \
	  -DTALVEX_LOG_LEVEL=info -DCMAKE_TOOLCHAIN_FILE=cmake/kernel-toolchain.cmake >/dev/null

coverage-image: bootstrap $(BUILD)/coverage/build.ninja
	cmake --build $(BUILD)/coverage -j $(JOBS) --target talvex-selftest

coverage: coverage-image rootfs
	BUILD=$(BUILD) tools/coverage

# The root disk: every QEMU run gets a fresh copy of it (tools/qemu-run).
rootfs: $(BUILD)/root.img

$(BUILD)/root.img: tools/mkrootfs /bin/busybox $(shell find rootfs -type f) \
  api/kcore/selftest/loader_fixture.c api/kapi/selftest/mmsig_fixture.c \
  tests/ta/tee_test_ta.c tests/ta/expected.txt \
  tests/ta/ta_server.c tests/ta/ta_server.script tests/ta/ta_server.expected \
  tests/ta/sessions-expected.txt docs/TA.md tests/ta/ta_session_server.expected \
  tests/ta/ta_session_client.expected tests/ta/ta_ecdsa.expected tests/ta/ta_aead.expected \
  api/kapi/selftest/proc_fixture.c \
  api/kapi/test/programs/fd_calls.c api/kapi/test/programs/fd_calls.expected \
  api/kapi/test/programs/fd_busybox.sh api/kapi/test/programs/fd_busybox.expected
	BUILD=$(BUILD) tools/mkrootfs $@

# `make run`'s image and sealing key: the production kernel with the test images' firmware
# stand-in (QEMU has no CSV firmware), and 32 random bytes made once per build tree, so that
# trusted applications can store objects. The key is for development only.
RUN_IMAGE := $(BUILD)/talvex-dev.elf
DEV_SEALING_KEY := $(BUILD)/dev-sealing-key

$(DEV_SEALING_KEY):
	@mkdir -p $(@D) && head -c 32 /dev/urandom >$@.tmp && mv $@.tmp $@

run: kernel rootfs $(DEV_SEALING_KEY)
	tools/qemu-run --interactive --sealing-key $(DEV_SEALING_KEY) $(RUN_IMAGE)

run-uefi: kernel uefi rootfs $(DEV_SEALING_KEY)
	tools/qemu-run --interactive --uefi --sealing-key $(DEV_SEALING_KEY) $(RUN_IMAGE)

test: all coverage-image
	tools/run-tests

clean:
	rm -rf $(BUILD)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format-14 -i

# Build conventions shared by every component. See docs/DESIGN.md ("Build").
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)   # statement expressions for TRY
set(CMAKE_C_STANDARD 11)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every component's public headers live in <component>/include/<name>/..., included as
# "kerrno/kerror.h". A component placed in the layer table of docs/DESIGN.md ("## Layers")
# sees only its own headers and those of its DEPS (and theirs), in both trees; every
# component is placed (tools/check-layers). Tests, self-tests and test images see every
# component's headers.
file(GLOB talvex_include_dirs LIST_DIRECTORIES true
     ${CMAKE_SOURCE_DIR}/*/include ${CMAKE_SOURCE_DIR}/*/*/include)
include_directories(${talvex_include_dirs})
file(STRINGS ${CMAKE_SOURCE_DIR}/docs/DESIGN.md talvex_layer_lines REGEX "^    [0-9]+: ")
# An edit of the table configures the build again.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/docs/DESIGN.md)
set(TALVEX_LAYERED "")
foreach(line IN LISTS talvex_layer_lines)
  string(REGEX REPLACE "^    [0-9]+: *" "" names "${line}")
  separate_arguments(names)
  list(APPEND TALVEX_LAYERED ${names})
endforeach()
set(TALVEX_SYSTEM_INCLUDES "")

# Gives a layered component's target its own include directory and those of its DEPS only.
function(talvex_component_includes target kind own_include)
  list(FIND TALVEX_LAYERED ${COMP_NAME} layered)
  if(layered EQUAL -1)
    if(EXISTS ${own_include})
      target_include_directories(${target} ${kind} ${own_include})
    endif()
    return()
  endif()
  if(NOT kind STREQUAL "INTERFACE")
    set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES "")
    if(TALVEX_SYSTEM_INCLUDES)
      target_include_directories(${target} SYSTEM PRIVATE ${TALVEX_SYSTEM_INCLUDES})
    endif()
  endif()
  if(EXISTS ${own_include})
    target_include_directories(${target} ${kind} ${own_include})
  endif()
endfunction()

set(TALVEX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Wno-gnu-statement-expression -Wthread-safety)

if(TALVEX_TARGET STREQUAL "kernel")
  set(TALVEX_KERNEL ON)
  add_compile_definitions(TALVEX_KERNEL=1 TALVEX_LOG_LEVEL="${TALVEX_LOG_LEVEL}")
  # TALVEX_COVERAGE=ON (build/coverage, `make coverage`): the self-test image alone, with
  # clang's coverage counters in every component of ours (third-party code opts out with
  # TALVEX_NO_COVERAGE_FLAGS). Its triple is x86_64-unknown-linux-gnu: for the bare-metal
  # triple clang registers every object's counters through a constructor calling into its
  # profile runtime, and those constructors reference the discarded copies of inline
  # functions' records, which ld.lld refuses. With the Linux triple the linker's section
  # bounds serve instead, and the code is the same freestanding code otherwise.
  # -fcoverage-compilation-dir=. records the sources relative to the source tree.
  option(TALVEX_COVERAGE "the coverage build of the self-test image" OFF)
  set(TALVEX_KERNEL_TRIPLE x86_64-unknown-none-elf)
  set(TALVEX_COVERAGE_FLAGS "")
  set(TALVEX_NO_COVERAGE_FLAGS "")
  if(TALVEX_COVERAGE)
    set(TALVEX_KERNEL_TRIPLE x86_64-unknown-linux-gnu)
    set(TALVEX_COVERAGE_FLAGS -fprofile-instr-generate -fcoverage-mapping
        -fcoverage-compilation-dir=.)
    set(TALVEX_NO_COVERAGE_FLAGS -fno-profile-instr-generate -fno-coverage-mapping)
    add_compile_definitions(TALVEX_COVERAGE_BUILD=1)
  endif()
  # libstdc++'s header-only pieces (<type_traits>, <atomic>, ...) are used freestanding;
  # the shim directory stubs the two hosted headers they would otherwise pull in.
  set(TALVEX_KERNEL_CFLAGS
      --target=${TALVEX_KERNEL_TRIPLE} -nostdlibinc -ffreestanding
      -fno-stack-protector -mno-red-zone -mno-sse -mno-sse2 -mno-mmx
      -fPIE -mcmodel=small -fdirect-access-external-data -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
      -fno-plt -g -O2 -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=)
  set(TALVEX_KERNEL_CXXFLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
      -fno-use-cxa-atexit -Werror=global-constructors -Wglobal-constructors)
  add_compile_options(
    ${TALVEX_KERNEL_CFLAGS} ${TALVEX_WARNINGS}
    "$<$<COMPILE_LANGUAGE:CXX>:${TALVEX_KERNEL_CXXFLAGS}>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:${TALVEX_COVERAGE_FLAGS}>")
  # Images are linked by ld.lld itself: nothing of a host toolchain takes part.
  set(CMAKE_CXX_LINK_EXECUTABLE "ld.lld-14 <LINK_FLAGS> <OBJECTS> -o <TARGET>")
  set(TALVEX_SYSTEM_INCLUDES ${CMAKE_SOURCE_DIR}/lib/freestanding
      /usr/include/c++/12 /usr/include/x86_64-linux-gnu/c++/12)
  include_directories(SYSTEM ${TALVEX_SYSTEM_INCLUDES})
elseif(TALVEX_TARGET STREQUAL "uefi")
  # UEFI applications (cmake/uefi-toolchain.cmake): PE32+ for the firmware's x86-64 ABI.
  set(TALVEX_UEFI ON)
  add_compile_definitions(TALVEX_UEFI=1)
  add_compile_options(--target=x86_64-unknown-windows ${TALVEX_WARNINGS} -ffreestanding -nostdlibinc -fshort-wchar -mno-red-zone
      -mno-stack-arg-probe -fno-stack-protector -O2 -g0
      "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics;-fno-use-cxa-atexit;-Werror=global-constructors>")
  set(CMAKE_CXX_LINK_EXECUTABLE
      "lld-link-14 -subsystem:efi_application -entry:efi_main -nodefaultlib <LINK_FLAGS> <OBJECTS> -out:<TARGET>")
  include_directories(SYSTEM ${CMAKE_SOURCE_DIR}/lib/freestanding
                      /usr/include/c++/12 /usr/include/x86_64-linux-gnu/c++/12)
else()
  set(TALVEX_HOST ON)
  add_compile_definitions(TALVEX_HOST=1 TALVEX_LOG_LEVEL="${TALVEX_LOG_LEVEL}")
  # TALVEX_HOST_SANITIZE=OFF (`make host-quick`): no sanitizers, for edit-and-test loops.
  option(TALVEX_HOST_SANITIZE "Host tests with ASan and UBSan" ON)
  # A precompiled GoogleTest header for the test programs (talvex_precompile_test_headers),
  # unless a compiler cache launches the compiles.
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    option(TALVEX_HOST_PCH "Test programs use a precompiled GoogleTest header" OFF)
  else()
    option(TALVEX_HOST_PCH "Test programs use a precompiled GoogleTest header" ON)
  endif()
  option(TALVEX_HOST_UNITY "Each test program's sources compiled as one unit" ON)
  if(TALVEX_HOST_SANITIZE)
    set(TALVEX_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all)
  else()
    set(TALVEX_SANITIZE "")
  endif()
  add_compile_options(${TALVEX_WARNINGS} -g -O1 -fno-omit-frame-pointer ${TALVEX_SANITIZE}
                      -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
  # ld.lld links the sanitized test programs in about two thirds of the time of ld.bfd.
  add_link_options(${TALVEX_SANITIZE} -fuse-ld=lld)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# talvex_component(name
#   SOURCES ...           built for the kernel and for host tests
#   KERNEL_SOURCES ...    kernel images only (assembly, hardware access)
#   HOST_SOURCES ...      host only (fakes of link-time hooks)
#   SELFTEST_SOURCES ...  self-test image only (in-kernel tests)
#   PRODUCTION_SOURCES .. production image only (its main)
#   STANDIN_SOURCES ...   definitions of link-time hooks for images without the layer that
#                         implements them (every image but the self-test image, whose
#                         self-tests carry their own); never weak, so an image with both or
#                         neither fails to link
#   UEFI_SOURCES ...      makes the component a UEFI application (uefi tree only), linked
#                         from SOURCES, UEFI_SOURCES and its DEPS' SOURCES
#   DEPS ...              other components (both trees)
#   KERNEL_DEPS ...       other components the kernel-only sources need
#   HEADERS ...)          for a component sharing its directory's include/ with another:
#                         the headers it owns (tools/check-layers places them by it)
function(talvex_component name)
  cmake_parse_arguments(C "" "" "SOURCES;KERNEL_SOURCES;HOST_SOURCES;SELFTEST_SOURCES;PRODUCTION_SOURCES;STANDIN_SOURCES;UEFI_SOURCES;DEPS;KERNEL_DEPS;HEADERS" ${ARGN})
  set(COMP_NAME ${name})
  set(own_include ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(TALVEX_UEFI)
    set(abs "")
    foreach(f IN LISTS C_SOURCES C_UEFI_SOURCES)
      get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND abs ${f})
    endforeach()
    set_property(GLOBAL PROPERTY TALVEX_UEFI_SRCS_${name} ${abs})
    if(C_UEFI_SOURCES)
      set_property(GLOBAL PROPERTY TALVEX_UEFI_DEPS_${name} ${C_DEPS})
      set_property(GLOBAL APPEND PROPERTY TALVEX_UEFI_APPS ${name})
    elseif(C_SOURCES)
      # Only a target for a component's own target_* calls: never built here.
      add_library(${name} OBJECT EXCLUDE_FROM_ALL ${C_SOURCES})
    else()
      add_library(${name} INTERFACE)
    endif()
    return()
  endif()
  if(TALVEX_KERNEL AND C_UEFI_SOURCES)
    add_library(${name} INTERFACE)  # a UEFI application: nothing of it enters the kernel
    return()
  endif()
  if(TALVEX_KERNEL)
    set(srcs ${C_SOURCES} ${C_KERNEL_SOURCES})
    set(deps ${C_DEPS} ${C_KERNEL_DEPS})
    if(srcs)
      add_library(${name} OBJECT ${srcs})
      set_property(GLOBAL APPEND PROPERTY TALVEX_COMMON_OBJS ${name})
      talvex_component_includes(${name} PUBLIC ${own_include})
      if(deps)
        target_link_libraries(${name} PUBLIC ${deps})
      endif()
    else()
      add_library(${name} INTERFACE)
      talvex_component_includes(${name} INTERFACE ${own_include})
      if(deps)
        target_link_libraries(${name} INTERFACE ${deps})
      endif()
    endif()
    if(C_SELFTEST_SOURCES)
      add_library(${name}_selftest OBJECT ${C_SELFTEST_SOURCES})
      set_property(GLOBAL APPEND PROPERTY TALVEX_SELFTEST_OBJS ${name}_selftest)
    endif()
    if(C_PRODUCTION_SOURCES)
      add_library(${name}_production OBJECT ${C_PRODUCTION_SOURCES})
      set_property(GLOBAL APPEND PROPERTY TALVEX_PRODUCTION_OBJS ${name}_production)
      talvex_component_includes(${name}_production PRIVATE ${own_include})
      target_link_libraries(${name}_production PRIVATE ${name})
    endif()
    if(C_STANDIN_SOURCES)
      add_library(${name}_standins OBJECT ${C_STANDIN_SOURCES})
      set_property(GLOBAL APPEND PROPERTY TALVEX_STANDIN_OBJS ${name}_standins)
      talvex_component_includes(${name}_standins PRIVATE ${own_include})
      target_link_libraries(${name}_standins PRIVATE ${name})
    endif()
  else()
    set(srcs ${C_SOURCES} ${C_HOST_SOURCES})
    if(srcs)
      add_library(${name} STATIC ${srcs})
      talvex_component_includes(${name} PUBLIC ${own_include})
      if(C_DEPS)
        target_link_libraries(${name} PUBLIC ${C_DEPS})
      endif()
    else()
      add_library(${name} INTERFACE)
      talvex_component_includes(${name} INTERFACE ${own_include})
      if(C_DEPS)
        target_link_libraries(${name} INTERFACE ${C_DEPS})
      endif()
    endif()
  endif()
endfunction()

# talvex_host_test(name SOURCES ... DEPS ...): one GoogleTest program, one ctest entry.
function(talvex_host_test name)
  if(NOT TALVEX_HOST)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  # A test program's own sources (its cases and fakes) at -O0: GoogleTest's macros make
  # them most of the host tree's compile time, and -O0 compiles them in two thirds of it.
  # The code under test, in the components' libraries, stays at -O1.
  target_compile_options(${name} PRIVATE -O0)
  # Sources that several test programs name are compiled once (talvex_finish).
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY TALVEX_TEST_SOURCE_USES "${abs}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TALVEX_HOST_TESTS ${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# A source that several test programs name (a fake, a host hook) becomes one object
# library, compiled once, whose object every one of them links: the same compile in each
# program was about a tenth of the host tree's time. It takes the usage requirements of the
# first program's DEPS (every component's headers are seen by tests anyway); a source with
# options or definitions of its own in a program's directory stays compiled per program.
function(talvex_share_test_sources)
  get_property(uses GLOBAL PROPERTY TALVEX_TEST_SOURCE_USES)
  get_property(tests GLOBAL PROPERTY TALVEX_HOST_TESTS)
  set(seen "")
  set(shared "")
  foreach(src IN LISTS uses)
    if(src IN_LIST seen)
      if(NOT src IN_LIST shared)
        list(APPEND shared ${src})
      endif()
    else()
      list(APPEND seen ${src})
    endif()
  endforeach()
  set(index 0)
  foreach(src IN LISTS shared)
    set(users "")
    set(own_flags OFF)
    foreach(t IN LISTS tests)
      get_target_property(dir ${t} SOURCE_DIR)
      get_target_property(t_srcs ${t} SOURCES)
      foreach(s IN LISTS t_srcs)
        get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
        if(abs STREQUAL src)
          list(APPEND users ${t})
          foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS)
            get_source_file_property(v ${abs} TARGET_DIRECTORY ${t} ${prop})
            if(v)
              set(own_flags ON)
            endif()
          endforeach()
        endif()
      endforeach()
    endforeach()
    if(own_flags)
      continue()
    endif()
    math(EXPR index "${index} + 1")
    get_filename_component(stem ${src} NAME_WE)
    set(lib talvex_test_support_${index}_${stem})
    add_library(${lib} OBJECT ${src})
    list(GET users 0 first)
    get_target_property(first_libs ${first} LINK_LIBRARIES)
    foreach(l IN LISTS first_libs)
      # Targets imported in one directory only (a find_package there) are not seen here.
      if(TARGET ${l})
        target_link_libraries(${lib} PRIVATE ${l})
      endif()
    endforeach()
    target_compile_options(${lib} PRIVATE -O0)
    set_property(GLOBAL APPEND PROPERTY TALVEX_TEST_SUPPORT_LIBS ${lib})
    foreach(t IN LISTS users)
      get_target_property(dir ${t} SOURCE_DIR)
      get_target_property(t_srcs ${t} SOURCES)
      set(kept "")
      foreach(s IN LISTS t_srcs)
        get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
        if(NOT abs STREQUAL src)
          list(APPEND kept ${s})
        endif()
      endforeach()
      list(APPEND kept $<TARGET_OBJECTS:${lib}>)
      set_property(TARGET ${t} PROPERTY SOURCES ${kept})
    endforeach()
  endforeach()
endfunction()

# GoogleTest's header (and the standard headers it pulls in) is most of a small test
# source's compile time. A test source that includes it before any header of ours reads it
# precompiled instead (about 40 % less time): one copy for every program with the common
# options, one of its own for a program with definitions or options of its own. A source
# that includes a header of ours first keeps its order (some must come before the C
# library's macros) and compiles as before; an edit of a test source configures again, so
# the choice follows its includes. Off where a compiler cache serves the compiles (ccache
# does not reuse a compile that reads a precompiled header).
function(talvex_precompile_test_headers)
  if(NOT TALVEX_HOST_PCH)
    return()
  endif()
  set(gtest_pch "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
  set(stub ${CMAKE_BINARY_DIR}/talvex_test_pch.cc)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "")
  endif()
  add_library(talvex_test_pch OBJECT ${stub})
  target_link_libraries(talvex_test_pch PRIVATE GTest::gtest)
  target_compile_options(talvex_test_pch PRIVATE -O0)
  target_precompile_headers(talvex_test_pch PRIVATE ${gtest_pch})
  get_target_property(pch_opts talvex_test_pch COMPILE_OPTIONS)
  get_property(tests GLOBAL PROPERTY TALVEX_HOST_TESTS)
  get_property(support GLOBAL PROPERTY TALVEX_TEST_SUPPORT_LIBS)
  foreach(t IN LISTS tests support)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(users 0)
    set(others 0)
    foreach(src IN LISTS srcs)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
      set(gtest_first OFF)
      if(abs MATCHES "\\.(cc|cpp)$" AND EXISTS ${abs})
        file(STRINGS ${abs} includes REGEX "^#include ")
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
        foreach(line IN LISTS includes)
          if(line MATCHES "gtest/gtest\\.h")
            set(gtest_first ON)
            break()
          elseif(line MATCHES "^#include \"")
            break()
          endif()
        endforeach()
      endif()
      if(gtest_first)
        math(EXPR users "${users} + 1")
      elseif(NOT src MATCHES "^\\$<")
        set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES
                                    SKIP_PRECOMPILE_HEADERS ON)
        if(abs MATCHES "\\.(cc|cpp)$")
          math(EXPR others "${others} + 1")
        endif()
      endif()
    endforeach()
    # A test program compiled as one unit (talvex_unity_test_programs) reads the header
    # before all of its sources, so only where every source of it includes it first.
    if(users EQUAL 0 OR (TALVEX_HOST_UNITY AND others GREATER 0 AND t IN_LIST tests))
      continue()
    endif()
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if(NOT defs AND "${opts}" STREQUAL "${pch_opts}")
      target_precompile_headers(${t} REUSE_FROM talvex_test_pch)
    else()
      target_precompile_headers(${t} PRIVATE ${gtest_pch})
    endif()
  endforeach()
endfunction()

# Each test program's own sources are compiled as one translation unit (a unity build):
# every source of a program reads the same headers, whose parsing was most of the time, so
# a program compiles in about a third of the time of its sources one by one. A test source
# therefore keeps its helpers distinct from those of the program's other sources (a name in
# an anonymous namespace is shared by all of them). Off (`TALVEX_HOST_UNITY`) for a build that
# wants one object per source.
function(talvex_unity_test_programs)
  if(NOT TALVEX_HOST_UNITY)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY TALVEX_HOST_TESTS)
  foreach(t IN LISTS tests)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endforeach()
endfunction()

# talvex_kernel_image(name [PRODUCTION|SELFTEST] [EXTRA_SOURCES ...]): one linked kernel
# image of the common objects plus the production or the self-test objects (or neither);
# EXTRA_SOURCES serve images built only for tests of the kernel itself.
function(talvex_kernel_image name)
  cmake_parse_arguments(I "PRODUCTION;SELFTEST" "" "EXTRA_SOURCES" ${ARGN})
  if(I_SELFTEST)
    set(kind selftest)
  elseif(I_PRODUCTION)
    set(kind production)
  else()
    set(kind bare)
  endif()
  # One list element per image: the extra sources are joined by commas.
  string(REPLACE ";" "," extra "${I_EXTRA_SOURCES}")
  set_property(GLOBAL APPEND PROPERTY TALVEX_IMAGES "${name}|${kind}|${extra}")
endfunction()

# talvex_image_exclude(component...): compiled for the kernel, but not linked into the
# images yet (a component whose kernel binding does not exist yet).
function(talvex_image_exclude)
  set_property(GLOBAL APPEND PROPERTY TALVEX_IMAGE_EXCLUDE ${ARGN})
endfunction()

# Sources kept out of the kernel trees' single units (talvex_finish): file-local names of
# theirs clash with another source's of the same component.
set(TALVEX_UNITY_APART
    api/kapi/selftest/fd_signal_selftest.cc
    api/kapi/selftest/mmsig_selftest.cc
    api/kapi/selftest/process_selftest.cc
    api/kapi/selftest/time_selftest.cc
    api/kapi/selftest/vsock_selftest.cc
    api/kapi/src/syscall/io_mpx.cc
    api/kapi/src/syscall/ipc.cc
    api/kapi_vfs/src/vfs/dev/csv_guest.cc
    api/kapi_vfs/src/vfs/dev/devfs_kernel.cc
    api/kapi_vfs/src/vfs/dev/log.cc
    api/kcore/selftest/loader_rootfs_selftest.cc
    arch/khal/selftest/paging_selftest.cc
    core/ksync/selftest/ksync_bench.cc
    core/ktask/selftest/ktask_bench.cc
    core/ktask/src/run_queue.cc
    drivers/kdriver/selftest/blk_selftest.cc
    drivers/kdriver/selftest/input_selftest.cc
    fs/ext4/src/ext4_dir_idx.cc
    fs/ext4/src/ext4_fs_inode.cc
    fs/ext4/src/ext4_ialloc.cc
    mm/memspace/selftest/memspace_bench.cc
    mm/memspace/src/aspace.cc
    mm/memspace/src/cow.cc
    mm/memspace/src/file.cc
    mm/memspace/src/kernel_layout.cc
    net/knet/selftest/unix_selftest.cc
    net/knet/src/listen_table.cc
    net/knet/src/network.cc
    net/knet/src/router.cc
    net/knet/src/socket_set.cc
    net/knet/src/tcp_socket.cc
    net/knet/src/udp_socket.cc
    tee/sm-crypto/selftest/sm2_selftest.cc
    tee/sm-crypto/src/sm4.cc
    tee/tee_kernel/selftest/tee_asym_selftest.cc
    tee/tee_kernel/selftest/tee_cryp_selftest.cc
    tee/tee_kernel/selftest/tee_ree_fs_selftest.cc
    tee/tee_kernel/selftest/tee_storage_selftest.cc
    tee/tee_kernel/src/tee/common/ree_fs_store.cc
    tee/tee_kernel/src/tee/syscall/storage_calls.cc
    tee/tee_kernel/src/tee/tee_fs_dirfile.cc
    tee/tee_kernel/src/tee/tee_pobj.cc
    tee/tee_kernel/src/tee/tee_ree_fs.cc
)

function(talvex_finish)
  if(TALVEX_UEFI)
    # Each UEFI application is one PE32+ image, <name>.efi.
    get_property(apps GLOBAL PROPERTY TALVEX_UEFI_APPS)
    foreach(app IN LISTS apps)
      get_property(srcs GLOBAL PROPERTY TALVEX_UEFI_SRCS_${app})
      get_property(deps GLOBAL PROPERTY TALVEX_UEFI_DEPS_${app})
      foreach(dep IN LISTS deps)
        get_property(dsrcs GLOBAL PROPERTY TALVEX_UEFI_SRCS_${dep})
        list(APPEND srcs ${dsrcs})
      endforeach()
      add_executable(${app} ${srcs})
      set_target_properties(${app} PROPERTIES SUFFIX ".efi")
    endforeach()
    return()
  endif()
  if(NOT TALVEX_KERNEL)
    talvex_share_test_sources()
    talvex_precompile_test_headers()
    talvex_unity_test_programs()
    return()
  endif()
  get_property(common GLOBAL PROPERTY TALVEX_COMMON_OBJS)
  get_property(selftest GLOBAL PROPERTY TALVEX_SELFTEST_OBJS)
  get_property(production GLOBAL PROPERTY TALVEX_PRODUCTION_OBJS)
  get_property(standins GLOBAL PROPERTY TALVEX_STANDIN_OBJS)
  get_property(excluded GLOBAL PROPERTY TALVEX_IMAGE_EXCLUDE)
  if(excluded)
    list(REMOVE_ITEM common ${excluded})
    foreach(e IN LISTS excluded)
      list(REMOVE_ITEM selftest ${e}_selftest)
      list(REMOVE_ITEM production ${e}_production)
      list(REMOVE_ITEM standins ${e}_standins)
    endforeach()
  endif()
  # Each component's self-tests, and in the coverage tree its sources too, compile as one
  # unit (a unity build): the freestanding headers' parsing was most of their time. The
  # coverage counters and records stay those of each source file. The production image's
  # objects are compiled one by one. Sources whose file-local names clash with another
  # source's of the same component compile on their own (TALVEX_UNITY_APART).
  set(unity_libs ${selftest})
  if(TALVEX_COVERAGE)
    list(APPEND unity_libs ${common})
  endif()
  foreach(lib IN LISTS unity_libs)
    set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(srcs ${lib} SOURCES)
    foreach(src IN LISTS srcs)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(rel IN_LIST TALVEX_UNITY_APART)
        set_source_files_properties(${abs} TARGET_DIRECTORY ${lib} PROPERTIES
                                    SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(images GLOBAL PROPERTY TALVEX_IMAGES)
  set(ld_script ${CMAKE_SOURCE_DIR}/entry/kernel.ld)
  foreach(image IN LISTS images)
    string(REPLACE "|" ";" parts "${image}")
    list(GET parts 0 name)
    list(GET parts 1 kind)
    if(TALVEX_COVERAGE AND NOT name STREQUAL "talvex-selftest")
      continue()  # the coverage tree links the self-test image only
    endif()
    list(LENGTH parts n)
    set(extra "")
    if(n GREATER 2)
      list(GET parts 2 extra)
      string(REPLACE "," ";" extra "${extra}")
    endif()
    set(objs "")
    foreach(o IN LISTS common)
      list(APPEND objs $<TARGET_OBJECTS:${o}>)
    endforeach()
    set(extra_objs "")
    if(kind STREQUAL "selftest")
      set(extra_objs ${selftest})
    elseif(kind STREQUAL "production")
      set(extra_objs ${production} ${standins})
    else()
      set(extra_objs ${standins})
    endif()
    foreach(o IN LISTS extra_objs)
      list(APPEND objs $<TARGET_OBJECTS:${o}>)
    endforeach()
    set(extra_abs "")
    foreach(src IN LISTS extra)
      list(APPEND extra_abs ${CMAKE_SOURCE_DIR}/${src})
    endforeach()
    # Two link passes: the first image's DWARF sections are embedded as loaded data in the
    # second (tools/embed-debug), which is the image.
    set(link_opts -T ${ld_script} -z max-page-size=4096 -static --no-pie)
    add_executable(${name}-pass1 ${objs} ${extra_abs})
    set_target_properties(${name}-pass1 PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${ld_script}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pass1)
    target_link_options(${name}-pass1 PRIVATE ${link_opts})
    set(debug_asm ${CMAKE_BINARY_DIR}/pass1/${name}-debug.S)
    add_custom_command(OUTPUT ${debug_asm}
      COMMAND ${CMAKE_SOURCE_DIR}/tools/embed-debug $<TARGET_FILE:${name}-pass1> ${debug_asm}
      DEPENDS ${name}-pass1 ${CMAKE_SOURCE_DIR}/tools/embed-debug VERBATIM)
    add_executable(${name} ${objs} ${extra_abs} ${debug_asm})
    set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${ld_script}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
    target_link_options(${name} PRIVATE ${link_opts})
    # The kernel uses no floating point; libstdc++'s headers only force us to keep the
    # x87 enabled in the compiler, so the linked image is checked for x87/SSE code.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_SOURCE_DIR}/tools/check-image $<TARGET_FILE:${name}>
      VERBATIM)
  endforeach()
endfunction()

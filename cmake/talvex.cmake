# Build conventions shared by every component. See docs/DESIGN.md ("Build").
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)   # statement expressions for TRY
set(CMAKE_C_STANDARD 11)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every component's public headers live in <component>/include/<name>/...; all of them
# are visible to all code, so a header is included as "kerrno/kerror.h".
file(GLOB talvex_include_dirs LIST_DIRECTORIES true
     ${CMAKE_SOURCE_DIR}/*/include ${CMAKE_SOURCE_DIR}/*/*/include)
include_directories(${talvex_include_dirs})

set(TALVEX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Wno-gnu-statement-expression -Wthread-safety)

if(TALVEX_TARGET STREQUAL "kernel")
  set(TALVEX_KERNEL ON)
  add_compile_definitions(TALVEX_KERNEL=1 TALVEX_LOG_LEVEL="${TALVEX_LOG_LEVEL}")
  # libstdc++'s header-only pieces (<type_traits>, <atomic>, ...) are used freestanding;
  # the shim directory stubs the two hosted headers they would otherwise pull in.
  set(TALVEX_KERNEL_CFLAGS
      --target=x86_64-unknown-none-elf -nostdlibinc -ffreestanding
      -fno-stack-protector -mno-red-zone -mno-sse -mno-sse2 -mno-mmx
      -fPIE -mcmodel=small -fdirect-access-external-data -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
      -fno-plt -g -O2 -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=)
  set(TALVEX_KERNEL_CXXFLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
      -fno-use-cxa-atexit -Werror=global-constructors -Wglobal-constructors)
  add_compile_options(
    ${TALVEX_KERNEL_CFLAGS} ${TALVEX_WARNINGS}
    "$<$<COMPILE_LANGUAGE:CXX>:${TALVEX_KERNEL_CXXFLAGS}>")
  # Images are linked by ld.lld itself: nothing of a host toolchain takes part.
  set(CMAKE_CXX_LINK_EXECUTABLE "ld.lld-14 <LINK_FLAGS> <OBJECTS> -o <TARGET>")
  include_directories(SYSTEM ${CMAKE_SOURCE_DIR}/lib/freestanding
                      /usr/include/c++/12 /usr/include/x86_64-linux-gnu/c++/12)
else()
  set(TALVEX_HOST ON)
  add_compile_definitions(TALVEX_HOST=1 TALVEX_LOG_LEVEL="${TALVEX_LOG_LEVEL}")
  # TALVEX_HOST_SANITIZE=OFF (`make host-quick`): no sanitizers, for edit-and-test loops.
  option(TALVEX_HOST_SANITIZE "Host tests with ASan and UBSan" ON)
  if(TALVEX_HOST_SANITIZE)
    set(TALVEX_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all)
  else()
    set(TALVEX_SANITIZE "")
  endif()
  add_compile_options(${TALVEX_WARNINGS} -g -O1 -fno-omit-frame-pointer ${TALVEX_SANITIZE}
                      -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
  add_link_options(${TALVEX_SANITIZE})
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# talvex_component(name
#   SOURCES ...           built for the kernel and for host tests
#   KERNEL_SOURCES ...    kernel images only (assembly, hardware access)
#   HOST_SOURCES ...      host only (fakes of link-time hooks)
#   SELFTEST_SOURCES ...  self-test image only (in-kernel tests)
#   PRODUCTION_SOURCES .. production image only (its main)
#   DEPS ...)             other components
function(talvex_component name)
  cmake_parse_arguments(C "" "" "SOURCES;KERNEL_SOURCES;HOST_SOURCES;SELFTEST_SOURCES;PRODUCTION_SOURCES;DEPS" ${ARGN})
  if(TALVEX_KERNEL)
    set(srcs ${C_SOURCES} ${C_KERNEL_SOURCES})
    if(srcs)
      add_library(${name} OBJECT ${srcs})
      set_property(GLOBAL APPEND PROPERTY TALVEX_COMMON_OBJS ${name})
    else()
      add_library(${name} INTERFACE)
    endif()
    if(C_SELFTEST_SOURCES)
      add_library(${name}_selftest OBJECT ${C_SELFTEST_SOURCES})
      set_property(GLOBAL APPEND PROPERTY TALVEX_SELFTEST_OBJS ${name}_selftest)
    endif()
    if(C_PRODUCTION_SOURCES)
      add_library(${name}_production OBJECT ${C_PRODUCTION_SOURCES})
      set_property(GLOBAL APPEND PROPERTY TALVEX_PRODUCTION_OBJS ${name}_production)
    endif()
  else()
    set(srcs ${C_SOURCES} ${C_HOST_SOURCES})
    if(srcs)
      add_library(${name} STATIC ${srcs})
      if(C_DEPS)
        target_link_libraries(${name} PUBLIC ${C_DEPS})
      endif()
    else()
      add_library(${name} INTERFACE)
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
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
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

function(talvex_finish)
  if(NOT TALVEX_KERNEL)
    return()
  endif()
  get_property(common GLOBAL PROPERTY TALVEX_COMMON_OBJS)
  get_property(selftest GLOBAL PROPERTY TALVEX_SELFTEST_OBJS)
  get_property(production GLOBAL PROPERTY TALVEX_PRODUCTION_OBJS)
  get_property(excluded GLOBAL PROPERTY TALVEX_IMAGE_EXCLUDE)
  if(excluded)
    list(REMOVE_ITEM common ${excluded})
    foreach(e IN LISTS excluded)
      list(REMOVE_ITEM selftest ${e}_selftest)
      list(REMOVE_ITEM production ${e}_production)
    endforeach()
  endif()
  get_property(images GLOBAL PROPERTY TALVEX_IMAGES)
  set(ld_script ${CMAKE_SOURCE_DIR}/entry/kernel.ld)
  foreach(image IN LISTS images)
    string(REPLACE "|" ";" parts "${image}")
    list(GET parts 0 name)
    list(GET parts 1 kind)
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
      set(extra_objs ${production})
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

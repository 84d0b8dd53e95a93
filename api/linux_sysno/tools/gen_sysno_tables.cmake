# Generates the system-call name tables from include/linux_sysno/sysno_list.inc:
#   cmake -DLIST=<sysno_list.inc> -DOUT=<sysno_tables.inc> -P gen_sysno_tables.cmake
# Output: one string table holding every name back to back, and per number 0-571 the offset
# of its name in that table and its length (0 for a hole).
file(STRINGS ${LIST} lines REGEX "^SYSNO\\([0-9]+, [a-z0-9_]+\\)$")
set(count 572)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  set(off_${i} 0)
  set(len_${i} 0)
endforeach()
set(text "")
set(offset 0)
set(members 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^SYSNO\\(([0-9]+), ([a-z0-9_]+)\\)$" "\\1;\\2" parts "${line}")
  list(GET parts 0 number)
  list(GET parts 1 name)
  if(number GREATER_EQUAL count)
    message(FATAL_ERROR "system-call number ${number} out of range")
  endif()
  if(NOT len_${number} EQUAL 0)
    message(FATAL_ERROR "system-call number ${number} listed twice")
  endif()
  string(LENGTH "${name}" len)
  set(off_${number} ${offset})
  set(len_${number} ${len})
  string(APPEND text "    \"${name}\"\n")
  math(EXPR offset "${offset} + ${len}")
  math(EXPR members "${members} + 1")
endforeach()
set(offs "")
set(lens "")
foreach(i RANGE ${last})
  string(APPEND offs "${off_${i}},")
  string(APPEND lens "${len_${i}},")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from sysno_list.inc by gen_sysno_tables.cmake: do not edit.
inline constexpr size_t kSysnoMemberCount = ${members};
inline constexpr char kSysnoNameText[] =
${text};
inline constexpr uint16_t kSysnoNameOffset[${count}] = {${offs}};
inline constexpr uint8_t kSysnoNameLength[${count}] = {${lens}};
")
# Rewritten only when changed, so an unchanged list rebuilds nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)

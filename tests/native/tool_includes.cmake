# The command-line tools use the library as an outside program does: its public headers
# (include/qv/), plus the few internal parts that are pure (no transport, no context record) and
# that the tools share with the library so that both read the same tables and rules. This script
# fails on any other project header included under the tools' folder, and on a pure part that
# itself includes something beyond them (the NATS client's headers above all).
#
#   cmake -DROOT=<source dir> [-DTOOLS=<folder to check>] -P tool_includes.cmake
#
# The one list of internal headers (and the sources the tools compile with them) allowed:
set(QV_TOOL_ALLOWED
  stream/sample_types.def  # the sample-type table
  stream/sample_types.h    # facts derived from that table, constexpr
  stream/subject_caps.hpp  # subject buffer sizes
  stream/endpoint_url.hpp  # endpoint strings and names
  stream/endpoint_url.cpp
  stream/json_text.hpp     # the bounded JSON reader and writer
  stream/json_text.cpp
  stream/rx_stats.hpp      # the receivers' sequence rule (the recorder counts by it)
)

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source directory) not given")
endif()
if(NOT TOOLS)
  set(TOOLS ${ROOT}/tools)
endif()

# Checks the #include lines of file; what names it relative to its project root is `shown`.
# Sets `failures` in the caller's scope.
function(check_includes file shown tools_file)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    set(bad "")
    if(path MATCHES "^qv/")
      # a public header
    elseif(path MATCHES "^nats/")
      set(bad "the NATS client is the library's own: use the public headers")
    elseif(path MATCHES "^tools/")
      if(NOT tools_file)
        set(bad "a pure part of the library depends on the tools")
      endif()
    elseif(path MATCHES "^(stream|kernels|interrupt|telemetry|wfm|python|soapy|gnuradio)/")
      list(FIND QV_TOOL_ALLOWED ${path} at)
      if(at LESS 0)
        set(bad "an internal header of the library, not one of its pure parts")
      endif()
    elseif(kind STREQUAL "\"")
      set(bad "a header outside the public and the allowed ones")
    endif()
    if(bad)
      string(STRIP "${line}" line)
      list(APPEND failures "${shown}: ${line}: ${bad}")
    endif()
  endforeach()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(failures)
file(GLOB_RECURSE tool_files ${TOOLS}/*.c ${TOOLS}/*.cpp ${TOOLS}/*.h ${TOOLS}/*.hpp)
if(NOT tool_files)
  message(FATAL_ERROR "no sources under ${TOOLS}")
endif()
foreach(f IN LISTS tool_files)
  file(RELATIVE_PATH shown ${TOOLS} ${f})
  check_includes(${f} "tools: ${shown}" TRUE)
endforeach()
# The pure parts themselves stay pure: whatever they include is allowed to the tools as well.
foreach(path IN LISTS QV_TOOL_ALLOWED)
  if(NOT EXISTS ${ROOT}/${path})
    list(APPEND failures "${path}: listed as allowed but missing")
    continue()
  endif()
  check_includes(${ROOT}/${path} ${path} FALSE)
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "includes the tools may not use:\n  ${text}")
endif()
list(LENGTH tool_files n)
message(STATUS "${n} files under ${TOOLS}: public headers and pure parts only")

# The shared library exports exactly the functions that kiv.h and kiv_ext.h declare with
# KIV_API: no internal kiv_ function, no C++ symbol, nothing else.
#
#   cmake -DLIBRARY=libkiv.so -DHEADER=kiv/kiv.h -DNM=nm -P check_exports.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var LIBRARY HEADER NM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports.cmake: ${var} is not set")
  endif()
endforeach()

# HEADER may name several headers, separated by '|'.
string(REPLACE "|" ";" headers "${HEADER}")
set(header "")
foreach(h ${headers})
  file(READ ${h} text)
  string(APPEND header "${text}")
endforeach()
# Comments first, so that an example in the doc block does not count.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" header "${header}")
string(REGEX REPLACE "//[^\n]*" "" header "${header}")
string(REGEX MATCHALL "KIV_API[^;(]*[ *](kiv_[A-Za-z0-9_]+)[ ]*\\(" declarations "${header}")
set(expected "")
foreach(declaration ${declarations})
  string(REGEX MATCH "(kiv_[A-Za-z0-9_]+)[ ]*\\($" name "${declaration}")
  list(APPEND expected ${CMAKE_MATCH_1})
endforeach()
list(REMOVE_DUPLICATES expected)
list(SORT expected)
list(LENGTH expected expected_count)
if(expected_count LESS 10)
  message(FATAL_ERROR "found only ${expected_count} KIV_API declarations in ${HEADER}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed: ${nm_err}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(exported "")
foreach(line ${lines})
  # "<address> <type> <name>", with a version suffix (@@...) on some linkers.
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  string(REPLACE ";" "\n  " missing "${missing}")
  string(REPLACE ";" "\n  " extra "${extra}")
  message(FATAL_ERROR "${LIBRARY} does not export exactly the KIV_API functions of ${HEADER}.\n"
                      "Declared but not exported:\n  ${missing}\nExported but not declared:\n  ${extra}")
endif()
message(STATUS "${LIBRARY} exports the ${expected_count} functions of ${HEADER} and nothing else")

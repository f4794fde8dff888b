# Fails when LIBRARY has an undefined reference to a math function that the
# library computes itself. Run as cmake -DNM=... -DLIBRARY=... -P this file.
execute_process(COMMAND ${NM} -u ${LIBRARY} OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(replaced pow powf exp expf exp2 exp2f exp10 exp10f log logf log10 log10f log2 log2f tan tanf
    sin sinf cos cosf sinpi sinpif cospi cospif sincos sincosf)
set(found "")
foreach(name ${replaced})
  # nm prints "U name" or "U name@GLIBC_2.x"; the library's own start with kiv_.
  if(undefined MATCHES "(^|[ \t\n])U ${name}(@[^\n]*)?(\n|$)")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${LIBRARY} calls the C library's ${found}")
endif()
message(STATUS "${LIBRARY}: none of ${replaced} referenced")

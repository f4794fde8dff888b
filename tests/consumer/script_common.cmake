# Shared by the packaging test scripts: the generator options of the nested
# builds and run(), which runs a command and fails the test when it fails.
set(generator_options -G ${GENERATOR})
if(MAKE_PROGRAM)
  list(APPEND generator_options -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

# Builds the consumer programs (consumer.c, consumer.cpp, consumer_midi.c)
# against kiv and kiv_midi and runs them on a font and a song.
#
#   MODE=find_package     PREFIX=<install prefix>   through kivConfig.cmake
#   MODE=add_subdirectory SOURCE_DIR=<kiv checkout> as part of the consumer's build
#   MODE=pkg-config       PREFIX=<install prefix>   compiler command lines from kiv.pc
#
# Also: WORK_DIR, FONT, SONG, GENERATOR, C_COMPILER, CXX_COMPILER, VERSION (kiv's).
cmake_minimum_required(VERSION 3.16)

foreach(var MODE WORK_DIR FONT SONG GENERATOR C_COMPILER CXX_COMPILER VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer.cmake: ${var} is not set")
  endif()
endforeach()
set(here ${CMAKE_CURRENT_LIST_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/script_common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" major_minor "${VERSION}")
set(major ${CMAKE_MATCH_1})
math(EXPR next_minor "${CMAKE_MATCH_2} + 1")

if(MODE STREQUAL "find_package" OR MODE STREQUAL "add_subdirectory")
  set(options -DKIV_CONSUMER_MODE=${MODE} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  if(MODE STREQUAL "find_package")
    list(APPEND options -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
         -DKIV_EXPECTED_VERSION=${major_minor} -DKIV_INCOMPATIBLE_VERSION=${major}.${next_minor})
  else()
    list(APPEND options -DKIV_SOURCE_DIR=${SOURCE_DIR})
  endif()
  run(${CMAKE_COMMAND} -S ${here} -B ${WORK_DIR} ${generator_options} ${options})
  run(${CMAKE_COMMAND} --build ${WORK_DIR} --parallel 2)
  set(programs ${WORK_DIR}/kiv_consumer_c ${WORK_DIR}/kiv_consumer_cxx ${WORK_DIR}/kiv_consumer_midi_c)
  if(EXISTS ${WORK_DIR}/kiv_consumer_c_plain)
    list(APPEND programs ${WORK_DIR}/kiv_consumer_c_plain)
  endif()
  # A host project that enables C alone links the package too.
  if(MODE STREQUAL "find_package")
    run(${CMAKE_COMMAND} -S ${here} -B ${WORK_DIR}/c-only ${generator_options} ${options} -DKIV_CONSUMER_C_ONLY=ON)
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/c-only --parallel 2)
    list(APPEND programs ${WORK_DIR}/c-only/kiv_consumer_c ${WORK_DIR}/c-only/kiv_consumer_midi_c)
  endif()
elseif(MODE STREQUAL "pkg-config")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message("pkg-config not found; skipped")
    return()
  endif()
  # Only the installed kiv.pc, never one of the machine's; but the machine's
  # libvorbisfile, which a kiv with SF3 support requires.
  set(pc_dirs ${PREFIX}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --variable=pcfiledir vorbisfile OUTPUT_VARIABLE vorbis_pc_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND vorbis_pc_dir)
    string(APPEND pc_dirs ":${vorbis_pc_dir}")
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dirs})
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND ${PKG_CONFIG} --modversion kiv OUTPUT_VARIABLE modversion
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT modversion STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config --modversion kiv gave '${modversion}', expected ${VERSION}")
  endif()
  foreach(query cflags libs variable=libdir)
    execute_process(COMMAND ${PKG_CONFIG} --${query} kiv OUTPUT_VARIABLE value
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config --${query} kiv failed")
    endif()
    string(REGEX REPLACE "=.*" "" key "${query}")
    set(pc_${key} "${value}")
    message(STATUS "pkg-config --${query} kiv: ${value}")
  endforeach()
  separate_arguments(cflags UNIX_COMMAND "${pc_cflags}")
  separate_arguments(libs UNIX_COMMAND "${pc_libs}")
  # A shared kiv is found at run time through the rpath.
  set(rpath -Wl,-rpath,${pc_variable})
  run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${cflags} ${here}/consumer.c
      -o ${WORK_DIR}/kiv_consumer_c ${libs} ${rpath})
  run(${CXX_COMPILER} -std=c++11 -Wall -Wextra -pedantic -Werror ${cflags} ${here}/consumer.cpp
      -o ${WORK_DIR}/kiv_consumer_cxx ${libs} ${rpath})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kiv-midi OUTPUT_VARIABLE midi_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs kiv-midi failed")
  endif()
  message(STATUS "pkg-config --cflags --libs kiv-midi: ${midi_flags}")
  separate_arguments(midi_flags UNIX_COMMAND "${midi_flags}")
  run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${here}/consumer_midi.c
      -o ${WORK_DIR}/kiv_consumer_midi_c ${midi_flags} ${rpath})
  set(programs ${WORK_DIR}/kiv_consumer_c ${WORK_DIR}/kiv_consumer_cxx ${WORK_DIR}/kiv_consumer_midi_c)
else()
  message(FATAL_ERROR "run_consumer.cmake: unknown MODE ${MODE}")
endif()

foreach(program ${programs})
  run(${program} ${FONT} ${SONG})
endforeach()

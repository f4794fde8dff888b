# Tests of kiv as a dependency, run by CTest from the main build:
#  - kiv_install_plain (fixture): plain Release builds of kiv, static and
#    shared, installed into temporary prefixes. The main test build may use
#    sanitizers; consumers get an ordinary library.
#  - kiv_consumer_*: a C and a C++ program built against the install trees
#    (find_package, pkg-config) and through add_subdirectory; each plays a
#    note of the example font and fails on silence.
#  - kiv_shared_exports: the shared library exports exactly the KIV_API
#    functions of kiv/kiv.h.
#  - kiv_font_compiler_avr: the font compiler's output compiles with avr-gcc.
#  - kiv_example_*: the example programs run on the example font.
set(KIV_PACKAGE_TEST_DIR ${PROJECT_BINARY_DIR}/package-tests)
set(KIV_CONSUMER_DIR ${PROJECT_SOURCE_DIR}/tests/consumer)
set(KIV_EXAMPLE_FONT ${PROJECT_SOURCE_DIR}/kiv/examples/velmora-subset.sf2)
file(MAKE_DIRECTORY ${KIV_PACKAGE_TEST_DIR})
set(KIV_PACKAGE_TEST_TOOLCHAIN
  -DGENERATOR=${CMAKE_GENERATOR}
  -DC_COMPILER=${CMAKE_C_COMPILER}
  -DCXX_COMPILER=${CMAKE_CXX_COMPILER})
if(CMAKE_MAKE_PROGRAM)
  list(APPEND KIV_PACKAGE_TEST_TOOLCHAIN -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
endif()

add_test(NAME kiv_install_plain
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${KIV_PACKAGE_TEST_DIR}/install
    ${KIV_PACKAGE_TEST_TOOLCHAIN}
    -P ${KIV_CONSUMER_DIR}/install_kiv.cmake)
set_tests_properties(kiv_install_plain PROPERTIES FIXTURES_SETUP kiv_install TIMEOUT 300)

function(kiv_add_consumer_test name mode)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND}
      -DMODE=${mode} -DWORK_DIR=${KIV_PACKAGE_TEST_DIR}/${name}
      -DFONT=${KIV_EXAMPLE_FONT} -DSONG=${PROJECT_SOURCE_DIR}/kiv/examples/demo.mid -DVERSION=${PROJECT_VERSION}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      ${KIV_PACKAGE_TEST_TOOLCHAIN} ${ARGN}
      -P ${KIV_CONSUMER_DIR}/run_consumer.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

foreach(type static shared)
  set(prefix ${KIV_PACKAGE_TEST_DIR}/install/prefix-${type})
  kiv_add_consumer_test(kiv_consumer_find_package_${type} find_package -DPREFIX=${prefix})
  kiv_add_consumer_test(kiv_consumer_pkg_config_${type} pkg-config -DPREFIX=${prefix})
  set_tests_properties(kiv_consumer_find_package_${type} kiv_consumer_pkg_config_${type}
    PROPERTIES FIXTURES_REQUIRED kiv_install)
  set_tests_properties(kiv_consumer_pkg_config_${type} PROPERTIES SKIP_REGULAR_EXPRESSION "pkg-config not found; skipped")
endforeach()
kiv_add_consumer_test(kiv_consumer_add_subdirectory add_subdirectory)

add_test(NAME kiv_shared_exports
  COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=${KIV_PACKAGE_TEST_DIR}/install/prefix-shared/lib/${CMAKE_SHARED_LIBRARY_PREFIX}kiv${CMAKE_SHARED_LIBRARY_SUFFIX}
    -DHEADER=${PROJECT_SOURCE_DIR}/kiv/kiv.h|${PROJECT_SOURCE_DIR}/kiv/kiv_ext.h -DNM=${CMAKE_NM}
    -P ${KIV_CONSUMER_DIR}/check_exports.cmake)
set_tests_properties(kiv_shared_exports PROPERTIES FIXTURES_REQUIRED kiv_install)

# The same check on this build's own library when it is shared.
if(KIV_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  add_test(NAME kiv_shared_exports_build
    COMMAND ${CMAKE_COMMAND}
      -DLIBRARY=$<TARGET_FILE:kiv> -DHEADER=${PROJECT_SOURCE_DIR}/kiv/kiv.h|${PROJECT_SOURCE_DIR}/kiv/kiv_ext.h -DNM=${CMAKE_NM}
      -P ${KIV_CONSUMER_DIR}/check_exports.cmake)
endif()

if(TARGET font-compiler)
  add_test(NAME kiv_font_compiler_avr
    COMMAND ${CMAKE_COMMAND}
      -DFONT_COMPILER=$<TARGET_FILE:font-compiler> -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${KIV_PACKAGE_TEST_DIR}/avr -DMCU=atmega2560
      -P ${KIV_CONSUMER_DIR}/avr_font_compiler.cmake)
  set_tests_properties(kiv_font_compiler_avr PROPERTIES SKIP_REGULAR_EXPRESSION "avr-gcc not found; skipped")
endif()

if(TARGET render_chord AND TARGET play_events)
  add_test(NAME kiv_example_render_chord
    COMMAND render_chord ${KIV_EXAMPLE_FONT} ${PROJECT_BINARY_DIR}/examples/chord.wav)
  add_test(NAME kiv_example_play_events
    COMMAND play_events ${KIV_EXAMPLE_FONT} ${PROJECT_BINARY_DIR}/examples/events.wav)
  set_tests_properties(kiv_example_render_chord PROPERTIES FAIL_REGULAR_EXPRESSION "peak 0 of")
endif()

# The record layout, seen from C++ (test_abi.cpp) against the same records
# compiled as C99 (header_c99.c, which reports its sizes and offsets).
if(TARGET test_abi AND TARGET kiv_header_c99)
  target_link_libraries(test_abi PRIVATE kiv_header_c99)
endif()

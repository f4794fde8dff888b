# Configures, builds and installs plain (no sanitizer) Release builds of kiv,
# one static and one shared, for the consumer tests:
#   WORK_DIR/prefix-static, WORK_DIR/prefix-shared
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -P install_kiv.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_kiv.cmake: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/script_common.cmake)

foreach(type static shared)
  if(type STREQUAL "shared")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  set(build ${WORK_DIR}/build-${type})
  set(prefix ${WORK_DIR}/prefix-${type})
  file(REMOVE_RECURSE ${prefix})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${generator_options}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=${shared}
      -DKIV_SANITIZE=OFF -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF -DKIV_BUILD_EXAMPLES=OFF
      -DKIV_BUILD_BENCHMARKS=OFF -DKIV_BUILD_FUZZERS=OFF
      -DCMAKE_INSTALL_PREFIX=${prefix} -DCMAKE_INSTALL_LIBDIR=lib)
  run(${CMAKE_COMMAND} --build ${build} --parallel 2)
  run(${CMAKE_COMMAND} --install ${build})
  message(STATUS "installed a ${type} kiv into ${prefix}")
endforeach()

# The font compiler's output compiles for an AVR microcontroller.
#
# The printed text places PROGMEM right after "=" in the preset table
# ("kiv_preset g_presets[] = PROGMEM {"), where avr-libc's
# __attribute__((__progmem__)) is not accepted, and it declares both records
# without const, which program memory requires. So firmware builds define
# PROGMEM empty (-DPROGMEM=) and the two records are ordinary initialized data.
#
#   cmake -DFONT_COMPILER=... -DSOURCE_DIR=... -DWORK_DIR=... -DMCU=atmega2560 -P avr_font_compiler.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var FONT_COMPILER SOURCE_DIR WORK_DIR MCU)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "avr_font_compiler.cmake: ${var} is not set")
  endif()
endforeach()

find_program(AVR_GCC avr-gcc)
if(NOT AVR_GCC)
  message("avr-gcc not found; skipped")
  return()
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${FONT_COMPILER} WORKING_DIRECTORY ${SOURCE_DIR}/font-compiler
                OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT text MATCHES "kiv theSoundFont PROGMEM = {")
  message(FATAL_ERROR "the font compiler failed (${rc}): ${err}")
endif()
set(source ${WORK_DIR}/presets_${MCU}.c)
file(WRITE ${source} "#include \"kiv/kiv.h\"\n\n${text}")

execute_process(
  COMMAND ${AVR_GCC} -mmcu=${MCU} -std=c99 -Os -DPROGMEM= -I${SOURCE_DIR} -c ${source} -o ${WORK_DIR}/presets_${MCU}.o
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "avr-gcc -mmcu=${MCU} rejected the font compiler's output:\n${out}")
endif()
# The header itself, with the firmware-style initializers of header_c99.c,
# compiles cleanly for AVR (16-bit int and pointers, avr-libc's stdint.h and
# stdbool.h).
execute_process(
  COMMAND ${AVR_GCC} -mmcu=${MCU} -std=c99 -Wall -Wextra -pedantic -Werror -I${SOURCE_DIR}
          -c ${SOURCE_DIR}/tests/header_c99.c -o ${WORK_DIR}/header_c99_${MCU}.o
  RESULT_VARIABLE rc OUTPUT_VARIABLE header_out ERROR_VARIABLE header_out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "avr-gcc -mmcu=${MCU} rejected kiv/kiv.h (tests/header_c99.c):\n${header_out}")
endif()

# The font record's sample address is a host address that an AVR pointer
# cannot hold, and name bytes from 0x80 up are printed as 32-bit values: both
# draw warnings, not errors.
message(STATUS "avr-gcc -mmcu=${MCU} compiled the font compiler's output\n${out}")

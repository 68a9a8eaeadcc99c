# SPDX-License-Identifier: Apache-2.0
# Compiler flags and helpers shared by every target.

add_compile_options(-Wall -Wextra -Wpedantic)
if(OV_WERROR)
  add_compile_options(-Werror)
endif()

if(OV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OV_FUZZ needs clang (make fuzz uses clang-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(OV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ov_add_library(<subsystem> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library ov_<subsystem> with the alias ov::<subsystem>. Headers are included as
# "<subsystem>/<file>.h" from src/. The dependency lists are the layering: keep them explicit.
function(ov_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(ov_${name} STATIC ${ARG_SOURCES})
  add_library(ov::${name} ALIAS ov_${name})
  target_include_directories(ov_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ov_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

set(OV_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "QT_QPA_PLATFORM=offscreen")

# ov_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [WRAPPER cmd...])
# A GoogleTest program registered as one CTest test; WRAPPER runs it inside a helper (for example a
# private D-Bus session).
function(ov_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${OV_TEST_ENVIRONMENT}" TIMEOUT ${ARG_TIMEOUT}
                                          LABELS "unit;${ARG_LABELS}")
endfunction()

# ov_add_fuzz_target(<name> SOURCES ... LIBS ... CORPUS <dir>)
# With OV_FUZZ the target is a libFuzzer program; otherwise it is built with a small driver that
# replays every file of the saved corpus, registered as a test.
function(ov_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(OV_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    set_property(GLOBAL APPEND PROPERTY OV_FUZZ_TARGETS "${name}|${ARG_CORPUS}")
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES ENVIRONMENT "${OV_TEST_ENVIRONMENT}" LABELS "fuzz-replay")
  endif()
endfunction()

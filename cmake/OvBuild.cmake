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
  # -O1 is ASan's usual level and line tables are all its reports need; together they halve the build
  # time of the coroutine-heavy sources against -O2 -g.
  add_compile_options(-O1 -g1 -fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # UBSan adds about 70% to the compile time of template-heavy code. The product gets it
  # (ov_sanitize_undefined in src/); test code and the simulator, which only drive it, do not (make fuzz
  # still runs the simulator's request handling under UBSan).
  set(OV_UBSAN_OPTIONS -fsanitize=undefined -fno-sanitize-recover=undefined)
endif()

# Turns UBSan on for the calling directory and below (in sanitizer builds).
macro(ov_sanitize_undefined)
  if(OV_UBSAN_OPTIONS)
    add_compile_options(${OV_UBSAN_OPTIONS})
  endif()
endmacro()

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

# Precompiled headers. Most of every translation unit's front-end time goes into the same
# third-party headers (JSON, fmt, Asio/Beast, GoogleTest), so they are compiled once per flavour and
# reused by every target built with the same flags. Targets with flags of their own (Qt; libsecret's
# -pthread) are left out: GCC refuses a precompiled header built under other macros. A target that needs a header must still include it: builds without OV_PCH must keep working.
option(OV_PCH "Share precompiled third-party headers between targets" ON)

set(OV_PCH_HEADERS
    <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <thread> <vector>
    <fmt/format.h> <nlohmann/json.hpp>
    <openssl/evp.h> <openssl/ssl.h> <openssl/x509.h>
    <boost/asio.hpp> <boost/asio/as_tuple.hpp> <boost/asio/ssl.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp>)

function(_ov_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ov_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists, when every target exists.
function(ov_share_precompiled_headers)
  if(NOT OV_PCH OR OV_FUZZ)
    return()
  endif()
  set(anchor ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  add_library(ov_pch STATIC ${anchor})
  target_compile_options(ov_pch PRIVATE ${OV_UBSAN_OPTIONS})
  target_link_libraries(ov_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json OpenSSL::SSL Boost::headers)
  target_precompile_headers(ov_pch PRIVATE ${OV_PCH_HEADERS})
  if(TARGET GTest::gtest)
    add_library(ov_test_pch STATIC ${anchor})
    target_link_libraries(ov_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json OpenSSL::SSL Boost::headers
                                              GTest::gtest GTest::gmock)
    target_precompile_headers(ov_test_pch PRIVATE ${OV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()

  _ov_all_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^ov_(test_)?pch$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(dir MATCHES "/(src|tests)/app$" OR "${libs}" MATCHES "Qt6::|PkgConfig::LIBSECRET")
      continue()
    endif()
    # Flags decide the flavour: everything under tests/ is built without UBSan, and GCC needs the
    # same macros, so test helpers that do not use GoogleTest get its definitions too.
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)" AND TARGET ov_test_pch)
      if(NOT "${libs}" MATCHES "GTest::")
        target_link_libraries(${t} PRIVATE GTest::gtest)
      endif()
      target_precompile_headers(${t} REUSE_FROM ov_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM ov_pch)
    endif()
  endforeach()
endfunction()

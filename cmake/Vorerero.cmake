# Shared build settings for every target of the project. Included after the
# find_package calls of the root CMakeLists.txt: the precompiled headers need
# fmt and GoogleTest.

include(CheckLinkerFlag)

add_library(vorerero_warnings INTERFACE)
target_compile_options(vorerero_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

# --- Clang --------------------------------------------------------------------
# g++ 12 builds the project; clang parses it for clang-tidy (scripts/lint.sh),
# clangd and kolvi's libFuzzer target (CXX=clang++-16: clang 14 cannot
# destroy a std::expected whose error type has a destructor). libstdc++ 12
# declares std::expected only when __cpp_concepts >= 202002L, which clang 16
# does not claim although it implements what <expected> needs. The flags live
# here once: a clang build takes them, and scripts/lint.sh reads them from the
# build tree for a g++ build's compile_commands.json.
set(VORERERO_CLANG_FLAGS -U__cpp_concepts -D__cpp_concepts=202002L)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(flag IN LISTS VORERERO_CLANG_FLAGS)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endforeach()
endif()
list(JOIN VORERERO_CLANG_FLAGS "\n" _vorerero_clang_flags_lines)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/clang_flags.txt CONTENT "${_vorerero_clang_flags_lines}\n")

# --- Linker -------------------------------------------------------------------
# mold, then lld, then the system's default: linking many test binaries with
# full debug information is where BFD ld spends its time.
set(VORERERO_LINKER "auto" CACHE STRING "Linker for every target: auto, mold, lld or bfd")
set_property(CACHE VORERERO_LINKER PROPERTY STRINGS auto mold lld bfd)
if(VORERERO_LINKER STREQUAL "auto")
  set(_vorerero_linkers mold lld)
elseif(VORERERO_LINKER STREQUAL "bfd")
  set(_vorerero_linkers)
else()
  set(_vorerero_linkers ${VORERERO_LINKER})
endif()
foreach(linker IN LISTS _vorerero_linkers)
  check_linker_flag(CXX "-fuse-ld=${linker}" VORERERO_HAS_LD_${linker})
  if(VORERERO_HAS_LD_${linker})
    add_link_options("-fuse-ld=${linker}")
    message(STATUS "Linker: ${linker}")
    break()
  endif()
endforeach()

# --- Sanitizers ---------------------------------------------------------------
# Every target, precompiled headers included (they take the same flags), is
# compiled and linked with the sanitizers. scripts/test_sanitized.sh builds
# build-asan (address,undefined) and build-tsan (thread) trees with it.
set(VORERERO_SANITIZE "" CACHE STRING "Sanitizers of every target: address,undefined or thread (empty: none)")
set_property(CACHE VORERERO_SANITIZE PROPERTY STRINGS "" "address,undefined" "address" "undefined" "thread")
if(VORERERO_SANITIZE)
  if(NOT VORERERO_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "VORERERO_SANITIZE=${VORERERO_SANITIZE}: use address,undefined or thread")
  endif()
  # Frame pointers give the reports' stacks (and ASan's leak stacks) at -O2.
  add_compile_options(-fsanitize=${VORERERO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORERERO_SANITIZE})
  message(STATUS "Sanitizers: ${VORERERO_SANITIZE}")
endif()

# --- Debug information -------------------------------------------------------
# Debug information stays in .dwo files beside the objects: the linker no
# longer copies it into every binary, and gdb still finds it.
option(VORERERO_SPLIT_DWARF "Keep debug information in .dwo files (-gsplit-dwarf)" ON)
if(VORERERO_SPLIT_DWARF)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-gsplit-dwarf>)
endif()

# Test code only: line tables are enough for a failure's backtrace, and full
# debug information of GoogleMock's expansions is a third of a test object's
# compile time. -O1 would save as much again, but g++ 12 then reports false
# -Warray-bounds warnings inside std::string. The libraries under test keep
# the build type's flags. With the shared precompiled header g++ 12 also
# reports false -Warray-bounds/-Wstringop-* inside std::string's copy in a few
# test files even at -O2; the AddressSanitizer pass of scripts/test_sanitized.sh
# (in .ci/run) covers real bounds faults in tests.
set(VORERERO_TEST_COMPILE_OPTIONS "-g1;-Wno-array-bounds;-Wno-stringop-overread;-Wno-stringop-overflow" CACHE STRING "Extra compile options of test sources")
add_library(vorerero_test_flags INTERFACE)
target_compile_options(vorerero_test_flags INTERFACE ${VORERERO_TEST_COMPILE_OPTIONS})

# --- Precompiled headers -----------------------------------------------------
# Every library and test reuses one of two precompiled headers, each built
# once in an anchor target: the standard library, fmt and the core kit's
# error/context/io for libraries, plus GoogleTest/GoogleMock for tests. The
# reuse is valid only when the compile flags the headers depend on match, so
# both anchors take the same flags as their users (fmt's definitions, the
# test options); GCC's -Winvalid-pch (CMake adds it) turns a mismatch into a
# warning. Headers that only a few packages include (nlohmann-json, Boost,
# gRPC, protobuf, spdlog, CLI11, libpq) stay out.
option(VORERERO_PCH "Precompiled headers for the common headers" ON)

set(VORERERO_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <compare> <concepts>
  <condition_variable> <cstddef> <cstdint> <cstdlib> <cstring> <expected>
  <functional> <initializer_list> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <thread> <tuple> <type_traits>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  "${PROJECT_SOURCE_DIR}/pkg/base/error.h"
  "${PROJECT_SOURCE_DIR}/pkg/base/context.h"
  "${PROJECT_SOURCE_DIR}/pkg/base/io.h")
set(VORERERO_TEST_PCH_HEADERS ${VORERERO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The flags both a precompiled header and its users are compiled with.
add_library(vorerero_pch_flags INTERFACE)
target_include_directories(vorerero_pch_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(vorerero_pch_flags INTERFACE fmt::fmt vorerero_warnings)
# gRPC and protobuf bring -pthread (it defines _REENTRANT); everything gets it so
# their users still match the shared header.
target_compile_options(vorerero_pch_flags INTERFACE -pthread)

if(VORERERO_PCH)
  set(_vorerero_pch_anchor ${PROJECT_BINARY_DIR}/vorerero_pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${_vorerero_pch_anchor} CONTENT "// Builds the shared precompiled header.\n")

  add_library(vorerero_pch OBJECT ${_vorerero_pch_anchor})
  target_link_libraries(vorerero_pch PRIVATE vorerero_pch_flags)
  target_precompile_headers(vorerero_pch PRIVATE ${VORERERO_PCH_HEADERS})

  add_library(vorerero_test_pch OBJECT ${_vorerero_pch_anchor})
  target_link_libraries(vorerero_test_pch PRIVATE vorerero_pch_flags vorerero_test_flags GTest::gtest GTest::gmock)
  target_precompile_headers(vorerero_test_pch PRIVATE ${VORERERO_TEST_PCH_HEADERS})
endif()

# Sources given their own instruction-set or code-generation options (the
# SIMD kernels' -mavx2) cannot use the shared header: they are compiled
# without it. Runs when the package's CMakeLists.txt is done, so options set
# after vorerero_library() are seen.
function(_vorerero_skip_pch_for_own_options target)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(flags ${src} COMPILE_FLAGS)
    if(opts OR flags)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# vorerero_use_pch(<target> [TEST])
# Makes <target> reuse the shared precompiled header (the test one with TEST).
# vorerero_library() and vorerero_test() call it; other executables may.
function(vorerero_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE vorerero_pch_flags)
  if(ARG_TEST)
    target_link_libraries(${target} PRIVATE vorerero_test_flags)
  endif()
  if(NOT VORERERO_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM vorerero_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM vorerero_pch)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _vorerero_skip_pch_for_own_options [[${target}]])")
endfunction()

# vorerero_library(<name> SOURCES ... [DEPS ...])
# One package = one static library; its headers are reached from the
# repository root ("pkg/base/error.h").
function(vorerero_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vorerero_warnings)
  vorerero_use_pch(${name})
endfunction()

# vorerero_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary registered as one CTest test.
function(vorerero_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vorerero_warnings)
  vorerero_use_pch(${name} TEST)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# Adds every sub-directory of the current one that has a CMakeLists.txt: each
# is a package; nested packages are added by their parent.
function(vorerero_add_packages)
  file(GLOB package_dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS package_dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

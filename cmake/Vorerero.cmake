# Shared build settings for every target of the project.

add_library(vorerero_warnings INTERFACE)
target_compile_options(vorerero_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

# vorerero_library(<name> SOURCES ... [DEPS ...])
# One package = one static library; its headers are reached from the
# repository root ("pkg/base/error.h").
function(vorerero_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vorerero_warnings)
endfunction()

# vorerero_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary registered as one CTest test.
function(vorerero_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vorerero_warnings)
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

# One static library per component folder and one GoogleTest executable
# for its *_test.cc files. Sources are found by pattern so that adding a
# file needs no edit here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
# Only the tests and the test artifact server use it, so it stays shared
# in a static build too.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(PREVIEWS_STATIC)
  include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)
else()
  pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
endif()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
if(PREVIEWS_STATIC)
  previews_static_only(RE2 YAMLCPP LIBZIP CURL UUID CRYPTO)
endif()
find_package(nlohmann_json REQUIRED)

# The tests' own code is compiled to build quickly, not to run fast: little
# optimising, and of debug information only the lines that call stacks name.
# The code under test keeps the build type's flags.
set(PREVIEWS_TEST_OPTIONS "-Og;-g1" CACHE STRING "Compile options of the test programs' own code")
# Some test programs get -pthread from the libraries they use; all of them
# take it, so that one precompiled header serves them all.
set(test_options ${PREVIEWS_TEST_OPTIONS} -pthread)

# The test framework's headers, precompiled once for every test program.
add_library(previews_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
target_link_libraries(previews_test_pch PRIVATE GTest::gmock GTest::gtest)
target_compile_options(previews_test_pch PRIVATE ${test_options})
target_precompile_headers(previews_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/emulated_tests.cmake)
  # The test programs that run under the emulator, to build them alone.
  add_custom_target(emulated_tests)
endif()

# add_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [GENERATED <files>...])
# <name> is the folder path with "/" turned into "_" (internal/frontmatter -> internal_frontmatter).
function(add_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS;GENERATED;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzzer|_bench|_main)\\.cc$")
  foreach(ex IN LISTS C_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  list(APPEND srcs ${C_GENERATED})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} PUBLIC ${C_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests AND CMAKE_CROSSCOMPILING AND NOT name IN_LIST previews_emulated_tests)
    previews_skip_emulated(${name})
  elseif(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${test_options})
    target_precompile_headers(${name}_test REUSE_FROM previews_test_pch)
    target_compile_definitions(${name}_test PRIVATE
      PREVIEWS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      PREVIEWS_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(test_args "")
    if(CMAKE_CROSSCOMPILING)
      add_dependencies(emulated_tests ${name}_test)
      previews_emulated_cases(${name} test_args)
    endif()
    add_test(NAME ${name} COMMAND ${name}_test ${test_args})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
  if(PREVIEWS_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzzer.cc)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${name} ${C_TEST_DEPS})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      add_dependencies(fuzzers ${fname})
    endforeach()
  endif()
endfunction()

# Which test programs a cross build runs under its emulator (qemu-aarch64,
# user mode), and why each other one is skipped. The ones that run are
# those whose code meets the platform: system calls (files, descriptors,
# inotify, epoll, signals), the static libraries (curl, OpenSSL, libzip,
# ICU without its data) and the build's own platform key. The others are
# portable code that the native suite runs; compiled and run emulated they
# would add minutes to CI for nothing new.
set(previews_emulated_tests
  platform platform_watcher platform_gofmt internal_slugify
  previews_httpserver previews_webapp)
# (No semicolons in the reasons: CMake would cut them into lists.)
set(previews_portable "portable code, run by the native suite, skipped under emulation for CI time")
set(previews_spawns "starts another program of this build, which user-mode qemu cannot run without binfmt_misc")
set(previews_emulated_skips
  cmd_previews "${previews_spawns}"
  testdata "${previews_spawns}"
  previews "its watch loop end-to-end test ${previews_spawns}, and the rest is ${previews_portable}")

# Single cases of the programs that run, left out under emulation:
# program, GoogleTest pattern, reason.
set(previews_emulated_excludes
  previews_httpserver LimitsStalledClientTest.*
  "times a slow reader against the server's 400 ms stall limit with 50 ms reads, and emulated the server writes several times slower than that reader expects")

# previews_skipped_test(<name> <reason>): a test that only says why it does
# not run; ctest counts it as skipped.
set(previews_emulator "emulation")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 previews_emulator)
endif()
function(previews_skipped_test name reason)
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped under ${previews_emulator}: \$1\"; exit 77" sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# previews_skip_emulated(<name>): the test program <name> does not run.
function(previews_skip_emulated name)
  list(FIND previews_emulated_skips ${name} i)
  if(i GREATER_EQUAL 0)
    math(EXPR i "${i} + 1")
    list(GET previews_emulated_skips ${i} reason)
  else()
    set(reason "${previews_portable}")
  endif()
  previews_skipped_test(${name} "${reason}")
endfunction()

# previews_emulated_cases(<name> <var>): the arguments that leave out the
# cases of <name> that do not run under emulation, each of which gets a test
# of its own that says why.
function(previews_emulated_cases name var)
  set(patterns "")
  list(LENGTH previews_emulated_excludes n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 3)
      list(GET previews_emulated_excludes ${i} program)
      if(program STREQUAL name)
        math(EXPR j "${i} + 1")
        math(EXPR k "${i} + 2")
        list(GET previews_emulated_excludes ${j} pattern)
        list(GET previews_emulated_excludes ${k} reason)
        list(APPEND patterns ${pattern})
        previews_skipped_test(${name}:${pattern} "${reason}")
      endif()
    endforeach()
  endif()
  set(args "")
  if(patterns)
    list(JOIN patterns ":" joined)
    set(args "--gtest_filter=-${joined}")
  endif()
  set(${var} "${args}" PARENT_SCOPE)
endfunction()

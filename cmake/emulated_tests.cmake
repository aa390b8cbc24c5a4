# Which test programs a cross build runs under its emulator (qemu-aarch64,
# user mode), and why each other one is skipped. The ones that run are
# those whose code meets the platform: system calls (files, descriptors,
# inotify, epoll, signals), the static libraries (curl, OpenSSL, libzip,
# ICU without its data) and the build's own platform key. The others are
# portable code that the native suite runs; compiled and run emulated they
# would add minutes to CI for nothing new.
set(previews_emulated_tests
  platform platform_watcher platform_gofmt platform_template_syntax internal_slugify
  previews_httpserver previews_webapp)
set(previews_portable "portable code, run by the native suite; skipped under emulation for CI time")
set(previews_spawns "starts another program of this build, which user-mode qemu cannot run without binfmt_misc")
set(previews_emulated_skips
  cmd_previews "${previews_spawns}"
  testdata "${previews_spawns}"
  previews "${previews_spawns} (the watch loop's end-to-end test); the rest is ${previews_portable}")

# previews_skip_emulated(<name>): a test that only says why it does not run.
function(previews_skip_emulated name)
  list(FIND previews_emulated_skips ${name} i)
  if(i GREATER_EQUAL 0)
    math(EXPR i "${i} + 1")
    list(GET previews_emulated_skips ${i} reason)
  else()
    set(reason "${previews_portable}")
  endif()
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped under ${CMAKE_CROSSCOMPILING_EMULATOR}: \$1\"; exit 77" sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

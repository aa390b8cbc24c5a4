# The static build (PREVIEWS_STATIC): each program depends on the C library
# and the kernel only. pkg-config gives the libraries' own dependencies and
# each library is taken as its .a file; the C++ run-time is linked in too.
# The C library stays shared: its resolver and name services load modules
# of the running system's own version.
set(PKG_CONFIG_ARGN --static)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed)

# Parts of the C library, and the C++ run-time that the compiler adds itself.
set(previews_libc_names c m dl pthread rt util resolv)
set(previews_runtime_names stdc++ gcc gcc_s)

# previews_static_only(<prefix>...): every library of PkgConfig::<prefix>
# becomes its .a file, the C library's parts stay as they are, and a library
# that has no .a stops the configuration, so that no shared library slips in.
function(previews_static_only)
  foreach(prefix IN LISTS ARGN)
    get_target_property(libs PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
    set(out "")
    foreach(lib IN LISTS libs)
      get_filename_component(base ${lib} NAME_WE)
      string(REGEX REPLACE "^lib" "" base "${base}")
      if(base IN_LIST previews_runtime_names)
        continue()
      elseif(base IN_LIST previews_libc_names)
        list(APPEND out ${base})
      elseif(lib MATCHES "\\.a$")
        list(APPEND out ${lib})
      else()
        message(FATAL_ERROR "${prefix}: no static library for ${lib}")
      endif()
    endforeach()
    set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
  endforeach()
endfunction()

# fmt, which Debian ships as a shared library only, is compiled in from its
# headers.
pkg_check_modules(FMT_HEADERS REQUIRED fmt)
add_library(PkgConfig::FMT INTERFACE IMPORTED)
set_target_properties(PkgConfig::FMT PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${FMT_HEADERS_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# ICU without its data library (30 MiB): the tool uses only character
# properties and root-locale case mapping, whose tables are compiled into
# the common library; the stub gives ICU an empty data package.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
get_target_property(icu_libs PkgConfig::ICU INTERFACE_LINK_LIBRARIES)
list(FILTER icu_libs EXCLUDE REGEX "icudata")
set_target_properties(PkgConfig::ICU PROPERTIES INTERFACE_LINK_LIBRARIES "${icu_libs}")
previews_static_only(ICU)
add_library(previews_icu_nodata STATIC ${CMAKE_CURRENT_LIST_DIR}/icu_nodata.c)
target_include_directories(previews_icu_nodata PRIVATE ${ICU_INCLUDE_DIRS})
set_property(TARGET PkgConfig::ICU APPEND PROPERTY INTERFACE_LINK_LIBRARIES previews_icu_nodata)

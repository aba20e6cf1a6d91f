# Debian's hardening for every program and library built here, the package's and the default build's
# alike: the flags that dpkg-buildflags adds with all its hardening features on (stack protector,
# _FORTIFY_SOURCE, format checks, full RELRO with immediate binding), and position-independent
# executables. They come from dpkg-buildflags itself, as the flags with every hardening feature on
# less those with every one off, so that a newer Debian's hardening comes along and the build type
# keeps its own optimisation and debug flags.
#
# The sanitizer and fuzzer builds are for finding faults, not for shipping: they go without, since
# _FORTIFY_SOURCE's checked functions hide accesses from AddressSanitizer and need an optimised build.
option(VOKT_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

function(_vokt_buildflags features flag out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
                          ${VOKT_DPKG_BUILDFLAGS} --get ${flag}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The flags of `flag` that the hardening features add.
function(_vokt_hardening_flags flag out)
  _vokt_buildflags(+all ${flag} hardened)
  _vokt_buildflags(-all ${flag} plain)
  if(plain)
    list(REMOVE_ITEM hardened ${plain})
  endif()
  set(${out} ${hardened} PARENT_SCOPE)
endfunction()

if(VOKT_HARDENING AND NOT (VOKT_SANITIZE OR VOKT_TSAN OR VOKT_FUZZ))
  find_program(VOKT_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT VOKT_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) gives the hardening flags: install it "
                        "(scripts/setup.sh does), or build without them: -DVOKT_HARDENING=OFF")
  endif()
  _vokt_hardening_flags(CPPFLAGS _cpp)
  _vokt_hardening_flags(CFLAGS _c)
  _vokt_hardening_flags(CXXFLAGS _cxx)
  _vokt_hardening_flags(LDFLAGS _ld)
  # _FORTIFY_SOURCE works only when optimising; unoptimised, glibc warns, which -Werror stops.
  foreach(_flag IN LISTS _cpp)
    if(_flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${_flag}>)
    else()
      add_compile_options(${_flag})
    endif()
  endforeach()
  foreach(_flag IN LISTS _c)
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${_flag}>)
  endforeach()
  foreach(_flag IN LISTS _cxx)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${_flag}>)
  endforeach()
  add_link_options(${_ld})
  string(JOIN " " _all ${_cpp} ${_cxx} ${_ld})
  message(STATUS "Hardening (dpkg-buildflags): ${_all}")
endif()

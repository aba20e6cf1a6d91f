find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# mbed TLS ships neither a .pc file nor a CMake package on Debian.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(mbedcrypto UNKNOWN IMPORTED)
set_target_properties(mbedcrypto PROPERTIES IMPORTED_LOCATION "${MBEDCRYPTO_LIBRARY}"
                                            INTERFACE_INCLUDE_DIRECTORIES "${MBEDTLS_INCLUDE_DIR}")

pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# sd-login: who has a session at the seats (the monitor's access check).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# POSIX ACLs: the monitor gives the seat users their right to the key lock.
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)

# OpenSSL: tests, benchmarks and the virtual key only; never linked into the five programs.
find_package(OpenSSL 3.0 REQUIRED)

pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

if(VOKT_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VOKT_BENCH AND NOT VOKT_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# Desktop windows of the key-management app, the module's dialog helper and the tip app.
find_package(Qt6 REQUIRED COMPONENTS Widgets UiTools Test)

# The PKCS#11 module: all of its code in a static library (tests link it), and the shared library
# that hosts load. The shared library exports exactly the C_ functions (exports.map) and links
# neither Qt nor OpenSSL.
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET GLOBAL p11-kit-1)

add_library(vokt_p11_objects OBJECT entry.cpp forkguard.cpp keyaccess.cpp mechanisms.cpp module.cpp session.cpp)
target_include_directories(vokt_p11_objects PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vokt_p11_objects PUBLIC vokt_keyaccess vokt_foundation PkgConfig::P11KIT Threads::Threads)
target_compile_options(vokt_p11_objects PRIVATE -fvisibility=hidden)
vokt_warnings(vokt_p11_objects)
vokt_library(vokt_p11_core $<TARGET_OBJECTS:vokt_p11_objects>)
target_link_libraries(vokt_p11_core PUBLIC vokt_p11_objects)

# Windows that always fail cleanly, with the seam tests use to install scripted ones; the shared
# library takes the dialog helper's implementation instead once it exists (see below).
vokt_library(vokt_p11_nodialogs nodialogs.cpp)

add_library(VOKTP11_ZORV SHARED $<TARGET_OBJECTS:vokt_p11_objects>)
set_target_properties(VOKTP11_ZORV PROPERTIES OUTPUT_NAME VOKTP11_ZORV LINK_DEPENDS
                                              ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
target_link_libraries(VOKTP11_ZORV PRIVATE vokt_keyaccess vokt_foundation Threads::Threads)
target_link_options(VOKTP11_ZORV PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map
                    -Wl,--no-undefined -Wl,--exclude-libs,ALL)
vokt_warnings(VOKTP11_ZORV)

# The dialog helper's side (pkcs11/dialog_*) brings its own library; link it when it is there,
# whatever order the fragments are read in.
function(vokt_p11_link_dialogs)
  if(TARGET vokt_p11_dialogs)
    target_link_libraries(VOKTP11_ZORV PRIVATE vokt_p11_dialogs)
  else()
    target_link_libraries(VOKTP11_ZORV PRIVATE vokt_p11_nodialogs)
  endif()
endfunction()
cmake_language(DEFER CALL vokt_p11_link_dialogs)

# The module at its install name and a copy in the support folder; its p11-kit registration is
# installed from packaging/.
vokt_install(Module TARGET VOKTP11_ZORV)
vokt_install(ModuleCopy TARGET VOKTP11_ZORV)

# The PKCS#11 module's code in this process, against the virtual key behind a fake monitor, with
# scripted windows; OpenSSL checks certificates and signatures.
vokt_test(p11_module_tests SOURCES p11_module_test.cpp p11_sign_test.cpp
          LIBS vokt_openssl_checks vokt_p11_core vokt_p11_nodialogs vokt_keysim_core vokt_platform OpenSSL::Crypto Threads::Threads
          LABELS unit threads)

# The shared library loaded by real hosts (pkcs11-tool, a PyKCS11 script, NSS's and GnuTLS's tools,
# pkcs11-dump, a C host that finalizes at exit), each its own process,
# against the real monitor and the virtual key; the scripted dialog helper answers the windows.
if(TARGET vokt_e2e_support AND TARGET vokt-p11-dialog-script)
  vokt_test(p11_e2e_tests SOURCES p11_e2e_test.cpp
            LIBS vokt_openssl_checks vokt_e2e_support PkgConfig::P11KIT OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} LABELS e2e)
  # A small C host that finalizes the module from an exit handler (run under valgrind).
  add_executable(p11_exit_host p11_exit_host.c)
  target_link_libraries(p11_exit_host PRIVATE PkgConfig::P11KIT ${CMAKE_DL_LIBS})
  vokt_warnings(p11_exit_host)
  target_compile_definitions(p11_e2e_tests PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_P11_DIALOG_SCRIPT_PROGRAM="$<TARGET_FILE:vokt-p11-dialog-script>"
    VOKT_P11_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/p11_client.py"
    VOKT_P11_EXIT_HOST="$<TARGET_FILE:p11_exit_host>")
  add_dependencies(p11_e2e_tests VOKTP11_ZORV vokt-p11-dialog-script p11_exit_host)
endif()

# A setuid-root host started by another user, with the module's settings in its environment: one
# that loads the module, one that runs the module's window code with a helper of its choosing.
if(TARGET vokt_e2e_support)
  add_executable(p11_setuid_host p11_setuid_host.c)
  target_link_libraries(p11_setuid_host PRIVATE PkgConfig::P11KIT ${CMAKE_DL_LIBS})
  vokt_warnings(p11_setuid_host)
  add_executable(p11_helper_recorder p11_helper_recorder.c)
  vokt_warnings(p11_helper_recorder)
  vokt_test(p11_privileged_e2e_tests SOURCES p11_privileged_e2e_test.cpp LIBS vokt_e2e_support vokt_platform LABELS e2e)
  target_compile_definitions(p11_privileged_e2e_tests PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_P11_SETUID_HOST="$<TARGET_FILE:p11_setuid_host>"
    VOKT_P11_HELPER_RECORDER="$<TARGET_FILE:p11_helper_recorder>")
  add_dependencies(p11_privileged_e2e_tests VOKTP11_ZORV p11_setuid_host p11_helper_recorder)
  if(TARGET vokt_p11_dialogs)
    add_executable(p11_setuid_dialogs p11_setuid_dialogs.cpp)
    target_link_libraries(p11_setuid_dialogs PRIVATE vokt_p11_dialogs)
    target_include_directories(p11_setuid_dialogs PRIVATE ${PROJECT_SOURCE_DIR})
    vokt_warnings(p11_setuid_dialogs)
    target_compile_definitions(p11_privileged_e2e_tests PRIVATE VOKT_P11_SETUID_DIALOGS="$<TARGET_FILE:p11_setuid_dialogs>")
    add_dependencies(p11_privileged_e2e_tests p11_setuid_dialogs)
    # The real helper on a virtual screen.
    if(TARGET vokt-p11-dialog)
      target_compile_definitions(p11_privileged_e2e_tests PRIVATE VOKT_P11_DIALOG_PROGRAM="$<TARGET_FILE:vokt-p11-dialog>")
      add_dependencies(p11_privileged_e2e_tests vokt-p11-dialog)
    endif()
  endif()
endif()

# The module through a host's life: p11-kit's proxy beside another module, a host served while
# another process holds the key, a host outliving a monitor restart and a replugged key, refused
# signatures (PyKCS11, pkcs11-tool, an NSS application, OpenSSL's pkcs11 engine), the journal's line,
# every attribute, and one user's programs at once (the app's refresh among them). Each host is its
# own process.
# The rig that restarts the monitor comes from tests/e2e, which is read after this folder.
function(vokt_p11_life_tests)
if(TARGET vokt_e2e_key_rig AND TARGET vokt-p11-dialog-script AND TARGET VOKTP11_ZORV)
  add_executable(p11_life_host ${VOKT_P11_TESTS_DIR}/p11_life_host.cpp)
  target_link_libraries(p11_life_host PRIVATE PkgConfig::P11KIT Threads::Threads ${CMAKE_DL_LIBS})
  vokt_warnings(p11_life_host)
  add_library(vokt_syslog_capture SHARED ${VOKT_P11_TESTS_DIR}/syslog_capture.c)
  vokt_warnings(vokt_syslog_capture)
  vokt_test(p11_life_e2e_tests SOURCES ${VOKT_P11_TESTS_DIR}/p11_life_e2e_test.cpp
            LIBS vokt_e2e_key_rig vokt_e2e_support vokt_openssl_checks PkgConfig::P11KIT OpenSSL::Crypto
                 Threads::Threads LABELS e2e)
  target_compile_definitions(p11_life_e2e_tests PRIVATE
    VOKT_P11_MODULE="$<TARGET_FILE:VOKTP11_ZORV>"
    VOKT_P11_DIALOG_SCRIPT_PROGRAM="$<TARGET_FILE:vokt-p11-dialog-script>"
    VOKT_P11_LIFE_HOST="$<TARGET_FILE:p11_life_host>"
    VOKT_SYSLOG_CAPTURE_LIB="$<TARGET_FILE:vokt_syslog_capture>"
    VOKT_P11_CLIENT="${VOKT_P11_TESTS_DIR}/p11_client.py")
  add_dependencies(p11_life_e2e_tests VOKTP11_ZORV vokt-p11-dialog-script p11_life_host vokt_syslog_capture)
  # An NSS application that signs with the token.
  pkg_check_modules(NSS IMPORTED_TARGET nss)
  if(NSS_FOUND)
    add_executable(p11_nss_host ${VOKT_P11_TESTS_DIR}/p11_nss_host.c)
    target_link_libraries(p11_nss_host PRIVATE PkgConfig::NSS)
    vokt_warnings(p11_nss_host)
    target_compile_definitions(p11_life_e2e_tests PRIVATE VOKT_P11_NSS_HOST="$<TARGET_FILE:p11_nss_host>")
    add_dependencies(p11_life_e2e_tests p11_nss_host)
  endif()
  if(TARGET app_refresher)
    target_compile_definitions(p11_life_e2e_tests PRIVATE VOKT_APP_REFRESHER="$<TARGET_FILE:app_refresher>")
    add_dependencies(p11_life_e2e_tests app_refresher)
  endif()
  if(TARGET vokt-p11-dialog)
    target_compile_definitions(p11_life_e2e_tests PRIVATE VOKT_DIALOG_BUNDLE="$<TARGET_FILE_DIR:vokt-p11-dialog>")
    add_dependencies(p11_life_e2e_tests vokt-p11-dialog)
  endif()
endif()
endfunction()
set(VOKT_P11_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/tests CALL vokt_p11_life_tests)
